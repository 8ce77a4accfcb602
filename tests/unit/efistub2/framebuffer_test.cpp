// The graphics output step: instance choice, the mode video=efifb: asks for, and screen_info.
#include "tests/unit/efistub2/device_test.h"

namespace {

using fake_uefi::gop_mode;

// Red, green, blue and reserved masks, in that order; 24 bits are set and none are reserved, which
// gives three bytes per pixel.
constexpr EFI_PIXEL_BITMASK RGB24 = {0xff0000, 0xff00, 0xff, 0};

class Framebuffer : public DeviceTest {
protected:
    boot_params params = {};
    const screen_info& si = params.screen_info;

    void describe()
    {
        memset(&params, 0xee, sizeof params.screen_info);
        efi_describe_framebuffer(&params);
        EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u) << "handle list freed";
        EXPECT_EQ(fake_uefi::pool_count(EfiBootServicesData), 0u) << "mode information freed";
    }
    void request(const char* text) { efi_parse_efifb_request(text); }
};

// Ten modes: 0 640x480 bgr, 1 800x600 rgb, 2 1024x768 bgr, 3 1024x768 blt, 4 1280x1024 24-bit
// mask, 5 1280x1024 bgr, 6 1280x1024 rgb, 7 800x600 bgr, 8 query fails, 9 1920x1080 blt.
std::vector<gop_mode> ten_modes()
{
    gop_mode failing = bgr_mode(1600, 1200);
    failing.query_fails = true;
    return {bgr_mode(640, 480),   rgb_mode(800, 600),           bgr_mode(1024, 768),
            blt_mode(1024, 768),  mask_mode(1280, 1024, RGB24), bgr_mode(1280, 1024),
            rgb_mode(1280, 1024), bgr_mode(800, 600),           failing,
            blt_mode(1920, 1080)};
}

TEST_F(Framebuffer, NoRequestDescribesTheCurrentMode)
{
    fake_uefi::gop* g = fake_uefi::add_gop(ten_modes(), 2);
    describe();
    EXPECT_TRUE(g->calls.empty()) << "no QueryMode, no SetMode";
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.lfb_height, 768);
    EXPECT_EQ(si.lfb_depth, 32);
    EXPECT_EQ(si.lfb_linelength, 4096);
    EXPECT_EQ(si.lfb_base, 0x80000000u);
    EXPECT_EQ(si.ext_lfb_base, 0u);
    EXPECT_EQ(si.lfb_size, 4096u * 768);
    EXPECT_EQ(si.capabilities, 1u);
    EXPECT_EQ(si.pages, 1);
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos,
                                si.rsvd_size, si.rsvd_pos}),
              (std::vector<int>{8, 16, 8, 8, 8, 0, 8, 24}));
    // Everything else zeroed.
    EXPECT_EQ(si.orig_x, 0);
    EXPECT_EQ(si.orig_video_mode, 0);
    EXPECT_EQ(si.vesapm_seg, 0);
    EXPECT_EQ(si.vesa_attributes, 0);
}

TEST_F(Framebuffer, RgbModeAndStride)
{
    gop_mode m = rgb_mode(800, 600);
    // A line is as long as the stride, not the visible width: 832 * 4 = 3328 bytes for 800 visible
    // pixels, and the padding counts in lfb_size.
    m.stride = 832;
    fake_uefi::add_gop({m}, 0);
    describe();
    EXPECT_EQ(si.lfb_linelength, 832 * 4);
    EXPECT_EQ(si.lfb_size, 832u * 4 * 600);
    EXPECT_EQ((std::vector<int>{si.red_pos, si.green_pos, si.blue_pos, si.rsvd_pos}), (std::vector<int>{0, 8, 16, 24}));
}

TEST_F(Framebuffer, BitMaskModeGeometry)
{
    gop_mode m = mask_mode(1000, 700, RGB24);
    m.stride = 1024;
    fake_uefi::add_gop({m}, 0);
    describe();
    EXPECT_EQ(si.lfb_depth, 24);
    EXPECT_EQ(si.lfb_linelength, 3 * 1024);
    EXPECT_EQ(si.lfb_size, 3u * 1024 * 700);
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos,
                                si.rsvd_size, si.rsvd_pos}),
              (std::vector<int>{8, 16, 8, 8, 8, 0, 0, 0}));
}

TEST_F(Framebuffer, FramebufferAbove4GiB)
{
    // The address is split at bit 32: 0x4000000000 has a low half of 0 and a high half of 0x40. A
    // non-zero high half also adds bit 1 to capabilities, 1 becoming 3.
    fake_uefi::add_gop({bgr_mode(640, 480)}, 0, false, 0x4000000000);
    describe();
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(si.ext_lfb_base, 0x40u);
    EXPECT_EQ(si.capabilities, 3u);
}

TEST_F(Framebuffer, ConsoleOutputInstanceWins)
{
    fake_uefi::add_gop({bgr_mode(640, 480)}, 0);
    fake_uefi::add_gop({bgr_mode(800, 600)}, 0, true);
    describe();
    EXPECT_EQ(si.lfb_width, 800);
}

TEST_F(Framebuffer, FirstUsableInstanceWithoutConsole)
{
    // The console's instance offers just a blt mode and has no linear framebuffer to describe, so
    // the search drops to the first added one that has, at 640 pixels.
    fake_uefi::add_gop({blt_mode(1920, 1080)}, 0, true);
    fake_uefi::add_gop({bgr_mode(640, 480)}, 0);
    fake_uefi::add_gop({bgr_mode(800, 600)}, 0);
    describe();
    EXPECT_EQ(si.lfb_width, 640);
}

TEST_F(Framebuffer, OnlyBltInstancesFallBackToUga)
{
    fake_uefi::add_gop({blt_mode(1920, 1080)}, 0);
    fake_uefi::add_uga(1024, 768, false);
    screen_info out = {};
    EFI_STATUS status = EFI_ABORTED;
    UINTN size = sizeof(EFI_HANDLE);
    // Called directly to see the status that describe() hides: a blt-only instance counts as not
    // found, after which describe() takes its size from UGA.
    status = efi_configure_framebuffer(&out, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    EXPECT_EQ(status, EFI_NOT_FOUND);
    describe();
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.lfb_base, 0u);
}

TEST_F(Framebuffer, NoGraphicsAtAllLeavesScreenInfoZero)
{
    // The 0xee fill must be gone too, so the struct is cleared even when no graphics protocol is
    // present.
    describe();
    screen_info zero = {};
    EXPECT_EQ(memcmp(&si, &zero, sizeof zero), 0);
}

TEST_F(Framebuffer, AllocationAndLocateFailuresAreReturned)
{
    fake_uefi::add_gop({bgr_mode(640, 480)}, 0);
    screen_info out = {};
    fake_uefi::fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_configure_framebuffer(&out, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_OUT_OF_RESOURCES);
    fake_uefi::fw().script["LocateHandle"] = {EFI_DEVICE_ERROR};
    EXPECT_EQ(efi_configure_framebuffer(&out, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 8), EFI_DEVICE_ERROR);
    EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u);
}

TEST_F(Framebuffer, ModeNamingTheCurrentOneCallsNothing)
{
    fake_uefi::gop* g = fake_uefi::add_gop(ten_modes(), 2);
    request("mode=2");
    describe();
    EXPECT_TRUE(g->calls.empty());
    EXPECT_EQ(console(), "");
}

struct mode_case {
    const char* request;
    std::vector<std::string> calls;
    uint16_t width;
    const char* message; // "" for none
};

class FramebufferMode : public Framebuffer, public ::testing::WithParamInterface<mode_case> {};

TEST_P(FramebufferMode, ChoosesAndSets)
{
    const mode_case& c = GetParam();
    fake_uefi::gop* g = fake_uefi::add_gop(ten_modes(), 2);
    request(c.request);
    describe();
    EXPECT_EQ(g->calls, c.calls) << c.request;
    EXPECT_EQ(si.lfb_width, c.width) << c.request;
    EXPECT_EQ(console(), std::string(c.message).empty() ? "" : "EFI stub: " + std::string(c.message)) << c.request;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FramebufferMode,
    ::testing::Values(
        mode_case{"mode=6", {"query,6", "set,6"}, 1280, ""},
        mode_case{"mode=99", {}, 1024, "ERROR: Requested mode is invalid\n"},
        mode_case{"mode=10", {}, 1024, "ERROR: Requested mode is invalid\n"},
        mode_case{"mode=8", {"query,8"}, 1024, "ERROR: Couldn't get mode information\n"},
        mode_case{"mode=3", {"query,3"}, 1024, "ERROR: Invalid PixelFormat\n"},
        // Resolution: the current mode first, then ascending, skipping the current one.
        mode_case{"1024x768", {}, 1024, ""},
        mode_case{"1024x768-rgb",
                  {"query,0", "query,1", "query,3", "query,4", "query,5", "query,6", "query,7", "query,8", "query,9"},
                  1024,
                  "ERROR: Couldn't find requested mode\n"},
        mode_case{"1280x1024", {"query,0", "query,1", "query,3", "query,4", "set,4"}, 1280, ""},
        mode_case{"1280x1024-32", {"query,0", "query,1", "query,3", "query,4", "query,5", "set,5"}, 1280, ""},
        mode_case{"1280x1024-24", {"query,0", "query,1", "query,3", "query,4", "set,4"}, 1280, ""},
        mode_case{
            "1280x1024-rgb", {"query,0", "query,1", "query,3", "query,4", "query,5", "query,6", "set,6"}, 1280, ""},
        mode_case{"800x600-bgr",
                  {"query,0", "query,1", "query,3", "query,4", "query,5", "query,6", "query,7", "set,7"},
                  800,
                  ""},
        mode_case{"1920x1080",
                  {"query,0", "query,1", "query,3", "query,4", "query,5", "query,6", "query,7", "query,8", "query,9"},
                  1024,
                  "ERROR: Couldn't find requested mode\n"},
        // Largest area, then most bits per pixel: 1280x1024 at 32 beats the 24-bit one; 5 is first.
        mode_case{"auto",
                  {"query,0", "query,1", "query,3", "query,4", "query,5", "query,6", "query,7", "query,8", "query,9",
                   "set,5"},
                  1280,
                  ""}));

TEST_F(Framebuffer, AutoKeepsTheCurrentModeOnATie)
{
    fake_uefi::gop* g = fake_uefi::add_gop({bgr_mode(1024, 768), rgb_mode(1024, 768)}, 0);
    request("auto");
    describe();
    EXPECT_EQ(g->calls, (std::vector<std::string>{"query,1"}));
}

TEST_F(Framebuffer, AutoPrefersDepthAtEqualArea)
{
    fake_uefi::gop* g =
        fake_uefi::add_gop({bgr_mode(1024, 768), mask_mode(1280, 1024, RGB24), bgr_mode(1280, 1024)}, 0);
    request("auto");
    describe();
    EXPECT_EQ(g->calls.back(), "set,2");
    EXPECT_EQ(si.lfb_depth, 32);
}

TEST_F(Framebuffer, FailedSetModeDescribesTheFirmwaresMode)
{
    fake_uefi::gop* g = fake_uefi::add_gop(ten_modes(), 2);
    g->set_script = {EFI_DEVICE_ERROR};
    request("mode=0");
    describe();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
    EXPECT_EQ(si.lfb_width, 1024);
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
}

TEST_F(Framebuffer, BitsPerPixelAndMasks)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
    info.PixelFormat = PixelBitMask;
    // Depth is how many bits the masks span, not the position of the top one: 5 + 6 + 5 gives 16,
    // and 0xff00 alone gives 8 although its top bit is bit 15.
    info.PixelInformation = {0xf800, 0x7e0, 0x1f, 0};
    EXPECT_EQ(efi_gop_bits_per_pixel(&info), 16);
    info.PixelInformation = {0, 0, 0, 0};
    EXPECT_EQ(efi_gop_bits_per_pixel(&info), 0);
    info.PixelInformation = {0x3ff00000, 0xffc00, 0x3ff, 0xc0000000};
    EXPECT_EQ(efi_gop_bits_per_pixel(&info), 32);
    info.PixelInformation = {0xff00, 0, 0, 0};
    EXPECT_EQ(efi_gop_bits_per_pixel(&info), 8);
    // The masks left over from the previous check would give 8, so 32 shows that they are ignored
    // for this format.
    info.PixelFormat = PixelBltOnly;
    EXPECT_EQ(efi_gop_bits_per_pixel(&info), 32);
    // Starting at 9 proves that a zero mask writes both outputs. 0x7e0 is bits 5 to 10, hence
    // position 5 and width 6; the last mask checks that the scan stops at bit 31.
    uint8_t pos = 9, size = 9;
    efi_gop_mask_pos_width(0, &pos, &size);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(size, 0);
    efi_gop_mask_pos_width(0x7e0, &pos, &size);
    EXPECT_EQ(pos, 5);
    EXPECT_EQ(size, 6);
    efi_gop_mask_pos_width(0x80000000, &pos, &size);
    EXPECT_EQ(pos, 31);
    EXPECT_EQ(size, 1);
}

TEST_F(Framebuffer, ListPrintsEveryModeAndTakesAKey)
{
    fake_uefi::add_gop({bgr_mode(640, 480),
                        rgb_mode(800, 600),
                        mask_mode(1024, 768, RGB24),
                        blt_mode(1280, 1024),
                        {1, 1, 7, {}, 0, false}},
                       1);
    fake_uefi::dev().keys.push_back({0, 'x'});
    stub_log_level = 4; // quiet: the listing still shows
    request("list");
    describe();
    EXPECT_EQ(console(), "Available graphics modes are 0-4\n"
                         "  * = current mode\n"
                         "  - = unusable mode\n"
                         "Mode   0   : Resolution 640x480-bgr\n"
                         "Mode   1 * : Resolution 800x600-rgb\n"
                         "Mode   2   : Resolution 1024x768-24\n"
                         "Mode   3  -: Resolution 1280x1024-blt\n"
                         "Mode   4  -: Resolution 1x1-xxx\n"
                         "\nPress any key to continue (or wait 10 seconds)\n");
    EXPECT_EQ(fake_uefi::dev().timers, (std::vector<uint64_t>{100000000}));
    EXPECT_TRUE(fake_uefi::dev().keys.empty()) << "the key was read";
    EXPECT_TRUE(fake_uefi::dev().stalls.empty());
    EXPECT_EQ(fake_uefi::dev().open_events, 0);
    EXPECT_EQ(si.lfb_width, 800) << "the mode stays";
}

TEST_F(Framebuffer, ListSkipsModesWhoseQueryFails)
{
    gop_mode failing = bgr_mode(1, 1);
    failing.query_fails = true;
    fake_uefi::add_gop({failing, bgr_mode(640, 480)}, 1);
    request("list");
    describe();
    EXPECT_EQ(console().find("Mode   0"), std::string::npos);
    EXPECT_NE(console().find("Mode   1 * : Resolution 640x480-bgr\n"), std::string::npos);
}

TEST_F(Framebuffer, ListWithoutConsoleInputStalls)
{
    fake_uefi::add_gop({bgr_mode(640, 480)}, 0);
    fake_uefi::set_console_input(false);
    request("list");
    describe();
    EXPECT_NE(console().find("ERROR: Unable to read key, continuing in 10 seconds\n"), std::string::npos);
    // Without console input there is no key event to wait on, so the pause is a Stall, which takes
    // microseconds: 10 s is 10000000.
    EXPECT_EQ(fake_uefi::dev().stalls, (std::vector<uint64_t>{10000000}));
}

TEST_F(Framebuffer, ListTimeoutGoesOnAtOnce)
{
    fake_uefi::add_gop({bgr_mode(640, 480)}, 0);
    // No key is queued, so the timer ends the wait; a timeout is an ordinary outcome and must
    // bring neither an error nor a second pause.
    request("list");
    describe();
    EXPECT_EQ(console().find("ERROR"), std::string::npos);
    EXPECT_TRUE(fake_uefi::dev().stalls.empty());
}

struct wait_case {
    const char* failing_call;
    EFI_STATUS expected;
    int creates;
};

class KeyWait : public DeviceTest, public ::testing::WithParamInterface<wait_case> {};

TEST_P(KeyWait, FailuresAreReturnedAndTheTimerClosed)
{
    const wait_case& c = GetParam();
    fake_uefi::dev().keys.push_back({0, 'k'});
    fake_uefi::fw().script[c.failing_call] = {EFI_DEVICE_ERROR};
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(efi_wait_key_or_timeout(5, &key), c.expected);
    EXPECT_EQ(fake_uefi::dev().open_events, 0);
    EXPECT_EQ(fake_uefi::count_calls("CloseEvent"), static_cast<size_t>(c.creates));
}

// The Stall row scripts a failure for a call the wait does not make, so the queued key is still
// read and the result is EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(Calls, KeyWait,
                         ::testing::Values(wait_case{"CreateEvent", EFI_DEVICE_ERROR, 0},
                                           wait_case{"SetTimer", EFI_DEVICE_ERROR, 1},
                                           wait_case{"WaitForEvent", EFI_DEVICE_ERROR, 1},
                                           wait_case{"ReadKeyStroke", EFI_DEVICE_ERROR, 1},
                                           wait_case{"Stall", EFI_SUCCESS, 1}));

TEST_F(DeviceTest, KeyWaitReadsTheKeyOrTimesOut)
{
    EFI_INPUT_KEY key = {};
    EXPECT_EQ(efi_wait_key_or_timeout(7, &key), EFI_TIMEOUT);
    EXPECT_EQ(fake_uefi::dev().timers, (std::vector<uint64_t>{70}));
    fake_uefi::dev().keys.push_back({0, 'q'});
    EXPECT_EQ(efi_wait_key_or_timeout(7, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, 'q');
    fake_uefi::set_console_input(false);
    // The missing input is noticed before a timer is made, which is why the CreateEvent count
    // stays at 2.
    EXPECT_EQ(efi_wait_key_or_timeout(7, &key), EFI_UNSUPPORTED);
    EXPECT_EQ(fake_uefi::count_calls("CreateEvent"), 2u);
}

} // namespace
