// Firmware tables in the physical arena: a boot-parameter page, UEFI system tables with their
// configuration-table arrays, setup_data nodes, ACPI tables and BIOS areas.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decompressor/acpi.h"
#include "decompressor/console.h"
#include "include/boot_params.h"
#include "include/setup_data.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/phys/fake_phys.h"
#include "tests/fakes/ports/port_bus.h"
#include "tests/fakes/ports/uart16550.h"

// Lets the tests compare whole vectors of ranges; both start and size have to match.
inline bool operator==(const phys_range& a, const phys_range& b) { return a.start == b.start && a.size == b.size; }

// The 16 bytes of a GUID as two little-endian words, the form in which efi64() and efi32() store
// them. The text form 8868e871-e4f1-11d3 thus becomes the low half 0x11d3e4f18868e871.
struct guid_halves {
    uint64_t lo;
    uint64_t hi;
};

constexpr guid_halves acpi20_guid{0x11d3e4f18868e871ull, 0x81883cc7800022bcull};
constexpr guid_halves acpi10_guid{0x11d32d88eb9d2d30ull, 0x4dc13f279000169aull};
constexpr guid_halves other_guid{0x0123456789abcdefull, 0x0fedcba987654321ull};

class firmware_test : public ::testing::Test {
protected:
    static constexpr uint64_t page_phys = 0x90000;
    static constexpr uint64_t cmdline_phys = 0x98000;

    void SetUp() override
    {
        fake_cpu::reset();
        fake_phys::reset();
        fake_ports::install();
        fake_ports::attach(0x3f8, 8, uart);
        early_serial_port = 0x3f8; // warnings become visible on the UART
        // Taken after the arena reset, so the tests write their boot parameters on a fresh page.
        page = phys_ptr<boot_params>(page_phys);
        // The page is published through this global as well, and TearDown() takes it back.
        active_boot_params = page;
    }
    void TearDown() override
    {
        early_serial_port = 0;
        active_boot_params = nullptr;
        // The bus is taken down here because uart is a member and is destroyed with the test
        // object.
        fake_ports::uninstall();
    }

    void set_cmdline(const char* text)
    {
        // The extra byte copies the terminating NUL, which ends the command line in the arena.
        fake_phys::write(cmdline_phys, text, strlen(text) + 1);
        page->hdr.cmd_line_ptr = cmdline_phys;
    }

    // The template argument sets how many bytes are written, so callers spell it out:
    // put<uint64_t>(at, 0) clears eight bytes, not the four of an int.
    template <typename T> static void put(uint64_t phys, T value) { fake_phys::write(phys, &value, sizeof(value)); }

    // Writes the 16-byte setup_data header only; a payload of len bytes belongs at at + 16.
    static void node(uint64_t at, uint64_t next, uint32_t type, uint32_t len)
    {
        put<uint64_t>(at, next);
        put<uint32_t>(at + 8, type);
        put<uint32_t>(at + 12, len);
    }

    // Copies exactly four characters without a NUL, so sig must have at least four.
    void efi_signature(const char* sig) { memcpy(&page->efi_info.efi_loader_signature, sig, 4); }

    // A 64-bit system table at systab whose configuration array at tables holds the entries.
    void efi64(uint64_t systab, uint64_t tables, const std::vector<std::pair<guid_halves, uint64_t>>& entries)
    {
        efi_signature("EL64");
        page->efi_info.efi_systab = static_cast<uint32_t>(systab);
        page->efi_info.efi_systab_hi = static_cast<uint32_t>(systab >> 32);
        // With two entries the word is 0xdead000000000002, so a reader that takes all 64 bits as
        // the count gets a huge number.
        put<uint64_t>(systab + 0x68, 0xdead000000000000ull | entries.size()); // only the low half counts
        put<uint64_t>(systab + 0x70, tables);
        for (size_t i = 0; i < entries.size(); ++i) {
            // An entry is 24 bytes: the GUID in the first 16 and the 64-bit table address at
            // offset 16.
            put<uint64_t>(tables + 24 * i, entries[i].first.lo);
            put<uint64_t>(tables + 24 * i + 8, entries[i].first.hi);
            put<uint64_t>(tables + 24 * i + 16, entries[i].second);
        }
    }

    // The 32-bit layout: count and array address are 4 bytes each, and an entry shrinks to 20
    // bytes because its table address is 4 bytes.
    void efi32(uint32_t systab, uint32_t tables, const std::vector<std::pair<guid_halves, uint32_t>>& entries)
    {
        efi_signature("EL32");
        page->efi_info.efi_systab = systab;
        put<uint32_t>(systab + 0x40, static_cast<uint32_t>(entries.size()));
        put<uint32_t>(systab + 0x44, tables);
        for (size_t i = 0; i < entries.size(); ++i) {
            put<uint64_t>(tables + 20 * i, entries[i].first.lo);
            put<uint64_t>(tables + 20 * i + 8, entries[i].first.hi);
            put<uint32_t>(tables + 20 * i + 16, entries[i].second);
        }
    }

    fake_ports::uart16550 uart;
    // Points into the arena and is not owned; it is valid once SetUp() has run.
    boot_params* page = nullptr;
};
