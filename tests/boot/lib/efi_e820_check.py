#!/usr/bin/env python3
"""Checks a UEFI boot's e820 table against our own conversion of the firmware memory map that the
test kernel found through efi_info (lines "TK efi_md.N=type,start,pages" and "TK e820.N=addr,size,type").
Conversion: UEFI type to e820 type, types 16 and above skipped, a descriptor merged only into the
entry written last when the type matches and the ranges touch; at most 128 entries in the page."""
import re
import sys

E820 = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7, 15: 1}


def main(path):
    text = open(path, errors="replace").read()
    md = [(int(t), int(s, 16), int(p, 16)) for _, t, s, p in
          sorted((int(n), t, s, p) for n, t, s, p in re.findall(r"^TK efi_md\.(\d+)=(\d+),(0x[0-9a-f]+),(0x[0-9a-f]+)$", text, re.M))]
    got = [(int(a, 16), int(s, 16), int(t)) for _, a, s, t in
           sorted((int(n), a, s, t) for n, a, s, t in re.findall(r"^TK e820\.(\d+)=(0x[0-9a-f]+),(0x[0-9a-f]+),(\d+)$", text, re.M))]
    if not md:
        print("no efi_md lines")
        return 1
    want = []
    for kind, start, pages in md:
        if kind not in E820:
            continue
        size = pages * 4096
        if want and want[-1][2] == E820[kind] and want[-1][0] + want[-1][1] == start:
            want[-1] = (want[-1][0], want[-1][1] + size, want[-1][2])
        else:
            want.append((start, size, E820[kind]))
    want = want[:128]
    if got != want:
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else None
            w = want[i] if i < len(want) else None
            if g != w:
                print(f"e820 entry {i}: kernel {g}, conversion {w}")
                break
        return 1
    print(f"{len(want)} entries from {len(md)} descriptors")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
