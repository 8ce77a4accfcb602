// Doubles for what the SEV code calls in the decompressor (fatal stops, page flags, the map).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "coco/insn/insn_attr.h"
#include "coco/sev.h"
#include "coco/sev_cpuid.h"
#include "coco_test.h"
#include "decompressor/fatal.h"
#include "decompressor/ident_map.h"
#include "include/boot_params.h"
#include "lib/cpu_features.h"
#include "tests/fakes/hv/sev_start.h"

namespace coco_test {

// The record is created on first use and lives until the program ends. A reset assigns new
// contents to the same object, so references to it stay valid.
doubles& seen()
{
    static doubles d;
    return d;
}

namespace {

void fail_test(const std::string& message) { ADD_FAILURE() << "the hypervisor refuses: " << message; }

} // namespace

void reset_all()
{
    sev_start_of_boot();
    fake_hv::set_violation_handler(fail_test);
    // All configured results return to 0, so the map doubles succeed unless a test asks for a
    // failure after this call.
    seen() = doubles{};
}

void sev_cpu(uint32_t cbit, uint32_t extra_eax)
{
    fake_cpu::load_model("EPYC-Milan");
    auto regs = cpuid(0x80000000, 0);
    // Raises the highest extended leaf so that 0x8000001f counts as present, and keeps the model's
    // other registers.
    regs.eax = 0x80000021;
    fake_cpu::set_cpuid(0x80000000, fake_cpu::ANY_SUBLEAF, regs);
    fake_cpu::set_cpuid(0x8000001f, fake_cpu::ANY_SUBLEAF, {0x2 | 0x1 | extra_eax, cbit, 0x1fd, 1});
    // Cleared last, so that the log holds only what the code under test asks for.
    fake_cpu::cpu().cpuid_log.clear();
}

void cpu_with_rdrand()
{
    // A highest leaf of 0 is taken to mean that no model is loaded; a model chosen by the test is
    // kept.
    if (cpuid(0, 0).eax == 0)
        fake_cpu::load_model("qemu64");
    fake_cpu::set_cpuid_bit(1, fake_cpu::ANY_SUBLEAF, 'c', 30, true);
    fake_cpu::cpu().cpuid_log.clear();
}

// Sets the three states separately: the mapping's encryption, the page state, and the registered
// address. No request is sent, so the logs of the test stay empty.
void share_ghcb_page()
{
    fake_hv::guest_page_encryption(ghcb_address(), false);
    fake_hv::hv().page_state[ghcb_address()] = PSC_OP_SHARED;
    fake_hv::hv().registered_ghcb = ghcb_address();
}

void ghcb_in_use()
{
    share_ghcb_page();
    boot_ghcb = &boot_ghcb_page;
}

void cpuid_table_with(std::initializer_list<snp_cpuid_fn> entries)
{
    snp_cpuid_table t{};
    for (const auto& e : entries)
        t.fn[t.count++] = e;
    snp_cpuid_table_install(t);
}

} // namespace coco_test

using coco_test::seen;

void boot_warn(const char*) {}

void boot_fatal(const char* text)
{
    // The message is stored before the halt because control does not come back from it.
    seen().fatal_messages.push_back(text);
    cpu_halt_forever();
}

void boot_fatal_format(const char* format, ...)
{
    // Longer messages are cut to 255 characters and a terminating zero.
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    boot_fatal(buffer);
}

// Like the identity map's page-flag changes: under SEV-SNP the page becomes shared before its
// encryption bit is cleared, and private again after the bit is set.
int ident_page_clear_enc(uint64_t address)
{
    // The call is recorded before the result is looked at, so tests also see refused requests. A
    // refusal changes neither the page state nor the encryption.
    seen().clear_enc.push_back(address);
    if (seen().clear_enc_result != 0)
        return seen().clear_enc_result;
    snp_page_make_shared(address & ~0xfffull);
    fake_hv::guest_page_encryption(address, false);
    return 0;
}

int ident_page_set_enc(uint64_t address)
{
    seen().set_enc.push_back(address);
    if (seen().set_enc_result != 0)
        return seen().set_enc_result;
    fake_hv::guest_page_encryption(address, true);
    snp_page_make_private(address & ~0xfffull);
    return 0;
}

int ident_page_clear_present(uint64_t address)
{
    seen().clear_present.push_back(address);
    return seen().clear_present_result;
}

// Only notes the request; nothing gets mapped.
void ident_map_range(uint64_t start, uint64_t end) { seen().mapped.push_back({start, end}); }
