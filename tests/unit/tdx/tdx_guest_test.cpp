// TDX guest calls against the simulated TDX module: detection, port I/O through the hypervisor,
// the checked call's stop, and page acceptance in the largest page that fits.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coco/sev.h"
#include "coco/tdx.h"
#include "tests/fakes/tdx/fake_tdx.h"
#include "tests/unit/console/console_fixture.h"

namespace {

// Exercises the TDX guest code against a fake module that records its hypervisor calls, port
// accesses and page accepts. Detection swaps the port I/O table over to hypervisor calls, and
// later tests check the registers those calls carry and what happens when the hypervisor refuses
// or the call itself fails. The remaining tests follow page acceptance through its choice of page
// size, where level 0 is 4 KiB, 1 is 2 MiB and 2 is 1 GiB. All of them share one fake state, reset
// before a test starts.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// "IntelTDX    " in EBX, EDX, ECX: EAX is not part of the signature.
constexpr cpuid_regs tdx_signature{0x7fffffff, 0x65746e49, 0x20202020, 0x5844546c};

class tdx_test : public console_test {
protected:
    void SetUp() override
    {
        console_test::SetUp();
        fake_tdx::reset();
    }
    // Bound when the fixture is constructed, before SetUp resets the fake, so the reset must keep
    // the same state object in place.
    fake_tdx::state& tdx = fake_tdx::module();
};

struct detection_row {
    const char* name;
    cpuid_regs leaf_21;
    bool routed;
};

class tdx_detection : public tdx_test, public ::testing::WithParamInterface<detection_row> {};

TEST_P(tdx_detection, routes_port_io_only_on_the_exact_signature)
{
    fake_cpu::set_cpuid(0x21, 0, GetParam().leaf_21);
    // The current entries are saved first, because the negative rows must find the table exactly
    // as it was, whatever it held.
    auto in = port_io_table.in_byte;
    auto out = port_io_table.out_byte;
    auto out_word = port_io_table.out_word;
    tdx_detect_and_route_port_io();
    EXPECT_EQ(fake_cpu::cpuid_count(0x21), 1u);
    if (GetParam().routed) {
        EXPECT_EQ(port_io_table.in_byte, &tdx_port_in8);
        EXPECT_EQ(port_io_table.out_byte, &tdx_port_out8);
        EXPECT_EQ(port_io_table.out_word, &tdx_port_out16);
    } else {
        EXPECT_EQ(port_io_table.in_byte, in);
        EXPECT_EQ(port_io_table.out_byte, out);
        EXPECT_EQ(port_io_table.out_word, out_word);
    }
    EXPECT_TRUE(tdx.vmcalls.empty()) << "detection itself makes no call";
}

// The matching row has a nonzero EAX, which shows that the register is ignored. The near misses
// swap ECX and EDX, or clear just the top byte of ECX, so a partial comparison would be caught.
INSTANTIATE_TEST_SUITE_P(
    rows, tdx_detection,
    ::testing::Values(detection_row{"signature", tdx_signature, true},
                      detection_row{"leaf_absent_reads_zero", {0, 0, 0, 0}, false},
                      detection_row{"registers_in_another_order", {0, 0x65746e49, 0x5844546c, 0x20202020}, false},
                      detection_row{"last_blank_missing", {0, 0x65746e49, 0x00202020, 0x5844546c}, false},
                      detection_row{"intel_leaf_of_other_meaning", {1, 2, 3, 4}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(tdx_test, serial_output_through_the_hypervisor_after_routing)
{
    fake_cpu::set_cpuid(0x21, 0, tdx_signature);
    tdx_detect_and_route_port_io();
    tdx.port_values[0x3fd] = 0x60; // line status: transmitter empty
    // The value comes first and the port second, the reverse of the order in the recorded access.
    port_io_table.out_byte('A', 0x3f8);
    EXPECT_EQ(port_io_table.in_byte(0x3fd), 0x60);
    port_io_table.out_word(0x1234, 0x3d4);
    ASSERT_EQ(tdx.io.size(), 3u);
    EXPECT_EQ(tdx.io[0], (fake_tdx::io_access{1, true, 0x3f8, 'A'}));
    EXPECT_EQ(tdx.io[1], (fake_tdx::io_access{1, false, 0x3fd, 0x60}));
    EXPECT_EQ(tdx.io[2], (fake_tdx::io_access{2, true, 0x3d4, 0x1234}));
    EXPECT_TRUE(fake_ports::log().empty()) << "no native port instruction once routed";
}

// Every hypervisor call exposes the same registers, selects the standard calls and the IO service.
TEST_F(tdx_test, port_calls_carry_the_register_contract)
{
    tdx_port_out8(0xab, 0x80);
    (void)tdx_port_in8(0x3fd);
    tdx_port_out16(0xbeef, 0xffff);
    ASSERT_EQ(tdx.vmcalls.size(), 3u);
    // Direction is 1 for a write and 0 for a read. The read row expects value 0, since a read has
    // nothing to send.
    struct expect_row {
        uint64_t size, direction, port, value;
    } rows[] = {{1, 1, 0x80, 0xab}, {1, 0, 0x3fd, 0}, {2, 1, 0xffff, 0xbeef}};
    for (size_t i = 0; i < 3; ++i) {
        const tdx_module_args& a = tdx.vmcalls[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(a.rcx, 0xffccu);
        EXPECT_EQ(a.r10, 0u);
        EXPECT_EQ(a.r11, 30u);
        EXPECT_EQ(a.r12, rows[i].size);
        EXPECT_EQ(a.r13, rows[i].direction);
        EXPECT_EQ(a.r14, rows[i].port);
        EXPECT_EQ(a.r15, rows[i].value);
        // The OR is zero only if all six registers are zero, so leftover guest data in one of them
        // would show up here.
        EXPECT_EQ(a.rdx | a.r8 | a.r9 | a.rbx | a.rdi | a.rsi, 0u) << "a zeroed record";
    }
    EXPECT_EQ(tdx.full_reg_calls, 3u);
}

struct read_row {
    const char* name;
    uint64_t io_result;
    uint64_t r11_answer;
    uint8_t expected;
};

class tdx_port_read : public tdx_test, public ::testing::WithParamInterface<read_row> {};

TEST_P(tdx_port_read, result_is_the_low_byte_or_ff_on_refusal)
{
    uint64_t answer = GetParam().r11_answer, result = GetParam().io_result;
    // The handler refers to locals of this test body, so it must not be called after the body
    // returns.
    tdx.hypervisor = [&](tdx_module_args& a) {
        a.r10 = result;
        a.r11 = answer;
    };
    EXPECT_EQ(tdx_port_in8(0x3fd), GetParam().expected);
}

// A nonzero result wins over the answer: the refused row still carries 0x5a but must read 0xff. On
// success the answer is cut to its low byte, so 0xabcd12 gives 0x12.
INSTANTIATE_TEST_SUITE_P(rows, tdx_port_read,
                         ::testing::Values(read_row{"success", 0, 0x5a, 0x5a},
                                           read_row{"success_wide_answer_is_truncated", 0, 0xabcd12, 0x12},
                                           read_row{"refused", fake_tdx::VMCALL_INVALID_OPERAND, 0x5a, 0xff},
                                           read_row{"retry_result", 1, 0, 0xff}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(tdx_test, refused_write_is_lost_and_the_console_goes_on)
{
    // The call itself succeeds here and the hypervisor declines the access, unlike the failing
    // call status in the next test, which halts.
    tdx.io_result = fake_tdx::VMCALL_INVALID_OPERAND;
    tdx_port_out8('x', 0x3f8);
    tdx_port_out8('y', 0x3f8);
    // Both writes reached the hypervisor, so the first refusal did not stop the second attempt.
    EXPECT_EQ(tdx.io.size(), 2u);
    EXPECT_EQ(tdx.port_values.count(0x3f8), 0u);
}

TEST_F(tdx_test, failing_tdcall_stops_with_the_module_report)
{
    tdx.vmcall_status = fake_tdx::TDX_OPERAND_INVALID;
    // The write never returns in this case, so it has to run under a helper that regains control
    // at the halt.
    EXPECT_TRUE(fake_cpu::runs_to_halt([] { tdx_port_out8('x', 0x3f8); }));
    EXPECT_EQ(uart.transmitted, "\r\n\r\nTDVMCALL failed. TDX module bug?\r\n\r\n -- System halted");
}

TEST_F(tdx_test, checked_call_returns_the_hypervisor_result)
{
    tdx.hypervisor = [](tdx_module_args& a) {
        a.r10 = 0x1234;
        a.r11 = 7;
        a.rbx = 0xdead;
    };
    tdx_module_args args{};
    // A value that differs from the handler's 7, so a call that failed to store the registers back
    // would leave 99 visible.
    args.r11 = 99;
    EXPECT_EQ(tdx_vmcall_checked(&args), 0x1234u);
    // The caller left this field zero; the checked call fills it in itself.
    EXPECT_EQ(args.rcx, 0xffccu);
    EXPECT_EQ(args.r11, 7u) << "all registers are stored back";
    EXPECT_EQ(args.rbx, 0xdeadu);
}

struct accept_row {
    const char* name;
    uint64_t start, end;
    std::set<unsigned> mismatched_levels;
    bool result;
    // Expected (address, level) of the successful accepts, in order; count of all calls.
    std::vector<std::pair<uint64_t, unsigned>> accepted;
    size_t calls;
};

class tdx_accept : public tdx_test, public ::testing::WithParamInterface<accept_row> {};

TEST_P(tdx_accept, largest_page_that_fits)
{
    const accept_row& row = GetParam();
    tdx.mismatched_levels = row.mismatched_levels;
    EXPECT_EQ(tdx_accept_range(row.start, row.end), row.result);
    // Refused attempts are left out here and show up in the total number of calls instead.
    std::vector<std::pair<uint64_t, unsigned>> ok;
    for (const auto& call : tdx.accepts)
        if (call.status == fake_tdx::TDX_SUCCESS)
            ok.emplace_back(call.address, call.level);
    // Up to eight pages are compared one by one; longer rows compare the number of successful
    // accepts.
    if (row.accepted.size() <= 8)
        EXPECT_EQ(ok, row.accepted);
    else
        EXPECT_EQ(ok.size(), row.accepted.size());
    EXPECT_EQ(tdx.accepts.size(), row.calls);
    EXPECT_EQ(tdx.vmcalls.size(), 0u);
    if (row.result) {
        EXPECT_TRUE(fake_tdx::accepted(row.start, row.end));
    }
}

// Builds the expected list for a run of equal pages: pages(0, 3, 2 * MiB, 1) gives 0, 2 MiB and 4
// MiB, all at level 1.
std::vector<std::pair<uint64_t, unsigned>> pages(uint64_t start, uint64_t count, uint64_t size, unsigned level)
{
    std::vector<std::pair<uint64_t, unsigned>> v;
    for (uint64_t i = 0; i < count; ++i)
        v.emplace_back(start + i * size, level);
    return v;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    rows, tdx_accept,
    ::testing::Values(
        accept_row{"gigabyte_then_2m", 1 * GiB, 2 * GiB + 2 * MiB, {}, true, {{1 * GiB, 2}, {2 * GiB, 1}}, 2},
        accept_row{"small_pages_up_to_2m", 4 * KiB, 2 * MiB, {}, true, pages(4 * KiB, 511, 4 * KiB, 0), 511},
        accept_row{"unaligned_rest_fails_without_a_call", 2 * MiB, 2 * MiB + 2 * KiB, {}, false, {}, 0},
        accept_row{"below_a_gigabyte_in_2m_pages", 0, 6 * MiB, {}, true, pages(0, 3, 2 * MiB, 1), 3},
        accept_row{"mismatched_1g_is_retried_in_2m", 0, 1 * GiB, {2}, true, pages(0, 512, 2 * MiB, 1), 513},
        accept_row{"mismatched_2m_falls_back_to_4k", 2 * MiB, 4 * MiB, {1}, true,
                   pages(2 * MiB, 512, 4 * KiB, 0), 513},
        accept_row{"small_then_large_again", 2 * MiB - 8 * KiB, 4 * MiB, {}, true,
                   {{2 * MiB - 8 * KiB, 0}, {2 * MiB - 4 * KiB, 0}, {2 * MiB, 1}}, 3},
        accept_row{"empty_range", 4 * MiB, 4 * MiB, {}, true, {}, 0},
        accept_row{"reversed_range", 4 * MiB, 2 * MiB, {}, true, {}, 0},
        accept_row{"unaligned_start_fails", 1 * KiB, 8 * KiB, {}, false, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A refused gigabyte at 0 goes on in 2 MiB pages, and the gigabyte is tried again where it fits.
TEST_F(tdx_test, refused_gigabyte_at_zero_is_followed_by_2m_pages)
{
    tdx.mismatched_levels = {2};
    ASSERT_TRUE(tdx_accept_range(0, 2 * GiB + 2 * MiB));
    // For each of the two gigabytes there is one refused call and 512 accepts, and the last 2 MiB
    // adds one: 2 * 513 + 1 = 1027.
    ASSERT_EQ(tdx.accepts.size(), 1027u);
    EXPECT_EQ(tdx.accepts[0], (fake_tdx::accept_call{0, 2, fake_tdx::TDX_PAGE_SIZE_MISMATCH}));
    EXPECT_EQ(tdx.accepts[1], (fake_tdx::accept_call{0, 1, fake_tdx::TDX_SUCCESS}));
    EXPECT_EQ(tdx.accepts[2], (fake_tdx::accept_call{2 * MiB, 1, fake_tdx::TDX_SUCCESS}));
    EXPECT_EQ(tdx.accepts[3], (fake_tdx::accept_call{4 * MiB, 1, fake_tdx::TDX_SUCCESS}));
    // Index 513 follows the first refusal and its 512 accepts. The address is aligned to a
    // gigabyte again, so the large size gets another try despite the earlier refusal.
    EXPECT_EQ(tdx.accepts[513], (fake_tdx::accept_call{1 * GiB, 2, fake_tdx::TDX_PAGE_SIZE_MISMATCH}));
    EXPECT_EQ(tdx.accepts[514], (fake_tdx::accept_call{1 * GiB, 1, fake_tdx::TDX_SUCCESS}));
    // Just 2 MiB remain at this point, so no gigabyte is attempted although the address is aligned
    // for one.
    EXPECT_EQ(tdx.accepts[1026], (fake_tdx::accept_call{2 * GiB, 1, fake_tdx::TDX_SUCCESS}));
}

TEST_F(tdx_test, memory_accepted_already_is_a_failure)
{
    ASSERT_TRUE(tdx_accept_range(8 * KiB, 12 * KiB));
    EXPECT_FALSE(tdx_accept_range(4 * KiB, 16 * KiB));
    // One call comes from the first range. The second range accepts 4 KiB and then stops at 8 KiB,
    // so the page at 12 KiB is not tried.
    ASSERT_EQ(tdx.accepts.size(), 3u);
    EXPECT_EQ(tdx.accepts[2], (fake_tdx::accept_call{8 * KiB, 0, fake_tdx::TDX_PAGE_ALREADY_ACCEPTED}));
}

TEST_F(tdx_test, every_level_mismatched_fails)
{
    tdx.mismatched_levels = {0, 1, 2};
    EXPECT_FALSE(tdx_accept_range(0, 2 * MiB));
    // The range is too short for a gigabyte, so the fallback starts at level 1, drops to level 0
    // and then has no smaller size left.
    ASSERT_EQ(tdx.accepts.size(), 2u);
    EXPECT_EQ(tdx.accepts[0].level, 1u);
    EXPECT_EQ(tdx.accepts[1].level, 0u);
}

} // namespace
