// The SVSM calling area and the core PVALIDATE request written into it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct svsm_ca {
    uint8_t call_pending;
    uint8_t mem_available;
    uint8_t rsvd1[6];
    uint8_t svsm_buffer[4096 - 8];
};
static_assert(sizeof(svsm_ca) == 4096 && offsetof(svsm_ca, svsm_buffer) == 8);

struct svsm_pvalidate_call {
    uint16_t num_entries;
    uint16_t cur_index;
    uint8_t rsvd1[4];
    uint64_t entry[1];
};
static_assert(offsetof(svsm_pvalidate_call, entry) == 8);

constexpr uint64_t SVSM_CORE_PVALIDATE = 1; // protocol 0, call 1
constexpr uint64_t SVSM_ERR_INCOMPLETE = 0x80000000;
constexpr uint64_t SVSM_ERR_BUSY = 0x80000007;
constexpr uint64_t SVSM_PVALIDATE_ACTION = 1u << 2;
