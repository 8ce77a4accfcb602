// The native port instructions that rm_port_ops points at.
#include "image/setup/rm_platform.h"

uint8_t rm_port_in8(uint16_t port)
{
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void rm_port_out8(uint8_t value, uint16_t port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void rm_port_out16(uint16_t value, uint16_t port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
