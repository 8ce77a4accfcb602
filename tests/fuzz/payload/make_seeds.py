#!/usr/bin/env python3
"""Writes the payload fuzz target's seeds: small hand-made kernels (ELF header, load segments, the
relocation block) as gzip members and as inflated images, each behind the target's 16-byte header."""
import gzip
import os
import struct
import sys

LINK = 0x1000000


def entry_for(offset):
    return (0x81000000 + offset) & 0xffffffff


def kernel(segments, rel32=(), inverse=(), rel64=(), entry=0x10):
    """segments: (file offset, kernel offset, bytes); returns the inflated image."""
    phoff, phnum = 0x40, len(segments) + 1
    end = max(off + len(data) for off, _, data in segments)
    img = bytearray(end)
    img[0:16] = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    struct.pack_into("<HHIQQQIHHHHHH", img, 16, 2, 62, 1, LINK + entry, phoff, 0, 0, 64, 56, phnum, 0, 0, 0)
    for i, (off, dest, data) in enumerate(segments):
        struct.pack_into("<IIQQQQQQ", img, phoff + 56 * i, 1, 5, off, 0xffffffff81000000 + dest, LINK + dest,
                         len(data), len(data) + 0x40, 0x200000)
        img[off:off + len(data)] = data
    struct.pack_into("<IIQQQQQQ", img, phoff + 56 * len(segments), 4, 4, 0, 0, 0, 0, 0, 4)  # a note
    img += bytes((-len(img)) % 8)
    block = b"".join(struct.pack("<I", x) for x in [0, *sorted(rel64, reverse=True), 0,
                                                    *sorted(inverse, reverse=True), 0, *sorted(rel32, reverse=True)])
    return bytes(img + block)


def header(mode, displacement, image_length, bss, memory_size):
    return struct.pack("<BbHIII", mode, displacement, 0, image_length, bss, memory_size)


def member(data, name=None):
    z = gzip.compress(data, mtime=0)
    if name is None:
        return z
    return z[:3] + bytes([z[3] | 8]) + z[4:10] + name + b"\0" + z[10:]


def main(out):
    os.makedirs(out, exist_ok=True)
    code = bytes(range(256)) * 2
    data = struct.pack("<QQII", 0xffffffff81000000, 0xffffffff81000100, 0x81000000, 0x81000040) * 8
    one = kernel([(0x100, 0, code)], rel32=[entry_for(0x10)], inverse=[entry_for(0x20)], rel64=[entry_for(0x30)])
    two = kernel([(0x100, 0, code), (0x400, 0x200, data)],
                 rel32=[entry_for(0x210), entry_for(0x230)], inverse=[entry_for(0x214)],
                 rel64=[entry_for(0x200), entry_for(0x208)])
    plain = kernel([(0x80, 0, b"\x90" * 64)])
    # e_entry 0xffffff: the entry offset is exactly -1, the value of a reported failure.
    entry_below = kernel([(0x80, 0, b"\x90" * 64)], entry=-1)
    # A 27-byte stream (an ELF magic and zeros) for a recorded 0x3f04e1 bytes: the stream ends early.
    short = b"\x7fELF" + bytes(4560)
    seeds = {
        "gzip_one": header(0, 1, len(one), 0x200, 0x240) + member(one),
        "gzip_two_moved": header(0, -3, len(two), 0x300, 0x400) + member(two),
        "gzip_fname": header(0, 0, len(plain), 0x40, 0x80) + member(plain, b"vmlinux.bin"),
        "image_one": header(1, 2, 0, 0x200, 0x240) + one,
        "image_two": header(1, 5, 0, 0x300, 0x400) + two,
        "image_plain": header(1, 0, 0, 0x40, 0x80) + plain,
        "gzip_entry_below": header(0, 1, len(entry_below) - 1, 0x40, 0x80) + member(entry_below),
        "image_entry_below": header(1, 1, 0, 0x40, 0x80) + entry_below,
        "gzip_short_stream": header(0, 1, 0x3f04e1 - 1, 0x40, 0x80) + member(short),
    }
    for name, blob in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds"))
