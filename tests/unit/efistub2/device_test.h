// Common set-up of the device-step tests: the stub fixture plus the fake devices and services,
// with the framebuffer request and the unaccepted table at their start-of-boot values.
#pragma once

#include "efistub/efi_video.h"
#include "efistub/unaccepted_table.h"
#include "tests/fakes/uefi/fake_devices.h"
#include "tests/unit/efistub/stub_test.h"

class DeviceTest : public StubTest {
protected:
    void SetUp() override;
    // Console text as the stub wrote it, CR-LF turned into LF.
    static std::string console();
};

// An unshared rgb / bgr / bit-mask / blt-only mode.
fake_uefi::gop_mode rgb_mode(uint32_t width, uint32_t height);
fake_uefi::gop_mode bgr_mode(uint32_t width, uint32_t height);
fake_uefi::gop_mode mask_mode(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks);
fake_uefi::gop_mode blt_mode(uint32_t width, uint32_t height);
