// Load options to the kernel command line, EFI_LOAD_OPTION unwrapping, and the stub options.
#include <cstring>

#include "tests/unit/efistub/stub_test.h"

namespace {

using fake_uefi::console_text;
using fake_uefi::fw;

// Keeps the fake image and its option bytes together, so a test can look at the buffer again after
// the conversion.
class LoadOptions : public StubTest {
protected:
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    // Owns what image.LoadOptions points to, so it must stay unchanged during the call. Tests also
    // compare its address with pointers the stub hands back.
    std::vector<uint8_t> bytes;

    // An empty vector is passed as a null pointer with size 0. A null result is recorded as a
    // failed expectation and returned as an empty string, because std::string must not be built
    // from a null pointer.
    std::string convert(const std::vector<uint8_t>& options)
    {
        bytes = options;
        image.LoadOptions = bytes.empty() ? nullptr : bytes.data();
        image.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
        char* cmdline = efi_load_options_to_cmdline(&image);
        EXPECT_NE(cmdline, nullptr);
        return cmdline ? std::string(cmdline) : std::string();
    }
    // Lays the units out in host byte order, two bytes each, and adds no terminator; a test that
    // wants one puts a 0 in its units.
    std::string convert_units(const std::vector<uint16_t>& units)
    {
        std::vector<uint8_t> b(units.size() * 2);
        // data() of an empty vector may be null, which memcpy must not be given even for zero
        // bytes.
        if (!b.empty())
            std::memcpy(b.data(), units.data(), b.size());
        return convert(b);
    }
};

TEST_F(LoadOptions, TextBecomesUtf8UpToTheFirstLineFeed)
{
    // The pair 0xd83d, 0xde00 joins to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, four bytes in
    // UTF-8. A low surrogate on its own becomes U+FFFD. That expected text is split into two
    // literals because a hex escape takes every hex digit that follows, and 'b' is one.
    struct {
        std::vector<uint16_t> units;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0}, ""},
        {{'a', ' ', 'b', '\n', 'c'}, "a b"},
        {{'x', 0xe9, 'y'}, "x\xc3\xa9y"},
        {{0xd83d, 0xde00}, "\xf0\x9f\x98\x80"},
        {{'a', 0xdc00, 'b'},
         "a\xef\xbf\xbd"
         "b"},
        {{'a', 0xd800}, "a"}, // a high surrogate as the last unit is dropped
        {{0x20ac}, "\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        // The framework runs SetUp once per test, so each case of the table asks for its own fresh
        // state.
        SetUp();
        EXPECT_EQ(convert_units(c.units), c.text);
    }
}

// Three bytes hold one whole unit, 'a'; the half unit behind it is not converted.
TEST_F(LoadOptions, OddLastByteIsIgnored) { EXPECT_EQ(convert({'a', 0, 'b'}), "a"); }

// The limit is 2047 bytes of text. Longer lines are cut at a blank so that no option is passed on
// in part; with no blank to cut at, nothing is left.
TEST_F(LoadOptions, LongOptionsAreCutAtTheLastUnquotedBlank)
{
    std::string no_blank(2100, 'a');
    EXPECT_EQ(convert_units(u16(no_blank)), "");
    // An octal escape ends after three digits, so the message starts with the byte 1 followed by
    // the character 3.
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Command line is too long: truncated to 0 bytes\n"));

    SetUp();
    // 2000 + 1 + 99 = 2100 bytes, over the limit; the only blank is at offset 2000, which is the
    // length that remains.
    std::string text = std::string(2000, 'b') + " " + std::string(99, 'c');
    EXPECT_EQ(convert_units(u16(text)), std::string(2000, 'b'));
    EXPECT_EQ(console_text(), log_line("\0013ERROR: Command line is too long: truncated to 2000 bytes\n"));

    // A quoted stretch across the limit: the blank inside the quotes is no cut point.
    SetUp();
    // The blank between the e's and the f's is at offset 1802, still under the limit, but inside
    // the quotes. The cut falls back to the one at offset 1500, before the opening quote.
    text = std::string(1500, 'd') + " \"" + std::string(300, 'e') + " " + std::string(300, 'f') + "\"";
    EXPECT_EQ(convert_units(u16(text)), std::string(1500, 'd'));

    // Exactly 2047 bytes stay whole.
    SetUp();
    text = std::string(2047, 'g');
    EXPECT_EQ(convert_units(u16(text)), text);
    EXPECT_EQ(console_text(), "");
}

TEST_F(LoadOptions, UnterminatedOptionsEndingAtTheBufferAreNotReadPast)
{
    // The options fill the buffer exactly, without terminator: a guard page behind them would
    // catch any read past the end; ASan does the same for this heap copy.
    std::vector<uint16_t> units = u16("root=/dev/sda console=ttyS0");
    // 27 units make 54 bytes, so the size alone has to end the conversion.
    EXPECT_EQ(convert_units(units), "root=/dev/sda console=ttyS0");
}

TEST_F(LoadOptions, RawOptionsAreMeasuredBeforeUnwrapping)
{
    auto* tpm = fake_uefi::add_tcg2();
    std::vector<uint16_t> units = u16("quiet");
    convert_units(units);
    // Asserted rather than expected, because the next lines index the first event.
    ASSERT_EQ(tpm->events.size(), 1u);
    // Five units of two bytes. The address in the next check shows that the event covers the
    // firmware's own bytes and not the converted text.
    EXPECT_EQ(tpm->events[0].data_size, 10u);
    EXPECT_EQ(tpm->events[0].data_address, reinterpret_cast<uint64_t>(bytes.data()));

    SetUp();
    // The protocol is added again after SetUp and the pointer replaced, so the list checked below
    // cannot hold the event of the first conversion.
    tpm = fake_uefi::add_tcg2();
    convert({});
    EXPECT_TRUE(tpm->events.empty());
}

TEST_F(LoadOptions, PoolFailureGivesNoCommandLine)
{
    // Scripted results are used up in call order, so the first pool allocation fails. The image is
    // filled by hand here because convert() expects a command line.
    fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    bytes = {'a', 0};
    image.LoadOptions = bytes.data();
    image.LoadOptionsSize = 2;
    EXPECT_EQ(efi_load_options_to_cmdline(&image), nullptr);
    EXPECT_EQ(console_text(), "");
}

// Builds the packed layout: 4 bytes of attributes, 2 bytes of list length, the description with
// its terminator, the path list, then the optional data without terminator. length_adjust makes
// the length field disagree with the list that really follows.
std::vector<uint8_t> load_option(uint32_t attributes, const std::vector<uint8_t>& paths, const std::string& data,
                                 int16_t length_adjust = 0)
{
    std::vector<uint8_t> b(6);
    std::memcpy(b.data(), &attributes, 4);
    uint16_t len = static_cast<uint16_t>(paths.size() + length_adjust);
    std::memcpy(b.data() + 4, &len, 2);
    // Going through std::string leaves out the literal's own terminator; the two zero bytes pushed
    // after the loop are the 16-bit one.
    for (char c : std::string("Boot")) {
        b.push_back(c);
        b.push_back(0);
    }
    b.push_back(0);
    b.push_back(0);
    b.insert(b.end(), paths.begin(), paths.end());
    for (char c : data) {
        b.push_back(c);
        b.push_back(0);
    }
    return b;
}

// A well-formed list of 12 bytes, two nodes of 8 and 4; the malformed cases below each break one
// property of such an option.
const std::vector<uint8_t> file_and_end = {4, 4, 8, 0, 'x', 0, 0, 0, 0x7f, 0xff, 4, 0};

TEST_F(LoadOptions, WholeLoadOptionIsUnwrappedOnceWarned)
{
    EXPECT_EQ(convert(load_option(1, file_and_end, "nokaslr")), "nokaslr");
    EXPECT_EQ(console_text(), log_line("\0014WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n") +
                                  log_line("\0014WARNING: [Firmware Bug]: Using OptionalData as a workaround\n"));
    // The second unwrapping of the boot (the initrd= loader) prints nothing.
    fw().console.clear();
    // The buffer still holds the whole option, 6 + 10 + 12 + 14 = 42 bytes, and SetUp is not
    // called in between, since the silence depends on the earlier warning. Pointer and size are
    // passed by address and narrowed to the optional data, 7 units or 14 bytes.
    const void* options = bytes.data();
    uint32_t size = static_cast<uint32_t>(bytes.size());
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(console_text(), "");
}

TEST_F(LoadOptions, MalformedLoadOptionsAreUsedAsText)
{
    // Each blob fails one check. Attribute 2 has a bit that 0x1f09 lacks; an adjustment of 2 makes
    // the list 14 bytes long and run into the "z"; the third has a node of length 2; the last
    // claims 8 bytes where 6 are left.
    struct {
        std::vector<uint8_t> blob;
        const char* why;
    } cases[] = {
        {load_option(2, file_and_end, "z"), "attribute bit outside 0x1f09"},
        {load_option(1, file_and_end, "z", 2), "list length beyond its end node"},
        {load_option(1, {4, 4, 2, 0, 0x7f, 0xff, 4, 0}, "z"), "node shorter than its header"},
        {load_option(1, {4, 4, 8, 0, 'x', 0}, ""), "node longer than the buffer"},
    };
    for (const auto& c : cases) {
        SetUp();
        bytes = c.blob;
        const void* options = bytes.data();
        uint32_t size = static_cast<uint32_t>(bytes.size());
        efi_unwrap_load_option(&options, &size);
        // A rejected option must leave both pointer and size alone, as the caller goes on to read
        // them as plain text.
        EXPECT_EQ(options, bytes.data()) << c.why;
        EXPECT_EQ(size, bytes.size()) << c.why;
        EXPECT_EQ(console_text(), "") << c.why;
    }
}

TEST_F(LoadOptions, LoadOptionWithoutOptionalDataGivesEmptyLine)
{
    // 0x109 lies wholly within the accepted mask 0x1f09, so the option is unwrapped and warned
    // about, with zero bytes left to convert.
    EXPECT_EQ(convert(load_option(0x109, file_and_end, "")), "");
    EXPECT_NE(console_text().find("Using OptionalData"), std::string::npos);
}

TEST_F(LoadOptions, DescriptionWithoutTerminatorIsNoLoadOption)
{
    // After the 6 header bytes come one whole unit and half of another, so the search for the
    // description's end must stop at the buffer's size.
    std::vector<uint8_t> b = {1, 0, 0, 0, 4, 0, 'a', 0, 'b'};
    const void* options = b.data();
    uint32_t size = static_cast<uint32_t>(b.size());
    efi_unwrap_load_option(&options, &size);
    EXPECT_EQ(size, b.size());
}

class StubOptions : public StubTest {};

TEST_F(StubOptions, VocabularyInCommandLineOrder)
{
    // mem_encrypt has three states: 1 for on, -1 for off and 0 when no usable value was given. A
    // level of 7 is the one left when no option changes it; quiet gives 4 and efi=debug 10.
    struct expectation {
        const char* cmdline;
        uint8_t nokaslr, noinitrd, no5lvl, nochunk, pci_dma;
        int32_t mem_encrypt, level;
    } cases[] = {
        {"nokaslr noinitrd no5lvl", 1, 1, 1, 0, 0, 0, 7},
        {"nokaslr=0", 1, 0, 0, 0, 0, 0, 7},
        {"-- nokaslr", 0, 0, 0, 0, 0, 0, 7},
        {"--=1 nokaslr", 1, 0, 0, 0, 0, 0, 7},
        {"efi=nochunk efi=debug", 0, 0, 0, 0, 0, 0, 10},
        {"efi=debug,nochunk", 0, 0, 0, 1, 0, 0, 10},
        {"efi=disable_early_pci_dma", 0, 0, 0, 0, 1, 0, 7},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", 0, 0, 0, 0, 0, 0, 7},
        {"mem_encrypt=on,off", 0, 0, 0, 0, 0, 1, 7},
        {"mem_encrypt=on mem_encrypt=off", 0, 0, 0, 0, 0, -1, 7},
        {"mem_encrypt", 0, 0, 0, 0, 0, 0, 7},
        {"efi", 0, 0, 0, 0, 0, 0, 7},
        {"  \tquiet\n", 0, 0, 0, 0, 0, 0, 4},
        {"xnokaslr nokaslrx video=vesafb video=efifb:auto", 0, 0, 0, 0, 0, 0, 7},
        {"\"nokaslr\"", 1, 0, 0, 0, 0, 0, 7},
    };
    for (const auto& c : cases) {
        // Options are stored in globals, so without this a flag set by one row would still be set
        // in the next.
        SetUp();
        ASSERT_EQ(efi_scan_cmdline_options(c.cmdline), EFI_SUCCESS) << c.cmdline;
        EXPECT_EQ(opt_nokaslr, c.nokaslr) << c.cmdline;
        EXPECT_EQ(opt_noinitrd, c.noinitrd) << c.cmdline;
        EXPECT_EQ(opt_no5lvl, c.no5lvl) << c.cmdline;
        EXPECT_EQ(opt_nochunk, c.nochunk) << c.cmdline;
        EXPECT_EQ(opt_disable_early_pci_dma, c.pci_dma) << c.cmdline;
        EXPECT_EQ(opt_mem_encrypt, c.mem_encrypt) << c.cmdline;
        EXPECT_EQ(stub_log_level, c.level) << c.cmdline;
        EXPECT_EQ(fake_uefi::pool_count(EfiLoaderData), 0u) << "the copy is freed";
    }
}

TEST_F(StubOptions, OnlyTheFirst2047BytesAreScanned)
{
    // The a's and the blank take 2041 bytes, which leaves 6 for "nokasl"; quiet lies wholly behind
    // the cut, so the level stays 7.
    std::string line = std::string(2040, 'a') + " nokaslr quiet";
    ASSERT_EQ(efi_scan_cmdline_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(opt_nokaslr, 0); // "nokasl" is cut at byte 2047
    EXPECT_EQ(stub_log_level, 7);
    // The copy has a fixed size of 2047 bytes plus a terminator, whatever the length of the line.
    EXPECT_EQ(fw().calls[0], "AllocatePool(2,2048)");
}

TEST_F(StubOptions, NullLineAndPoolFailure)
{
    EXPECT_EQ(efi_scan_cmdline_options(nullptr), EFI_SUCCESS);
    // Checked before the second scan, which does call the firmware.
    EXPECT_TRUE(fw().calls.empty());
    fw().script["AllocatePool"] = {EFI_OUT_OF_RESOURCES};
    EXPECT_EQ(efi_scan_cmdline_options("nokaslr"), EFI_OUT_OF_RESOURCES);
    // The line is parsed from the pool copy, so a failed allocation returns its status with no
    // option applied.
    EXPECT_EQ(opt_nokaslr, 0);
}

} // namespace
