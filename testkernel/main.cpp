// The test kernel's flow: record the hand-off state, check the relocation fields against the
// displacements it observes, move onto its own page tables, continue at its high virtual address
// and report what it was handed.
#include "testkernel/tk.h"

namespace {
constexpr uint64_t SIZE_2M = 0x200000;
constexpr uint64_t CR0_PE = 1, CR0_PG = 1ull << 31, CR4_PAE = 1 << 5, CR4_LA57 = 1 << 12;
constexpr uint64_t CR4_ALLOWED_LEGACY = 0x1060; // PAE, MCE, LA57
constexpr uint64_t EFER_LMA = 1 << 10;
constexpr uint32_t MSR_EFER = 0xc0000080;
constexpr uint32_t MSR_MISC_ENABLE = 0x1a0;

// Written before the kernel's zero-initialised data is cleared, so kept in initialised data.
__attribute__((section(".data.tk_state"))) tk_state entry_state = {};
// Null until the first failed check. tk_check never replaces a value already set, so the result
// line names the earliest failure.
__attribute__((section(".data.tk_state"))) const char* fail_reason = nullptr;
// Holds its own low address once tk_main_low has written it; tk_main_high reads it back through
// the high mapping to prove that both reach one cell.
__attribute__((section(".data.tk_state"))) uint64_t alias_probe = 0;

uint64_t read_cr(int n)
{
    uint64_t v = 0;
    if (n == 0)
        asm volatile("mov %%cr0, %0" : "=r"(v));
    if (n == 3)
        asm volatile("mov %%cr3, %0" : "=r"(v));
    if (n == 4)
        asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}

uint64_t read_msr(uint32_t msr)
{
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return lo | uint64_t(hi) << 32;
}

void capture(tk_state& st, uint64_t bp, uint64_t rflags)
{
    st.boot_params = bp;
    st.rflags = rflags;
    st.cr0 = read_cr(0);
    st.cr3 = read_cr(3);
    st.cr4 = read_cr(4);
    st.efer = read_msr(MSR_EFER);
    asm volatile("mov %%cs, %0" : "=r"(st.cs));
    asm volatile("str %0" : "=r"(st.tr));
    st.paging_levels = (st.cr4 & CR4_LA57) ? 5 : 4;
    st.phys_base = reinterpret_cast<uint64_t>(_text);
    st.phys_delta = int64_t(st.phys_base - TK_KERNEL_PHYS);
    uint64_t marker_link = TK_KERNEL_VIRT + uint64_t(tk_marker - _text);
    st.virt_delta = int64_t(tk_field_abs64 - marker_link);
    st.virt_base = TK_KERNEL_VIRT + uint64_t(st.virt_delta);
}

// True when the command line holds word as a whole word.
bool cmdline_word(const uint8_t* bp, const char* word)
{
    uint64_t addr = rd32(bp, 0x228) | uint64_t(rd32(bp, 0xc8)) << 32;
    if (!addr)
        return false;
    const char* s = reinterpret_cast<const char*>(phys_ptr(addr));
    for (const char* p = s; *p; ++p) {
        if (p != s && p[-1] != ' ')
            continue;
        size_t n = 0;
        while (word[n] && p[n] == word[n])
            ++n;
        if (!word[n] && (!p[n] || p[n] == ' '))
            return true;
    }
    return false;
}

bool uefi_road(const uint8_t* bp)
{
    uint32_t sig = rd32(bp, 0x1c0);
    return sig == 0x34364c45 || sig == 0x32334c45; // "EL64", "EL32"
}

void report_state(const tk_state& st)
{
    tk_key_hex("boot_params", st.boot_params);
    tk_key_dec("if", (st.rflags >> 9) & 1);
    tk_key_hex("cr0", st.cr0);
    tk_key_hex("cr3", st.cr3);
    tk_key_hex("cr4", st.cr4);
    tk_key_hex("efer", st.efer);
    // IA32_MISC_ENABLE only on request: processors of other vendors need not have it.
    if (st.boot_params && cmdline_word(phys_ptr(st.boot_params), "tk.misc_enable"))
        tk_key_hex("misc_enable", read_msr(MSR_MISC_ENABLE));
    tk_key_hex("cs", st.cs);
    tk_key_hex("tr", st.tr);
    tk_key_dec("paging_levels", st.paging_levels);
    tk_key_hex("phys_base", st.phys_base);
    tk_key_hex("phys_delta", uint64_t(st.phys_delta));
    tk_key_hex("virt_base", st.virt_base);
    tk_key_hex("virt_delta", uint64_t(st.virt_delta));
}

void check_hand_off(const tk_state& st)
{
    tk_check(st.boot_params != 0, "rsi_zero");
    tk_check(st.efer & EFER_LMA, "not_long_mode");
    tk_check((st.cr0 & (CR0_PE | CR0_PG)) == (CR0_PE | CR0_PG), "cr0_paging");
    tk_check(st.cr4 & CR4_PAE, "cr4_pae");
    if (st.boot_params && !uefi_road(phys_ptr(st.boot_params))) {
        tk_check(!((st.rflags >> 9) & 1), "interrupts_enabled");
        tk_check(!(st.cr4 & ~CR4_ALLOWED_LEGACY), "cr4_extra_bits");
    }
    tk_check(st.phys_base % SIZE_2M == 0, "phys_misaligned");
    tk_check(st.virt_delta % int64_t(SIZE_2M) == 0, "virt_misaligned");
}

void result(const char* key, bool ok, const char* reason)
{
    tk_key_str(key, ok ? "ok" : "bad");
    tk_check(ok, reason);
}

// Target of a PC-relative field, computed from the field's run-time virtual address.
uint64_t inverse_target(const tk_state& st, const uint32_t& field)
{
    uint64_t place = st.virt_base + uint64_t(reinterpret_cast<const char*>(&field) - _text);
    return place + uint64_t(int64_t(int32_t(field)));
}

// Every deliberate field against the displacement observed through the 64-bit data field.
void check_relocations(const tk_state& st)
{
    uint64_t marker_run = tk_field_abs64;
    result("reloc64_text", tk_code_abs64() == marker_run, "reloc64_text");
    result("reloc32", uint64_t(int64_t(int32_t(tk_field_abs32s))) == marker_run, "reloc32");
    result("reloc32_text", tk_code_abs32s() == marker_run, "reloc32_text");
    result("reloc_inverse", inverse_target(st, tk_field_inverse) == TK_FIXED_TARGET, "reloc_inverse");
    result("reloc_inverse_sym", inverse_target(st, tk_field_inverse_sym) == TK_FIXED_TARGET, "reloc_inverse_sym");
    result("reloc_inverse_zero", inverse_target(st, tk_field_inverse_zero) == TK_ZERO_TARGET, "reloc_inverse_zero");
    uint64_t pcrel_place = reinterpret_cast<uint64_t>(&tk_field_pcrel);
    result("pcrel", pcrel_place + uint64_t(int64_t(int32_t(tk_field_pcrel))) == reinterpret_cast<uint64_t>(tk_marker),
           "pcrel");
    result("abs_fixed", tk_field_abs_fixed == TK_FIXED_TARGET, "abs_fixed");
}
} // namespace

void tk_check(bool ok, const char* what)
{
    if (!ok && !fail_reason)
        fail_reason = what;
}

void tk_finish()
{
    if (fail_reason) {
        tk_put("TK RESULT FAIL ");
        tk_put(fail_reason);
        tk_line_end();
    } else {
        tk_put("TK RESULT PASS\n");
    }
    tk_outl(0xf4, fail_reason ? 1 : 0);
    for (;;)
        asm volatile("cli; hlt");
}

extern "C" void tk_main_low(uint64_t bp, uint64_t rflags)
{
    tk_state& st = entry_state;
    capture(st, bp, rflags);
    uint32_t divisor = tk_serial_divisor();
    tk_serial_init();
    tk_put("\n");
    tk_key_str("kernel", "testkernel");
    tk_key_dec("uart_divisor", divisor);
    report_state(st);
    check_hand_off(st);
    check_relocations(st);
    if (fail_reason)
        tk_finish();

    uint64_t top = 0;
    bool built = tk_paging_build(st, bp ? tk_identity_end(phys_ptr(bp)) : 0x100000000ull, top);
    tk_check(built, "page_tables");
    if (!built)
        tk_finish();
    tk_paging_load(top);
    memset(__bss_start, 0, size_t(__bss_end - __bss_start));
    alias_probe = reinterpret_cast<uint64_t>(&alias_probe);
    uint64_t high_stack = st.virt_base + uint64_t(tk_stack_top - _text);
    tk_call_on(tk_field_high_entry, reinterpret_cast<uint64_t>(&st), high_stack);
}

// Runs at the kernel's relocated high virtual address, entered through its relocated pointer.
extern "C" void tk_main_high(uint64_t state)
{
    const tk_state& st = *reinterpret_cast<const tk_state*>(state);
    uint64_t here = reinterpret_cast<uint64_t>(_text);
    result("high_call", here == st.virt_base, "high_call");
    // The high alias and the identity mapping reach the same memory.
    uint64_t probe_phys = reinterpret_cast<uint64_t>(&alias_probe) - st.virt_base + st.phys_base;
    result("high_alias", alias_probe == probe_phys, "high_alias");
    if (st.boot_params) {
        tk_report_boot_params(reinterpret_cast<uint8_t*>(st.boot_params));
        tk_report_efi(phys_ptr(st.boot_params));
    }
    tk_report_bulk();
    tk_report_low_pattern();
    tk_finish();
}

extern "C" void* memset(void* d, int c, size_t n)
{
    auto* p = static_cast<volatile uint8_t*>(d);
    for (size_t i = 0; i < n; i++)
        p[i] = uint8_t(c);
    return d;
}

extern "C" void* memcpy(void* d, const void* s, size_t n)
{
    auto* p = static_cast<volatile uint8_t*>(d);
    auto* q = static_cast<const uint8_t*>(s);
    for (size_t i = 0; i < n; i++)
        p[i] = q[i];
    return d;
}
