// Every port access of the decompressor goes through this table, so a TDX guest can swap the
// native instructions for hypercalls in one place.
#pragma once
#include <stdint.h>

struct port_io_ops {
    uint8_t (*in_byte)(uint16_t port);
    void (*out_byte)(uint8_t value, uint16_t port);
    void (*out_word)(uint16_t value, uint16_t port);
};

// Empty until the extraction driver installs the native accessors (filled at run time: the image
// holds no static table of pointers).
extern port_io_ops port_io_table;

uint8_t native_in_byte(uint16_t port);
void native_out_byte(uint8_t value, uint16_t port);
void native_out_word(uint16_t value, uint16_t port);
