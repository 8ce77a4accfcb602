// Steps whose firmware features the stub does not use yet: they behave as on firmware without
// them (no unaccepted memory, no graphics output, no PCI option ROMs, not an Apple machine).
#include "efistub/stub.h"
#include "lib/string.h"

EFI_STATUS efi_setup_unaccepted_table(uint32_t, stub_memory_map *) { return EFI_SUCCESS; }

void efi_pci_bridges_stop_dma() {}

void efi_describe_framebuffer(boot_params *params) { memset(&params->screen_info, 0, sizeof params->screen_info); }

void efi_setup_pci_roms(boot_params *) {}

void efi_apple_set_os() {}

EFI_STATUS efi_parse_efifb_request(const char *) { return EFI_SUCCESS; }
