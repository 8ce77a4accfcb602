// The request of video=efifb: (the text after "efifb:"): a mode number, a resolution with an
// optional pixel format or depth, "auto" or "list". Items are separated by ','; the last one that
// is recognised wins.
#include "efistub/efi_video.h"
#include "efistub/stub.h"
#include "lib/string.h"

// Turns the option text into this one global record, which the framebuffer step later reads to
// choose a mode. efi_parse_efifb_request offers each item to the parsers in turn; a parser writes
// the record only after its whole item has matched, so a malformed item leaves an earlier request
// intact. With no recognised item the option stays EFIFB_OPT_NONE.
efifb_request efi_efifb_request;

namespace {

[[nodiscard]] bool item_ends(const char* p) { return *p == 0 || *p == ','; }

[[nodiscard]] bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "mode=N" (N in C notation: 0x.. hexadecimal, 0.. octal, else decimal).
bool parse_mode(const char* item, const char** end)
{
    if (!text_has_prefix(item, "mode="))
        return false;
    char* stop = nullptr;
    uint64_t mode = string_to_ull(item + 5, &stop, 0);
    if (!item_ends(stop))
        return false;
    efi_efifb_request = {};
    efi_efifb_request.option = EFIFB_OPT_MODE;
    efi_efifb_request.mode_number = static_cast<uint32_t>(mode);
    *end = stop;
    return true;
}

// "WxH", "WxH-rgb", "WxH-bgr" or "WxH-DEPTH".
bool parse_resolution(const char* item, const char** end)
{
    if (!is_digit(*item))
        return false;
    char* p = nullptr;
    uint64_t width = string_to_ull(item, &p, 10);
    if (*p != 'x' || !is_digit(p[1]))
        return false;
    uint64_t height = string_to_ull(p + 1, &p, 10);
    int32_t pixel_format = -1;
    uint64_t depth = 0;
    if (*p == '-') {
        p++;
        if (text_has_prefix(p, "rgb")) {
            pixel_format = PixelRedGreenBlueReserved8BitPerColor;
            p += 3;
        } else if (text_has_prefix(p, "bgr")) {
            pixel_format = PixelBlueGreenRedReserved8BitPerColor;
            p += 3;
        } else if (is_digit(*p)) {
            depth = string_to_ull(p, &p, 10);
        } else {
            return false;
        }
    }
    if (!item_ends(p))
        return false;
    efi_efifb_request = {};
    efi_efifb_request.option = EFIFB_OPT_RES;
    efi_efifb_request.width = static_cast<uint32_t>(width);
    efi_efifb_request.height = static_cast<uint32_t>(height);
    efi_efifb_request.pixel_format = pixel_format;
    efi_efifb_request.depth = static_cast<uint8_t>(depth);
    *end = p;
    return true;
}

bool parse_word(const char* item, const char* word, uint32_t option, const char** end)
{
    size_t n = strlen(word);
    if (!text_has_prefix(item, word) || !item_ends(item + n))
        return false;
    efi_efifb_request = {};
    efi_efifb_request.option = option;
    *end = item + n;
    return true;
}

} // namespace

bool text_has_prefix(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void efi_parse_efifb_request(const char* request)
{
    const char* p = request;
    while (*p) {
        const char* end = nullptr;
        if (parse_mode(p, &end) || parse_resolution(p, &end) || parse_word(p, "auto", EFIFB_OPT_AUTO, &end) ||
            parse_word(p, "list", EFIFB_OPT_LIST, &end)) {
            p = *end ? end + 1 : end;
            continue;
        }
        const char* comma = strchr(p, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
}
