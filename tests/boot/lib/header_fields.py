#!/usr/bin/env python3
"""Checks every fixed setup-header field of a built image, and the fields derived from the
protected-mode part's layout against that layout.

usage: header_fields.py MKBOOTIMAGE IMAGE KERNEL_ELF [IMAGE KERNEL_ELF ...]
Each image is rebuilt from its KERNEL_ELF with the temporary files kept; the rebuilt file must equal
IMAGE, so the linked protected-mode part's symbols describe IMAGE.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

MIB2 = 0x200000
PM = 0x5000  # file offset of the protected-mode part


def fail(msg):
    print("FAIL: %s: %s" % (current_image, msg))
    sys.exit(1)


current_image = ""


def pm_symbols(mkbootimage, kernel, image):
    work = tempfile.mkdtemp(prefix="header_fields.")
    out = os.path.join(work, "bootimage")
    build = subprocess.run([mkbootimage, "--kernel", kernel, "--output", out, "--keep-temp"],
                           capture_output=True, text=True)
    kept = re.search(r"temporary files kept in (\S+)", build.stderr)
    if build.returncode != 0 or not kept:
        fail("mkbootimage: " + build.stdout + build.stderr)
    try:
        if open(out, "rb").read() != open(image, "rb").read():
            fail("%s is not the image mkbootimage builds from %s" % (image, kernel))
        nm = subprocess.run(["nm", os.path.join(kept.group(1), "pm.elf")], capture_output=True, text=True,
                            check=True).stdout
    finally:
        shutil.rmtree(kept.group(1), ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    symbols = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def kernel_memory_size(elf):
    """First byte to the end of the zero-initialised data, over the ELF's load segments."""
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    loads = []
    for i in range(phnum):
        p_type, _, _, _, paddr, _, memsz, _ = struct.unpack_from("<IIQQQQQQ", elf, phoff + i * phentsize)
        if p_type == 1:
            loads.append((paddr, paddr + memsz))
    return max(e for _, e in loads) - min(s for s, _ in loads)


def unpack_progress(member, chunk=4096):
    """(input bytes of the member read before a chunk, output bytes written once it is read)."""
    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    produced = 0
    progress = []
    for start in range(0, len(member), chunk):
        produced += len(d.decompress(member[start:start + chunk]))
        progress.append((start, produced))
    produced += len(d.flush())
    progress.append((len(member), produced))
    return progress, produced


def check(mkbootimage, image, kernel):
    global current_image
    current_image = image
    data = open(image, "rb").read()
    sym = pm_symbols(mkbootimage, kernel, image)
    u8 = lambda o: data[o]
    u16 = lambda o: struct.unpack_from("<H", data, o)[0]
    u32 = lambda o: struct.unpack_from("<I", data, o)[0]
    u64 = lambda o: struct.unpack_from("<Q", data, o)[0]

    pe = u32(0x3c)
    size_of_image = u32(pe + 24 + 56)
    copy = size_of_image - PM  # the moved copy: protected-mode part to the end of the image's memory
    payload_offset, payload_length = u32(0x248), u32(0x24c)
    member = data[PM + payload_offset:PM + payload_offset + payload_length]
    progress, decompressed = unpack_progress(member)
    elf = zlib.decompress(member, 16 + zlib.MAX_WBITS)
    needed = (max(decompressed, kernel_memory_size(elf)) + MIB2 - 1) & ~(MIB2 - 1)
    init_size = u32(0x260)
    t = init_size - copy  # the copy's distance above the output address
    heap_end = u16(0x224) + 0x200

    checks = [
        ("root_flags 1", u16(0x1f2) == 1),
        ("ram_size, root_dev 0", u16(0x1f8) == 0 and u16(0x1fc) == 0),
        ("vid_mode 0xffff", u16(0x1fa) == 0xffff),
        ("realmode_swtch 0, start_sys_seg 0x1000", u32(0x208) == 0 and u16(0x20c) == 0x1000),
        ("type_of_loader 0", u8(0x210) == 0),
        ("loadflags 0x01 (LOADED_HIGH only)", u8(0x211) == 0x01),
        ("setup_move_size 0x8000", u16(0x212) == 0x8000),
        ("code32_start 0x100000", u32(0x214) == 0x100000),
        ("ramdisk_image, ramdisk_size, bootsect_kludge 0", u32(0x218) == 0 and u32(0x21c) == 0 and u32(0x220) == 0),
        ("heap_end_ptr 0x5200: the setup heap ends 0x200 above it, past the setup sectors and inside "
         "what setup_move_size moves", u16(0x224) == 0x5200 and PM <= heap_end <= u16(0x212)),
        ("ext_loader_ver, ext_loader_type 0", u8(0x226) == 0 and u8(0x227) == 0),
        ("cmd_line_ptr 0", u32(0x228) == 0),
        ("initrd_addr_max 0x7fffffff", u32(0x22c) == 0x7fffffff),
        ("kernel_alignment 0x1000000", u32(0x230) == 0x1000000),
        ("relocatable_kernel 1", u8(0x234) == 1),
        ("min_alignment 21", u8(0x235) == 21),
        ("xloadflags 0x7b", u16(0x236) == 0x7b),
        ("cmdline_size 2047", u32(0x238) == 2047),
        ("hardware_subarch, hardware_subarch_data 0", u32(0x23c) == 0 and u64(0x240) == 0),
        ("payload_offset is the payload's place", payload_offset == sym["payload_begin"] - sym["_head"]),
        ("payload_length is the payload's size", payload_length == sym["payload_end"] - sym["payload_begin"]),
        ("setup_data 0", u64(0x250) == 0),
        ("pref_address 0x1000000", u64(0x258) == 0x1000000),
        ("init_size covers the kernel's reserved output", init_size >= needed),
        ("init_size holds the moved copy", t >= 0),
        ("the output stays below the copy's zero-initialised data", t + sym["_bss"] - sym["_head"] >= needed),
        ("the decompressed stream stays below the code after the payload",
         t + sym["payload_end"] - sym["_head"] >= decompressed),
        ("the output never reaches compressed input not yet read",
         all(out <= t + payload_offset + read for read, out in progress)),
        ("handover_offset is the EFI handover entry less the protected-mode part and 0x200",
         u32(0x264) == sym["efi_handover_protocol_entry"] - sym["_head"] - 0x200),
        ("kernel_info_offset is kernel_info's place", u32(0x268) == sym["kernel_info"] - sym["_head"]),
    ]
    for what, ok in checks:
        if not ok:
            fail(what)
    print("ok: %s: fixed and derived setup-header fields (%d checks)" % (image, len(checks)))


def main():
    mkbootimage, pairs = sys.argv[1], sys.argv[2:]
    if not pairs or len(pairs) % 2:
        fail("usage: header_fields.py MKBOOTIMAGE IMAGE KERNEL_ELF [IMAGE KERNEL_ELF ...]")
    for i in range(0, len(pairs), 2):
        check(mkbootimage, pairs[i], pairs[i + 1])


if __name__ == "__main__":
    main()
