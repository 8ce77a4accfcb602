// Layout of the code variant's bulk: periods of TK_CODE_PERIOD bytes, each TK_CODE_FIELD_BYTES of
// relocated fields and then the next TK_CODE_STREAM_BYTES of the mixed stream (shared by bulk.S
// and the kernel's check).
#pragma once
#define TK_CODE_PERIOD 512
#define TK_CODE_FIELD_BYTES 16
#define TK_CODE_STREAM_BYTES (TK_CODE_PERIOD - TK_CODE_FIELD_BYTES)
