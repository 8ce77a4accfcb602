// Report of the UEFI configuration tables the kernel can find: through the system table named in
// efi_info, and through a SETUP_EFI node of the setup_data chain when a loader supplied one.
#include "testkernel/tk.h"

namespace {
// Finds configuration tables by two separate routes and prints what each yields. The first goes
// from the efi_info signature to the system table, and follows its pointers after that table's own
// signature matches; the same pointer is then passed on for the deeper table reports. The second
// walks the setup_data chain and runs whether or not the first found anything.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull; // "IBI SYST"
constexpr uint32_t SETUP_EFI = 4;
constexpr uint32_t MAX_TABLES = 64;

// Keeps leading zeros, unlike tk_put_hex: 0x1f with 4 digits prints 001f.
void put_hex_fixed(uint64_t v, int digits)
{
    const char* hex = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; i--)
        tk_put_char(hex[(v >> (4 * i)) & 15]);
}

// The first three GUID fields are stored little-endian and print as numbers, the last eight bytes
// in memory order: b0 9c 79 b7 at the start prints as b7799cb0.
void put_guid(const uint8_t* g)
{
    put_hex_fixed(rd32(g, 0), 8);
    tk_put_char('-');
    put_hex_fixed(rd16(g, 4), 4);
    tk_put_char('-');
    put_hex_fixed(rd16(g, 6), 4);
    tk_put_char('-');
    put_hex_fixed(g[8], 2);
    put_hex_fixed(g[9], 2);
    tk_put_char('-');
    for (int i = 10; i < 16; i++)
        put_hex_fixed(g[i], 2);
}

void report_tables(const char* key, uint64_t tables, uint64_t count)
{
    for (uint64_t i = 0; i < count && i < MAX_TABLES; i++) {
        const uint8_t* t = phys_ptr(tables + 24 * i);
        tk_put("TK ");
        tk_put(key);
        tk_put_char('.');
        tk_put_dec(i);
        tk_put_char('=');
        put_guid(t);
        tk_put_char(',');
        tk_put_hex(rd64(t, 16));
        tk_line_end();
    }
}
} // namespace

void tk_report_efi(const uint8_t* bp)
{
    uint32_t sig = rd32(bp, 0x1c0);
    uint64_t systab = rd32(bp, 0x1c4) | uint64_t(rd32(bp, 0x1d8)) << 32;
    if (sig == 0x34364c45 && systab) { // "EL64"
        const uint8_t* st = phys_ptr(systab);
        bool valid = rd64(st, 0) == EFI_SYSTEM_TABLE_SIGNATURE;
        tk_key_str("efi_systab_signature", valid ? "ok" : "bad");
        if (valid) {
            uint64_t count = rd64(st, 104), tables = rd64(st, 112);
            tk_key_dec("efi_config_tables", count);
            report_tables("efi_table", tables, count);
            tk_report_efi_tables(bp, st);
        }
    }
    uint64_t node = rd64(bp, 0x250);
    for (uint32_t i = 0; node && tk_node_mapped(bp, node) && i < 64; i++) {
        const uint8_t* p = phys_ptr(node);
        // The payload starts at offset 16, so a length of 24 is the least that covers the 8-byte
        // value read at payload offset 16.
        if (rd32(p, 8) == SETUP_EFI && rd32(p, 12) >= 24) {
            tk_key_hex("setup_efi_tables", rd64(p, 16 + 16));
        }
        node = rd64(p, 0);
    }
}
