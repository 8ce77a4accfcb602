// The firmware's graphics output and UGA draw protocols, the video=efifb: request, and the
// routines that describe the framebuffer to the kernel in screen_info.
#pragma once

#include "efistub/efi.h"
#include "include/boot_params.h"

enum EFI_GRAPHICS_PIXEL_FORMAT : int32_t {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
};

struct EFI_PIXEL_BITMASK {
    uint32_t RedMask;
    uint32_t GreenMask;
    uint32_t BlueMask;
    uint32_t ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    uint32_t Version;
    uint32_t HorizontalResolution;
    uint32_t VerticalResolution;
    int32_t PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    uint32_t PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    uint32_t MaxMode;
    uint32_t Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI* QueryMode)
    (EFI_GRAPHICS_OUTPUT_PROTOCOL*, uint32_t, UINTN*, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION**);
    EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL*, uint32_t);
    EFI_UNUSED_SLOT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);

struct EFI_UGA_DRAW_PROTOCOL {
    EFI_STATUS(EFIAPI* GetMode)(EFI_UGA_DRAW_PROTOCOL*, uint32_t*, uint32_t*, uint32_t*, uint32_t*);
    EFI_UNUSED_SLOT SetMode;
    EFI_UNUSED_SLOT Blt;
};
static_assert(sizeof(EFI_UGA_DRAW_PROTOCOL) == 24);

constexpr EFI_GUID EFI_UGA_DRAW_PROTOCOL_GUID = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

enum efifb_option : uint32_t {
    EFIFB_OPT_NONE = 0,
    EFIFB_OPT_MODE = 1,
    EFIFB_OPT_RES = 2,
    EFIFB_OPT_AUTO = 3,
    EFIFB_OPT_LIST = 4,
};

// What video=efifb: asked for; the last recognised item of the request wins.
struct efifb_request {
    uint32_t option;
    union {
        uint32_t mode_number;
        uint32_t width;
    };
    uint32_t height;
    int32_t pixel_format; // -1: any
    uint8_t depth;        // 0: any
};

extern efifb_request efi_efifb_request;

[[nodiscard]] bool text_has_prefix(const char* text, const char* prefix);

[[nodiscard]] uint8_t efi_gop_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info);
void efi_gop_mask_pos_width(uint32_t mask, uint8_t* pos, uint8_t* size);

// Fills screen_info from the chosen graphics output instance (after the requested mode change).
[[nodiscard]] EFI_STATUS efi_configure_framebuffer(screen_info* si, const EFI_GUID* guid, UINTN list_size);
void efi_uga_fallback(screen_info* si);

// The mode listing of video=efifb:list, then a key or ten seconds.
void efi_gop_list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);
// Copies the information of one mode (the firmware's record is freed); the QueryMode status.
[[nodiscard]] EFI_STATUS efi_gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t mode,
                                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* out);
[[nodiscard]] EFI_STATUS efi_wait_key_or_timeout(uint64_t timeout_us, EFI_INPUT_KEY* key);
