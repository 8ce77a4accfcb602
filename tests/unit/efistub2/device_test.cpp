/*
 * Puts the fake devices and the stub's device globals back to their initial state before each
 * test, reduces console text to plain lines, and builds mode descriptions for the fake graphics
 * output.
 */
#include "tests/unit/efistub2/device_test.h"

void DeviceTest::SetUp()
{
    StubTest::SetUp();
    fake_uefi::reset_devices();
    // These globals outlive a test, so a request or table from one would reach the next.
    efi_efifb_request = {};
    unaccepted_table_ptr = nullptr;
}

std::string DeviceTest::console()
{
    std::string out;
    for (char c : fake_uefi::console_text())
        if (c != '\r')
            out += c;
    return out;
}

fake_uefi::gop_mode rgb_mode(uint32_t width, uint32_t height)
{
    return {width, height, PixelRedGreenBlueReserved8BitPerColor, {}, 0, false};
}

fake_uefi::gop_mode bgr_mode(uint32_t width, uint32_t height)
{
    return {width, height, PixelBlueGreenRedReserved8BitPerColor, {}, 0, false};
}

fake_uefi::gop_mode mask_mode(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks)
{
    return {width, height, PixelBitMask, masks, 0, false};
}

fake_uefi::gop_mode blt_mode(uint32_t width, uint32_t height) { return {width, height, PixelBltOnly, {}, 0, false}; }
