#include "decompressor/port_io.h"

port_io_ops port_io_table;

uint8_t native_in_byte(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void native_out_byte(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void native_out_word(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
