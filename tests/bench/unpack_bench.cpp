// Unpack time of a kernel's payload (the image's unpack routine and zlib, built with the image's
// flags) beside raw inflate of the same DEFLATE stream by that zlib build, by the host's zlib library
// and by libdeflate, and beside memcpy of the inflated size (the limit: inflate writes every byte
// once). Each figure is the best of at least five rounds.
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "decompressor/unpack.h"
#include "decompressor/zlib/boot_zlib.h"
#include "lib/boot_heap.h"
#include "tests/fakes/boot_string.h"
#include "tools/mkbootimage/gzip_member.h"
#include "tools/mkbootimage/payload.h"

// Builds each kernel's payload once in memory, then runs every decoder and both copies over it,
// writing to shared output buffers. The full unpack is timed at two load addresses, to show what
// moving the kernel costs beside plain inflate. Decoder failures exit the process at once, while a
// kernel that cannot be read or built makes the final exit status 1 and lets the others run.
bool system_zlib_raw_inflate(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

void boot_warn(const char* text) { std::fprintf(stderr, "warning: %s\n", text); }
void boot_fatal(const char* text)
{
    std::fprintf(stderr, "fatal: %s\n", text);
    std::exit(1);
}

namespace {

constexpr int ROUNDS = 5;
// Total milliseconds, not per round: a 20 ms function runs 15 rounds, a 100 ms one stops after the
// 5 of ROUNDS.
constexpr double MIN_TOTAL_MS = 300;

// Best of ROUNDS rounds, and of more while they add up to less than MIN_TOTAL_MS (small kernels).
double best_ms(const std::function<void()>& fn)
{
    double best = 1e300, total = 0;
    for (int i = 0; i < ROUNDS || total < MIN_TOTAL_MS; i++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
        if (d.count() < best)
            best = d.count();
        total += d.count();
    }
    return best;
}

// Passed to unpack_payload as its error callback; it exits instead of returning, so a failed
// unpack never reaches the timing figures.
void report_error(const char* message)
{
    std::fprintf(stderr, "unpack: %s\n", message);
    std::exit(1);
}

void zlib_raw_inflate(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len)
{
    z_stream zs{};
    // The allocators must be in place before inflateInit2, which already allocates the decoder
    // state through them.
    zs.zalloc = [](voidpf, uInt n, uInt s) -> voidpf { return std::calloc(n, s); };
    zs.zfree = [](voidpf, voidpf p) { std::free(p); };
    // Negative window bits select raw DEFLATE, with no zlib or gzip header and no checksum to
    // verify.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK)
        std::exit(1);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = uInt(in_len);
    zs.next_out = out;
    zs.avail_out = uInt(out_len);
    // Input and output are given whole, so a single call must reach the end of the stream; any
    // other result means damaged input or too little room.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) {
        std::fprintf(stderr, "zlib: raw inflate failed\n");
        std::exit(1);
    }
    inflateEnd(&zs);
}

bool bench(const std::string& path)
{
    std::vector<uint8_t> elf;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[1 << 16];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            elf.insert(elf.end(), buf, buf + n);
        std::fclose(f);
    } else {
        std::perror(path.c_str());
        return false;
    }
    payload_result p;
    std::string error;
    if (!build_payload(elf, {}, p, error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    // The memory size can exceed the image length, so the buffer takes the larger of the two.
    uint64_t reserved = std::max(p.decompressed_image_length, p.kernel_memory_size);
    // Rounds up to a multiple of 2 MiB: 5 MiB becomes 6 MiB, and 6 MiB stays as it is.
    reserved = (reserved + 0x1fffff) & ~uint64_t(0x1fffff);
    std::vector<uint8_t> out(reserved);
    const kernel_payload payload{p.gzip.data(), p.gzip.size(), p.decompressed_image_length, p.kernel_bss_offset,
                                 p.kernel_text_size};
    const uint8_t* stream = p.gzip.data() + GZIP_HEADER_SIZE;
    // Besides the header, the 8-byte gzip trailer (CRC-32 and length) is cut off, leaving the bare
    // DEFLATE stream the raw decoders expect.
    const size_t stream_len = p.gzip.size() - GZIP_HEADER_SIZE - 8;

    double unpack0 = best_ms([&] {
        // Cleared inside the timed function, so that every round enters unpack_payload with the
        // same value and not one left by an earlier round.
        boot_heap_start = nullptr;
        if (unpack_payload(payload, out.data(), 0x1000000, report_error) < 0)
            std::exit(1);
    });
    double unpack_moved = best_ms([&] {
        boot_heap_start = nullptr;
        // 0x3200000 is 50 MiB. The output buffer is the same as before; what changes is the
        // address argument.
        if (unpack_payload(payload, out.data(), 0x1000000 + 0x3200000, report_error) < 0)
            std::exit(1);
    });
    double zlib = best_ms([&] { zlib_raw_inflate(stream, stream_len, out.data(), out.size()); });
    // Allocated once outside the timing, whereas both zlib variants set up and free their state in
    // every round.
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    double ldf = best_ms([&] {
        size_t got = 0;
        // The buffer is larger than the image may need; passing got lets libdeflate accept a
        // shorter output, which it reports as an error when that pointer is null.
        if (libdeflate_deflate_decompress(d, stream, stream_len, out.data(), out.size(), &got) != LIBDEFLATE_SUCCESS)
            std::exit(1);
    });
    libdeflate_free_decompressor(d);
    double host_zlib = best_ms([&] {
        if (!system_zlib_raw_inflate(stream, stream_len, out.data(), out.size()))
            std::exit(1);
    });
    std::vector<uint8_t> copy(p.decompressed_image_length);
    // The source is what the last inflate left in out, so the copies have to come after the
    // decoders.
    double copy_host = best_ms([&] { std::memcpy(copy.data(), out.data(), copy.size()); });
    double copy_image = best_ms([&] { boot_memcpy(copy.data(), out.data(), copy.size()); });

    // Every rate below is based on the decompressed size, including the copies: 40 MiB in 80 ms
    // gives 500 MiB/s.
    double mib = double(p.decompressed_image_length) / (1 << 20);
    std::printf("%s\n  payload %llu bytes -> %llu bytes (%.1f MiB), relocations %zu/%zu/%zu\n", path.c_str(),
                static_cast<unsigned long long>(p.gzip.size()),
                static_cast<unsigned long long>(p.decompressed_image_length), mib, p.lists.rel32.size(),
                p.lists.inverse.size(), p.lists.rel64.size());
    std::printf("  unpack_payload, not moved     %9.2f ms  %8.1f MiB/s\n", unpack0, mib / unpack0 * 1000);
    std::printf("  unpack_payload, moved 50 MiB  %9.2f ms  %8.1f MiB/s\n", unpack_moved, mib / unpack_moved * 1000);
    std::printf("  zlib raw inflate, image build %9.2f ms  %8.1f MiB/s\n", zlib, mib / zlib * 1000);
    std::printf("  host zlib library raw inflate %9.2f ms  %8.1f MiB/s\n", host_zlib, mib / host_zlib * 1000);
    std::printf("  libdeflate raw inflate        %9.2f ms  %8.1f MiB/s\n", ldf, mib / ldf * 1000);
    std::printf("  memcpy, host C library        %9.2f ms  %8.1f MiB/s\n", copy_host, mib / copy_host * 1000);
    std::printf("  memcpy, the image's own       %9.2f ms  %8.1f MiB/s\n", copy_image, mib / copy_image * 1000);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> kernels;
    for (int i = 1; i < argc; i++)
        kernels.emplace_back(argv[i]);
    if (kernels.empty()) {
        std::stringstream list(BENCH_DEFAULT_KERNELS);
        for (std::string k; std::getline(list, k, ':');)
            kernels.push_back(k);
    }
    bool ok = true;
    // bench is called before ok is tested, so one failure does not skip the kernels after it.
    for (const std::string& k : kernels)
        ok = bench(k) && ok;
    return ok ? 0 : 1;
}
