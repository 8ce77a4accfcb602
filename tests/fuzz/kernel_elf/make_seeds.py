#!/usr/bin/env python3
"""Writes the kernel_elf fuzz target's seeds: small kernel ELF files as mkbootimage takes them (one
or two 2 MiB-aligned PT_LOAD segments linked at virtual 0xffffffff81000000 / physical 0x1000000,
sections, a symbol table and RELA entries of the kinds the builder sorts into its lists)."""
import os
import struct
import sys

VIRT, PHYS = 0xffffffff81000000, 0x1000000
R_64, R_PC32, R_32, R_32S, R_PLT32 = 1, 2, 10, 11, 4


def strtab(names):
    blob, offsets = b"\0", {}
    for n in names:
        offsets[n] = len(blob)
        blob += n.encode() + b"\0"
    return blob, offsets


def kernel(relas, two_segments=False, text_size=0x40):
    shnames = [".text", ".data", ".bss", ".rela.text", ".symtab", ".strtab", ".shstrtab"]
    shstr, shoff_names = strtab(shnames)
    symstr, sym_names = strtab(["tk_data", "tk_text", "tk_fixed"])
    text_off, data_off = 0x100, 0x100 + text_size
    data_size, bss_size = 0x40, 0x1000
    body = bytearray(data_off + data_size)
    body[text_off:text_off + text_size] = b"\x90" * text_size
    syms = struct.pack("<IBBHQQ", 0, 0, 0, 0, 0, 0)
    syms += struct.pack("<IBBHQQ", sym_names["tk_data"], 0x11, 0, 2, VIRT + data_off, 8)
    syms += struct.pack("<IBBHQQ", sym_names["tk_text"], 0x12, 0, 1, VIRT + text_off, 4)
    syms += struct.pack("<IBBHQQ", sym_names["tk_fixed"], 0x10, 0, 0xfff1, 0x10, 0)
    rela = b"".join(struct.pack("<QQq", VIRT + text_off + off, (sym << 32) | typ, add) for off, typ, sym, add in relas)
    tables = [(".rela.text", rela), (".symtab", syms), (".strtab", symstr), (".shstrtab", shstr)]
    offsets = {}
    for name, blob in tables:
        while len(body) % 8:
            body.append(0)
        offsets[name] = len(body)
        body += blob
    while len(body) % 8:
        body.append(0)
    shoff = len(body)
    load_end = data_off + data_size
    phnum = 2 if two_segments else 1
    # Section headers.
    sh = struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".text"], 1, 6, VIRT + text_off, text_off, text_size, 0, 0, 16, 0)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".data"], 1, 3, VIRT + data_off, data_off, data_size, 0, 0, 8, 0)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".bss"], 8, 3, VIRT + load_end, load_end, bss_size, 0, 0, 8, 0)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".rela.text"], 4, 0x40, 0, offsets[".rela.text"], len(rela), 5, 1, 8, 24)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".symtab"], 2, 0, 0, offsets[".symtab"], len(syms), 6, 1, 8, 24)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".strtab"], 3, 0, 0, offsets[".strtab"], len(symstr), 0, 0, 1, 0)
    sh += struct.pack("<IIQQQQIIQQ", shoff_names[".shstrtab"], 3, 0, 0, offsets[".shstrtab"], len(shstr), 0, 0, 1, 0)
    body += sh
    hdr = b"\x7fELF" + bytes([2, 1, 1, 0]) + bytes(8)
    hdr += struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, PHYS + text_off, 64, shoff, 0, 64, 56, phnum, 64, 8, 7)
    body[0:64] = hdr
    if two_segments:
        # Text alone, then data and bss as a second segment at the same offsets.
        ph = struct.pack("<IIQQQQQQ", 1, 5, 0, VIRT, PHYS, data_off, data_off, 0x200000)
        ph += struct.pack("<IIQQQQQQ", 1, 6, data_off, VIRT + data_off, PHYS + data_off, data_size,
                          data_size + bss_size, 0x200000)
    else:
        ph = struct.pack("<IIQQQQQQ", 1, 7, 0, VIRT, PHYS, load_end, load_end + bss_size, 0x200000)
    body[64:64 + len(ph)] = ph
    return bytes(body)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "abs_and_pc": kernel([(0, R_64, 1, 0), (8, R_32S, 1, 4), (16, R_PC32, 3, -4), (20, R_PC32, 1, -4)]),
        "plt_and_32": kernel([(0, R_PLT32, 2, -4), (4, R_32, 1, 0), (8, R_64, 3, 0)], text_size=0x20),
        "two_segments": kernel([(0, R_64, 1, 8), (12, R_32S, 2, 0)], two_segments=True),
        "no_relocations": kernel([]),
    }
    for name, blob in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds"))
