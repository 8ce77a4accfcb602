// Linker-script and entry-code symbols of the protected-mode part (image/pm.lds, image/head.S).
// Only their run-time addresses are meaningful.
#pragma once

#include <stdint.h>

extern "C" {
extern uint8_t _head[];
extern uint8_t _bss[];
extern uint8_t _ebss[];
extern uint8_t _end[];
extern uint8_t pt_pool_area[];
extern uint8_t final_top_table[];
}
