// Randomness for the kernel: 8 bytes for the placement seed, and a seed table gathered from the RNG
// protocol, the consumed "RandomSeed" variable and a table an earlier boot stage installed.
#include "efistub/stub.h"
#include "lib/string.h"

namespace {

struct ravex_efi_random_seed {
    uint32_t size;
    uint8_t bits[];
};

constexpr uint32_t RNG_SEED_BYTES = 32;
constexpr uint32_t EARLIER_SEED_MAX = 512;
constexpr CHAR16 random_seed_variable[] = {'R', 'a', 'n', 'd', 'o', 'm', 'S', 'e', 'e', 'd', 0};

// Fills bits with the RNG's bytes (raw algorithm, else the default one); 32 or 0.
uint32_t take_rng(EFI_RNG_PROTOCOL* rng, uint8_t* bits, EFI_STATUS* status)
{
    *status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_SEED_BYTES, bits);
    if (*status == EFI_UNSUPPORTED)
        *status = rng->GetRNG(rng, nullptr, RNG_SEED_BYTES, bits);
    return *status == EFI_SUCCESS ? RNG_SEED_BYTES : 0;
}

// Reads and deletes the variable into bits; a seed that could not be deleted is wiped, not used.
uint64_t take_variable(uint64_t size, uint8_t* bits, EFI_STATUS* status)
{
    EFI_RUNTIME_SERVICES* rt = efi_rt();
    UINTN read = size;
    *status = rt->GetVariable(random_seed_variable, &RANDOM_SEED_TABLE_GUID, nullptr, &read, bits);
    if (*status == EFI_SUCCESS)
        *status = rt->SetVariable(random_seed_variable, &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
    if (*status == EFI_SUCCESS)
        return size;
    // The firmware may have written back another size: wipe all the room given to it.
    memset(bits, 0, size);
    return 0;
}

void warn_retaining(bool earlier)
{
    if (earlier)
        efi_stub_log("\0014WARNING: Retaining bootloader-supplied seed only");
}

} // namespace

EFI_STATUS efi_rng_fill(uint64_t count, void* buffer)
{
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = efi_bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
    if (status != EFI_SUCCESS)
        return status;
    return rng->GetRNG(rng, nullptr, count, static_cast<uint8_t*>(buffer));
}

EFI_STATUS efi_install_seed_table()
{
    EFI_BOOT_SERVICES* bs = efi_bs();
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS rng_status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng));
    if (rng_status != EFI_SUCCESS)
        rng = nullptr;
    uint64_t rng_bytes = rng ? RNG_SEED_BYTES : 0;

    UINTN variable_size = 0;
    (void)efi_rt()->GetVariable(random_seed_variable, &RANDOM_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (!rng && variable_size == 0)
        return rng_status;

    auto* earlier = static_cast<ravex_efi_random_seed*>(efi_config_table_lookup(RANDOM_SEED_TABLE_GUID));
    uint64_t earlier_bytes = earlier && earlier->size <= EARLIER_SEED_MAX ? earlier->size : 0;

    uint64_t planned = rng_bytes + variable_size + earlier_bytes;
    ravex_efi_random_seed* seed = nullptr;
    EFI_STATUS status = planned > UINT32_MAX ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    if (status == EFI_SUCCESS)
        status = bs->AllocatePool(EfiACPIReclaimMemory, sizeof(uint32_t) + planned, reinterpret_cast<void**>(&seed));
    if (status != EFI_SUCCESS) {
        efi_stub_log("\0014WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(earlier);
        return status;
    }

    uint64_t n = rng ? take_rng(rng, seed->bits, &status) : 0;
    if (variable_size)
        n += take_variable(variable_size, seed->bits + n, &status);
    if (n != 0) {
        if (earlier_bytes) {
            memcpy(seed->bits + n, earlier->bits, earlier_bytes);
            n += earlier_bytes;
        }
        seed->size = static_cast<uint32_t>(n);
        status = bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, seed);
        if (status == EFI_SUCCESS) {
            if (earlier_bytes) {
                memset(earlier->bits, 0, earlier_bytes);
                (void)bs->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
    }
    // Wipe with the size planned at allocation, whatever was filled.
    memset(seed, 0, sizeof(uint32_t) + planned);
    (void)bs->FreePool(seed);
    efi_stub_log("\0014WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(earlier);
    return status;
}
