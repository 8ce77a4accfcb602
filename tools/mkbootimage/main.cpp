// mkbootimage: builds the bootable image file around a kernel ELF.
//   mkbootimage --kernel ELF --output FILE [--setup BIN] [--pm-part ARCHIVE] [--linker-script LDS]
//               [--kernel-release TEXT] [--keep-temp]
// Failures print "mkbootimage: PATH: reason" and exit 1, usage errors exit 2; nothing temporary
// stays behind and an existing output is replaced only by a complete image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/mkbootimage/host_files.h"
#include "tools/mkbootimage/inplace_margin.h"
#include "tools/mkbootimage/layout.h"
#include "tools/mkbootimage/payload.h"
#include "tools/mkbootimage/pm_elf.h"
#include "tools/mkbootimage/pm_link.h"

#ifndef MKBOOTIMAGE_PM_PART
#define MKBOOTIMAGE_PM_PART ""
#endif
#ifndef MKBOOTIMAGE_LINKER_SCRIPT
#define MKBOOTIMAGE_LINKER_SCRIPT ""
#endif
#ifndef MKBOOTIMAGE_SETUP_BIN
#define MKBOOTIMAGE_SETUP_BIN ""
#endif

namespace {

struct options {
    std::string kernel, output, setup = MKBOOTIMAGE_SETUP_BIN, pm_part = MKBOOTIMAGE_PM_PART;
    std::string linker_script = MKBOOTIMAGE_LINKER_SCRIPT, release = "1.0.0";
    bool keep_temp = false, help = false;
    payload_options payload;
};

constexpr char usage_text[] =
    "usage: mkbootimage --kernel ELF --output FILE [--setup BIN] [--pm-part ARCHIVE]\n"
    "                   [--linker-script LDS] [--kernel-release TEXT] [--keep-temp]\n"
    "Builds a bootable image FILE around the kernel ELF64 (linked at virtual 0xffffffff81000000,\n"
    "physical 0x1000000, 2 MiB-aligned PT_LOAD segments, ld --emit-relocs).\n";

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "mkbootimage: %s\n%s", what.c_str(), usage_text);
    return 2;
}

// Empty when the command line is usable, else what is wrong with it.
std::string parse(int argc, char** argv, options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string* value = a == "--kernel"           ? &o.kernel
                             : a == "--output"         ? &o.output
                             : a == "--setup"          ? &o.setup
                             : a == "--pm-part"        ? &o.pm_part
                             : a == "--linker-script"  ? &o.linker_script
                             : a == "--kernel-release" ? &o.release
                                                       : nullptr;
        if (value) {
            if (i + 1 == argc)
                return "option " + a + " needs a value";
            *value = argv[++i];
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--keep-temp") {
            o.keep_temp = true;
            // Broken payloads for the boot tests of the image's failure paths; not for users.
        } else if (a == "--test-bad-elf-magic") {
            o.payload.test_bad_elf_magic = true;
        } else if (a == "--test-bad-p-align") {
            o.payload.test_bad_p_align = true;
        } else if (a == "--test-reloc-outside") {
            o.payload.test_reloc_outside = true;
        } else if (a == "--test-corrupt-deflate") {
            o.payload.test_corrupt_deflate = true;
        } else {
            return "unknown option " + a;
        }
    }
    if (o.help)
        return {};
    if (o.kernel.empty() || o.output.empty())
        return "--kernel and --output are required";
    if (o.pm_part.empty() || o.linker_script.empty())
        return "this build has no default protected-mode part: give --pm-part and --linker-script";
    return {};
}

int fail(const std::string& path, const std::string& reason)
{
    std::fprintf(stderr, "mkbootimage: %s: %s\n", path.c_str(), reason.c_str());
    return 1;
}

// The folder for the linker's files; removed with its contents on every exit unless kept.
struct work_folder {
    std::string path;
    bool keep = false;
    ~work_folder()
    {
        if (path.empty())
            return;
        if (keep) {
            std::fprintf(stderr, "mkbootimage: temporary files kept in %s\n", path.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        for (const char* name : pm_link_files)
            forget_on_signal(path + "/" + name);
        forget_on_signal(path);
    }
};

// False with `folder` naming where it was to be made.
bool make_work_folder(work_folder& w, std::string& folder, std::string& reason)
{
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp && *tmp ? tmp : "/tmp";
    std::string templ = folder + "/mkbootimage.XXXXXX";
    if (!mkdtemp(templ.data())) {
        reason = std::strerror(errno);
        return false;
    }
    w.path = templ;
    if (!w.keep) {
        remove_on_signal(w.path);
        for (const char* name : pm_link_files)
            remove_on_signal(w.path + "/" + name);
    }
    return true;
}

int build(const options& o)
{
    const std::vector<std::pair<std::string, std::string>> inputs = {{"kernel ELF", o.kernel},
                                                                     {"setup program", o.setup},
                                                                     {"protected-mode part", o.pm_part},
                                                                     {"linker script", o.linker_script}};
    std::string reason;
    for (const auto& [role, path] : inputs)
        if (!path.empty() && !check_input_path(path, reason))
            return fail(path, reason);
    if (!check_output_path(o.output, inputs, reason))
        return fail(o.output, reason);

    std::vector<uint8_t> elf;
    if (!read_input_file(o.kernel, elf, reason))
        return fail(o.kernel, reason);
    layout_input in;
    if (!o.setup.empty()) {
        if (!read_input_file(o.setup, in.setup_program, reason) || !check_setup_program(in.setup_program, reason))
            return fail(o.setup, reason);
    }
    if (!check_kernel_release(o.release, in.setup_program, reason))
        return fail("--kernel-release", reason);
    payload_result payload{};
    if (!build_payload(elf, o.payload, payload, reason))
        return fail(o.kernel, reason);

    in.gzip = payload.gzip;
    in.kernel_release = o.release;
    in.decompressed_image_length = payload.decompressed_image_length;
    in.kernel_memory_size = payload.kernel_memory_size;
    in.default_load_address = payload.default_load_address;
    if (!measure_inplace_gap(payload.gzip, in.inplace_gap, reason)) {
        if (!o.payload.test_corrupt_deflate)
            return fail(o.kernel, "payload: " + reason);
        in.inplace_gap = payload.decompressed_image_length; // unknown: keep the whole output below the copy
    }

    work_folder work;
    work.keep = o.keep_temp;
    if (std::string folder; !make_work_folder(work, folder, reason))
        return fail(folder, "cannot create a temporary folder: " + reason);
    pm_link_request link;
    link.pm_part_archive = o.pm_part;
    link.linker_script = o.linker_script;
    link.work_dir = work.path;
    link.gzip = payload.gzip;
    link.constants = {{"compressed_payload_length", payload.compressed_payload_length},
                      {"decompressed_image_length", payload.decompressed_image_length},
                      {"kernel_memory_size", payload.kernel_memory_size},
                      {"kernel_text_size", payload.kernel_text_size},
                      {"default_load_address", payload.default_load_address},
                      {"kernel_bss_offset", payload.kernel_bss_offset}};
    std::string pm_path, failed_path;
    if (!link_pm_part(link, pm_path, failed_path, reason))
        return fail(failed_path, reason);
    std::vector<uint8_t> pm_file;
    pm_elf pm;
    if (!read_input_file(pm_path, pm_file, reason) || !read_pm_elf(pm_file, pm, reason))
        return fail(pm_path, reason);

    std::vector<uint8_t> image;
    image_plan plan;
    if (!lay_out_image(pm, in, image, plan, reason))
        return fail(o.pm_part, reason);
    if (!write_output_file(o.output, image, reason))
        return fail(o.output, reason);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    if (const std::string wrong = parse(argc, argv, o); !wrong.empty())
        return usage_error(wrong);
    if (o.help) {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    install_signal_cleanup();
    try {
        return build(o);
    } catch (const std::exception& e) { // out of memory, mostly: the work folder is gone by now
        return fail(o.output, e.what());
    }
}
