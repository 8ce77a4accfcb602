#!/usr/bin/env python3
"""Puts a boot-protocol image around the setup program and a stand-in protected-mode part, so the
setup program can be booted on its own: header values as the image file carries them."""
import argparse, struct

SETUP_END = 0x5000


def build(setup_bin, pm_bin, setup_sects=SETUP_END // 512 - 1, drop_signature=False):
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
                                                        0, 0x01, 0x8000, 0x100000)
    hdr += struct.pack("<IIIHBBIIIBBHIIQIIQQIII", 0, 0, 0, 0x5200, 0, 0, 0, 0x7fffffff, 0x1000000, 1, 21,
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
    a = ap.parse_args()
    open(a.output, "wb").write(build(a.setup, a.pm, a.setup_sects, a.drop_signature))


if __name__ == "__main__":
    main()
