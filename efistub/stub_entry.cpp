// The main flow of the stub: firmware checks, options, random placement and unpacking of the
// kernel, what the kernel needs from the firmware, the exit from boot services and the jump.
#include "efistub/stub.h"
#include "efistub/stub_extern.h"
#include "lib/cmdline.h"
#include "lib/string.h"

EFI_DXE_SERVICES* efi_dxe_services;
EFI_MEMORY_ATTRIBUTE_PROTOCOL* efi_memattr_protocol;
const char* mem_option_found;

namespace {

constexpr char mem_option_words[3][14] = {"mem=", "memmap=", "hugepages="};
constexpr CHAR16 ami_vendor[] = {'A', 'm', 'e', 'r', 'i', 'c', 'a', 'n', ' ', 'M',
                                 'e', 'g', 'a', 't', 'r', 'e', 'n', 'd', 's', 0};
constexpr uint64_t KERNEL_ALIGNMENT = 0x1000000;
constexpr uint64_t DEFAULT_VIRTUAL_BASE = 0x1000000;
constexpr uint64_t VIRTUAL_SPAN_END = 0x3f000000;
constexpr uint64_t ANY_ADDRESS = ~0ull;

[[noreturn]] void stub_fail(EFI_HANDLE image, EFI_STATUS status)
{
    efi_stub_log("\0013ERROR: efi_stub_entry() failed!\n");
    efi_terminate_image(image, status);
}

bool vendor_is_ami(const CHAR16* vendor)
{
    if (!vendor)
        return false;
    // Unit by unit, so a shorter vendor string is never read past its terminator.
    for (uint32_t i = 0; i < sizeof ami_vendor / sizeof ami_vendor[0]; i++)
        if (vendor[i] != ami_vendor[i])
            return false;
    return true;
}

void find_firmware_services()
{
    auto* dxe = static_cast<EFI_DXE_SERVICES*>(efi_config_table_lookup(DXE_SERVICES_TABLE_GUID));
    if (dxe && dxe->Hdr.Signature != DXE_SERVICES_SIGNATURE) {
        efi_stub_log("\0014WARNING: Ignoring DXE services table: invalid signature\n");
        dxe = nullptr;
    }
    efi_dxe_services = dxe;
    (void)efi_bs()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                                   reinterpret_cast<void**>(&efi_memattr_protocol));
}

// Allocates the kernel buffer at a random slot and unpacks the kernel there.
void place_and_unpack(EFI_HANDLE image, boot_params* params, uint64_t* buffer, uint64_t* entry)
{
    uint64_t seed = 0, virtual_base = DEFAULT_VIRTUAL_BASE;
    uint32_t physical_seed = 0;
    if (!opt_nokaslr) {
        (void)efi_rng_fill(sizeof seed, &seed);
        seed ^= kaslr_entropy();
        virtual_base = efi_virtual_base(seed);
        physical_seed = efi_physical_seed(seed);
        params->hdr.loadflags |= KASLR_FLAG;
    }
    EFI_STATUS status = efi_alloc_at_random_slot(efi_kernel_alloc_size(), KERNEL_ALIGNMENT, buffer, physical_seed,
                                                 EfiLoaderCode, KERNEL_ALIGNMENT, ANY_ADDRESS);
    if (status != EFI_SUCCESS) {
        const uint64_t size = efi_kernel_alloc_size();
        efi_stub_log("\0013ERROR: Failed to allocate %llu bytes (%llu MiB) for the kernel: 0x%lx\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(size >> 20), status);
        efi_stub_log("\0013ERROR: Failed to decompress kernel\n");
        stub_fail(image, status);
    }
    int64_t offset = unpack_kernel_image(efi_ptr<uint8_t>(*buffer), virtual_base, efi_report_decompress_failure);
    if (offset == -1) {
        efi_release_pages(efi_kernel_alloc_size(), *buffer);
        efi_stub_log("\0013ERROR: Failed to decompress kernel\n");
        stub_fail(image, EFI_LOAD_ERROR);
    }
    *entry = static_cast<uint64_t>(offset);
}

void load_initrd(EFI_HANDLE image, boot_params* params)
{
    ravex_efi_initrd* initrd = nullptr;
    EFI_STATUS status = efi_load_initrd_image(efi_loaded_image, params->hdr.initrd_addr_max, ANY_ADDRESS, &initrd);
    if (status != EFI_SUCCESS)
        stub_fail(image, status);
    if (initrd && initrd->size) {
        params->hdr.ramdisk_image = static_cast<uint32_t>(initrd->base);
        params->ext_ramdisk_image = static_cast<uint32_t>(initrd->base >> 32);
        params->hdr.ramdisk_size = static_cast<uint32_t>(initrd->size);
        params->ext_ramdisk_size = static_cast<uint32_t>(initrd->size >> 32);
    }
}

void accept_memory()
{
    EFI_MEMORY_ACCEPTANCE_PROTOCOL* acceptance = nullptr;
    if (efi_bs()->LocateProtocol(&MEMORY_ACCEPTANCE_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&acceptance)) !=
        EFI_SUCCESS)
        return;
    if (acceptance->AcceptAll(acceptance) != EFI_SUCCESS)
        efi_stub_log("\0013ERROR: Memory acceptance protocol failed\n");
}

} // namespace

uint64_t efi_kernel_alloc_size()
{
    // The buffer must hold both the unpacked file and the kernel's run-time extent, so the larger
    // counts, rounded up to 2 MiB: 0x2345678 becomes 0x2400000. Release has to use this same size.
    uint64_t size = decompressed_image_length > kernel_memory_size ? decompressed_image_length : kernel_memory_size;
    return (size + 0x1fffff) & ~0x1fffffull;
}

uint64_t efi_virtual_base(uint64_t kaslr_seed)
{
    // The seed's upper half, read as a fraction of 2^32, scales the span left after the kernel's
    // size. With a size of 0x2800000 the span is 0x3c800000; an upper half of 0x80000000 gives
    // 0x1e400000, plus the default base 0x1f400000, rounded down to 0x1f000000. The kernel must be
    // smaller than VIRTUAL_SPAN_END or the subtraction wraps.
    uint64_t base = (((VIRTUAL_SPAN_END - kernel_memory_size) * (kaslr_seed >> 32)) >> 32) + DEFAULT_VIRTUAL_BASE;
    return base & ~(KERNEL_ALIGNMENT - 1);
}

uint32_t efi_physical_seed(uint64_t kaslr_seed)
{
    if (efi_systab_ptr->Hdr.Revision <= 0x00020000 && vendor_is_ami(efi_systab_ptr->FirmwareVendor)) {
        efi_stub_log("\0017DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
        return 0;
    }
    if (mem_option_found) {
        efi_stub_log("\0016%s detected on the kernel command line - disabling physical KASLR\n", mem_option_found);
        return 0;
    }
    // The lower half, while efi_virtual_base uses the upper one, so the physical slot does not
    // reveal the virtual base.
    return static_cast<uint32_t>(kaslr_seed);
}

const char* efi_find_mem_option(const char* cmdline)
{
    if (!cmdline)
        return nullptr;
    for (const char* word : mem_option_words) {
        const char* found = strstr(cmdline, word);
        if (found && (found == cmdline || char_is_space(found[-1])))
            return word;
    }
    return nullptr;
}

void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* systab, boot_params* params)
{
    active_boot_params = params;
    efi_systab_ptr = systab;
    // Exit lives in the untrusted table too: a loader's bad table leaves nothing but halting.
    if (!efi_systab_signature_ok(systab))
        efi_halt_forever();
    uint64_t unsupported = snp_unsupported_features(sev_status_read());
    if (unsupported) {
        efi_stub_log("\0013ERROR: Unsupported SEV-SNP features detected: 0x%llx\n",
                     static_cast<unsigned long long>(unsupported));
        efi_terminate_image(image, EFI_UNSUPPORTED);
    }
    find_firmware_services();
    EFI_STATUS status = efi_setup_5level_paging();
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: efi_setup_5level_paging() failed!\n");
        stub_fail(image, status);
    }
    const char* cmdline = efi_ptr<const char>(boot_params_cmd_line(*params));
    mem_option_found = efi_find_mem_option(cmdline);
    status = efi_scan_cmdline_options(cmdline);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to parse options\n");
        stub_fail(image, status);
    }
    if (opt_mem_encrypt > 0)
        params->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    uint64_t buffer = 0, entry = 0;
    place_and_unpack(image, params, &buffer, &entry);
    status = efi_grant_exec_range(buffer, kernel_text_size);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: Failed to decompress kernel\n");
        stub_fail(image, status);
    }
    load_initrd(image, params);
    // A byte above the four states is none: a loader that copied the image's first sector leaves the
    // boot sector's 0xff fill there.
    if (params->secure_boot == efi_secureboot_mode_unset || params->secure_boot > efi_secureboot_mode_enabled)
        params->secure_boot = efi_query_secure_boot_mode();
    (void)efi_request_memory_overwrite();
    (void)efi_install_seed_table();
    efi_publish_tpm_event_log();
    efi_describe_framebuffer(params);
    efi_setup_pci_roms(params);
    efi_apple_set_os();
    accept_memory();

    stub_exit_context context = {params, &params->efi_info};
    status = exit_boot(image, &context);
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0013ERROR: exit_boot() failed!\n");
        stub_fail(image, status);
    }
    sev_guest_init(params);
    efi_switch_paging_depth();
    efi_enter_kernel(buffer + entry, params);
}
