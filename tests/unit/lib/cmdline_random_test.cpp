// Random command lines: the splitter and the lookups stay inside their texts and buffers (ASan
// watches every byte) and always make progress.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "include/boot_params.h"
#include "lib/cmdline.h"
#include "tests/fakes/phys/fake_phys.h"

namespace {

// Draws mostly from characters that steer the parser, so short lines reach many odd mixes of
// quotes, equals signs and blanks. The length runs from 0 to max_len inclusive. The alphabet is a
// plain array without a terminator, so its sizeof is the number of choices.
std::string random_line(std::mt19937& rng, size_t max_len)
{
    static const char alphabet[] = {'a', 'b', '=', '"', ' ', '\t', '\n', '\xa0', 'x', '0', ',', '-'};
    std::string s(rng() % (max_len + 1), ' ');
    for (char& c : s)
        c = alphabet[rng() % sizeof alphabet];
    return s;
}

TEST(CmdlineRandom, SplitterStaysInsideItsTextAndAdvances)
{
    // The fixed seed makes a failing line come up again on the next run.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; round++) {
        const std::string line = random_line(rng, 40);
        std::vector<char> text(line.begin(), line.end());
        text.push_back(0);
        // Points at the terminator, the last position that any returned pointer may have.
        const char* end = text.data() + text.size() - 1;
        int words = 0;
        for (char* p = skip_blank_chars(text.data()); *p; words++) {
            char *param, *val;
            char* next = split_next_param(p, &param, &val);
            // Must be strictly greater, as a step without progress would make the loop endless.
            ASSERT_GT(next, p) << line;
            ASSERT_LE(next, end) << line;
            ASSERT_GE(param, text.data());
            ASSERT_LE(param, end);
            if (val) {
                // A value starts after at least one name character and the separator, so it cannot
                // share its address with the name.
                ASSERT_GT(val, param);
                ASSERT_LE(val, end);
            }
            p = next;
            // A line has at most 40 bytes and each step uses at least one, so 64 words can only
            // mean a runaway loop.
            ASSERT_LE(words, 64) << line;
        }
    }
}

TEST(CmdlineRandom, LookupsStayInsideTheLineAndTheBuffer)
{
    fake_phys::reset();
    constexpr uint64_t page = 0x7000;
    // The lookups find the line through this global, so it is pointed at a page of the fake memory
    // before the rounds begin.
    active_boot_params = phys_ptr<boot_params>(page);
    std::mt19937 rng(11);
    const char* const names[] = {"a", "ab", "x", "a=b", ""};
    for (int round = 0; round < 5000; round++) {
        const std::string line = random_line(rng, 60);
        // The line ends right before an inaccessible page, its terminator the last readable byte.
        const uint64_t at = 0x300000 - line.size() - 1;
        // For a 10-byte line the text starts at 0x2ffff5 and its terminator is at 0x2fffff, so
        // reading one byte too many hits the protected page.
        fake_phys::protect(0x300000, 4096);
        fake_phys::write(at, line.c_str(), line.size() + 1);
        active_boot_params->hdr.cmd_line_ptr = uint32_t(at);
        for (const char* name : names) {
            const int size = int(rng() % 6);
            std::vector<char> buf(static_cast<size_t>(size));
            // Sizes run from 0 to 5, often shorter than the value, and size 0 goes with a null
            // buffer. The result is therefore checked against the line length and not the buffer
            // size.
            const int n = cmdline_option_value(name, size ? buf.data() : nullptr, size);
            ASSERT_GE(n, -1);
            ASSERT_LE(n, int(line.size()));
            const int flag = cmdline_option_flag(name);
            ASSERT_GE(flag, 0);
            ASSERT_LE(flag, int(line.size()));
        }
        fake_phys::unprotect(0x300000, 4096);
    }
    // The global outlives this test and would otherwise still point into the fake memory.
    active_boot_params = nullptr;
}

TEST(CmdlineRandom, IntListNeverWritesPastItsCapacity)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 20000; round++) {
        std::string text;
        for (int i = int(rng() % 8); i > 0; i--) {
            // Numbers run from -5 to 34, and the character after each makes a range, a list item
            // or a stop. Negative and descending range ends therefore occur too.
            text += std::to_string(int(rng() % 40) - 5);
            text += "-,x"[rng() % 3];
        }
        const int capacity = int(rng() % 6);
        // The array has exactly the given capacity, so one write too far leaves the allocation and
        // is detected. Capacity 0 still needs one slot for the count.
        std::vector<int> a(size_t(capacity ? capacity : 1));
        const char* end = parse_int_list(text.c_str(), capacity, a.data());
        ASSERT_GE(end, text.c_str());
        ASSERT_LE(end, text.c_str() + text.size());
    }
}

} // namespace
