// The image's UTF-16 load options become the UTF-8 kernel command line (at most 2047 bytes, cut at
// the last blank outside double quotes); a whole EFI_LOAD_OPTION record is unwrapped first.
#include "efistub/stub.h"
#include "lib/cmdline.h"
#include "lib/fmt.h"
#include "lib/string.h"

namespace {

constexpr uint32_t LOAD_OPTION_ATTRIBUTES = 0x1f09;

[[nodiscard]] uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

[[nodiscard]] bool is_high_surrogate(uint16_t u) { return u >= 0xd800 && u <= 0xdbff; }
[[nodiscard]] bool is_low_surrogate(uint16_t u) { return u >= 0xdc00 && u <= 0xdfff; }

struct cmdline_measure {
    uint32_t length; // UTF-8 bytes kept
    uint32_t units;  // UTF-16 units the walk consumed
};

// Walks the units as the command line will hold them; stops at a zero unit, a line feed, the end
// of the buffer, or when the UTF-8 length passes the limit (then cut at the last unquoted blank).
cmdline_measure measure_cmdline(const uint8_t* options, uint32_t units)
{
    uint32_t len = 0, safe = 0, i = 0;
    bool quoted = false;
    while (i < units) {
        uint16_t u = read_u16(options + 2 * i);
        if (u == 0 || u == '\n')
            break;
        if (u == '"') {
            quoted = !quoted;
            len += 1;
        } else if (u < 0x80) {
            if (!quoted && char_is_space(static_cast<char>(u)))
                safe = len;
            len += 1;
        } else if (u < 0x800) {
            len += 2;
        } else if (is_high_surrogate(u)) {
            if (i + 1 == units)
                break;
            if (is_low_surrogate(read_u16(options + 2 * (i + 1)))) {
                len += 4;
                i++;
            } else {
                len += 3;
            }
        } else {
            len += 3;
        }
        i++;
        if (len > EFI_CMDLINE_MAX) {
            efi_stub_log("\0013ERROR: Command line is too long: truncated to %d bytes\n", safe);
            len = safe;
            break;
        }
    }
    return {len, i};
}

} // namespace

bool efi_load_option_warned;

void efi_unwrap_load_option(const void** options, uint32_t* size)
{
    const uint8_t* base = static_cast<const uint8_t*>(*options);
    uint32_t total = *size;
    if (!base || total < 6)
        return;
    uint32_t attributes = base[0] | (base[1] << 8) | (base[2] << 16) | (uint32_t(base[3]) << 24);
    if (attributes & ~LOAD_OPTION_ATTRIBUTES)
        return;
    uint16_t path_length = read_u16(base + 4);
    uint32_t pos = 6;
    for (;;) {
        if (total - pos < 2)
            return;
        uint16_t unit = read_u16(base + pos);
        pos += 2;
        if (unit == 0)
            break;
    }
    uint32_t list_start = pos;
    for (;;) {
        if (total - pos < 4)
            return;
        uint8_t type = base[pos], subtype = base[pos + 1];
        uint16_t length = read_u16(base + pos + 2);
        if (length < 4 || length > total - pos)
            return;
        pos += length;
        if ((type & 0x7f) == END_DEVICE_PATH_TYPE && subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE)
            break;
    }
    if (pos != list_start + path_length)
        return;
    *size = total - pos;
    *options = *size ? base + pos : nullptr;
    if (!efi_load_option_warned) {
        efi_load_option_warned = true;
        efi_stub_log("\0014WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
        efi_stub_log("\0014WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
    }
}

char* efi_load_options_to_cmdline(EFI_LOADED_IMAGE_PROTOCOL* image)
{
    const void* options = image->LoadOptions;
    uint32_t size = image->LoadOptionsSize;
    if (size != 0)
        (void)efi_log_tagged_measurement(efi_addr(options), size, EFI_EVENT_LOAD_OPTIONS);
    efi_unwrap_load_option(&options, &size);

    cmdline_measure m = {0, 0};
    if (options && size / 2 != 0)
        m = measure_cmdline(static_cast<const uint8_t*>(options), size / 2);

    char* cmdline = nullptr;
    if (efi_bs()->AllocatePool(EfiLoaderData, m.length + 1, reinterpret_cast<void**>(&cmdline)) != EFI_SUCCESS)
        return nullptr;
    // The formatter looks one unit beyond what it converts; give it a terminated (and aligned) copy
    // of exactly the units the walk consumed, so it never reads past the firmware's buffer.
    CHAR16 units[EFI_CMDLINE_MAX + 3];
    if (m.units)
        memcpy(units, options, m.units * sizeof(CHAR16));
    units[m.units] = 0;
    (void)fmt_format(cmdline, m.length + 1, "%.*ls", static_cast<int>(m.length), units);
    return cmdline;
}
