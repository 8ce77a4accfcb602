// SEV-SNP page validation (PVALIDATE at VMPL 0, else through the SVSM) and page-state changes.
#include "coco/snp_pages.h"

#include "coco/ghcb.h"
#include "coco/hv.h"
#include "coco/sev.h"
#include "coco/sev_state.h"
#include "decompressor/fatal.h"
#include "include/cpu.h"
#include "include/phys.h"
#include "include/x86.h"
#include "lib/cpu_features.h"

namespace {

constexpr uint64_t PAGE_4K = 0x1000;
// Keeps address bits 12 to 51, so the operation placed from bit 52 upwards cannot collide with the
// frame.
constexpr uint64_t PSC_FRAME_MASK = 0x000ffffffffff000ull;

[[noreturn]] void validation_failed() { ghcb_msr_request_termination(SEV_TERM_SET_OWN, GHCB_TERM_PVALIDATE); }

void page_state_change(uint64_t pa, uint64_t operation)
{
    // The MSR may hold the address of a GHCB in use, and the request overwrites it; it is put back
    // once the response has been checked.
    const uint64_t saved = ghcb_msr_read();
    const uint64_t response = ghcb_msr_protocol_call((pa & PSC_FRAME_MASK) | (operation << 52) | GHCB_MSR_PSC_REQ);
    // The upper half of the response is the error code, so the right response type alone does not
    // mean success.
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_PSC_RESP || (response >> 32) != 0)
        ghcb_msr_request_termination(SEV_TERM_SET_OWN, GHCB_TERM_PSC);
    ghcb_msr_write(saved);
}

// The SVSM takes the call by clearing call_pending; still set afterwards means it never saw it.
uint64_t svsm_issue(svsm_ca& ca)
{
    __atomic_store_n(&ca.call_pending, 1, __ATOMIC_SEQ_CST);
    // The buffer is named by its physical address, while the guest itself writes it through the
    // svsm_ca reference.
    const uint64_t result = svsm_vmgexit(SVSM_CORE_PVALIDATE, svsm_caa_phys + offsetof(svsm_ca, svsm_buffer), 0, 0, 0);
    // The exchange reads the flag and clears it in one step, so the next call starts from 0.
    if (__atomic_exchange_n(&ca.call_pending, 0, __ATOMIC_SEQ_CST) != 0)
        validation_failed();
    return result;
}

uint64_t svsm_call_through_ghcb(ghcb& page, svsm_ca& ca)
{
    // Drops the valid bits of the previous exit, so that only the three fields marked below count
    // for this one.
    ghcb_invalidate(page);
    page.protocol_version = ghcb_protocol_version;
    page.ghcb_usage = 0;
    page.save.sw_exit_code = SVM_VMGEXIT_SNP_RUN_VMPL;
    page.save.sw_exit_info_1 = 0;
    page.save.sw_exit_info_2 = 0;
    ghcb_set_valid(page, GHCB_BIT_SW_EXIT_CODE);
    ghcb_set_valid(page, GHCB_BIT_SW_EXIT_INFO_1);
    ghcb_set_valid(page, GHCB_BIT_SW_EXIT_INFO_2);
    // The hypervisor finds the page through this MSR, so it must hold the page's address before
    // the call is issued.
    ghcb_msr_write(ghcb_page_address(&page));
    const uint64_t result = svsm_issue(ca);
    // 0 means the exit was carried out. An answer of 1 with an exception event gets its own
    // message; anything else non-zero ends the guest as a validation failure.
    const uint32_t answer = uint32_t(page.save.sw_exit_info_1);
    if (answer == 1 && ghcb_event_is_exception(page.save.sw_exit_info_2))
        boot_fatal_format("SNP: Hypervisor requested exception\n");
    if (answer != 0)
        validation_failed();
    return result;
}

uint64_t svsm_call_through_msr(svsm_ca& ca)
{
    const uint64_t saved = ghcb_msr_read();
    ghcb_msr_write(GHCB_MSR_VMPL_REQ);
    const uint64_t result = svsm_issue(ca);
    // The response has to be read before the saved value goes back, as both use the same MSR.
    const uint64_t response = ghcb_msr_read();
    ghcb_msr_write(saved);
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_VMPL_RESP || (response >> 32) != 0)
        validation_failed();
    return result;
}

void svsm_pvalidate(uint64_t pa, bool validate)
{
    // Interrupts stay off while the calling area and the GHCB or its MSR hold a request, since a
    // handler could need them too. They come back on only if they were on before.
    const uint64_t flags = read_flags();
    irq_disable();
    svsm_ca& ca = *phys_ptr<svsm_ca>(svsm_ca_ptr);
    auto* call = reinterpret_cast<svsm_pvalidate_call*>(ca.svsm_buffer);
    // num_entries = 1 and cur_index = 0 in one store.
    *reinterpret_cast<volatile uint32_t*>(call) = 1;
    call->entry[0] = (pa & ~(PAGE_4K - 1)) | (validate ? SVSM_PVALIDATE_ACTION : 0);

    uint64_t result;
    // An incomplete or busy result repeats the call with the buffer left as it is, so the SVSM can
    // carry on from its own progress index.
    do {
        result = boot_ghcb ? svsm_call_through_ghcb(*boot_ghcb, ca) : svsm_call_through_msr(ca);
    } while (result == SVSM_ERR_INCOMPLETE || result == SVSM_ERR_BUSY);
    if (result != 0)
        validation_failed();
    if (flags & X86_EFLAGS_IF)
        irq_enable();
}

} // namespace

void snp_page_validate_4k(uint64_t va, uint64_t pa, bool validate)
{
    // PVALIDATE takes the virtual address, the SVSM the physical one, so the caller must pass a
    // pair that belongs together.
    if (svsm_vmpl == 0) {
        const pvalidate_result r = pvalidate(va, RMP_PAGE_4K, validate);
        // no_change means the page already was in the requested state. That counts as failure, so
        // at VMPL 0 a page must not be validated twice in a row.
        if (r.rc != 0 || r.no_change)
            validation_failed();
    } else {
        svsm_pvalidate(pa, validate);
    }
    // Without coherency enforced by hardware, touch the page so no stale line of it survives.
    if (validate && !cpu_has_feature(X86_FEATURE_COHERENCY_SFW_NO)) {
        // Volatile keeps the two reads, whose results are unused, from being dropped. They reach
        // offsets 0 and 0xfff, so va should be the start of a page.
        const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(phys_to_virt(va));
        (void)bytes[0];
        (void)bytes[PAGE_4K - 1];
    }
}

void snp_page_make_private(uint64_t address)
{
    if (!(sev_status_copy & SEV_STATUS_SNP))
        return;
    // The page must be assigned to the guest before it can be validated, so the state change comes
    // first.
    page_state_change(address, PSC_OP_PRIVATE);
    snp_page_validate_4k(address, address, true);
}

void snp_page_make_shared(uint64_t address)
{
    if (!(sev_status_copy & SEV_STATUS_SNP))
        return;
    // The reverse order of making a page private: validation is withdrawn while the page still
    // belongs to the guest.
    snp_page_validate_4k(address, address, false);
    page_state_change(address, PSC_OP_SHARED);
}

// Does not look at the SEV status itself, so the caller must know that SNP is active. An empty
// range does nothing, and a partly covered last page is accepted whole: 0x1000 to 0x2800 takes
// 0x1000 and 0x2000.
void snp_accept_range(uint64_t start, uint64_t end)
{
    for (uint64_t pa = start; pa < end; pa += PAGE_4K) {
        page_state_change(pa, PSC_OP_PRIVATE);
        snp_page_validate_4k(pa, pa, true);
        // Past the last page of the address space pa would wrap to 0, still below end, and the
        // loop would start over.
        if (pa + PAGE_4K < pa)
            break;
    }
}
