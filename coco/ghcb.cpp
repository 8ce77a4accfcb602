// The boot GHCB: termination requests, the page's set-up and release, and one exit through it.
#include "coco/ghcb.h"

#include "coco/hv.h"
#include "coco/insn/insn.h"
#include "coco/sev.h"
#include "coco/sev_state.h"
#include "decompressor/fatal.h"
#include "decompressor/ident_map.h"
#include "include/cpu.h"
#include "lib/cpu_features.h"
#include "lib/string.h"

// Sets up one static page as the GHCB, sends exits through it and finally makes it encrypted and
// unmapped. boot_ghcb_establish shares the page before publishing it in boot_ghcb, and
// boot_ghcb_release does nothing while that pointer is null. ghcb_vmgexit_call adds to the valid
// bitmap without clearing it, so ghcb_invalidate and any register values come before the call.
// Registration and termination go through the MSR alone and need no page.
ghcb boot_ghcb_page;
ghcb* boot_ghcb;

namespace {

constexpr uint64_t PAGE_MASK_4K = ~0xfffull;
constexpr uint64_t VECTOR_UD = 6;
constexpr uint64_t VECTOR_GP = 13;

} // namespace

// The set goes in bits 15:12 and the code in bits 23:16, so set 1 with code 3 writes 0x31100.
void ghcb_msr_request_termination(uint32_t set, uint32_t code)
{
    ghcb_msr_write(GHCB_MSR_TERM_REQ | (uint64_t(set & 0xf) << 12) | (uint64_t(code & 0xff) << 16));
    vmgexit();
    // A hypervisor that resumes the guest all the same finds it halted.
    cpu_halt_forever();
}

uint64_t ghcb_msr_protocol_call(uint64_t request)
{
    ghcb_msr_write(request);
    vmgexit();
    return ghcb_msr_read();
}

// A valid bit left from the previous exchange would pass a stale field off as a fresh answer.
void ghcb_invalidate(ghcb& page)
{
    page.save.sw_exit_code = 0;
    memset(page.save.valid_bitmap, 0, sizeof(page.save.valid_bitmap));
}

bool ghcb_event_is_exception(uint64_t event)
{
    uint64_t vector = event & SVM_EVTINJ_VEC_MASK;
    uint64_t type = (event >> SVM_EVTINJ_TYPE_SHIFT) & 7;
    return (event & SVM_EVTINJ_VALID) && (vector == VECTOR_GP || vector == VECTOR_UD) && type == SVM_EVTINJ_TYPE_EXEPT;
}

bool boot_ghcb_establish()
{
    const uint64_t address = ghcb_page_address(&boot_ghcb_page);
    if (ident_page_clear_enc(address) != 0)
        return false;
    // Zeroed only once the mapping is shared: bytes written through the encrypted mapping would
    // not read back the same.
    memset(&boot_ghcb_page, 0, sizeof(boot_ghcb_page));
    // The decoder reads its tables only through these arrays: fill them before the first decode.
    insn_attr_tables_fill();
    boot_ghcb = &boot_ghcb_page;
    if (!(sev_status_copy & SEV_STATUS_SNP))
        return true;

    const uint64_t pfn = address >> 12;
    // For a page at 0x7654000 the request is 0x7654012 and the only accepted answer is 0x7654013.
    const uint64_t response = ghcb_msr_protocol_call(GHCB_MSR_REG_GPA_REQ | (pfn << 12));
    if ((response & GHCB_MSR_INFO_MASK) != GHCB_MSR_REG_GPA_RESP || (response >> 12) != pfn)
        ghcb_msr_request_termination(SEV_TERM_SET_OWN, GHCB_TERM_REGISTER);
    return true;
}

es_result ghcb_vmgexit_call(ghcb* page, es_em_ctxt* ctxt, uint64_t exit_code, uint64_t exit_info_1,
                            uint64_t exit_info_2)
{
    page->ghcb_usage = 0;
    page->protocol_version = ghcb_protocol_version;
    page->save.sw_exit_code = exit_code;
    page->save.sw_exit_info_1 = exit_info_1;
    page->save.sw_exit_info_2 = exit_info_2;
    ghcb_set_valid(*page, GHCB_BIT_SW_EXIT_CODE);
    ghcb_set_valid(*page, GHCB_BIT_SW_EXIT_INFO_1);
    ghcb_set_valid(*page, GHCB_BIT_SW_EXIT_INFO_2);

    // The page is 4K aligned, so the low 12 bits are zero and cannot be taken for an MSR-protocol
    // request code.
    ghcb_msr_write(ghcb_page_address(page));
    vmgexit();

    const uint32_t answer = uint32_t(page->save.sw_exit_info_1);
    if (answer == 0)
        return ES_OK;
    if (answer != 1)
        return ES_VMM_ERROR;
    const uint64_t event = page->save.sw_exit_info_2;
    if (!ghcb_event_is_exception(event))
        return ES_VMM_ERROR;
    // With a null ctxt the caller still gets ES_EXCEPTION, but not the vector.
    if (ctxt) {
        ctxt->fi.vector = event & SVM_EVTINJ_VEC_MASK;
        if (event & SVM_EVTINJ_VALID_ERR)
            ctxt->fi.error_code = event >> 32;
    }
    return ES_EXCEPTION;
}

void boot_ghcb_release()
{
    if (!boot_ghcb)
        return;
    if (!cpu_has_feature(X86_FEATURE_RDRAND))
        boot_fatal("RDRAND instruction not supported - no trusted source of randomness available\n");
    boot_ghcb = nullptr;
    const uint64_t address = ghcb_page_address(&boot_ghcb_page);
    if (ident_page_set_enc(address) != 0)
        boot_fatal("Can't map GHCB page encrypted");
    // Unmapped last, so that a later stray access faults.
    if (ident_page_clear_present(address) != 0)
        boot_fatal("Can't unmap GHCB page");
}

bool addr_in_boot_ghcb_page(uint64_t address) { return (address & PAGE_MASK_4K) == ghcb_page_address(&boot_ghcb_page); }
