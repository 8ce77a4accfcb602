// The video=efifb: request grammar: items, the last recognised one wins.
#include "tests/unit/efistub2/device_test.h"

namespace {

struct request_case {
    const char* text;
    uint32_t option, first, height;
    int32_t pixel_format;
    uint8_t depth;
};

class EfifbRequest : public DeviceTest, public ::testing::WithParamInterface<request_case> {};

TEST_P(EfifbRequest, Parses)
{
    const request_case& c = GetParam();
    efi_parse_efifb_request(c.text);
    const efifb_request& r = efi_efifb_request;
    EXPECT_EQ(r.option, c.option) << c.text;
    if (c.option == EFIFB_OPT_MODE) {
        EXPECT_EQ(r.mode_number, c.first) << c.text;
    }
    if (c.option == EFIFB_OPT_RES) {
        EXPECT_EQ(r.width, c.first) << c.text;
        EXPECT_EQ(r.height, c.height) << c.text;
        EXPECT_EQ(r.pixel_format, c.pixel_format) << c.text;
        EXPECT_EQ(r.depth, c.depth) << c.text;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Items, EfifbRequest,
    ::testing::Values(request_case{"mode=3", EFIFB_OPT_MODE, 3, 0, 0, 0},
                      request_case{"mode=0x10", EFIFB_OPT_MODE, 16, 0, 0, 0},
                      request_case{"mode=010", EFIFB_OPT_MODE, 8, 0, 0, 0},
                      request_case{"mode=", EFIFB_OPT_MODE, 0, 0, 0, 0},
                      request_case{"mode=4294967299", EFIFB_OPT_MODE, 3, 0, 0, 0},
                      request_case{"mode=3x", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"1024x768", EFIFB_OPT_RES, 1024, 768, -1, 0},
                      request_case{"1024x768-rgb", EFIFB_OPT_RES, 1024, 768, 0, 0},
                      request_case{"1024x768-bgr", EFIFB_OPT_RES, 1024, 768, 1, 0},
                      request_case{"800x600-32", EFIFB_OPT_RES, 800, 600, -1, 32},
                      request_case{"800x600-300", EFIFB_OPT_RES, 800, 600, -1, 44},
                      request_case{"1024x768-rgb-24", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"1024x768-", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"1024x768-xyz", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"1024x", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"x768", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"auto", EFIFB_OPT_AUTO, 0, 0, 0, 0},
                      request_case{"list", EFIFB_OPT_LIST, 0, 0, 0, 0},
                      request_case{"autox", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"listing", EFIFB_OPT_NONE, 0, 0, 0, 0},
                      request_case{"mode=3,auto", EFIFB_OPT_AUTO, 0, 0, 0, 0},
                      request_case{"auto,mode=7", EFIFB_OPT_MODE, 7, 0, 0, 0},
                      request_case{"mode=3,junk", EFIFB_OPT_MODE, 3, 0, 0, 0},
                      request_case{"junk,640x480-bgr", EFIFB_OPT_RES, 640, 480, 1, 0},
                      request_case{"1024x768-rgb-24,list", EFIFB_OPT_LIST, 0, 0, 0, 0},
                      request_case{"list,1024x768-rgb-24", EFIFB_OPT_LIST, 0, 0, 0, 0},
                      request_case{"1280x1024,", EFIFB_OPT_RES, 1280, 1024, -1, 0},
                      request_case{"", EFIFB_OPT_NONE, 0, 0, 0, 0}));
// clang-format on

TEST_F(DeviceTest, LaterItemOverwritesTheWholeRequest)
{
    // The resolution item sets a height of 600 and a depth of 32; both must be back at 0 once
    // mode=2 is parsed, or stale values would ride along with the new option.
    efi_parse_efifb_request("800x600-32,mode=2");
    EXPECT_EQ(efi_efifb_request.option, EFIFB_OPT_MODE);
    EXPECT_EQ(efi_efifb_request.mode_number, 2u);
    EXPECT_EQ(efi_efifb_request.height, 0u);
    EXPECT_EQ(efi_efifb_request.depth, 0);
}

TEST_F(DeviceTest, CommandLineVideoOptionReachesTheParser)
{
    // The vesafb item comes last and has a valid mode=3, so the option would end as EFIFB_OPT_MODE
    // if the driver name were not checked.
    ASSERT_EQ(efi_scan_cmdline_options("quiet video=efifb:1024x768-bgr video=vesafb:mode=3"), EFI_SUCCESS);
    EXPECT_EQ(efi_efifb_request.option, EFIFB_OPT_RES);
    EXPECT_EQ(efi_efifb_request.pixel_format, 1);
}

TEST_F(DeviceTest, TextHasPrefix)
{
    EXPECT_TRUE(text_has_prefix("mode=3", "mode="));
    EXPECT_TRUE(text_has_prefix("abc", ""));
    EXPECT_FALSE(text_has_prefix("mod", "mode="));
    EXPECT_FALSE(text_has_prefix("Mode=3", "mode="));
}

} // namespace
