// Pieces of the full #VC handler shared between its files.
#pragma once

#include <stdint.h>

#include "coco/ghcb.h"

// Port I/O (IN, OUT, INS, OUTS) through the GHCB; ES_RETRY when a repeated string instruction has
// elements left and must run again.
[[nodiscard]] es_result vc_handle_ioio(ghcb& page, es_em_ctxt& ctxt);
// The IOIO exit information of the decoded instruction; false for an opcode that is no port I/O.
[[nodiscard]] bool vc_ioio_exit_info(const es_em_ctxt& ctxt, uint64_t* info);

constexpr uint64_t IOIO_TYPE_IN = 1u << 0;
constexpr uint64_t IOIO_STR = 1u << 2;
constexpr uint64_t IOIO_REP = 1u << 3;
constexpr uint64_t IOIO_DATA_8 = 1u << 4;
constexpr uint64_t IOIO_DATA_16 = 1u << 5;
constexpr uint64_t IOIO_DATA_32 = 1u << 6;
constexpr uint64_t IOIO_ADDR_16 = 1u << 7;
constexpr uint64_t IOIO_ADDR_32 = 1u << 8;
constexpr uint64_t IOIO_ADDR_64 = 1u << 9;
constexpr uint64_t IOIO_SEG_ES = 0u << 10;
constexpr uint64_t IOIO_SEG_DS = 3u << 10;
