#include "tools/mkbootimage/pm_link.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char** environ;

namespace {

bool write_file(const std::string& path, const void* data, size_t size, std::string& failed_path, std::string& reason)
{
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    out.close();
    if (out)
        return true;
    failed_path = path;
    reason = std::string("cannot write: ") + (errno ? std::strerror(errno) : "write failed");
    return false;
}

bool run(const std::vector<std::string>& args, std::string& error)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int e = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
        error = args[0] + ": cannot run it: " + std::strerror(e);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = args[0] + ": cannot wait for it: " + std::strerror(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    error = args[0] + (WIFEXITED(status) ? ": failed with exit status " + std::to_string(WEXITSTATUS(status))
                                         : ": ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
}

bool plain_path(const std::string& path) { return path.find_first_of("\"\\\n") == std::string::npos; }

} // namespace

std::string payload_assembly(const std::string& gzip_path,
                             const std::vector<std::pair<std::string, uint64_t>>& constants)
{
    std::string s;
    s += "\t.section .payload,\"a\",@progbits\n";
    s += "\t.globl payload_begin, payload_end\n\t.hidden payload_begin, payload_end\n";
    s += "payload_begin:\n\t.incbin \"" + gzip_path + "\"\npayload_end:\n";
    s += "\t.section .rodata.build_constants,\"a\",@progbits\n\t.balign 8\n";
    for (const auto& [name, value] : constants) {
        char line[64];
        std::snprintf(line, sizeof(line), "0x%llx", static_cast<unsigned long long>(value));
        s += "\t.globl " + name + "\n\t.hidden " + name + "\n\t.type " + name + ",@object\n\t.size " + name + ",8\n";
        s += name + ":\n\t.quad " + line + "\n";
    }
    s += "\t.section .note.GNU-stack,\"\",@progbits\n";
    return s;
}

bool link_pm_part(const pm_link_request& r, std::string& pm_elf_path, std::string& failed_path, std::string& reason)
{
    const std::string gzip_path = r.work_dir + "/" + pm_link_files[0];
    const std::string asm_path = r.work_dir + "/" + pm_link_files[1];
    const std::string obj_path = r.work_dir + "/" + pm_link_files[2];
    pm_elf_path = r.work_dir + "/" + pm_link_files[3];
    if (!plain_path(r.work_dir)) {
        failed_path = r.work_dir;
        reason = "the name holds characters the assembler cannot quote";
        return false;
    }
    const std::string text = payload_assembly(gzip_path, r.constants);
    if (!write_file(gzip_path, r.gzip.data(), r.gzip.size(), failed_path, reason) ||
        !write_file(asm_path, text.data(), text.size(), failed_path, reason))
        return false;
    std::string error;
    if (run({r.assembler, "--64", "-o", obj_path, asm_path}, error) &&
        run({r.linker, "-T", r.linker_script, "-static", "-nostdlib", "--no-dynamic-linker", "-z", "noexecstack",
             "--no-warn-rwx-segments", "--whole-archive", r.pm_part_archive, "--no-whole-archive", obj_path, "-o",
             pm_elf_path},
            error))
        return true;
    failed_path = r.pm_part_archive;
    reason = "cannot link the protected-mode part: " + error;
    return false;
}
