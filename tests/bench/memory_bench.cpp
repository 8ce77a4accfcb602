// The image's memset and backward memmove (lib/memory.cpp, built with the image's flags) beside the
// byte loops they replaced. Sizes: the 128 KiB page-table pool, the UEFI stub's ~150 KB of
// zero-initialised data, a page, a cache line; the copies move up by 1 byte (unaligned) or a page.
//   build/tests/bench/memory_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tests/fakes/boot_string.h"

void* byte_loop_memset(void* dst, int c, size_t n);
void* byte_loop_copy_backward(void* dst, const void* src, size_t n);

void boot_warn(const char* text) { std::fprintf(stderr, "warning: %s\n", text); }

namespace {

using fill_fn = void* (*)(void*, int, size_t);
using copy_fn = void* (*)(void*, const void*, size_t);

void fill(benchmark::State& state, fill_fn fn)
{
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> buf(n + 64);
    for (auto _ : state) {
        fn(buf.data(), 0, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// dst = src + shift with shift < n: the overlap that takes the backward path.
void copy_up(benchmark::State& state, copy_fn fn)
{
    const size_t n = size_t(state.range(0)), shift = size_t(state.range(1));
    std::vector<uint8_t> buf(n + shift + 64, 0x5a);
    for (auto _ : state) {
        fn(buf.data() + shift, buf.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void fill_sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {64, 4096, 131072, 153600})
        b->Arg(n);
}

void copy_sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {4096, 131072, 1 << 20})
        for (int64_t shift : {1, 4096})
            if (shift < n)
                b->Args({n, shift});
}

} // namespace

BENCHMARK_CAPTURE(fill, memset, boot_memset)->Apply(fill_sizes);
BENCHMARK_CAPTURE(fill, byte_loop, byte_loop_memset)->Apply(fill_sizes);
BENCHMARK_CAPTURE(copy_up, memmove, boot_memmove)->Apply(copy_sizes);
BENCHMARK_CAPTURE(copy_up, byte_loop, byte_loop_copy_backward)->Apply(copy_sizes);

BENCHMARK_MAIN();
