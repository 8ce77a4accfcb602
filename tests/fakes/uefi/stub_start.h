// The stub's globals at their start-of-boot values, on a fresh fake firmware and processor: the
// common start of the stub's host tests and fuzz targets.
#pragma once

#include "efistub/stub.h"
#include "efistub/stub_extern.h"
#include "include/boot_params.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/uefi/fake_uefi.h"

inline void stub_start_of_boot()
{
    fake_uefi::reset();
    fake_cpu::reset();
    efi_systab_ptr = fake_uefi::systab();
    efi_loaded_image = nullptr;
    efi_dxe_services = nullptr;
    efi_memattr_protocol = nullptr;
    mem_option_found = nullptr;
    opt_nokaslr = opt_noinitrd = opt_no5lvl = opt_nochunk = opt_disable_early_pci_dma = 0;
    opt_mem_encrypt = 0;
    stub_log_level = 7;
    efi_load_option_warned = false;
    efi_text_to_device_path = nullptr;
    paging_trampoline_page = 0;
    active_boot_params = nullptr;
}
