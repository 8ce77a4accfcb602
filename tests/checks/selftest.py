#!/usr/bin/env python3
"""Shows that check_image_objects.py catches each fault it exists for: snippets compiled with the
image's own flags, each with one fault, must fail the check with the expected report, and clean
ones must pass.  selftest.py CXX LDS FLAGS..."""

import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_image_objects.py")

# (name, sources, extra flags, checker options, expected text in the report; None = must pass)
DEFAULT_VISIBILITY = "#pragma GCC visibility push(default)\n"
HANDLER = "void handler() {}"
INSTALL = "void handler(); void (*volatile slot)(); void install() { slot = handler; }"
CASES = [
    ("clean", ["extern int counter; int next_value() { return ++counter; } int counter;"], [], [], None),
    ("sse", ['void clear() { asm volatile("pxor %xmm0, %xmm0"); }'], [], [], "vector instruction"),
    ("fxsave", ['void save(char* area) { asm volatile("fxsave (%0)" :: "r"(area) : "memory"); }'], [], [],
     "vector instruction"),
    ("constructor", ["int probe(); int value = probe();"], [], [], "constructor table section .init_array"),
    ("absolute_pointer", ["int target; int* pointer = &target;"], [], [], "absolute relocation R_X86_64_64"),
    # The address of a function of another object: with hidden declarations it is taken
    # RIP-relative; with default ones the object only shows a GOT load, which the static link turns
    # into an absolute immediate.
    ("extern_address_hidden", [HANDLER, INSTALL], [], ["--link"], None),
    ("extern_address_default", [DEFAULT_VISIBILITY + HANDLER, DEFAULT_VISIBILITY + INSTALL], [], ["--link"],
     "absolute relocation R_X86_64_32S in .rela.text against _Z7handlerv"),
    ("undefined", ["void missing(); void caller() { missing(); }"], [], ["--undefined"],
     "undefined symbol _Z7missingv"),
]


def judge(name, command, expected):
    """Runs a check; right when it passes (expected None) or fails reporting the expected text."""
    r = subprocess.run(command, capture_output=True, text=True)
    report = r.stdout + r.stderr
    ok = (r.returncode == 0) if expected is None else (r.returncode != 0 and expected in report)
    print(f"{'ok' if ok else 'FAILED'}: {name}")
    if not ok:
        print(report)
    return ok


def main():
    cxx, lds, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, sources, extra, options, expected in CASES:
            objects = []
            for index, source in enumerate(sources):
                src = os.path.join(work, f"{name}{index}.cpp")
                objects.append(os.path.join(work, f"{name}{index}.o"))
                with open(src, "w") as f:
                    f.write(source + "\n")
                subprocess.run([cxx, *flags, *extra, "-c", src, "-o", objects[-1]], check=True)
            args = [sys.executable, CHECK]
            if "--link" in options:
                args += ["--link-lds", lds]
            if "--undefined" in options:
                args += ["--undefined"]
            failures += 0 if judge(name, args + objects, expected) else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
