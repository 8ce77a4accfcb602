// Fuzz target of the stub's road from the firmware's load options to the initrd files: UTF-16
// options to the UTF-8 command line, the stub's option parser over that line, and the initrd=
// files named in device-path text form, whose file-path node (type, subtype and path units from the
// input) the fake firmware hands out in a buffer of exactly its length. Nothing may leak, every
// file and volume is closed, and the command line is whole UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "efistub/stub.h"
#include "tests/fakes/cpu/fake_cpu.h"
#include "tests/fakes/uefi/fake_protocols.h"
#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/stub_start.h"
#include "tests/fuzz/common/fuzz_check.h"

namespace {

// A hardware node the named volume's handle carries; the text form names it and a file node.
const std::vector<uint8_t> volume_path = {1, 1, 6, 0, 0, 0};

void append_u16(std::vector<uint8_t>& out, const std::u16string& text)
{
    for (char16_t c : text) {
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
}

// The lead byte's sequence length, 0 for a byte that cannot start one.
size_t sequence_length(uint8_t b)
{
    if (b < 0x80)
        return 1;
    if ((b & 0xe0) == 0xc0)
        return 2;
    if ((b & 0xf0) == 0xe0)
        return 3;
    if ((b & 0xf8) == 0xf0)
        return 4;
    return 0;
}

// Every sequence whole: a cut inside a character would hand the kernel a broken last word.
void check_utf8(const char* line)
{
    const size_t n = std::strlen(line);
    FUZZ_CHECK(n <= EFI_CMDLINE_MAX);
    for (size_t i = 0; i < n;) {
        const size_t len = sequence_length(uint8_t(line[i]));
        FUZZ_CHECK(len && i + len <= n);
        for (size_t k = 1; k < len; k++)
            FUZZ_CHECK((uint8_t(line[i + k]) & 0xc0) == 0x80);
        i += len;
    }
}

// The file-path node the text "dp" converts to, behind the volume's node.
std::vector<uint8_t> device_path(FuzzedDataProvider& in)
{
    std::vector<uint8_t> path = volume_path;
    const bool file_node = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const uint8_t type = file_node ? MEDIA_DEVICE_PATH : in.ConsumeIntegral<uint8_t>();
    const uint8_t subtype = file_node ? MEDIA_FILEPATH_DP : in.ConsumeIntegral<uint8_t>();
    std::vector<uint8_t> units = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 700));
    if (in.ConsumeBool()) { // usually a name of the volume, terminated
        units.clear();
        append_u16(units, in.ConsumeBool() ? u"\\dir/x.img" : u"x.img");
        units.push_back(0);
        units.push_back(0);
    }
    const size_t length = 4 + units.size();
    path.insert(path.end(), {type, subtype, uint8_t(length), uint8_t(length >> 8)});
    path.insert(path.end(), units.begin(), units.end());
    path.insert(path.end(), {0x7f, 0xff, 4, 0});
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    stub_start_of_boot();
    EFI_HANDLE boot = fake_uefi::add_handle();
    fake_uefi::volume* boot_volume = fake_uefi::add_volume(boot);
    boot_volume->files[u"x.img"] = {1, 2, 3};
    EFI_HANDLE other = fake_uefi::add_handle();
    fake_uefi::volume* named = fake_uefi::add_volume(other);
    fake_uefi::set_device_path(other, volume_path);
    named->files[u"dir\\x.img"] = {4, 5};
    named->files[u"x.img"] = {6};
    fake_uefi::add_text_to_path()->paths[u"dp"] = device_path(in);

    // Load options: the input's own UTF-16 units (odd lengths too), or words around initrd=dp.
    std::vector<uint8_t> options;
    if (in.ConsumeBool()) {
        options = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 5000));
    } else {
        std::string text = in.ConsumeRandomLengthString(300);
        text += in.ConsumeBool() ? " initrd=dp" : " initrd=dp initrd=/x.img";
        text += in.ConsumeRandomLengthString(100);
        for (unsigned char c : text)
            options.insert(options.end(), {c, 0});
    }
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = options.empty() ? nullptr : options.data();
    image.LoadOptionsSize = uint32_t(options.size());
    image.DeviceHandle = boot;

    char* cmdline = efi_load_options_to_cmdline(&image);
    FUZZ_CHECK(cmdline);
    check_utf8(cmdline);
    // The parser sees the line as the firmware's pool holds it: exactly its bytes.
    FUZZ_CHECK(efi_scan_cmdline_options(cmdline) == EFI_SUCCESS);
    FUZZ_CHECK(opt_nokaslr <= 1 && opt_noinitrd <= 1 && opt_nochunk <= 1 && opt_disable_early_pci_dma <= 1);
    FUZZ_CHECK(opt_mem_encrypt >= -1 && opt_mem_encrypt <= 1);
    (void)efi_bs()->FreePool(cmdline);

    static const CHAR16 initrd_word[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    uint64_t address = 0, length = 0;
    const EFI_STATUS status =
        efi_load_cmdline_files(&image, initrd_word, sizeof initrd_word, 0x7fffffff, ~0ull, &address, &length);
    if (status == EFI_SUCCESS) {
        FUZZ_CHECK(length > 0 && address);
        efi_release_pages(length, address);
    }
    FUZZ_CHECK(fake_uefi::fw().pages.empty());
    FUZZ_CHECK(fake_uefi::fw().pools.empty());
    FUZZ_CHECK(fake_uefi::fw().bad_frees.empty());
    FUZZ_CHECK(boot_volume->open_handles == 0 && named->open_handles == 0);
    return 0;
}
