// video=efifb:list: every mode of the graphics output instance, then a pause until a key is
// pressed or ten seconds have passed.
#include "efistub/efi_video.h"
#include "efistub/stub.h"

namespace {

// Prints one line for each mode the graphics output protocol can describe, then pauses so the list
// can be read. efi_gop_list_modes does the printing and calls efi_wait_key_or_timeout, which races
// the console's key event against a one-shot timer. Both rely on boot services, so they must run
// before those end.
constexpr uint32_t EVT_TIMER = 0x80000000u;
constexpr uint32_t TimerRelative = 2;
constexpr uint64_t LIST_PAUSE_US = 10000000;

const char* format_name(int32_t pixel_format)
{
    switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor:
        return "bgr";
    case PixelBitMask:
        return "";
    case PixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

} // namespace

EFI_STATUS efi_wait_key_or_timeout(uint64_t timeout_us, EFI_INPUT_KEY* key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = efi_systab_ptr->ConIn;
    if (!con_in)
        return EFI_UNSUPPORTED;
    EFI_BOOT_SERVICES* bs = efi_bs();
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The timer counts in units of 100 ns.
    status = bs->SetTimer(timer, TimerRelative, timeout_us * 10);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {con_in->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
    }
    (void)bs->CloseEvent(timer);
    return status;
}

void efi_gop_list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop)
{
    uint32_t max = gop->Mode->MaxMode, cur = gop->Mode->Mode;
    efi_stub_log("Available graphics modes are 0-%u\n", max - 1);
    efi_con_out_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t i = 0; i < max; i++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (efi_gop_query_mode(gop, i, &info) != EFI_SUCCESS)
            continue;
        // Only bit-mask modes show a depth; a zero precision prints nothing for the others.
        uint8_t depth = info.PixelFormat == PixelBitMask ? efi_gop_bits_per_pixel(&info) : 0;
        efi_stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == cur ? '*' : ' ',
                     info.PixelFormat > PixelBitMask ? '-' : ' ', info.HorizontalResolution, info.VerticalResolution,
                     format_name(info.PixelFormat), depth);
    }
    efi_con_out_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key = {};
    EFI_STATUS status = efi_wait_key_or_timeout(LIST_PAUSE_US, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_stub_log("\0013ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)efi_bs()->Stall(LIST_PAUSE_US);
    }
}
