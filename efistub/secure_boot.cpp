// The Secure Boot state for the kernel, and the memory-overwrite request of the platform
// reset-attack mitigation.
#include "efistub/stub.h"

namespace {

// Answers from firmware variables, read through the runtime services, which Secure Boot state the
// kernel is told about, and sets the request variable of the reset-attack mitigation. The mode
// query works by elimination: each test that finds enforcement off returns disabled at once, and
// enabled is what remains. An unreadable state is reported as unknown, apart from both.
constexpr CHAR16 secure_boot_name[] = {'S', 'e', 'c', 'u', 'r', 'e', 'B', 'o', 'o', 't', 0};
constexpr CHAR16 setup_mode_name[] = {'S', 'e', 't', 'u', 'p', 'M', 'o', 'd', 'e', 0};
constexpr CHAR16 mok_state_name[] = {'M', 'o', 'k', 'S', 'B', 'S', 't', 'a', 't', 'e', 'R', 'T', 0};
constexpr CHAR16 mor_control_name[] = {'M', 'e', 'm', 'o', 'r', 'y', 'O', 'v', 'e', 'r', 'w', 'r', 'i', 't', 'e',
                                       'R', 'e', 'q', 'u', 'e', 's', 't', 'C', 'o', 'n', 't', 'r', 'o', 'l', 0};

EFI_STATUS read_byte(const CHAR16* name, const EFI_GUID& vendor, uint32_t* attributes, uint8_t* value)
{
    UINTN size = 1;
    return efi_rt()->GetVariable(name, &vendor, attributes, &size, value);
}

} // namespace

efi_secureboot_mode efi_query_secure_boot_mode()
{
    uint8_t secure_boot = 0;
    EFI_STATUS status = read_byte(secure_boot_name, EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return efi_secureboot_mode_disabled;
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Could not determine UEFI Secure Boot status.\n");
        return efi_secureboot_mode_unknown;
    }
    // Starts at 0, so a failed read counts as not being in setup mode.
    uint8_t setup_mode = 0;
    (void)read_byte(setup_mode_name, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return efi_secureboot_mode_disabled;

    // A volatile state variable of an earlier loader can turn validation off; a non-volatile one
    // could have been written by anyone and is ignored.
    uint32_t attributes = 0;
    uint8_t mok_state = 0;
    if (read_byte(mok_state_name, MOK_VARIABLE_VENDOR_GUID, &attributes, &mok_state) == EFI_SUCCESS &&
        !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return efi_secureboot_mode_disabled;

    efi_stub_log("\0016UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}

EFI_STATUS efi_request_memory_overwrite()
{
    EFI_RUNTIME_SERVICES* rt = efi_rt();
    UINTN size = 0;
    if (rt->GetVariable(mor_control_name, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, nullptr) == EFI_NOT_FOUND)
        return EFI_NOT_FOUND;
    uint8_t request = 1;
    return rt->SetVariable(mor_control_name, &MEMORY_ONLY_RESET_CONTROL_GUID,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           sizeof request, &request);
}
