// The UEFI boot stub's shared state and routines. The stub runs inside boot services on the
// firmware's identity mapping, so firmware addresses and pointers are the same numbers.
#pragma once

#include <stdint.h>

#include "efistub/efi.h"
#include "include/boot_params.h"

template <typename T> [[nodiscard]] inline T* efi_ptr(uint64_t address) { return reinterpret_cast<T*>(address); }
[[nodiscard]] inline uint64_t efi_addr(const volatile void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

extern EFI_SYSTEM_TABLE* efi_systab_ptr;
extern EFI_LOADED_IMAGE_PROTOCOL* efi_loaded_image;
extern EFI_DXE_SERVICES* efi_dxe_services;
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL* efi_memattr_protocol;
extern const char* mem_option_found;

[[nodiscard]] inline EFI_BOOT_SERVICES* efi_bs() { return efi_systab_ptr->BootServices; }
[[nodiscard]] inline EFI_RUNTIME_SERVICES* efi_rt() { return efi_systab_ptr->RuntimeServices; }

// Stub options (efi_scan_cmdline_options).
extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_no5lvl;
extern uint8_t opt_nochunk;
extern uint8_t opt_disable_early_pci_dma;
extern int32_t opt_mem_encrypt;
extern int32_t stub_log_level;

constexpr uint32_t EFI_CMDLINE_MAX = 2047;

// Logger and console.
// Formats as fmt_vformat does, where %ls takes UTF-16 (so no printf format checking).
int32_t efi_stub_log(const char* format, ...);
void efi_con_out_write_utf8(const char* text);
void efi_con_out_write_utf16(const CHAR16* text);

// Entries and the main flow.
extern "C" EFIAPI EFI_STATUS efi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systab);
extern "C" [[noreturn]] void efi_handover_protocol_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systab,
                                                         boot_params* params);
[[noreturn]] void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systab, boot_params* params);
[[noreturn]] void efi_terminate_image(EFI_HANDLE image, EFI_STATUS status);
void efi_report_decompress_failure(const char* message);
[[nodiscard]] void* efi_config_table_lookup(EFI_GUID guid);
[[nodiscard]] bool efi_guid_equal(const EFI_GUID& a, const EFI_GUID& b);
[[nodiscard]] bool efi_systab_signature_ok(const EFI_SYSTEM_TABLE* systab);
// Placement: the seed's halves and the virtual base (efi_stub_entry step 9).
[[nodiscard]] uint64_t efi_kernel_alloc_size();
[[nodiscard]] uint64_t efi_virtual_base(uint64_t kaslr_seed);
[[nodiscard]] uint32_t efi_physical_seed(uint64_t kaslr_seed);
[[nodiscard]] const char* efi_find_mem_option(const char* cmdline);

// Machine seam of the stub: the jump into the kernel, the halt, the call of the paging-level
// trampoline copy and the clearing of the image's zero-initialised data. The image defines them with
// the real instructions (stub_machine.image.cpp); host tests link the UEFI fake's versions.
[[noreturn]] void efi_enter_kernel(uint64_t entry, boot_params* params);
[[noreturn]] void efi_halt_forever();
void efi_run_level_switch(uint64_t code, uint64_t top_table);
void efi_clear_bss();

// Memory map and pages.
struct stub_memory_map {
    uint64_t memory_map_size;
    uint64_t descriptor_size;
    uint32_t descriptor_version;
    uint32_t _gap;
    uint64_t map_key;
    uint64_t buffer_size;
    uint8_t descriptors[];
};
static_assert(offsetof(stub_memory_map, descriptor_version) == 0x10);
static_assert(offsetof(stub_memory_map, map_key) == 0x18);
static_assert(offsetof(stub_memory_map, buffer_size) == 0x20);
static_assert(offsetof(stub_memory_map, descriptors) == 0x28);

constexpr uint64_t EFI_MMAP_SPARE_DESCRIPTORS = 32;

// The one reader of a firmware memory map, for every walker: whole descriptors only, at the
// firmware's stride. A size that is no whole number of descriptors leaves its last bytes unread, and
// a stride smaller than a descriptor is no map (no descriptor at all). Each descriptor is copied
// out: the stride need not keep descriptors aligned.
struct efi_map_walk {
    uint64_t descriptors; // address of the first
    uint64_t stride;
    uint32_t count; // whole descriptors in the size the firmware reported
};
[[nodiscard]] constexpr bool efi_map_stride_ok(uint64_t stride) { return stride >= sizeof(EFI_MEMORY_DESCRIPTOR); }
[[nodiscard]] inline efi_map_walk efi_map_walk_of(uint64_t descriptors, uint64_t map_size, uint64_t stride)
{
    const uint64_t count = efi_map_stride_ok(stride) ? map_size / stride : 0;
    return {descriptors, stride, count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count)};
}
[[nodiscard]] inline efi_map_walk efi_map_walk_of(const stub_memory_map* map)
{
    return efi_map_walk_of(efi_addr(map->descriptors), map->memory_map_size, map->descriptor_size);
}
[[nodiscard]] inline EFI_MEMORY_DESCRIPTOR efi_map_at(const efi_map_walk& walk, uint32_t i)
{
    EFI_MEMORY_DESCRIPTOR d;
    __builtin_memcpy(&d, efi_ptr<const uint8_t>(walk.descriptors + uint64_t(i) * walk.stride), sizeof d);
    return d;
}
// What a GetMemoryMap call answered into the record can be walked: it fits the buffer and holds at
// least one whole descriptor (a map of none would leave the kernel without a memory map).
[[nodiscard]] bool efi_memory_map_answer_ok(const stub_memory_map* map);

[[nodiscard]] EFI_STATUS efi_fetch_memory_map(stub_memory_map** out, bool install);
[[nodiscard]] EFI_STATUS efi_alloc_pages_below(uint64_t size, uint64_t* address, uint64_t highest);
void efi_release_pages(uint64_t size, uint64_t address);
[[nodiscard]] EFI_STATUS efi_alloc_at_random_slot(uint64_t size, uint64_t alignment, uint64_t* address, uint32_t seed,
                                                  EFI_MEMORY_TYPE type, uint64_t lowest, uint64_t highest);

// Leaving boot services.
struct stub_exit_context {
    boot_params* params;
    efi_info* info;
    // Bytes of the e820 extension exit_boot reserved (0: none), so the final map is judged against
    // the room before ExitBootServices.
    uint64_t e820ext_size = 0;
};
using exit_boot_callback = EFI_STATUS (*)(stub_memory_map* map, stub_exit_context* context);
[[nodiscard]] EFI_STATUS exit_boot(EFI_HANDLE image, stub_exit_context* context);
[[nodiscard]] EFI_STATUS efi_leave_boot_services(EFI_HANDLE image, stub_exit_context* context,
                                                 exit_boot_callback callback);
// Records the final map in efi_info and refuses it (EFI_BUFFER_TOO_SMALL), so ExitBootServices is
// not called, when its e820 table will not fit the page and the reserved extension.
[[nodiscard]] EFI_STATUS efi_record_final_memmap(stub_memory_map* map, stub_exit_context* context);
// The last node of the page's setup_data chain (null for an empty chain), found by the
// decompressor's bounded walker; false when the chain, which the loader may have handed over,
// loops, never ends or holds a node the walker refuses.
[[nodiscard]] bool efi_setup_data_tail(const boot_params* params, setup_data** tail);
// Where the SETUP_E820_EXT node will be linked: the address of the next field of the chain's last
// node, or of hdr.setup_data for an empty chain. Decided before ExitBootServices, while the console
// can still say why: a chain the walker refuses gets the node at its head, ahead of the loader's nodes.
[[nodiscard]] uint64_t efi_e820_ext_link(boot_params* params);
// Whether the map efi_info describes converts into the page's 128 entries and an extension of room
// bytes: EFI_BUFFER_TOO_SMALL when not, EFI_LOAD_ERROR for a map of no descriptor. The conversion
// counts by the same rule.
[[nodiscard]] EFI_STATUS efi_e820_room_check(const efi_info& info, uint64_t room);
// After ExitBootServices: the conversion links the extension, when it is used, into the field at
// link (what the field held becomes the node's next).
[[nodiscard]] EFI_STATUS efi_convert_final_memmap(boot_params* params, setup_data* e820ext, uint64_t e820ext_size,
                                                  uint64_t link);

// Load options and stub options.
[[nodiscard]] char* efi_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL* image);
void efi_unwrap_load_option(const void** options, uint32_t* size);
// The firmware-bug warnings of an unwrapped load option are printed once per boot.
extern bool efi_load_option_warned;
[[nodiscard]] EFI_STATUS efi_scan_cmdline_options(const char* cmdline);

// Measurement.
constexpr uint32_t EFI_EVENT_INITRD = 0;
constexpr uint32_t EFI_EVENT_LOAD_OPTIONS = 1;
[[nodiscard]] EFI_STATUS efi_log_tagged_measurement(uint64_t address, uint64_t size, uint32_t event);

// Initrd.
struct ravex_efi_initrd {
    uint64_t base;
    uint64_t size;
};
static_assert(sizeof(ravex_efi_initrd) == 16);
[[nodiscard]] EFI_STATUS efi_load_initrd_image(EFI_LOADED_IMAGE_PROTOCOL* image, uint64_t soft_limit,
                                               uint64_t hard_limit, ravex_efi_initrd** out);
// Looked up once, kept for the rest of the boot.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* efi_text_to_device_path;
[[nodiscard]] EFI_STATUS efi_load_cmdline_files(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* name,
                                                uint64_t name_size, uint64_t soft_limit, uint64_t hard_limit,
                                                uint64_t* out_address, uint64_t* out_size);

// Memory protection.
[[nodiscard]] EFI_STATUS efi_grant_exec_range(uint64_t start, uint64_t size);
void efi_protect_image_sections(uint64_t base, uint32_t size, uint64_t code_size);

// Random seed, Secure Boot, memory overwrite, TPM log.
[[nodiscard]] EFI_STATUS efi_rng_fill(uint64_t count, void* buffer);
EFI_STATUS efi_install_seed_table();
enum efi_secureboot_mode : uint8_t {
    efi_secureboot_mode_unset = 0,
    efi_secureboot_mode_unknown = 1,
    efi_secureboot_mode_disabled = 2,
    efi_secureboot_mode_enabled = 3,
};
[[nodiscard]] efi_secureboot_mode efi_query_secure_boot_mode();
EFI_STATUS efi_request_memory_overwrite();
void efi_publish_tpm_event_log();

// Paging depth.
extern uint64_t paging_trampoline_page;
[[nodiscard]] EFI_STATUS efi_setup_5level_paging();
void efi_switch_paging_depth();

// Unaccepted-memory table, PCI DMA quiesce, framebuffer, PCI option ROMs and the Apple set-OS
// quirk (their records: efi_video.h, efi_pci.h, efi_smbios.h, unaccepted_table.h).
[[nodiscard]] EFI_STATUS efi_setup_unaccepted_table(uint32_t descriptors, stub_memory_map* map);
void efi_pci_bridges_stop_dma();
// Zeroes screen_info, then describes the graphics output (or UGA) framebuffer in it.
void efi_describe_framebuffer(boot_params* params);
void efi_setup_pci_roms(boot_params* params);
void efi_apple_set_os();
// Framebuffer request of video=efifb: (the value after "efifb:").
void efi_parse_efifb_request(const char* request);
