#!/usr/bin/env python3
"""The encryption-bit query runs in 32-bit mode (the 32-bit entry) and in 64-bit mode (the ACPI
lookup) from the same bytes: every instruction must decode to the same length and the same
operation in both modes (push/pop of %ebx become push/pop of %rbx, which is what the callers keep).

usage: check_mode_neutral.py [--expect-differences] SYMBOL OBJECT...
"""
import re
import subprocess
import sys


def disassemble(obj, symbol, machine):
    args = ["objdump", "-d", "--no-show-raw-insn", f"--disassemble={symbol}", obj]
    if machine:
        args[1:1] = ["-M", machine]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    lines = []
    for line in out.splitlines():
        m = re.match(r"\s+([0-9a-f]+):\s+(.*)$", line)
        if m:
            lines.append((int(m.group(1), 16), m.group(2).split("#")[0].strip()))
    return lines


def normal(text):
    text = re.sub(r"\s+", " ", text)
    text = text.replace("%rbx", "%ebx").replace("retq", "ret").replace("retl", "ret")
    return re.sub(r" <[^>]*>", "", text)


def main():
    args = sys.argv[1:]
    expect_differences = args[0] == "--expect-differences"
    if expect_differences:
        args = args[1:]
    symbol, objects = args[0], args[1:]
    m32 = m64 = []
    for obj in objects:
        m32 = disassemble(obj, symbol, "i386")
        if m32:
            m64 = disassemble(obj, symbol, None)
            break
    if not m32:
        print(f"{symbol} not found")
        return 1
    bad = 0
    for (a32, t32), (a64, t64) in zip(m32, m64):
        if a32 != a64 or normal(t32) != normal(t64):
            print(f"differs at {a32:#x}: 32-bit '{t32}' / 64-bit '{t64}'")
            bad += 1
    if len(m32) != len(m64):
        print(f"instruction counts differ: {len(m32)} / {len(m64)}")
        bad += 1
    print(f"{symbol}: {len(m32)} instructions, {bad} differences")
    # The self-check: 64-bit code with REX prefixes must be told apart.
    if expect_differences:
        return 0 if bad else 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
