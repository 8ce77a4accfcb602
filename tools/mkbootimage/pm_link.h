#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Links the protected-mode part: a generated object holding the payload (section .payload between
// payload_begin and payload_end) and the build constants (section .rodata.build_constants, one
// 8-byte hidden global per constant), with the whole pm_part archive, through the image's linker
// script. Runs the host assembler and linker directly (no shell).
struct pm_link_request {
    std::string pm_part_archive;
    std::string linker_script;
    std::string assembler = "as";
    std::string linker = "ld";
    std::string work_dir; // an existing directory for the temporary files
    std::vector<uint8_t> gzip;
    std::vector<std::pair<std::string, uint64_t>> constants;
};

// The files link_pm_part writes into work_dir: payload, its assembly, its object, the linked part.
constexpr const char* pm_link_files[] = {"payload.gz", "payload.s", "payload.o", "pm.elf"};

[[nodiscard]] std::string payload_assembly(const std::string& gzip_path,
                                           const std::vector<std::pair<std::string, uint64_t>>& constants);

// On success `pm_elf_path` names the linked file inside work_dir. On failure `failed_path` names the
// file it concerns (a temporary file that cannot be written, the work folder, or the archive when
// the assembler or linker fails) and `reason` says why.
[[nodiscard]] bool link_pm_part(const pm_link_request& request, std::string& pm_elf_path, std::string& failed_path,
                                std::string& reason);
