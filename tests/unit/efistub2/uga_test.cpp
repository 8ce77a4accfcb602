// The UGA fall-back: the first UGA on a PCI device wins, else the first UGA; only the resolution
// and the fixed 32-bit layout are written.
#include "tests/unit/efistub2/device_test.h"

namespace {

class Uga : public DeviceTest {
protected:
    // Starts zeroed, so a field that still reads 0 after the call was left alone or written as 0.
    screen_info si = {};
    // Besides running the fall-back, checks that no EfiLoaderData block outlives it, whichever way
    // it ends.
    void fall_back()
    {
        efi_uga_fallback(&si);
        EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u);
    }
};

TEST_F(Uga, FirstOnPciWins)
{
    fake_uefi::add_uga(640, 480, false);
    fake_uefi::add_uga(800, 600, true);
    fake_uefi::add_uga(1024, 768, true);
    fall_back();
    EXPECT_EQ(si.orig_video_isVGA, 0x70);
    EXPECT_EQ(si.lfb_width, 800);
    EXPECT_EQ(si.lfb_height, 600);
    EXPECT_EQ(si.lfb_depth, 32);
    // Each channel is 8 bits wide, with blue at bit 0, green at 8, red at 16 and the reserved byte
    // at 24, which fills the 32-bit depth.
    EXPECT_EQ((std::vector<int>{si.red_size, si.red_pos, si.green_size, si.green_pos, si.blue_size, si.blue_pos,
                                si.rsvd_size, si.rsvd_pos}),
              (std::vector<int>{8, 16, 8, 8, 8, 0, 8, 24}));
    EXPECT_EQ(si.lfb_base, 0u);
    EXPECT_EQ(si.lfb_linelength, 0);
    EXPECT_EQ(si.lfb_size, 0u);
    EXPECT_EQ(si.pages, 0);
    EXPECT_EQ(si.capabilities, 0u);
    // One call is for the 640x480 device off PCI and one for the 800x600 device on it. The third
    // device is not asked.
    EXPECT_EQ(fake_uefi::count_calls("UgaGetMode"), 2u) << "the search stops at the PCI device";
}

TEST_F(Uga, FirstWhenNoneIsOnPci)
{
    fake_uefi::add_uga(640, 480, false);
    fake_uefi::add_uga(800, 600, false);
    fall_back();
    EXPECT_EQ(si.lfb_width, 640);
}

TEST_F(Uga, FailingGetModeIsSkipped)
{
    // The failing device is on PCI and would win if its error were ignored.
    fake_uefi::add_uga(640, 480, true)->status = EFI_DEVICE_ERROR;
    fake_uefi::add_uga(800, 600, false);
    fall_back();
    EXPECT_EQ(si.lfb_width, 800);
}

TEST_F(Uga, ZeroResolutionWritesNothing)
{
    fake_uefi::add_uga(0, 0, true);
    fall_back();
    EXPECT_EQ(si.orig_video_isVGA, 0);
    EXPECT_EQ(si.lfb_depth, 0);
}

TEST_F(Uga, NoUgaOrNoListWritesNothing)
{
    fall_back();
    EXPECT_EQ(si.orig_video_isVGA, 0);
    fake_uefi::add_uga(640, 480, false);
    fake_uefi::fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    fall_back();
    // The size query succeeds and the second call fails, so the list is already allocated here.
    // fall_back checks that it is freed.
    fake_uefi::fw().script["LocateHandle"] = {EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR};
    fall_back();
    EXPECT_EQ(si.orig_video_isVGA, 0);
}

} // namespace
