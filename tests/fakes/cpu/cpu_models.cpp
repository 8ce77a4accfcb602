// CPUID tables of QEMU 7.2's built-in CPU models under TCG (no KVM), one processor, default
// properties, as record_models.sh prints them (sub-leaf 0 of every leaf; leaves 7 and 0xd answer
// for sub-leaf 0 only, the others for any). Leaves past a model's limit are kept as QEMU answered.
#include "tests/fakes/cpu/fake_cpu.h"

namespace fake_cpu {
namespace {

// -cpu qemu64: AMD vendor, family 15 model 0x6b, no RDRAND; extended leaves up to 0x8000000a
constexpr cpuid_entry qemu64[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x00000001, ANY_SUBLEAF, {0x00060fb1, 0x00000800, 0x80002001, 0x078bfbfd}},
    {0x00000007, 0, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
    {0x0000000d, 0, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
    {0x80000000, ANY_SUBLEAF, {0x8000000a, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x80000001, ANY_SUBLEAF, {0x00060fb1, 0x00000000, 0x00000005, 0x2193fbfd}},
    {0x80000008, ANY_SUBLEAF, {0x00003028, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000000a, ANY_SUBLEAF, {0x00000001, 0x00000010, 0x00000000, 0x00000000}},
    {0x8000001e, ANY_SUBLEAF, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000001f, ANY_SUBLEAF, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
};

// -cpu Skylake-Client: Intel, family 6 model 0x5e, RDRAND; extended leaves up to 0x80000008. Leaves past a
// limit answer with leaf 0xd.
constexpr cpuid_entry skylake_client[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x00000001, ANY_SUBLEAF, {0x000506e3, 0x00000800, 0xf6d83203, 0x078bfbfd}},
    {0x00000007, 0, {0x00000000, 0x001803a9, 0x00000000, 0x00000000}},
    {0x0000000d, 0, {0x00000007, 0x00000240, 0x00000340, 0x00000000}},
    {0x80000000, ANY_SUBLEAF, {0x80000008, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x80000001, ANY_SUBLEAF, {0x000506e3, 0x00000000, 0x00000021, 0x28100800}},
    {0x80000008, ANY_SUBLEAF, {0x00003028, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000000a, ANY_SUBLEAF, {0x00000007, 0x00000240, 0x00000340, 0x00000000}},
    {0x8000001e, ANY_SUBLEAF, {0x00000007, 0x00000240, 0x00000340, 0x00000000}},
    {0x8000001f, ANY_SUBLEAF, {0x00000007, 0x00000240, 0x00000340, 0x00000000}},
};

// -cpu EPYC-Milan: AMD family 0x19 (base 15) model 1, RDRAND; extended leaves up to 0x8000001e, so
// 0x8000001f (past the limit) answers with leaf 0xd.
constexpr cpuid_entry epyc_milan[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x00000001, ANY_SUBLEAF, {0x00a00f11, 0x00000800, 0xf6d8320b, 0x078bfbfd}},
    {0x00000007, 0, {0x00000000, 0x019803a9, 0x0000000c, 0x00000000}},
    {0x0000000d, 0, {0x00000207, 0x00000240, 0x00000a88, 0x00000000}},
    {0x80000000, ANY_SUBLEAF, {0x8000001e, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x80000001, ANY_SUBLEAF, {0x00a00f11, 0x00000000, 0x00000075, 0x2dd3fbfd}},
    {0x80000008, ANY_SUBLEAF, {0x00003028, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000000a, ANY_SUBLEAF, {0x00000001, 0x00000010, 0x00000000, 0x10000001}},
    {0x8000001e, ANY_SUBLEAF, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000001f, ANY_SUBLEAF, {0x00000207, 0x00000240, 0x00000a88, 0x00000000}},
};

// -cpu 486: maximum basic leaf 1, FPU and PSE only; every leaf past it, 0x80000000 included, answers with
// leaf 1.
constexpr cpuid_entry i486[] = {
    {0x00000000, ANY_SUBLEAF, {0x00000001, 0x756e6547, 0x6c65746e, 0x49656e69}},
    {0x00000001, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x00000007, 0, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x0000000d, 0, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x80000000, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x80000001, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x80000008, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x8000000a, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x8000001e, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
    {0x8000001f, ANY_SUBLEAF, {0x00000480, 0x00000800, 0x80000000, 0x00000009}},
};

// -cpu max: everything TCG offers: RDRAND, leaf 7 ECX features; extended leaves up to 0x8000000a.
constexpr cpuid_entry max[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x00000001, ANY_SUBLEAF, {0x00060fb1, 0x00000800, 0xf6d8320b, 0x0fcbfbfd}},
    {0x00000007, 0, {0x00000000, 0x01d843a9, 0x8001020c, 0x00000000}},
    {0x0000000d, 0, {0x0000021f, 0x00000240, 0x00000a88, 0x00000000}},
    {0x80000000, ANY_SUBLEAF, {0x8000000a, 0x68747541, 0x444d4163, 0x69746e65}},
    {0x80000001, ANY_SUBLEAF, {0x00060fb1, 0x00000000, 0x00000075, 0xedd3fbfd}},
    {0x80000008, ANY_SUBLEAF, {0x00003928, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000000a, ANY_SUBLEAF, {0x00000001, 0x00000010, 0x00000000, 0x10010001}},
    {0x8000001e, ANY_SUBLEAF, {0x0000021f, 0x00000240, 0x00000a88, 0x00000000}},
    {0x8000001f, ANY_SUBLEAF, {0x0000021f, 0x00000240, 0x00000a88, 0x00000000}},
};

#define MODEL(name, table)                            \
    {                                                 \
        name, table, sizeof(table) / sizeof(table[0]) \
    }
constexpr cpu_model models[] = {
    MODEL("qemu64", qemu64),
    MODEL("Skylake-Client", skylake_client),
    MODEL("EPYC-Milan", epyc_milan),
    MODEL("486", i486),
    MODEL("max", max),
};
#undef MODEL

} // namespace

const cpu_model* find_model(const std::string& name)
{
    for (const auto& m : models)
        if (name == m.name)
            return &m;
    return nullptr;
}

std::vector<std::string> model_names()
{
    std::vector<std::string> names;
    for (const auto& m : models)
        names.emplace_back(m.name);
    return names;
}

} // namespace fake_cpu
