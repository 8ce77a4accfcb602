// #VC emulation of port I/O: IN and OUT with an immediate or DX port, INS and OUTS through the
// GHCB's shared buffer, at most one buffer's worth per exception.
#include "coco/vc.h"

#include "decompressor/boot_idt.h"
#include "include/x86.h"
#include "lib/string.h"

namespace {

struct port_io_op {
    bool in;
    bool string;
    bool port_from_dx;
    bool byte_sized;
};

// The port I/O opcodes; false for any other first opcode byte.
bool port_io_decode(uint8_t opcode, port_io_op* op)
{
    switch (opcode) {
    case 0x6c:
        *op = {true, true, true, true};
        return true;
    case 0x6d:
        *op = {true, true, true, false};
        return true;
    case 0x6e:
        *op = {false, true, true, true};
        return true;
    case 0x6f:
        *op = {false, true, true, false};
        return true;
    case 0xe4:
        *op = {true, false, false, true};
        return true;
    case 0xe5:
        *op = {true, false, false, false};
        return true;
    case 0xe6:
        *op = {false, false, false, true};
        return true;
    case 0xe7:
        *op = {false, false, false, false};
        return true;
    case 0xec:
        *op = {true, false, true, true};
        return true;
    case 0xed:
        *op = {true, false, true, false};
        return true;
    case 0xee:
        *op = {false, false, true, true};
        return true;
    case 0xef:
        *op = {false, false, true, false};
        return true;
    default:
        return false;
    }
}

// IN, OUT, INS and OUTS are opcodes of the one-byte map: the same byte after a VEX or EVEX prefix,
// or a REX2 prefix that selects the 0F map, is another instruction.
bool one_byte_map(const insn& in)
{
    const bool rex2_0f_map = in.rex_prefix.nbytes == 2 && (in.rex_prefix.bytes[1] & 0x80);
    return in.opcode.nbytes == 1 && in.vex_prefix.nbytes == 0 && !rex2_0f_map;
}

bool has_repeat_prefix(const insn& in)
{
    for (unsigned i = 0; i < 4 && in.prefixes.bytes[i]; i++)
        if (in.prefixes.bytes[i] == 0xf3 || in.prefixes.bytes[i] == 0xf2)
            return true;
    return false;
}

// Element size in bytes (1, 2 or 4) from the exit information.
unsigned element_bytes(uint64_t info)
{
    if (info & IOIO_DATA_8)
        return 1;
    return (info & IOIO_DATA_16) ? 2 : 4;
}

es_result plain_io(ghcb& page, es_em_ctxt& ctxt, uint64_t info)
{
    pt_regs& regs = *ctxt.regs;
    const unsigned bits = element_bytes(info) * 8;
    const uint64_t mask = (1ull << bits) - 1;
    const bool in = info & IOIO_TYPE_IN;
    page.save.rax = in ? 0 : regs.ax & mask;
    ghcb_set_valid(page, GHCB_BIT_RAX);
    es_result result = ghcb_vmgexit_call(&page, &ctxt, SVM_EXIT_IOIO, info, 0);
    if (result != ES_OK || !in)
        return result;
    if (!ghcb_is_valid(page, GHCB_BIT_RAX))
        return ES_VMM_ERROR;
    const uint64_t value = page.save.rax & mask;
    // 8- and 16-bit reads replace AL or AX only; a 32-bit read zero-extends into RAX.
    regs.ax = bits == 32 ? value : (regs.ax & ~mask) | value;
    return ES_OK;
}

// The part of RSI, RDI and RCX a string instruction uses: all of them with 64-bit addressing,
// ESI/EDI/ECX with 32-bit (SI/DI/CX with 16-bit).
uint64_t address_mask(uint64_t info)
{
    if (info & IOIO_ADDR_16)
        return 0xffff;
    return (info & IOIO_ADDR_32) ? 0xffffffffull : ~0ull;
}

// A register stepped at the address size: a 32-bit result is zero-extended, as every 32-bit
// register write in 64-bit mode; a 16-bit one keeps the upper bits.
uint64_t stepped(uint64_t reg, uint64_t value, uint64_t mask)
{
    return mask == 0xffff ? (reg & ~mask) | (value & mask) : value & mask;
}

es_result string_io(ghcb& page, es_em_ctxt& ctxt, uint64_t info)
{
    pt_regs& regs = *ctxt.regs;
    const uint64_t size = element_bytes(info);
    const bool in = info & IOIO_TYPE_IN;
    const bool repeat = info & IOIO_REP;
    const bool backward = regs.flags & X86_EFLAGS_DF;
    const uint64_t mask = address_mask(info);
    // A 64-bit address size counts with all of RCX: a low half of 0 would otherwise never end.
    const uint64_t count = repeat ? regs.cx & mask : 1;
    if (count == 0)
        return ES_OK;
    const uint64_t capacity = GHCB_SHARED_BUF_SIZE / size;
    const uint64_t elements = count < capacity ? count : capacity;
    uint64_t& pointer = in ? regs.di : regs.si;
    const uint64_t start = pointer & mask;
    const auto element = [&](uint64_t i) {
        return reinterpret_cast<void*>((backward ? start - i * size : start + i * size) & mask);
    };

    for (uint64_t i = 0; !in && i < elements; i++)
        memcpy(page.shared_buffer + i * size, element(i), size);
    page.save.sw_scratch = ghcb_page_address(&page) + offsetof(ghcb, shared_buffer);
    ghcb_set_valid(page, GHCB_BIT_SW_SCRATCH);
    es_result result = ghcb_vmgexit_call(&page, &ctxt, SVM_EXIT_IOIO, info, elements);
    if (result != ES_OK)
        return result;
    for (uint64_t i = 0; in && i < elements; i++)
        memcpy(element(i), page.shared_buffer + i * size, size);
    pointer = stepped(pointer, backward ? start - elements * size : start + elements * size, mask);
    if (!repeat)
        return ES_OK;
    regs.cx = stepped(regs.cx, count - elements, mask);
    return (regs.cx & mask) ? ES_RETRY : ES_OK;
}

} // namespace

bool vc_ioio_exit_info(const es_em_ctxt& ctxt, uint64_t* info)
{
    const insn& in = ctxt.insn;
    port_io_op op;
    if (!one_byte_map(in) || !port_io_decode(in.opcode.bytes[0], &op))
        return false;
    uint64_t value = 0;
    if (op.in)
        value |= IOIO_TYPE_IN;
    if (op.string)
        value |= IOIO_STR | (op.in ? IOIO_SEG_ES : IOIO_SEG_DS);
    if (op.byte_sized)
        value |= IOIO_DATA_8;
    else
        value |= in.opnd_bytes == 2 ? IOIO_DATA_16 : IOIO_DATA_32;
    if (in.addr_bytes == 2)
        value |= IOIO_ADDR_16;
    else if (in.addr_bytes == 4)
        value |= IOIO_ADDR_32;
    else if (in.addr_bytes == 8)
        value |= IOIO_ADDR_64;
    if (has_repeat_prefix(in))
        value |= IOIO_REP;
    // The decoder keeps the port immediate sign-extended: its low byte is the port.
    const uint64_t port = op.port_from_dx ? (ctxt.regs->dx & 0xffff) : in.immediate1.bytes[0];
    *info = value | (port << 16);
    return true;
}

es_result vc_handle_ioio(ghcb& page, es_em_ctxt& ctxt)
{
    uint64_t info;
    if (!vc_ioio_exit_info(ctxt, &info))
        return ES_UNSUPPORTED;
    return (info & IOIO_STR) ? string_io(page, ctxt, info) : plain_io(page, ctxt, info);
}
