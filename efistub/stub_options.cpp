// The stub's own command-line options: randomisation, log level, initrd, paging depth, memory
// encryption, file read size, PCI DMA quiesce and the framebuffer request.
#include "efistub/stub.h"
#include "lib/cmdline.h"
#include "lib/string.h"

uint8_t opt_nokaslr;
uint8_t opt_noinitrd;
uint8_t opt_no5lvl;
uint8_t opt_nochunk;
uint8_t opt_disable_early_pci_dma;
// Three states: 1 for mem_encrypt=on, -1 for off, and 0 when the line names neither.
int32_t opt_mem_encrypt;

namespace {

void apply_efi_list(const char* list)
{
    opt_nochunk = option_list_contains(list, "nochunk");
    if (option_list_contains(list, "disable_early_pci_dma"))
        opt_disable_early_pci_dma = 1;
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        opt_disable_early_pci_dma = 0;
    if (option_list_contains(list, "debug"))
        stub_log_level = 10;
}

void apply_word(const char* name, const char* value)
{
    if (!strcmp(name, "nokaslr")) {
        opt_nokaslr = 1;
    } else if (!strcmp(name, "quiet")) {
        stub_log_level = 4;
    } else if (!strcmp(name, "noinitrd")) {
        opt_noinitrd = 1;
    } else if (!strcmp(name, "no5lvl")) {
        opt_no5lvl = 1;
    } else if (!strcmp(name, "mem_encrypt") && value) {
        if (option_list_contains(value, "on"))
            opt_mem_encrypt = 1;
        else if (option_list_contains(value, "off"))
            opt_mem_encrypt = -1;
    } else if (!strcmp(name, "efi") && value) {
        apply_efi_list(value);
    } else if (!strcmp(name, "video") && value) {
        if (!strncmp(value, "efifb:", 6))
            (void)efi_parse_efifb_request(value + 6);
    }
}

} // namespace

EFI_STATUS efi_scan_cmdline_options(const char* cmdline)
{
    if (!cmdline)
        return EFI_SUCCESS;
    size_t n = strnlen(cmdline, EFI_CMDLINE_MAX);
    char* copy = nullptr;
    EFI_STATUS status = efi_bs()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void**>(&copy));
    if (status != EFI_SUCCESS)
        return status;
    memcpy(copy, cmdline, n);
    copy[n] = 0;

    char* position = skip_blank_chars(copy);
    while (*position) {
        char *name = nullptr, *value = nullptr;
        position = split_next_param(position, &name, &value);
        if (!value && !strcmp(name, "--"))
            break;
        apply_word(name, value);
    }
    (void)efi_bs()->FreePool(copy);
    return EFI_SUCCESS;
}
