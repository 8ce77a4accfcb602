// libFuzzer target: arbitrary bytes as the image's load options, through the EFI_LOAD_OPTION
// unwrapping, the UTF-16 to UTF-8 command-line conversion and the initrd= file-name walk (against a
// volume holding no files). The fake firmware counts every allocation: none may leak.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "efistub/stub.h"
#include "tests/fakes/uefi/fake_protocols.h"
#include "tests/fakes/uefi/fake_uefi.h"

// The pieces of the stub this target links leave these globals to their other files.
EFI_SYSTEM_TABLE* efi_systab_ptr;
uint8_t opt_nochunk;
__attribute__((weak)) void boot_warn(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fake_uefi::reset();
    efi_systab_ptr = fake_uefi::systab();
    efi_load_option_warned = false;
    efi_text_to_device_path = nullptr;
    // The options as firmware keeps them: a buffer of exactly their size.
    std::vector<uint8_t> options(data, data + size);
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = options.empty() ? nullptr : options.data();
    image.LoadOptionsSize = static_cast<uint32_t>(size);
    image.DeviceHandle = fake_uefi::add_handle();
    fake_uefi::add_volume(image.DeviceHandle);

    char* cmdline = efi_load_options_to_cmdline(&image);
    if (!cmdline || std::strlen(cmdline) > EFI_CMDLINE_MAX)
        std::abort();
    (void)efi_bs()->FreePool(cmdline);

    static const CHAR16 name[] = {'i', 'n', 'i', 't', 'r', 'd', '=', 0};
    uint64_t address = 0, length = 0;
    fake_uefi::run([&] { (void)efi_load_cmdline_files(&image, name, 14, 0x7fffffff, ~0ull, &address, &length); });
    if (!fake_uefi::fw().pools.empty() || !fake_uefi::fw().pages.empty() || !fake_uefi::fw().bad_frees.empty())
        std::abort();
    return 0;
}
