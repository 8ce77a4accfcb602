/*
 * Assembles the finished boot image from the linked protected-mode part, the setup program, the
 * payload and the kernel release. lay_out_image first reads and checks the linker symbols, which
 * are offsets from the start of the protected-mode part, and compares the embedded payload with
 * the given one. From them it derives the image_plan, fills a zeroed buffer and hands plan and
 * buffer to the header writers. The checksum goes in last, since it depends on the bytes before
 * it. The release and setup program checks can also be called on their own, and share their size
 * limits with the final layout.
 */
#include "tools/mkbootimage/layout.h"

#include <algorithm>
#include <cstring>

#include "tools/mkbootimage/checksum.h"
#include "tools/mkbootimage/file_bytes.h"
#include "tools/mkbootimage/pe_header.h"
#include "tools/mkbootimage/setup_header.h"

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t gzip_fixed_header = 10;
// Room for a stored block's straight copy from input to output (at most 64 KiB at once).
constexpr uint64_t inplace_slack = 0x10000;
// A 16-bit stand-in for the setup program: cli; hlt; jmp back to the hlt.
constexpr uint8_t halting_setup[] = {0xfa, 0xf4, 0xeb, 0xfd};

bool symbol(const pm_elf& pm, const char* name, uint64_t& value, std::string& error)
{
    auto it = pm.symbols.find(name);
    if (it == pm.symbols.end()) {
        error = std::string("protected-mode part lacks the symbol ") + name;
        return false;
    }
    value = it->second;
    return true;
}

// Reports the first broken rule only. The tests build on one another: later ones, and the
// subtractions in lay_out_image, count on the order of the symbols established here.
bool check_symbols(const pm_symbols& s, const pm_elf& pm, std::string& error)
{
    // For the checksum rule, take _data_start 0x9000 and image_checksum_word 0x95fc: the file part
    // is 0x600 bytes, a multiple of 0x200, and its last four bytes are the checksum.
    if (s.pm_entry32 != 0 || s.pm_entry64 != 0x200)
        error = "pm_entry32 must be at 0 and pm_entry64 at 0x200";
    else if (s.data_start % section_alignment)
        error = "_data_start is not 4 KiB aligned";
    else if (s.checksum_word < s.data_start || (s.checksum_word + 4 - s.data_start) % file_alignment)
        error = "image_checksum_word is not the last word of a 512-byte aligned .data file part";
    else if (pm.flat.size() > s.checksum_word + 4)
        error = "initialised contents follow the checksum word";
    else if (s.bss_start < s.checksum_word + 4 || s.end < s.bss_start)
        error = "_bss_start/_end out of order";
    else if (s.end % section_alignment)
        error = "_end is not 4 KiB aligned (the moved copy's page tables)";
    else if (s.payload_end < s.payload_begin || s.payload_end > s.data_start)
        error = "payload outside .text";
    else if (s.kernel_info + 16 > pm.flat.size() || std::memcmp(pm.flat.data() + s.kernel_info, "LToP", 4))
        error = "kernel_info does not hold its signature";
    else if (s.efi_image_entry >= s.data_start || s.efi_handover_protocol_entry < 0x200 ||
             s.efi_handover_protocol_entry >= s.data_start)
        error = "EFI entries outside .text";
    else if (pm_part_offset + s.end > 0xffffffffull)
        error = "protected-mode part too large";
    else
        return true;
    return false;
}

// The release is a field of a comma-separated SBAT record and a banner line: printable, no comma.
bool plain_release(const std::string& release)
{
    return !release.empty() &&
           std::all_of(release.begin(), release.end(), [](char c) { return c >= ' ' && c < 0x7f && c != ','; });
}

constexpr char banner_suffix[] = " (ravex-build) #1";

// An empty program stands for the 4-byte halting stub, so room checks and placement must both take
// the length from here.
size_t setup_length(const std::vector<uint8_t>& program)
{
    return program.empty() ? sizeof(halting_setup) : program.size();
}

// Characters of kernel release that fit beside a setup program of `length` bytes: the banner follows
// the program at a 16-byte boundary and ends before the SBAT text, which must fit its section.
size_t kernel_release_room(size_t length)
{
    // The 16 bytes held back cover up to 15 bytes of alignment and the banner's terminating zero.
    // With the 4-byte stub, 0x4000 - 16 - 0x26c - 4 leaves 15744 characters for release and
    // suffix. The comparison in front keeps the unsigned subtraction from wrapping for a large
    // program.
    const size_t banner_room =
        setup_program_offset + length + 16 < sbat_offset ? sbat_offset - 16 - setup_program_offset - length : 0;
    const size_t suffix = sizeof(banner_suffix) - 1;
    // The release appears in both texts, so the smaller room decides; measuring sbat_text with an
    // empty release gives the fixed part of the record.
    return std::min(banner_room > suffix ? banner_room - suffix : 0, sbat_raw_size - sbat_text("").size());
}

bool check_setup_room(size_t length, std::string& error)
{
    if (kernel_release_room(length))
        return true;
    error = "setup program too large: " + std::to_string(length) +
            " bytes from 0x26c leave no room for the "
            "version banner before 0x4000";
    return false;
}

// Banner and SBAT go into the setup sectors; false when the setup program or the release leaves no room.
bool place_setup_sectors(const layout_input& in, std::vector<uint8_t>& f, image_plan& plan, std::string& error)
{
    const uint8_t* program = in.setup_program.empty() ? halting_setup : in.setup_program.data();
    const size_t length = setup_length(in.setup_program);
    // Both checks come before any copy, as the copies below have no bounds of their own.
    if (!check_setup_room(length, error) || !check_kernel_release(in.kernel_release, in.setup_program, error))
        return false;
    const std::string banner = in.kernel_release + banner_suffix;
    // With the stub, the program ends at 0x270, already a multiple of 16, so the banner starts
    // there and kernel_version becomes 0x70.
    const uint32_t banner_offset = align_up(uint32_t(setup_program_offset + length), 16);
    std::memcpy(f.data() + setup_program_offset, program, length);
    std::memcpy(f.data() + banner_offset, banner.c_str(), banner.size() + 1);
    plan.kernel_version = uint16_t(banner_offset - 0x200);
    const std::string sbat = sbat_text(in.kernel_release);
    std::memset(f.data() + sbat_offset, 0, sbat_raw_size);
    std::memcpy(f.data() + sbat_offset, sbat.data(), sbat.size());
    plan.sbat_length = uint32_t(sbat.size());
    return true;
}

} // namespace

// Stops at the first missing symbol, so check_symbols runs only on a complete set.
bool read_pm_symbols(const pm_elf& pm, pm_symbols& s, std::string& error)
{
    return symbol(pm, "pm_entry32", s.pm_entry32, error) && symbol(pm, "pm_entry64", s.pm_entry64, error) &&
           symbol(pm, "efi_image_entry", s.efi_image_entry, error) &&
           symbol(pm, "efi_handover_protocol_entry", s.efi_handover_protocol_entry, error) &&
           symbol(pm, "kernel_info", s.kernel_info, error) && symbol(pm, "payload_begin", s.payload_begin, error) &&
           symbol(pm, "payload_end", s.payload_end, error) && symbol(pm, "_data_start", s.data_start, error) &&
           symbol(pm, "image_checksum_word", s.checksum_word, error) && symbol(pm, "_bss_start", s.bss_start, error) &&
           symbol(pm, "_end", s.end, error) && check_symbols(s, pm, error);
}

// Takes the larger size and rounds it up to 2 MiB: 0x1230000 becomes 0x1400000.
uint64_t reserved_output_size(uint64_t decompressed_image_length, uint64_t kernel_memory_size)
{
    const uint64_t size = std::max(decompressed_image_length, kernel_memory_size);
    return (size + two_mib - 1) & ~(two_mib - 1);
}

// Finds how far above the output address the moved copy must lie so that decompression doesn't
// overwrite what is still needed, then adds the copy's own length. The bounds are signed because
// each turns negative when the copy is already long enough.
uint64_t choose_init_size(const pm_symbols& sym, const layout_input& in)
{
    // All three are lower bounds of the copy's distance above the output address.
    const int64_t below_stack =
        int64_t(reserved_output_size(in.decompressed_image_length, in.kernel_memory_size)) - int64_t(sym.bss_start);
    // The unread input must start at least the measured gap plus the slack above the output. With
    // a gap of 0x3000 and the payload at 0x400 this is 0x13000 - 0x40a = 0x12bf6, which rounds up
    // to 0x13000 if it is the largest bound.
    const int64_t input_ahead =
        int64_t(in.inplace_gap + inplace_slack) - int64_t(sym.payload_begin + gzip_fixed_header);
    // Keeps whatever follows the payload in the copy above the end of the decompressed image.
    const int64_t code_after = int64_t(in.decompressed_image_length) - int64_t(sym.payload_end);
    const int64_t distance = std::max({int64_t(0), below_stack, input_ahead, code_after});
    return ((uint64_t(distance) + section_alignment - 1) & ~uint64_t(section_alignment - 1)) + sym.end;
}

bool check_setup_program(const std::vector<uint8_t>& program, std::string& error)
{
    // The size test must come first, or size() - 4 would wrap for a shorter program.
    if (program.size() < 4 || get_le<uint32_t>(program, uint32_t(program.size() - 4)) != setup_signature) {
        error = "not the setup program: its initialised data does not end with the setup signature 0x5a5aaa55";
        return false;
    }
    return check_setup_room(program.size(), error);
}

// The limit depends on the setup program, since a longer one leaves less room for the banner. The
// character test runs first, so an empty release is refused there.
bool check_kernel_release(const std::string& release, const std::vector<uint8_t>& setup_program, std::string& error)
{
    if (!plain_release(release)) {
        error = "kernel release must be printable text without commas";
        return false;
    }
    const size_t room = kernel_release_room(setup_length(setup_program));
    if (release.size() > room) {
        error = "kernel release is " + std::to_string(release.size()) + " characters long; at most " +
                std::to_string(room) + " fit in the version banner and the SBAT record";
        return false;
    }
    return true;
}

// Text added here shrinks the longest release allowed, because kernel_release_room measures this
// function's result.
std::string sbat_text(const std::string& kernel_release)
{
    return "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
           "ravex.zandel,1,Tolvex Zandel OS,ravex," +
           kernel_release + ",https://tolvex.example/ravex\n";
}

bool lay_out_image(const pm_elf& pm, const layout_input& in, std::vector<uint8_t>& f, image_plan& plan,
                   std::string& error)
{
    pm_symbols sym{};
    if (!read_pm_symbols(pm, sym, error))
        return false;
    const uint64_t payload_length = sym.payload_end - sym.payload_begin;
    // A byte-for-byte comparison, because the in-place gap and the sizes in `in` hold only for
    // this very payload.
    if (payload_length != in.gzip.size() ||
        !std::equal(in.gzip.begin(), in.gzip.end(), pm.flat.begin() + long(sym.payload_begin))) {
        error = "the .payload section does not hold the payload";
        return false;
    }
    const uint64_t init_size = choose_init_size(sym, in);
    // Tested while still 64 bits wide; the cast below would silently cut off the upper half.
    if (init_size > 0xffffffffull) {
        error = "kernel too large: init_size does not fit 32 bits";
        return false;
    }
    plan = image_plan{};
    // .text starts at offset 0 of the protected-mode part, so the offset of _data_start is also
    // its size.
    plan.text_size = uint32_t(sym.data_start);
    plan.data_file_size = uint32_t(sym.checksum_word + 4 - sym.data_start);
    plan.data_virtual_size = align_up(uint32_t(sym.end), section_alignment) - plan.text_size;
    plan.entry_point = uint32_t(pm_part_offset + sym.efi_image_entry);
    // The division leaves no remainder: .text is a multiple of 4 KiB and the .data file part a
    // multiple of 512 bytes.
    plan.syssize = (plan.file_size() - pm_part_offset) / 16;
    plan.payload_offset = uint32_t(sym.payload_begin);
    plan.payload_length = uint32_t(payload_length);
    plan.pref_address = in.default_load_address;
    plan.init_size = uint32_t(init_size);
    // Can't wrap, as check_symbols refuses a handover entry below 0x200.
    plan.handover_offset = uint32_t(sym.efi_handover_protocol_entry - 0x200);
    plan.kernel_info_offset = uint32_t(sym.kernel_info);

    // Zero-filling matters: pm.flat may end before the checksum word, and the bytes between must
    // be defined.
    f.assign(plan.file_size(), 0);
    std::memcpy(f.data() + pm_part_offset, pm.flat.data(), pm.flat.size());
    // Also sets kernel_version and sbat_length in the plan, so it has to run before the plan goes
    // to the header writers.
    if (!place_setup_sectors(in, f, plan, error))
        return false;
    write_boot_sector(plan, f);
    write_setup_header(plan, f);
    // Must stay the last write: changing an earlier byte afterwards would leave the stored
    // checksum out of date.
    put_le<uint32_t>(f, plan.checksum_offset(), image_checksum(f.data(), plan.checksum_offset()));
    return true;
}
