// mkbootimage: builds the bootable image file around a kernel ELF.
//   mkbootimage --kernel ELF --output FILE [--setup BIN] [--pm-part ARCHIVE] [--linker-script LDS]
//               [--kernel-release TEXT] [--keep-temp]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  bool keep_temp = false;
  payload_options payload;
};

int usage() {
  std::fprintf(stderr,
               "usage: mkbootimage --kernel ELF --output FILE [--setup BIN] [--pm-part ARCHIVE]\n"
               "                   [--linker-script LDS] [--kernel-release TEXT] [--keep-temp]\n");
  return 2;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--kernel" && has_value) o.kernel = argv[++i];
    else if (a == "--output" && has_value) o.output = argv[++i];
    else if (a == "--setup" && has_value) o.setup = argv[++i];
    else if (a == "--pm-part" && has_value) o.pm_part = argv[++i];
    else if (a == "--linker-script" && has_value) o.linker_script = argv[++i];
    else if (a == "--kernel-release" && has_value) o.release = argv[++i];
    else if (a == "--keep-temp") o.keep_temp = true;
    // Broken payloads for the boot tests of the image's failure paths; not for users.
    else if (a == "--test-bad-elf-magic") o.payload.test_bad_elf_magic = true;
    else if (a == "--test-bad-p-align") o.payload.test_bad_p_align = true;
    else if (a == "--test-reloc-outside") o.payload.test_reloc_outside = true;
    else if (a == "--test-corrupt-deflate") o.payload.test_corrupt_deflate = true;
    else return false;
  }
  return !o.kernel.empty() && !o.output.empty() && !o.pm_part.empty() && !o.linker_script.empty();
}

bool read_file(const std::string& path, std::vector<uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_output(const std::string& path, const std::vector<uint8_t>& data) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "mkbootimage: %s\n", what.c_str());
  return 1;
}

int build(const options& o, const std::string& work_dir) {
  std::vector<uint8_t> elf;
  if (!read_file(o.kernel, elf)) return fail("cannot read " + o.kernel);
  payload_result payload{};
  std::string error;
  if (!build_payload(elf, o.payload, payload, error)) return fail(o.kernel + ": " + error);

  layout_input in;
  in.gzip = payload.gzip;
  in.kernel_release = o.release;
  in.decompressed_image_length = payload.decompressed_image_length;
  in.kernel_memory_size = payload.kernel_memory_size;
  in.default_load_address = payload.default_load_address;
  if (!measure_inplace_gap(payload.gzip, in.inplace_gap, error)) {
    if (!o.payload.test_corrupt_deflate) return fail(error);
    in.inplace_gap = payload.decompressed_image_length;  // unknown: keep the whole output below the copy
  }
  if (!o.setup.empty() && !read_file(o.setup, in.setup_program)) return fail("cannot read " + o.setup);

  pm_link_request link;
  link.pm_part_archive = o.pm_part;
  link.linker_script = o.linker_script;
  link.work_dir = work_dir;
  link.gzip = payload.gzip;
  link.constants = {{"compressed_payload_length", payload.compressed_payload_length},
                    {"decompressed_image_length", payload.decompressed_image_length},
                    {"kernel_memory_size", payload.kernel_memory_size},
                    {"kernel_text_size", payload.kernel_text_size},
                    {"default_load_address", payload.default_load_address},
                    {"kernel_bss_offset", payload.kernel_bss_offset}};
  std::string pm_path;
  if (!link_pm_part(link, pm_path, error)) return fail(error);
  std::vector<uint8_t> pm_file;
  pm_elf pm;
  if (!read_file(pm_path, pm_file)) return fail("cannot read " + pm_path);
  if (!read_pm_elf(pm_file, pm, error)) return fail(pm_path + ": " + error);

  std::vector<uint8_t> image;
  image_plan plan;
  if (!lay_out_image(pm, in, image, plan, error)) return fail(error);
  if (!write_output(o.output, image)) return fail("cannot write " + o.output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) return usage();
  std::string templ = (std::filesystem::temp_directory_path() / "mkbootimage.XXXXXX").string();
  if (!mkdtemp(templ.data())) return fail("cannot create a temporary directory");
  const int rc = build(o, templ);
  if (o.keep_temp) std::fprintf(stderr, "mkbootimage: temporary files kept in %s\n", templ.c_str());
  else std::filesystem::remove_all(templ);
  return rc;
}
