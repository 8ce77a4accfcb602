#!/usr/bin/env python3
"""Build check of exception entry stubs: compiled code assumes the direction flag clear (the ABI
says so at every call, and it uses `rep stos`/`rep movs` without `cld`), while an exception can
arrive with DF set (the entry code copies the image with `std; rep movsq`). Every function of the
objects that define the named stubs must execute `cld` before each call, with no `std` between.

  check_clear_direction.py --stub NAME [--stub NAME]... OBJECT..."""

import argparse
import re
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def functions(obj):
    """Names of the functions an object defines."""
    names = []
    for line in run("readelf", "-sW", obj).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[3] == "FUNC" and fields[6] != "UND":
            names.append(fields[7])
    return names


def instructions(obj, symbol):
    """Mnemonics and texts of a function's instructions, in address order."""
    out = run("objdump", "-d", "--no-show-raw-insn", "-w", f"--disassemble={symbol}", obj)
    result = []
    for line in out.splitlines():
        m = re.match(r"\s+[0-9a-f]+:\s+(\S+)(.*)$", line)
        if m:
            result.append((m.group(1), (m.group(1) + m.group(2)).strip()))
    return result


def check_function(obj, symbol):
    problems = []
    clear = False
    for mnemonic, text in instructions(obj, symbol):
        if mnemonic == "cld":
            clear = True
        elif mnemonic == "std":
            clear = False
        elif mnemonic.startswith("call") and not clear:
            problems.append(f"{symbol}: '{text}' runs with the direction flag as the exception left it (no cld)")
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--stub", action="append", required=True)
    p.add_argument("objects", nargs="+")
    a = p.parse_args()

    problems, found, checked = [], set(), 0
    for obj in a.objects:
        names = functions(obj)
        if not set(a.stub) & set(names):
            continue
        found |= set(a.stub) & set(names)
        for name in names:
            problems += check_function(obj, name)
            checked += 1
    problems += [f"{name}: no object defines it" for name in a.stub if name not in found]
    for line in problems:
        print(line)
    print(f"{checked} function(s) checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
