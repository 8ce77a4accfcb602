// The tool's own files: reading its inputs, writing its output through a temporary file beside it,
// and the temporary files and folder that must go away on every failure, signals included.
// Every failure gives a reason in words (the operating system's where there is one).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A regular file, read whole; anything else (a pipe, a device) is refused without waiting on it.
[[nodiscard]] bool read_input_file(const std::string& path, std::vector<uint8_t>& data, std::string& reason);

// An input path names a regular file (through any links): checked before the long part of the
// build, and before the assembler or linker could wait on a pipe given as the archive or script.
[[nodiscard]] bool check_input_path(const std::string& path, std::string& reason);

// An output path may name nothing yet or a regular file that is none of the inputs (role, path);
// a device, a folder, a pipe or a symbolic link is never replaced.
[[nodiscard]] bool check_output_path(const std::string& output,
                                     const std::vector<std::pair<std::string, std::string>>& inputs,
                                     std::string& reason);

// Writes `data` to a new file beside `output`, flushes it to the disk and renames it over `output`;
// on any failure the new file is removed and `output` is left as it was.
[[nodiscard]] bool write_output_file(const std::string& output, const std::vector<uint8_t>& data, std::string& reason);

// Paths removed when the process is interrupted (SIGINT, SIGTERM, SIGHUP) before it forgets them:
// files first, then folders. Registered paths must stay valid until forgotten.
void remove_on_signal(const std::string& path);
void forget_on_signal(const std::string& path);
// Also makes a write past the file-size limit fail instead of ending the process.
void install_signal_cleanup();
