// Payload size and compression time of each kernel: the builder's gzip member beside libdeflate's
// level 9 (the level used before) and `gzip -9` of the same decompressed image.
//   build/tests/bench/payload_size_bench [KERNEL.elf ...]
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/mkbootimage/gzip_member.h"
#include "tools/mkbootimage/payload.h"

namespace {

// Builds the payload for each kernel, then compresses the same decompressed image three ways and
// times each with the steady clock. Sizes come back from the compressors as byte counts; the
// compressed output itself is thrown away. The kernels are the command-line arguments, or the
// colon-separated BENCH_DEFAULT_KERNELS when there are none, and one that fails to build is
// reported on stderr while the rest still run.
double seconds(const std::function<void()>& fn)
{
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t libdeflate_size(const std::vector<uint8_t>& data, int level)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    // The bound is libdeflate's worst case for this input, so the compressor cannot run out of
    // room even on incompressible data.
    std::vector<uint8_t> out(libdeflate_gzip_compress_bound(c, data.size()));
    const size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
    libdeflate_free_compressor(c);
    return n;
}

// Feeds the gzip program through a temporary file and counts the bytes that come back on the pipe.
// The time measured around this call therefore includes writing the file and starting the process.
size_t gzip9_size(const std::vector<uint8_t>& data)
{
    char path[] = "/tmp/payload_size_bench.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    std::FILE* f = fdopen(fd, "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    // Closing flushes the stdio buffer; gzip would otherwise read a truncated file.
    std::fclose(f);
    size_t n = 0;
    if (std::FILE* p = popen(("gzip -9 -n -c " + std::string(path)).c_str(), "r")) {
        char buf[1 << 16];
        for (size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;)
            n += got;
        pclose(p);
    }
    std::remove(path);
    return n;
}

void measure(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    payload_result p;
    std::string error;
    if (!build_payload(elf, {}, p, error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return;
    }
    std::vector<uint8_t> again;
    // Compresses a second time just for the clock, since build_payload does more than compress.
    // The size printed is that of p.gzip, not of this copy.
    const double t_payload = seconds([&] { (void)gzip_compress(p.image, "", again, error); });
    size_t level9 = 0, gzip9 = 0;
    const double t_level9 = seconds([&] { level9 = libdeflate_size(p.image, 9); });
    const double t_gzip9 = seconds([&] { gzip9 = gzip9_size(p.image); });
    // Negative when the payload is smaller: 9000 bytes against 10000 gives -10 %.
    const auto pct = [&](size_t n) { return 100.0 * (double(p.gzip.size()) - double(n)) / double(n); };
    std::printf("%s: decompressed image %zu bytes\n", path.c_str(), p.image.size());
    std::printf("  payload (libdeflate level %d)  %10zu bytes  %7.2f s\n", PAYLOAD_COMPRESSION_LEVEL, p.gzip.size(),
                t_payload);
    std::printf("  libdeflate level 9             %10zu bytes  %7.2f s  (payload %+.2f %%)\n", level9, t_level9,
                pct(level9));
    std::printf("  gzip -9                        %10zu bytes  %7.2f s  (payload %+.2f %%)\n", gzip9, t_gzip9,
                pct(gzip9));
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> kernels(argv + 1, argv + argc);
    if (kernels.empty()) {
        std::stringstream list(BENCH_DEFAULT_KERNELS);
        for (std::string k; std::getline(list, k, ':');)
            kernels.push_back(k);
    }
    for (const std::string& k : kernels)
        measure(k);
    return 0;
}
