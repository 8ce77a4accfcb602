// The CC blob the firmware or loader hands an SEV-SNP guest, and the fields of the SNP secrets
// page that matter below VMPL 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t CC_BLOB_SEV_HDR_MAGIC = 0x45444d41;

struct cc_blob_sev_info {
    uint32_t magic;
    uint16_t version;
    uint16_t reserved;
    uint64_t secrets_phys;
    uint32_t secrets_len;
    uint32_t rsvd1;
    uint64_t cpuid_phys;
    uint32_t cpuid_len;
    uint32_t rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 40);
static_assert(offsetof(cc_blob_sev_info, secrets_phys) == 0x08 && offsetof(cc_blob_sev_info, secrets_len) == 0x10);
static_assert(offsetof(cc_blob_sev_info, cpuid_phys) == 0x18 && offsetof(cc_blob_sev_info, cpuid_len) == 0x20);

// 067b1f5f-cf26-44c5-8554-93d777912d42, the two halves as they lie in memory.
constexpr uint64_t CC_BLOB_TABLE_GUID_LO = 0x44c5cf26067b1f5full;
constexpr uint64_t CC_BLOB_TABLE_GUID_HI = 0x422d9177d7935485ull;

constexpr uint64_t SNP_SECRETS_SVSM_SIZE = 0x148;
constexpr uint64_t SNP_SECRETS_SVSM_CAA = 0x150;
constexpr uint64_t SNP_SECRETS_SVSM_GUEST_VMPL = 0x15c;
constexpr uint32_t SNP_SECRETS_PAGE_SIZE = 0x1000;
constexpr uint32_t SNP_CPUID_PAGE_MIN = 0x1000;
