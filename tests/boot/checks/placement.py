"""Checks where the kernel was placed, from one boot's serial log.

usage: placement.py LOG BUILD_DIR
The kernel's extent is its memory footprint, read from the test kernel's program headers. It must be
2 MiB-aligned, lie inside one e820 RAM entry, miss the boot-parameter page, the command line, the
initrd, every setup_data node, every range the test loader printed as "TL avoid.N=START,END" and,
unless it stayed at the aligned load address, the running decompressor (init_size bytes from there);
its virtual end must stay within the 1 GiB kernel mapping area.
"""
import struct
import sys

KERNEL_VIRT_BASE = 0xFFFFFFFF80000000
MAPPING_AREA = 1 << 30
TWO_MIB = 1 << 21


def kernel_memory_size(elf_path):
    data = open(elf_path, "rb").read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    starts, ends = [], []
    for i in range(phnum):
        p_type, _, _, _, paddr, _, memsz = struct.unpack_from("<IIQQQQQ", data, phoff + i * phentsize)
        if p_type == 1:
            starts.append(paddr)
            ends.append(paddr + memsz)
    return max(ends) - min(starts)


def report(lines):
    tk, avoid, e820 = {}, [], []
    for line in lines:
        if line.startswith("TK ") and "=" in line:
            key, value = line[3:].split("=", 1)
            tk[key] = value
            if key.startswith("e820."):
                addr, size, kind = value.split(",")
                e820.append((int(addr, 16), int(size, 16), int(kind)))
            elif key.startswith("setup_data.") and key[11:].isdigit():
                kind, length, addr = value.split(",")
                start = int(addr, 16)
                avoid.append((key, start, start + 16 + int(length, 16)))
        elif line.startswith("TL avoid."):
            key, value = line[3:].split("=", 1)
            start, end = (int(v, 16) for v in value.split(","))
            avoid.append((key, start, end))
    return tk, avoid, e820


def main():
    lines = open(sys.argv[1], errors="replace").read().replace("\r", "").split("\n")
    tk, avoid, e820 = report(lines)
    size = kernel_memory_size(sys.argv[2] + "/testkernel/testkernel.elf")
    phys = int(tk["phys_base"], 16)
    virt = int(tk["virt_base"], 16)
    end = phys + size
    problems = []
    if phys % TWO_MIB or virt % TWO_MIB:
        problems.append("placement 0x%x / 0x%x not 2 MiB-aligned" % (phys, virt))
    if not any(kind == 1 and a <= phys and end <= a + s for a, s, kind in e820):
        problems.append("[0x%x, 0x%x) not inside one e820 RAM entry" % (phys, end))
    if virt - KERNEL_VIRT_BASE + size > MAPPING_AREA:
        problems.append("virtual end 0x%x beyond the kernel mapping area" % (virt + size))
    for key, base, length in (("boot_params", tk.get("boot_params"), "0x1000"),
                              ("cmdline", tk.get("cmdline_addr"), hex(len(tk.get("cmdline", "")) + 1)),
                              ("initrd", tk.get("initrd_addr"), tk.get("initrd_size"))):
        if base and int(base, 16):
            avoid.append((key, int(base, 16), int(base, 16) + int(length, 16)))
    load = int(tk["code32_start"], 16)
    align = int(tk["kernel_alignment"], 16)
    output = max((load + align - 1) // align * align, 0x1000000)
    if phys != output:
        avoid.append(("decompressor", output, output + int(tk["init_size"], 16)))
    for key, start, stop in avoid:
        if start < end and phys < stop:
            problems.append("[0x%x, 0x%x) overlaps %s [0x%x, 0x%x)" % (phys, end, key, start, stop))
    if problems:
        print("\n".join("placement: " + p for p in problems))
        return 1
    print("placement: [0x%x, 0x%x) virt 0x%x clear of %d ranges" % (phys, end, virt, len(avoid)))
    return 0


sys.exit(main())
