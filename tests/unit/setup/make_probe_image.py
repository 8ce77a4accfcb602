#!/usr/bin/env python3
"""Puts a boot-protocol image around the setup program and a stand-in protected-mode part, so the
setup program can be booted on its own: header values as the image file carries them."""
import argparse, struct

SETUP_END = 0x5000


def build(setup_bin, pm_bin, setup_sects=SETUP_END // 512 - 1, drop_signature=False, code32_start=0x100000,
          loadflags=0x01, heap_end_ptr=0x5200):
    img = bytearray(SETUP_END)
    img[0x1ef] = 0xff
    setup = open(setup_bin, "rb").read()
    if drop_signature:
        setup = setup[:-4] + b"\0\0\0\0"
    img[0x26c:0x26c + len(setup)] = setup
    banner_at = (0x26c + len(setup) + 15) & ~15
    banner = b"setup-probe (setup16) #1\0"
    img[banner_at:banner_at + len(banner)] = banner
    pm = open(pm_bin, "rb").read()
    pm += b"\0" * (-len(pm) % 16)
    hdr = struct.pack("<BHIHHHH", setup_sects, 1, len(pm) // 16, 0, 0xffff, 0, 0xaa55)
    hdr += bytes([0xeb, 0x6a]) + b"HdrS" + struct.pack("<HIHHBBHI", 0x020f, 0, 0x1000, banner_at - 0x200,
                                                        0, loadflags, 0x8000, code32_start)
    hdr += struct.pack("<IIIHBBIIIBBHIIQIIQQIII", 0, 0, 0, heap_end_ptr, 0, 0, 0, 0x7fffffff, 0x1000000, 1, 21,
                       0, 2047, 0, 0, 0, 0, 0, 0x1000000, 0x400000, 0, 0)
    assert len(hdr) == 0x7b, hex(len(hdr))
    img[0x1f1:0x26c] = hdr
    return bytes(img) + pm


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--setup", required=True)
    ap.add_argument("--pm", required=True)
    ap.add_argument("--output", required=True)
    ap.add_argument("--setup-sects", type=int, default=SETUP_END // 512 - 1)
    ap.add_argument("--drop-signature", action="store_true")
    ap.add_argument("--disk-loader", help="boot sector: write a disk image (loader, the image's first 0x5000 "
                                          "bytes, the protected-mode part) for a probe linked at 0x20000")
    a = ap.parse_args()
    if a.disk_loader:
        # What the loader would fill in: a heap up to 0xfe00 (so 0xfe00 + 0x400 overflows 16 bits).
        img = build(a.setup, a.pm, a.setup_sects, a.drop_signature, 0x20000, 0x81, 0xfe00)
        boot = bytearray(open(a.disk_loader, "rb").read().ljust(510, b"\0") + b"\x55\xaa")
        disk = bytes(boot) + img
        open(a.output, "wb").write(disk + b"\0" * (-len(disk) % (1 << 20)))
        return
    open(a.output, "wb").write(build(a.setup, a.pm, a.setup_sects, a.drop_signature))


if __name__ == "__main__":
    main()
