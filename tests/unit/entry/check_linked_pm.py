#!/usr/bin/env python3
"""Runs the image build checks on the protected-mode part exactly as mkbootimage links it.
usage: check_linked_pm.py MKBOOTIMAGE KERNEL_ELF CHECKER WORKDIR"""
import os
import re
import shutil
import subprocess
import sys


def main():
    mkbootimage, kernel, checker, workdir = sys.argv[1:5]
    os.makedirs(workdir, exist_ok=True)
    build = subprocess.run([mkbootimage, "--kernel", kernel, "--output", os.path.join(workdir, "bootimage"),
                            "--keep-temp"], capture_output=True, text=True)
    kept = re.search(r"temporary files kept in (\S+)", build.stderr)
    if build.returncode != 0 or not kept:
        print(build.stdout + build.stderr)
        return 1
    try:
        check = subprocess.run([sys.executable, checker, "--mode", "pm64", "--linked", "--undefined",
                                os.path.join(kept.group(1), "pm.elf")], capture_output=True, text=True)
        print(check.stdout + check.stderr)
        return check.returncode
    finally:
        shutil.rmtree(kept.group(1), ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
