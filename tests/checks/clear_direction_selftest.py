#!/usr/bin/env python3
"""Shows that check_clear_direction.py tells stubs that clear DF from those that do not: small
assembly stubs, each assembled and checked, must get the expected verdict.
  clear_direction_selftest.py CC"""

import os
import subprocess
import sys
import tempfile

from selftest import judge

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_clear_direction.py")

# (name, body of the stub `entry`, expected text in the report; None = must pass)
CASES = [
    ("clear", "pushq %rdi\n cld\n call handler\n popq %rdi\n iretq", None),
    ("no_cld", "pushq %rdi\n call handler\n popq %rdi\n iretq", "'call"),
    ("cld_after_call", "call handler\n cld\n iretq", "'call"),
    ("std_after_cld", "cld\n std\n call handler\n iretq", "'call"),
    ("second_call", "cld\n call handler\n std\n call handler\n iretq", "'call"),
]


def main():
    cc = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, body, expected in CASES:
            src, obj = os.path.join(work, f"{name}.S"), os.path.join(work, f"{name}.o")
            with open(src, "w") as f:
                f.write(f"\t.text\n\t.globl entry\n\t.type entry, @function\nentry:\n {body}\n"
                        "\t.size entry, . - entry\n")
            subprocess.run([cc, "-c", src, "-o", obj], check=True)
            failures += 0 if judge(name, [sys.executable, CHECK, "--stub", "entry", obj], expected) else 1
        # A stub no object defines is a failure, not a pass over nothing.
        missing = [sys.executable, CHECK, "--stub", "missing", obj]
        failures += 0 if judge("missing_stub", missing, "no object defines it") else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
