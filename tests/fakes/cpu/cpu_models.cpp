// CPUID tables of QEMU's built-in CPU models under TCG (no KVM), one processor, default
// properties. Leaves the image never reads are left out; an absent leaf reads as zeros.
#include "tests/fakes/cpu/fake_cpu.h"

namespace fake_cpu {
namespace {

constexpr uint32_t AMD_EBX = 0x68747541, AMD_EDX = 0x69746e65, AMD_ECX = 0x444d4163;   // AuthenticAMD
constexpr uint32_t INTEL_EBX = 0x756e6547, INTEL_EDX = 0x49656e69, INTEL_ECX = 0x6c65746e; // GenuineIntel

// -cpu qemu64: AMD vendor, family 6 model 6, SSE3 and CX16 only, no RDRAND, extended leaves up to
// 0x8000000a (so no memory-encryption leaf).
constexpr cpuid_entry qemu64[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, AMD_EBX, AMD_ECX, AMD_EDX}},
    {0x00000001, ANY_SUBLEAF, {0x00000663, 0x00000800, 0x80002001, 0x078bfbfd}},
    {0x00000007, 0, {0x00000000, 0x00000000, 0x00000000, 0x00000000}},
    {0x80000000, ANY_SUBLEAF, {0x8000000a, AMD_EBX, AMD_ECX, AMD_EDX}},
    {0x80000001, ANY_SUBLEAF, {0x00000663, 0x00000000, 0x00000065, 0x2193fbfd}},
    {0x80000008, ANY_SUBLEAF, {0x00003028, 0x00000000, 0x00000000, 0x00000000}},
    {0x8000000a, ANY_SUBLEAF, {0x00000001, 0x00000010, 0x00000000, 0x00000000}},
};

// -cpu Skylake-Client: Intel, family 6 model 0x5e, RDRAND, extended leaves up to 0x80000008.
constexpr cpuid_entry skylake_client[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, INTEL_EBX, INTEL_ECX, INTEL_EDX}},
    {0x00000001, ANY_SUBLEAF, {0x000506e3, 0x00000800, 0xf7da3203, 0x078bfbfd}},
    {0x00000007, 0, {0x00000000, 0x009c4fbb, 0x00000000, 0x00000000}},
    {0x80000000, ANY_SUBLEAF, {0x80000008, 0x00000000, 0x00000000, 0x00000000}},
    {0x80000001, ANY_SUBLEAF, {0x00000000, 0x00000000, 0x00000121, 0x2c100800}},
    {0x80000008, ANY_SUBLEAF, {0x00003028, 0x00000000, 0x00000000, 0x00000000}},
};

// -cpu EPYC-Milan: AMD family 0x19 model 1, RDRAND, leaf 7 ECX features, extended leaves up to
// 0x8000001e (QEMU raises the limit to 0x8000001f only for an SEV guest).
constexpr cpuid_entry epyc_milan[] = {
    {0x00000000, ANY_SUBLEAF, {0x0000000d, AMD_EBX, AMD_ECX, AMD_EDX}},
    {0x00000001, ANY_SUBLEAF, {0x00a00f11, 0x00000800, 0xf6fa3203, 0x078bfbff}},
    {0x00000007, 0, {0x00000000, 0x219c97a9, 0x0000060c, 0x00000010}},
    {0x80000000, ANY_SUBLEAF, {0x8000001e, AMD_EBX, AMD_ECX, AMD_EDX}},
    {0x80000001, ANY_SUBLEAF, {0x00a00f11, 0x40000000, 0x00c003f5, 0x2fd3fbff}},
    {0x80000008, ANY_SUBLEAF, {0x00003030, 0x0100d205, 0x00000000, 0x00000000}},
};

// -cpu 486: maximum basic leaf 1, FPU, VME and PSE; an extended leaf beyond the (zero) limit
// answers with the highest basic leaf, so 0x80000000 reads leaf 1's values.
constexpr cpuid_entry i486[] = {
    {0x00000000, ANY_SUBLEAF, {0x00000001, INTEL_EBX, INTEL_ECX, INTEL_EDX}},
    {0x00000001, ANY_SUBLEAF, {0x00000480, 0x00000000, 0x80000000, 0x0000000b}},
    {0x80000000, ANY_SUBLEAF, {0x00000480, 0x00000000, 0x80000000, 0x0000000b}},
};

#define MODEL(name, table) {name, table, sizeof(table) / sizeof(table[0])}
constexpr cpu_model models[] = {
    MODEL("qemu64", qemu64),
    MODEL("Skylake-Client", skylake_client),
    MODEL("EPYC-Milan", epyc_milan),
    MODEL("486", i486),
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
