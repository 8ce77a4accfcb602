#!/usr/bin/env python3
"""Links the entry objects and a placeholder payload through image/pm.lds and checks the layout the
image builder and the entry code rely on.   usage: check_pm_layout.py LDS WORKDIR OBJECT..."""
import os
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main():
    lds, workdir, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(workdir, exist_ok=True)
    payload_s = os.path.join(workdir, "payload.s")
    with open(payload_s, "w") as f:
        f.write('.section .payload,"a",@progbits\n.globl payload_begin, payload_end\n'
                "payload_begin: .fill 333, 1, 0x1f\npayload_end:\n"
                '.section .data.tail,"aw"\n.fill 5, 1, 0xaa\n')
    payload_o = os.path.join(workdir, "payload.o")
    run("as", "--64", payload_s, "-o", payload_o)
    elf = os.path.join(workdir, "pm.elf")
    run("ld", "-T", lds, "-static", "-nostdlib", "--no-dynamic-linker", "-z", "noexecstack",
        "--unresolved-symbols=ignore-all", *objects, payload_o, "-o", elf)

    sym = {}
    for line in run("nm", elf).splitlines():
        fields = line.split()
        if len(fields) == 3:
            sym[fields[2]] = int(fields[0], 16)
    sections = {}
    for line in run("readelf", "-SW", elf).splitlines():
        fields = line.replace("[ ", "[").split()
        if len(fields) > 6 and fields[0].startswith("[") and fields[1].startswith("."):
            sections[fields[1]] = (fields[2], int(fields[3], 16), int(fields[5], 16))

    problems = []

    def expect(cond, text):
        if not cond:
            problems.append(text)

    head_type, head_addr, head_size = sections[".head.text"]
    expect(sym["pm_entry32"] == 0 and sym["_head"] == 0, "pm_entry32/_head not at 0")
    expect(sym["pm_entry64"] == 0x200, "pm_entry64 not at 0x200")
    expect(sections[".payload"][1] == head_addr + head_size, ".payload does not follow the head")
    expect(sym["payload_begin"] == sections[".payload"][1], "payload_begin not at the start of .payload")
    data_type, data_addr, data_size = sections[".data"]
    expect(data_addr % 0x1000 == 0 and sym["_data_start"] == data_addr, ".data not page-aligned")
    expect((data_addr + data_size) % 0x200 == 0, ".data file part not 0x200-aligned")
    expect(sym["image_checksum_word"] == data_addr + data_size - 4, "checksum word not the last 4 bytes")
    expect(sections[".bss"][0] == "NOBITS" and sections[".pgtable"][0] == "NOBITS", "zeroed parts hold file bytes")
    expect(sym["_bss"] == sym["_bss_start"] == sym["boot_stack"] == data_addr + data_size, ".bss not right after .data")
    expect(sym["boot_stack_top"] == sym["boot_stack"] + 0x4000, "boot stack not 16 KiB")
    expect(sym["_ebss"] % 8 == 0 and sym["_ebss"] <= sym["pt_pool_area"], "_ebss misplaced")
    expect(sym["pt_pool_area"] % 0x1000 == 0, "page-table pool not page-aligned")
    expect(sym["final_top_table"] == sym["pt_pool_area"] + 0x20000, "pool not 128 KiB")
    expect(sym["_end"] == sym["final_top_table"] + 0x1000 and sym["_end"] % 0x1000 == 0, "_end misplaced")
    expect(".got" not in sections and ".rela.dyn" not in sections, "GOT or dynamic relocations present")
    for name in ("kernel_info", "level_switch_trampoline", "decomp_gdt", "decomp_gdt_desc"):
        expect(name in sym, f"{name} missing")
    expect(sym["decomp_gdt"] - sym["decomp_gdt_desc"] == 0x10, "GDT not 0x10 after its pseudo-descriptor")
    expect(data_addr <= sym["decomp_gdt"] < data_addr + data_size, "decomp_gdt not in initialised data")

    for p in problems:
        print("pm layout:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
