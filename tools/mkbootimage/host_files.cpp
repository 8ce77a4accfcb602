#include "tools/mkbootimage/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

std::string os_reason(int error) { return std::strerror(error); }

bool write_all(int fd, const uint8_t* data, size_t size, std::string& reason)
{
    while (size) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = "cannot write: " + os_reason(n < 0 ? errno : ENOSPC);
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Why a path that is no regular file cannot be an input.
std::string not_regular(mode_t mode)
{
    if (S_ISDIR(mode))
        return os_reason(EISDIR);
    if (S_ISFIFO(mode))
        return "is a named pipe (FIFO), not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device, not a regular file";
    if (S_ISSOCK(mode))
        return "is a socket, not a regular file";
    return "not a regular file";
}

// The mode a plain creation would give the file: 0666 less the umask.
mode_t created_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Interrupt cleanup: fixed slots, so the handler neither allocates nor locks.
constexpr int cleanup_slots = 16;
constexpr size_t cleanup_path_size = 4096;
char cleanup_paths[cleanup_slots][cleanup_path_size];
volatile sig_atomic_t cleanup_used[cleanup_slots];

void cleanup_handler(int sig)
{
    for (int i = cleanup_slots - 1; i >= 0; i--) {
        if (!cleanup_used[i])
            continue;
        if (unlink(cleanup_paths[i]) != 0)
            rmdir(cleanup_paths[i]);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

bool read_input_file(const std::string& path, std::vector<uint8_t>& data, std::string& reason)
{
    data.clear();
    reason.clear();
    // Without O_NONBLOCK the open of a named pipe waits for a writer, for ever; a regular file
    // reads the same either way.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        // A socket cannot be opened at all; say what it is rather than "No such device or address".
        const int error = errno;
        reason = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? not_regular(st.st_mode) : os_reason(error);
        return false;
    }
    if (fstat(fd, &st) != 0)
        reason = os_reason(errno);
    else if (!S_ISREG(st.st_mode))
        reason = not_regular(st.st_mode);
    else
        data.resize(size_t(st.st_size));
    size_t done = 0;
    while (reason.empty() && done < data.size()) {
        const ssize_t n = read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            reason = os_reason(errno);
        else if (n == 0)
            reason = "the file shrank while it was read";
        else
            done += size_t(n);
    }
    close(fd);
    return reason.empty();
}

bool check_input_path(const std::string& path, std::string& reason)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        reason = os_reason(errno);
    else if (!S_ISREG(st.st_mode))
        reason = not_regular(st.st_mode);
    else
        reason.clear();
    return reason.empty();
}

bool check_output_path(const std::string& output, const std::vector<std::pair<std::string, std::string>>& inputs,
                       std::string& reason)
{
    reason.clear();
    struct stat out {};
    if (lstat(output.c_str(), &out) != 0) {
        if (errno != ENOENT) {
            reason = os_reason(errno);
            return false;
        }
        // Nothing there yet: the folder it goes into must exist (known before the long part of the build).
        const size_t slash = output.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
        struct stat dir {};
        if (stat(folder.c_str(), &dir) != 0)
            reason = "cannot create it: " + os_reason(errno);
        else if (!S_ISDIR(dir.st_mode))
            reason = "cannot create it: " + os_reason(ENOTDIR);
        return reason.empty();
    }
    if (S_ISLNK(out.st_mode))
        reason = "is a symbolic link; name the file itself (the image replaces the output)";
    else if (S_ISDIR(out.st_mode))
        reason = "is a folder; name the image file inside it";
    else if (!S_ISREG(out.st_mode))
        reason = "exists and is not a regular file (a device or a pipe); it is not replaced";
    if (!reason.empty())
        return false;
    for (const auto& [role, path] : inputs) {
        struct stat in {};
        if (path.empty() || stat(path.c_str(), &in) != 0)
            continue;
        if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            reason = "is the same file as the " + role + " " + path + "; the output must not overwrite an input";
            return false;
        }
    }
    return true;
}

bool write_output_file(const std::string& output, const std::vector<uint8_t>& data, std::string& reason)
{
    reason.clear();
    std::string temp = output + ".tmp-XXXXXX";
    const mode_t mode = created_mode();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        reason = "cannot create a file beside it: " + os_reason(errno);
        return false;
    }
    remove_on_signal(temp);
    bool ok = write_all(fd, data.data(), data.size(), reason);
    if (ok && fchmod(fd, mode) != 0) {
        reason = "cannot set the file mode: " + os_reason(errno);
        ok = false;
    }
    if (ok && fsync(fd) != 0) {
        reason = "cannot write: " + os_reason(errno);
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        reason = "cannot write: " + os_reason(errno);
        ok = false;
    }
    // The path is checked again just before it is replaced: it may have changed during the build.
    struct stat st {};
    if (ok && lstat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        reason = "is no longer a regular file; it is not replaced";
        ok = false;
    }
    if (ok && rename(temp.c_str(), output.c_str()) != 0) {
        reason = "cannot replace it: " + os_reason(errno);
        ok = false;
    }
    if (!ok)
        unlink(temp.c_str());
    forget_on_signal(temp);
    return ok;
}

void remove_on_signal(const std::string& path)
{
    if (path.size() >= cleanup_path_size)
        return;
    for (int i = 0; i < cleanup_slots; i++) {
        if (cleanup_used[i])
            continue;
        std::memcpy(cleanup_paths[i], path.c_str(), path.size() + 1);
        cleanup_used[i] = 1;
        return;
    }
}

void forget_on_signal(const std::string& path)
{
    for (int i = 0; i < cleanup_slots; i++)
        if (cleanup_used[i] && path == cleanup_paths[i])
            cleanup_used[i] = 0;
}

void install_signal_cleanup()
{
    // Past a file-size limit a write then fails (EFBIG) and the failure path cleans up.
    signal(SIGXFSZ, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = cleanup_handler;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}
