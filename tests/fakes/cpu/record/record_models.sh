#!/bin/bash
# Prints the CPUID leaves the fake's tables hold, for each QEMU CPU model named (TCG, no KVM):
#   tests/fakes/cpu/record/record_models.sh qemu64 Skylake-Client EPYC-Milan 486 max
# Each line: leaf sub-leaf eax ebx ecx edx. The program is a multiboot kernel that runs CPUID and
# writes to COM1, then leaves QEMU through the isa-debug-exit port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gcc -m32 -c "$here/cpuid_dump.S" -o "$work/dump.o"
ld -m elf_i386 -Ttext=0x100000 -o "$work/dump.elf" "$work/dump.o"
for cpu in "$@"; do
    echo "== $cpu"
    timeout 30 qemu-system-x86_64 -accel tcg -cpu "$cpu" -nographic -no-reboot -display none -monitor none \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 -kernel "$work/dump.elf" -serial stdio 2>/dev/null |
        grep -a -o '[0-9a-f]\{8\}\( [0-9a-f]\{8\}\)\{5\} $' || true
done
