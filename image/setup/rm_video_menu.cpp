// The interactive mode menu and the keyboard and clock it waits on.
#include "image/setup/rm_video.h"

namespace {
constexpr uint32_t RM_SCAN_WORD = 0x1ccb7; // "scan" read as hexadecimal digits

void rm_list_modes()
{
    int total = 0;
    for (const auto& card : rm_video_cards)
        total += card.nmodes;
    const int per_line = total > 19 ? 3 : 1;
    for (int i = 0; i < per_line; i++)
        rm_puts("Mode: Resolution:  Type: ");
    rm_putchar('\n');
    char key = '0';
    int column = 0;
    for (const auto& card : rm_video_cards) {
        for (int i = 0; i < card.nmodes; i++) {
            const rm_video_mode_entry& e = card.modes[i];
            if (!e.x || !e.y)
                continue;
            const int number = e.mode ? e.mode : (e.y << 8) + e.x;
            char resolution[16];
            if (e.depth)
                rm_format(resolution, "%dx%d", e.y, e.depth);
            else
                rm_format(resolution, "%d", e.y);
            rm_printf("%c %03X %4dx%-7s %-6s", key, number, e.x, resolution, card.name);
            if (column >= per_line - 1) {
                rm_putchar('\n');
                column = 0;
            } else {
                column++;
            }
            if (key == '9')
                key = 'a';
            else if (key == 'z' || key == ' ')
                key = ' ';
            else
                key++;
        }
    }
    if (column)
        rm_putchar('\n');
}

bool rm_is_alnum(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Up to four characters, echoed; the value they spell in hexadecimal (letters past f count on).
bool rm_read_mode_number(uint32_t* value)
{
    char entry[4];
    int len = 0;
    for (int key; (key = rm_get_key()) != '\r';) {
        if (rm_is_alnum(key) && len < 4) {
            entry[len++] = static_cast<char>(key);
            rm_putchar(key);
        } else if (key == '\b' && len) {
            rm_puts("\b \b");
            len--;
        }
    }
    rm_putchar('\n');
    if (!len)
        return false;
    uint32_t v = 0;
    for (int i = 0; i < len; i++) {
        const int l = entry[i] | 0x20;
        v = v * 16 + static_cast<uint32_t>(l <= '9' ? l - '0' : l - 'a' + 10);
    }
    *value = v;
    return true;
}
} // namespace

int rm_key_pending()
{
    rm_bios_regs out;
    rm_bios_ax(0x16, 0x0100, 0, &out);
    return !(out.eflags & X86_EFLAGS_ZF);
}

int rm_get_key()
{
    rm_bios_regs out;
    rm_bios_ax(0x16, 0x0000, 0, &out);
    return out.al;
}

void rm_flush_keys()
{
    while (rm_key_pending())
        (void)rm_get_key();
}

int rm_rtc_seconds()
{
    rm_bios_regs out;
    rm_bios_ax(0x1a, 0x0200, 0, &out);
    return out.dh;
}

int rm_get_key_timeout()
{
    int t = rm_rtc_seconds();
    for (int left = 30;;) {
        if (rm_key_pending())
            return rm_get_key();
        const int now = rm_rtc_seconds();
        if (now != t) {
            if (--left == 0)
                return 0;
            t = now;
        }
    }
}

uint16_t rm_mode_menu()
{
    rm_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    rm_flush_keys();
    for (;;) {
        const int key = rm_get_key_timeout();
        if (key == 0 || key == ' ')
            return VIDEO_CURRENT_MODE;
        if (key == '\r')
            break;
        rm_putchar('\a');
    }
    for (;;) {
        rm_list_modes();
        rm_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        uint32_t v;
        if (!rm_read_mode_number(&v))
            return VIDEO_CURRENT_MODE;
        if (v != RM_SCAN_WORD)
            return static_cast<uint16_t>(v);
        rm_probe_video_cards(1);
    }
}
