// Loading and unloading: the parameter range, every registration step failing, the messages.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/unit/sorkan/sorkan_fixture.h"

namespace sorkan_test {
namespace {

struct range_case {
    const char* args;
    int result;
    const char* shown;
};

class sorkan_range : public sorkan, public ::testing::WithParamInterface<range_case> {};

TEST_P(sorkan_range, checks_memsize_on_the_mib_count)
{
    const range_case& c = GetParam();
    EXPECT_EQ(fk::module_load("sorkan", c.args), c.result);
    log expected = {{6, std::string("sorkan: Module parameter memsize_mb ") + c.shown + "\n"}};
    if (c.result)
        expected.push_back({6, "sorkan: memsize_mb out of range (need 512M..MAX_SIZE)\n"});
    EXPECT_EQ(fk::log_take(), expected);
    EXPECT_EQ(fk::module_loaded("sorkan"), c.result == 0);
    EXPECT_EQ(fk::device_node_exists("/dev/sorkan"), c.result == 0);
    // No memory is taken at load.
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(memsize, sorkan_range,
                         ::testing::Values(range_case{"memsize_mb=511", -EINVAL, "511"},
                                           range_case{"memsize_mb=512", 0, "512"},
                                           range_case{"memsize_mb=513", 0, "513"},
                                           range_case{"memsize_mb=8191", 0, "8191"},
                                           range_case{"memsize_mb=8192", -EINVAL, "8192"},
                                           range_case{"memsize_mb=0", -EINVAL, "0"},
                                           range_case{"memsize_mb=18446744073709551615", -EINVAL,
                                                      "18446744073709551615"},
                                           range_case{"", 0, "1024"}));
// clang-format on

struct step_case {
    const char* site;
    int error;
    log messages;
};

class sorkan_step : public sorkan, public ::testing::WithParamInterface<step_case> {};

TEST_P(sorkan_step, failed_registration_leaves_nothing_registered)
{
    const step_case& c = GetParam();
    fk::fault_inject(c.site, 1, c.error);
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=512"), c.error);
    log expected = {{6, "sorkan: Module parameter memsize_mb 512\n"}};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(fk::log_take(), expected);
    EXPECT_FALSE(fk::module_loaded("sorkan"));
    EXPECT_FALSE(fk::device_node_exists("/dev/sorkan"));
    // TearDown checks that no region, class or device is left.
}

INSTANTIATE_TEST_SUITE_P(
    steps, sorkan_step,
    ::testing::Values(
        step_case{"__register_chrdev", -EBUSY, {{6, "sorkan: fail to register major number!"}}},
        step_case{"class_create",
                  -ENOMEM,
                  {{6, "sorkan: failed to register device class"}, {6, "sorkan: Failed in init unregistered!"}}},
        step_case{"device_create",
                  -ENODEV,
                  {{6, "sorkan: failed in device_create\n"}, {6, "sorkan: Failed in init unregistered!"}}}));

TEST_F(sorkan, loads_again_after_a_failed_load)
{
    fk::fault_inject("device_create", 1, -ENOMEM);
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=512"), -ENOMEM);
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=512"), 0);
    EXPECT_TRUE(fk::device_node_exists("/dev/sorkan"));
}

TEST_F(sorkan, unload_without_buffer_logs_and_unregisters)
{
    load();
    EXPECT_EQ(fk::module_unload("sorkan"), 0);
    EXPECT_EQ(fk::log_take(), (log{{6, "sorkan: unregistering refcount 0"}, {6, "sorkan: unregistered!"}}));
    EXPECT_FALSE(fk::device_node_exists("/dev/sorkan"));
}

TEST_F(sorkan, unload_frees_the_buffer)
{
    load("memsize_mb=600");
    auto* p = admin();
    int fd = open(p);
    long addr = fk::sys_mmap(p, PAGE, fd, 0);
    ASSERT_GT(addr, 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes + 600 * MiB);
    exit(p);
    EXPECT_EQ(fk::module_unload("sorkan"), 0);
    EXPECT_EQ(fk::pages_stats().live_bytes, baseline.live_bytes);
}

TEST_F(sorkan, an_open_file_pins_the_module)
{
    load();
    auto* p = admin();
    int fd = open(p);
    EXPECT_EQ(fk::module_unload("sorkan"), -EBUSY);
    EXPECT_TRUE(fk::module_loaded("sorkan"));
    fk::sys_close(p, fd);
    EXPECT_EQ(fk::module_unload("sorkan"), 0);
}

TEST_F(sorkan, a_mapping_pins_the_module_after_close)
{
    load();
    auto* p = admin();
    int fd = open(p);
    ASSERT_GT(fk::sys_mmap(p, PAGE, fd, 0), 0);
    fk::sys_close(p, fd);
    EXPECT_EQ(fk::module_unload("sorkan"), -EBUSY);
}

TEST_F(sorkan, forced_unload_with_a_live_mapping_keeps_the_buffer)
{
    load();
    auto* p = admin();
    int fd = open(p);
    long addr = fk::sys_mmap(p, 2 * PAGE, fd, 0);
    ASSERT_GT(addr, 0);
    fk::log_clear();
    EXPECT_EQ(fk::module_unload("sorkan", true), 0);
    EXPECT_EQ(fk::log_take(),
              (log{{6, "sorkan: unregistering refcount 1"}, {4, "Device is busy\n"}, {6, "sorkan: unregistered!"}}));
    // The mapped frames stay allocated and usable.
    uint32_t v = 0x1234abcd, back = 0;
    EXPECT_TRUE(fk::user_write(p, addr + PAGE, &v, 4));
    EXPECT_TRUE(fk::user_read(p, addr + PAGE, &back, 4));
    EXPECT_EQ(back, v);
    EXPECT_NE(fk::frame_address(fk::user_pfn(p, addr)), nullptr);
    exit(p);
    leak_expected = true; // kept on purpose: the module is gone, nobody may free it any more
}

TEST_F(sorkan, parameter_file_holds_memsize)
{
    load("memsize_mb=700");
    std::string value;
    EXPECT_EQ(fk::module_param_read("sorkan", "memsize_mb", value), 0);
    EXPECT_EQ(value, "700\n");
    EXPECT_EQ(fk::module_param_write("sorkan", "memsize_mb", "2048"), 0);
    auto* p = admin();
    int fd = open(p);
    uint64_t mb = 0;
    EXPECT_EQ(get_size(p, fd, mb), 0);
    EXPECT_EQ(mb, 2048u);
}

TEST_F(sorkan, unparsable_parameter_fails_the_load)
{
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=lots"), -EINVAL);
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=-1"), -EINVAL);
    EXPECT_EQ(fk::log_take(), log{}); // init never ran
    EXPECT_FALSE(fk::module_loaded("sorkan"));
}

// The loader checks every __versions entry against the export list: a copy of the module whose
// CRC for `capable` is off by one bit is refused before its init runs.
TEST_F(sorkan, version_mismatch_refuses_the_module)
{
    uint64_t crc = 0;
    std::ifstream symvers(fk::kernel_symvers());
    for (std::string line; std::getline(symvers, line);) {
        std::istringstream fields(line);
        std::string value, name;
        fields >> value >> name;
        if (name == "capable")
            crc = std::stoull(value, nullptr, 16);
    }
    ASSERT_NE(crc, 0u);
    std::string dir = fk::module_directory();
    std::ifstream in(dir + "/sorkan.so", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string entry(reinterpret_cast<const char*>(&crc), 8);
    entry += std::string("capable") + '\0';
    size_t at = image.find(entry);
    ASSERT_NE(at, std::string::npos);
    image[at] ^= 1;
    auto tmp = std::filesystem::temp_directory_path() / ("sorkan-versions-" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp);
    std::ofstream(tmp / "sorkan.so", std::ios::binary) << image;
    fk::module_directory(tmp.string());
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=512"), -EINVAL);
    fk::module_directory(dir);
    std::filesystem::remove_all(tmp);
    EXPECT_EQ(fk::log_take(), (log{{3, "sorkan: disagrees about version of symbol capable"}}));
    EXPECT_FALSE(fk::module_loaded("sorkan"));
    EXPECT_EQ(fk::module_load("sorkan", "memsize_mb=512"), 0); // the real one still loads
}

} // namespace
} // namespace sorkan_test
