// The shared pointer to the boot-parameter page and the scrub of fields a loader left undefined.
#include "include/boot_params.h"

#include "lib/string.h"

// Written by the 64-bit entry before the image moves itself, so it must not sit in .bss.
__attribute__((section(".data.active_boot_params"))) boot_params* active_boot_params = nullptr;

#define BOOT_PARAMS_KEEP(field)                                  \
    {                                                            \
        offsetof(boot_params, field), sizeof(boot_params::field) \
    }
const boot_params_to_save boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    BOOT_PARAMS_KEEP(screen_info),
    BOOT_PARAMS_KEEP(apm_bios_info),
    BOOT_PARAMS_KEEP(tboot_addr),
    BOOT_PARAMS_KEEP(ist_info),
    BOOT_PARAMS_KEEP(hd0_info),
    BOOT_PARAMS_KEEP(hd1_info),
    BOOT_PARAMS_KEEP(sys_desc_table),
    BOOT_PARAMS_KEEP(olpc_ofw_header),
    BOOT_PARAMS_KEEP(efi_info),
    BOOT_PARAMS_KEEP(alt_mem_k),
    BOOT_PARAMS_KEEP(scratch),
    BOOT_PARAMS_KEEP(e820_entries),
    BOOT_PARAMS_KEEP(eddbuf_entries),
    BOOT_PARAMS_KEEP(edd_mbr_sig_buf_entries),
    BOOT_PARAMS_KEEP(edd_mbr_sig_buffer),
    BOOT_PARAMS_KEEP(secure_boot),
    BOOT_PARAMS_KEEP(hdr),
    BOOT_PARAMS_KEEP(e820_table),
    BOOT_PARAMS_KEEP(eddbuf),
    BOOT_PARAMS_KEEP(cc_blob_address),
};
#undef BOOT_PARAMS_KEEP

void boot_params_scrub(boot_params* page, uint8_t* scratch)
{
    auto* bytes = reinterpret_cast<uint8_t*>(page);
    memset(scratch, 0, BOOT_PARAMS_SIZE);
    for (const auto& keep : boot_params_keep_list)
        memcpy(scratch + keep.start, bytes + keep.start, keep.len);
    memcpy(bytes, scratch, BOOT_PARAMS_SIZE);
}
