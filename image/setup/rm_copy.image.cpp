// The program's copies as string instructions: four bytes at a time, then the remaining 0-3. ES
// equals DS (the program's segment) whenever C code runs; a copy from or to another segment borrows
// DS (source) or ES (destination) for it. Offsets stay 16-bit: no copy runs past a segment's end.
#include "image/setup/rm_setup.h"

void rm_memcpy(void* dst, const void* src, size_t n)
{
    size_t dwords = n >> 2;
    asm volatile("rep movsl\n\tmovl %[rest], %%ecx\n\trep movsb"
                 : "+S"(src), "+D"(dst), "+c"(dwords)
                 : [rest] "r"(n & 3)
                 : "memory");
}

void rm_copy_from_segment(void* dst, uint16_t seg, uint16_t offset, size_t n)
{
    uint32_t src = offset, dwords = n >> 2;
    asm volatile("pushw %%ds\n\tmovw %w[seg], %%ds\n\trep movsl\n\tmovl %[rest], %%ecx\n\trep movsb\n\tpopw %%ds"
                 : "+S"(src), "+D"(dst), "+c"(dwords)
                 : [seg] "r"(seg), [rest] "r"(n & 3)
                 : "memory");
}

void rm_copy_to_segment(uint16_t seg, uint16_t offset, const void* src, size_t n)
{
    uint32_t dst = offset, dwords = n >> 2;
    asm volatile("pushw %%es\n\tmovw %w[seg], %%es\n\trep movsl\n\tmovl %[rest], %%ecx\n\trep movsb\n\tpopw %%es"
                 : "+S"(src), "+D"(dst), "+c"(dwords)
                 : [seg] "r"(seg), [rest] "r"(n & 3)
                 : "memory");
}
