// Fuzz target of the stub's framebuffer description: one to three graphics output instances whose
// mode lists (resolutions, pixel formats of any signed value, masks, strides, failing queries, a
// current mode that may lie past the list), console handles, framebuffer addresses and SetMode
// answers come from the input, with UGA instances behind them and a video=efifb: request. The
// stub may query and set only modes the instance lists, sets at most one mode on the chosen
// instance, frees every record the firmware handed it and describes the mode that is current.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/efi_video.h"
#include "efistub/stub.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/uefi/fake_devices.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

using fake_uefi::gop;
using fake_uefi::gop_mode;

constexpr EFI_STATUS FAILURES[] = {EFI_DEVICE_ERROR,     EFI_UNSUPPORTED,      EFI_INVALID_PARAMETER,
                                   EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND};

EFI_STATUS failure(FuzzedDataProvider& in) { return in.PickValueInArray(FAILURES); }

uint32_t mask(FuzzedDataProvider& in)
{
    // Mostly contiguous runs of bits, as real masks are; now and then any word.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
        return in.ConsumeIntegral<uint32_t>();
    const unsigned width = in.ConsumeIntegralInRange<unsigned>(0, 12);
    const unsigned pos = in.ConsumeIntegralInRange<unsigned>(0, 31);
    return uint32_t(((uint64_t(1) << width) - 1) << pos);
}

gop_mode mode(FuzzedDataProvider& in)
{
    static constexpr uint32_t SIZES[] = {640, 480, 800, 600, 1024, 768, 1280, 1920, 1080, 0, 1, 0xffff, 0x10000};
    gop_mode m = {};
    m.width = in.ConsumeBool() ? in.PickValueInArray(SIZES) : in.ConsumeIntegral<uint32_t>();
    m.height = in.ConsumeBool() ? in.PickValueInArray(SIZES) : in.ConsumeIntegral<uint32_t>();
    m.format =
        in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<int32_t>(0, 3) : in.ConsumeIntegral<int32_t>();
    m.masks = {mask(in), mask(in), mask(in), mask(in)};
    m.stride = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();
    m.query_fails = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    return m;
}

std::string request(FuzzedDataProvider& in)
{
    static const char* const WORDS[] = {"mode=", "auto", "list", "x", "-rgb", "-bgr", "-", ",", "0x", "24", "32"};
    std::string text;
    const int items = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < items; i++) {
        if (in.ConsumeBool())
            text += in.PickValueInArray(WORDS);
        else if (in.ConsumeBool())
            text += std::to_string(in.ConsumeIntegralInRange<uint32_t>(0, 2000));
        else
            text += in.ConsumeRandomLengthString(12);
    }
    return text;
}

struct instance {
    gop* g;
    bool console;
    uint32_t first_mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION first_info;
};

bool usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) { return info.PixelFormat <= PixelBitMask; }

// The numbers of the modes the stub set on one instance, each checked against the list.
std::vector<uint32_t> checked_calls(const instance& i)
{
    const gop& g = *i.g;
    std::vector<uint32_t> sets;
    for (const std::string& call : g.calls) {
        const uint32_t n = uint32_t(std::stoul(call.substr(call.find(',') + 1)));
        FUZZ_CHECK(n < g.mode.MaxMode); // no query or set past what the instance lists
        if (call.rfind("set,", 0) == 0)
            sets.push_back(n);
    }
    return sets;
}

void check_bit_mask_fields(const screen_info& si)
{
    const uint8_t sizes[] = {si.red_size, si.green_size, si.blue_size, si.rsvd_size};
    const uint8_t positions[] = {si.red_pos, si.green_pos, si.blue_pos, si.rsvd_pos};
    unsigned depth = 0;
    for (int i = 0; i < 4; i++) {
        FUZZ_CHECK(positions[i] + sizes[i] <= 32);
        depth += sizes[i];
    }
    FUZZ_CHECK(si.lfb_depth == depth);
}

// screen_info against the mode the chosen instance now has.
void check_described(const screen_info& si, const gop& g)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info = *g.mode.Info;
    FUZZ_CHECK(si.orig_video_isVGA == VIDEO_TYPE_EFI);
    FUZZ_CHECK(si.lfb_width == uint16_t(info.HorizontalResolution));
    FUZZ_CHECK(si.lfb_height == uint16_t(info.VerticalResolution));
    FUZZ_CHECK((uint64_t(si.ext_lfb_base) << 32 | si.lfb_base) == g.mode.FrameBufferBase);
    FUZZ_CHECK(si.lfb_size == uint32_t(si.lfb_linelength) * si.lfb_height);
    if (info.PixelFormat == PixelBitMask)
        check_bit_mask_fields(si);
    else
        FUZZ_CHECK(si.lfb_depth == 32 && si.lfb_linelength == uint16_t(info.PixelsPerScanLine * 4));
}

void check_choice(const gop& g, const instance& chosen, const std::vector<uint32_t>& sets)
{
    FUZZ_CHECK(sets.size() <= 1);
    if (sets.empty()) {
        FUZZ_CHECK(g.mode.Mode == chosen.first_mode);
        return;
    }
    const uint32_t n = sets[0];
    FUZZ_CHECK(n != chosen.first_mode);
    FUZZ_CHECK(n < g.modes.size() && !g.modes[n].query_fails); // a mode the stub could read
    FUZZ_CHECK(g.modes[n].format <= PixelBitMask);
    const efifb_request& want = efi_efifb_request;
    FUZZ_CHECK(want.option == EFIFB_OPT_MODE || want.option == EFIFB_OPT_RES || want.option == EFIFB_OPT_AUTO);
    if (want.option == EFIFB_OPT_MODE)
        FUZZ_CHECK(n == want.mode_number);
    if (want.option == EFIFB_OPT_RES)
        FUZZ_CHECK(g.modes[n].width == want.width && g.modes[n].height == want.height);
}

} // namespace

// lib's memory routines report misuse through the console, which this target does not link.
__attribute__((weak)) void boot_warn(const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    fake_uefi::reset();
    fake_cpu::reset();
    fake_uefi::reset_devices();
    efi_systab_ptr = fake_uefi::systab();
    stub_log_level = in.ConsumeIntegralInRange<int>(0, 8);
    efi_efifb_request = {};

    std::vector<instance> gops;
    const int count = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < count; i++) {
        std::vector<gop_mode> modes(in.ConsumeIntegralInRange<size_t>(0, 24));
        for (gop_mode& m : modes)
            m = mode(in);
        const uint32_t current = modes.empty() ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, uint32_t(modes.size()) - 1);
        const bool console = in.ConsumeBool();
        const uint64_t framebuffer = in.ConsumeBool() ? 0x80000000 : in.ConsumeIntegral<uint64_t>();
        gop* g = fake_uefi::add_gop(modes, current, console, framebuffer);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            g->set_script.push_back(failure(in));
        gops.push_back({g, console, current, g->info});
    }
    const int ugas = in.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < ugas; i++) {
        fake_uefi::uga* u =
            fake_uefi::add_uga(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(), in.ConsumeBool());
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0)
            u->status = failure(in);
    }
    // The listing's key wait: a key pending, none, no console input, or a failing wait.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        fake_uefi::dev().keys.push_back({0, 'y'});
        break;
    case 1:
        fake_uefi::set_console_input(false);
        break;
    case 2:
        fake_uefi::fw().script["WaitForEvent"].push_back(failure(in));
        break;
    default:
        break;
    }
    // Now and then a service fails once (after some calls that do their work).
    static const char* const SERVICES[] = {"LocateHandle", "AllocatePool", "HandleProtocol", "QueryMode"};
    const char* failing = in.ConsumeBool() ? in.PickValueInArray(SERVICES) : "";
    if (*failing) {
        auto& script = fake_uefi::fw().script[failing];
        script.insert(script.end(), in.ConsumeIntegralInRange<size_t>(0, 4), fake_uefi::PASS_THROUGH);
        script.push_back(failure(in));
    }
    const std::string text = request(in);
    efi_parse_efifb_request(text.c_str());

    boot_params params;
    std::memset(&params, 0xee, sizeof params);
    efi_describe_framebuffer(&params);
    const screen_info& si = params.screen_info;

    FUZZ_CHECK(fake_uefi::pool_count(EfiLoaderData) == 0);       // handle lists
    FUZZ_CHECK(fake_uefi::pool_count(EfiBootServicesData) == 0); // mode information
    FUZZ_CHECK(fake_uefi::fw().bad_frees.empty());
    // The instance the stub must take: the first usable one on a console handle, else the first
    // usable one. A failing HandleProtocol may hide an instance or its console mark.
    const bool hidden = std::strcmp(failing, "HandleProtocol") == 0;
    const instance *expected = nullptr, *first = nullptr;
    for (const instance& i : gops) {
        if (!usable(i.first_info))
            continue;
        if (!first)
            first = &i;
        if (i.console) {
            expected = &i;
            break;
        }
    }
    if (!expected)
        expected = first;
    const instance* set = nullptr;
    for (const instance& i : gops) {
        if (checked_calls(i).empty())
            continue;
        FUZZ_CHECK(!set); // one instance is chosen, no other is touched
        set = &i;
    }
    if (set)
        FUZZ_CHECK(hidden || set == expected);
    if (si.pages == 1) {
        const instance* described = hidden ? set : expected;
        FUZZ_CHECK(described || hidden);
        if (described) {
            check_described(si, *described->g);
            check_choice(*described->g, *described, checked_calls(*described));
            FUZZ_CHECK(usable(*described->g->mode.Info));
        }
    } else {
        // No usable instance, or a service failed: nothing, or the UGA fall-back's resolution.
        FUZZ_CHECK(!expected || *failing);
        FUZZ_CHECK(si.lfb_base == 0 && si.lfb_linelength == 0 && si.capabilities == 0);
        FUZZ_CHECK(si.orig_video_isVGA == 0 || (si.orig_video_isVGA == VIDEO_TYPE_EFI && si.lfb_depth == 32));
    }
    return 0;
}
