// The stub's logger: level markers, the "EFI stub: " prefix, a fixed 256-byte formatting buffer,
// and the console writer that turns UTF-8 into UTF-16 with CR-LF line ends.
#include <stdarg.h>

#include "efistub/stub.h"
#include "lib/fmt.h"

// Prints the stub's messages on the firmware console. A message is filtered by its level marker,
// formatted into a fixed buffer, then converted to UTF-16 in chunks, each passed to the console as
// a terminated string. The system table pointer must be set before the first message.
int32_t stub_log_level = 7;

namespace {

constexpr char LEVEL_MARKER = '\001';
constexpr size_t LOG_BUFFER_SIZE = 256;
constexpr uint32_t CHUNK_UNITS = 126;

unsigned leading_ones(uint8_t b)
{
    unsigned n = 0;
    while (n < 8 && (b & (0x80u >> n)))
        n++;
    return n;
}

// Decodes one UTF-8 sequence of count bytes at text; 0 when it is invalid (continuation bytes,
// range, surrogates, overlong forms).
unsigned decode_utf8(const uint8_t* text, unsigned count, uint32_t* value)
{
    uint32_t v = text[0] & (0x7fu >> count);
    for (unsigned i = 1; i < count; i++) {
        if (text[i] < 0x80 || text[i] > 0xbf)
            return 0;
        v = (v << 6) | (text[i] & 0x3f);
    }
    static constexpr uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff) || v < minimum[count])
        return 0;
    *value = v;
    return count;
}

} // namespace

void efi_con_out_write_utf16(const CHAR16* text)
{
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = efi_systab_ptr->ConOut;
    (void)out->OutputString(out, text);
}

void efi_con_out_write_utf8(const char* text)
{
    CHAR16 units[CHUNK_UNITS + 2];
    uint32_t n = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p) {
        uint8_t b = *p;
        if (b == '\n')
            units[n++] = '\r';
        unsigned count = leading_ones(b);
        uint32_t value = 0;
        unsigned used = (count >= 2 && count <= 4) ? decode_utf8(p, count, &value) : 0;
        if (used == 0) {
            units[n++] = b;
            p++;
        } else if (value <= 0xffff) {
            units[n++] = static_cast<CHAR16>(value);
            p += used;
        } else {
            units[n++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
            units[n++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
            p += used;
        }
        if (*p == 0 || n >= CHUNK_UNITS) {
            units[n] = 0;
            efi_con_out_write_utf16(units);
            n = 0;
        }
    }
}

int32_t efi_stub_log(const char* format, ...)
{
    int32_t level = stub_log_level;
    if (format[0] == LEVEL_MARKER && format[1] >= '0' && format[1] <= '7') {
        if (format[1] - '0' >= level)
            return 0;
        efi_con_out_write_utf8("EFI stub: ");
        format += 2;
    } else if (format[0] == LEVEL_MARKER && format[1] == 'c') {
        format += 2;
    }
    char buffer[LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int32_t length = fmt_vformat(buffer, sizeof buffer, format, args);
    va_end(args);
    efi_con_out_write_utf8(buffer);
    if (length >= static_cast<int32_t>(LOG_BUFFER_SIZE)) {
        efi_con_out_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}
