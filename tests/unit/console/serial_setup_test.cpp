/*
 * Places a command line in fake physical memory, runs setup_early_serial and checks which of four
 * fake UARTs was programmed and with what rate. The outcome is read from early_serial_port, where
 * 0 means no serial console, from the UART registers and from the log of port accesses. The
 * command line must be in place before the call. Further tests cover an access sequence on ports
 * 0x2e and 0x2f that depends on the hypervisor's CPUID signature.
 */
#include <string.h>

#include <string>

#include "decompressor/serial_setup.h"
#include "tests/unit/console/console_fixture.h"

namespace {

constexpr uint64_t cmdline_phys = 0x20000;

class serial_setup_test : public console_test {
protected:
    void SetUp() override
    {
        console_test::SetUp();
        // Cleared so that a port found after the call was chosen by that call.
        early_serial_port = 0;
        vga_cols = vga_lines = 0;
        fake_ports::attach(0x2f8, 8, uart2);
        fake_ports::attach(0x2e8, 8, uart3);
        fake_ports::attach(0x3e8, 8, uart4);
    }
    void set_cmdline(const char* text)
    {
        // The added 1 copies the terminating zero, which ends the string for the parser.
        fake_phys::write(cmdline_phys, text, strlen(text) + 1);
        page->hdr.cmd_line_ptr = cmdline_phys;
    }
    fake_ports::uart16550* uart_at(uint32_t port)
    {
        switch (port) {
        case 0x3f8:
            return &uart;
        case 0x2f8:
            return &uart2;
        case 0x2e8:
            return &uart3;
        case 0x3e8:
            return &uart4;
        // Null for a port without a fake UART; rows that expect a port may name only the four
        // above, because the test dereferences the result.
        default:
            return nullptr;
        }
    }
    fake_ports::uart16550 uart2, uart3, uart4;
};

struct serial_case {
    const char* cmdline;
    uint32_t port; // 0: no serial console
    // The divisor is 115200 divided by the rate: 115200 gives 1, 57600 gives 2, 38400 gives 3, and
    // 12 is the default of 9600.
    uint16_t divisor;
};

class serial_forms : public serial_setup_test, public ::testing::WithParamInterface<serial_case> {};

TEST_P(serial_forms, program_the_expected_port)
{
    const serial_case& c = GetParam();
    set_cmdline(c.cmdline);
    setup_early_serial();
    EXPECT_EQ(early_serial_port, c.port);
    if (c.port == 0) {
        // Not even a status read is allowed when no serial console was asked for.
        EXPECT_TRUE(fake_ports::log().empty()) << "a port was touched";
        return;
    }
    fake_ports::uart16550& u = *uart_at(c.port);
    EXPECT_EQ(u.divisor(), c.divisor);
    // 8 data bits, no parity, one stop bit, and the divisor latch closed again, without which data
    // bytes would go into the divisor. Below, DTR and RTS are on, interrupts and FIFOs off.
    EXPECT_EQ(u.lcr, 0x03);
    EXPECT_EQ(u.mcr, 0x03);
    EXPECT_EQ(u.ier, 0x00);
    EXPECT_EQ(u.fcr, 0x00);
}

// Some forms are less obvious. ttyS2 falls back to 0x3f8, a number after "serial," without 0x is a
// rate, and the port after "io," may be decimal: 1000 is 0x3e8. An earlyprintk value that names no
// serial port lets console= be read, but console=ttyS0 does not count as an early console.
INSTANTIATE_TEST_SUITE_P(
    table, serial_forms,
    ::testing::Values(
        serial_case{"earlyprintk=serial", 0x3f8, 12}, serial_case{"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        serial_case{"earlyprintk=serial,ttyS0", 0x3f8, 12}, serial_case{"earlyprintk=ttyS1", 0x2f8, 12},
        serial_case{"earlyprintk=ttyS2,38400", 0x3f8, 3}, serial_case{"earlyprintk=serial,0x2e8,57600", 0x2e8, 2},
        serial_case{"earlyprintk=serial,0x0", 0x3f8, 12}, serial_case{"earlyprintk=serial,57600", 0x3f8, 2},
        serial_case{"earlyprintk=,ttyS1", 0x2f8, 12},
        serial_case{"earlyprintk=vga console=uart8250,io,0x3e8,38400", 0x3e8, 3},
        serial_case{"console=uart,io,0x2f8,115200", 0x2f8, 1}, serial_case{"console=uart8250,io,1000", 0x3e8, 12},
        serial_case{"console=ttyS0,115200", 0, 0}, serial_case{"earlyprintk=vga", 0, 0},
        serial_case{"earlyprintk=", 0, 0}, serial_case{"quiet", 0, 0},
        // A port without digits, a port of 0, or one whose low 16 bits are 0 is no UART.
        serial_case{"console=uart,io,", 0, 0}, serial_case{"console=uart,io,ttyS0", 0, 0},
        serial_case{"console=uart8250,io,0,115200", 0, 0}, serial_case{"console=uart,io,0x10000", 0, 0},
        serial_case{"earlyprintk=serial,0x10000", 0, 0},
        // A value ending in ttyS stops at its terminator.
        serial_case{"earlyprintk=ttyS", 0x3f8, 12}, serial_case{"earlyprintk=serial,ttyS", 0x3f8, 12}));

TEST_F(serial_setup_test, earlyprintk_wins_and_console_is_not_read)
{
    set_cmdline("earlyprintk=serial console=uart,io,0x2f8,115200");
    setup_early_serial();
    EXPECT_EQ(early_serial_port, 0x3f8u);
    EXPECT_FALSE(fake_ports::touched(0x2f8, 0x2ff));
}

TEST_F(serial_setup_test, console_without_rate_keeps_the_programmed_one)
{
    // Bit 7 opens the divisor latch, so the next two writes set the divisor to 6, and 115200 / 6 =
    // 19200. The later value 0x1b closes the latch, so the code under test has to open it itself
    // to read the rate.
    uart2.lcr = 0x80;
    uart2.out(0, 6); // 19200 baud
    uart2.out(1, 0);
    uart2.lcr = 0x1b;
    set_cmdline("console=uart,io,0x2f8");
    setup_early_serial();
    EXPECT_EQ(early_serial_port, 0x2f8u);
    EXPECT_EQ(uart2.divisor(), 6);
}

// No rate can be derived from a latch of 0; the default rate is programmed instead of dividing by 0.
TEST_F(serial_setup_test, console_without_rate_and_zero_latch_uses_default_rate)
{
    set_cmdline("console=uart,io,0x2f8");
    setup_early_serial();
    EXPECT_EQ(early_serial_port, 0x2f8u);
    EXPECT_EQ(uart2.divisor(), 12);
}

TEST_F(serial_setup_test, long_earlyprintk_value_is_cut_to_31_characters)
{
    // "serial,ttyS1," is 13 characters and 18 zeros fill the rest: the rate's digits are cut off,
    // so the rate is the default.
    set_cmdline("earlyprintk=serial,ttyS1,000000000000000000115200");
    setup_early_serial();
    EXPECT_EQ(early_serial_port, 0x2f8u);
    EXPECT_EQ(uart2.divisor(), 12);
}

TEST_F(serial_setup_test, without_command_line_nothing_is_configured)
{
    page->hdr.cmd_line_ptr = 0;
    setup_early_serial();
    EXPECT_EQ(early_serial_port, 0u);
    EXPECT_TRUE(fake_ports::log().empty());
}

// Bit 31 of ECX in leaf 1 tells that a hypervisor is present, and leaf 0x40000000 returns its
// signature in EBX, ECX and EDX, four characters each. The string must have at least 12
// characters.
void set_hypervisor(const char* signature)
{
    fake_cpu::set_cpuid_bit(1, 0, 'c', 31, true);
    cpuid_regs r{};
    memcpy(&r.ebx, signature, 4);
    memcpy(&r.ecx, signature + 4, 4);
    memcpy(&r.edx, signature + 8, 4);
    fake_cpu::set_cpuid(0x40000000, 0, r);
}

TEST_F(serial_setup_test, hypervisor_quirk_writes_its_sequence_when_bit_1_is_clear)
{
    set_hypervisor("TolvexTolvex");
    // 0x51 has bit 1 clear, so the full sequence follows. Its last write is 0x53, the same value
    // with bit 1 set.
    fake_ports::set_value(0x2f, 0x51);
    // This command line asks for no console, so the log holds nothing but the quirk's own
    // accesses.
    set_cmdline("quiet");
    setup_early_serial();
    using fake_ports::op;
    const std::vector<fake_ports::access> expected{{op::out, 0x2e, 0x00}, {op::in, 0x2f, 0x51},  {op::out, 0x2e, 0x44},
                                                   {op::out, 0x2f, 0xfe}, {op::out, 0x2e, 0x45}, {op::out, 0x2f, 0x00},
                                                   {op::out, 0x2e, 0x1c}, {op::out, 0x2f, 0x04}, {op::out, 0x2e, 0x00},
                                                   {op::out, 0x2f, 0x53}};
    EXPECT_EQ(fake_ports::log(), expected);
}

TEST_F(serial_setup_test, hypervisor_quirk_only_reads_when_bit_1_is_set)
{
    set_hypervisor("TolvexTolvex");
    fake_ports::set_value(0x2f, 0x02);
    set_cmdline("quiet");
    setup_early_serial();
    // One write to select the register and one read of its value; with bit 1 already set nothing
    // is changed.
    EXPECT_EQ(fake_ports::log().size(), 2u);
}

TEST_F(serial_setup_test, other_hypervisor_leaves_the_superio_ports_alone)
{
    // Only the last character differs, so the test fails if fewer than all 12 are compared.
    set_hypervisor("TolvexTolvey");
    set_cmdline("earlyprintk=serial");
    setup_early_serial();
    EXPECT_FALSE(fake_ports::touched(0x2e, 0x2f));
    EXPECT_EQ(early_serial_port, 0x3f8u);
}

} // namespace
