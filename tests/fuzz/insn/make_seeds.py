#!/usr/bin/env python3
"""Writes the insn fuzz target's seeds: real instructions assembled by the GNU assembler, each behind
the target's two header bytes (mode and stage, then the buffer length). The instructions are those
the #VC handler decodes (port and string I/O with their prefixes, MMIO moves in every operand size
and addressing form, CPUID, MSR and cache instructions) and a few encodings that reach the other
decoder paths (VEX, EVEX, 3-byte opcodes, immediates of every width, the forced-emulation prefix).

    make_seeds.py OUT_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

MODE_32, MODE_64 = 0, 1
STAGE_LENGTH = 6  # the target runs this stage of the decoder alone as well as the whole decode

# (mode, name, assembly)
INSTRUCTIONS = [
    (MODE_64, "in_al_dx", "inb %dx, %al"),
    (MODE_64, "out_imm8_eax", "outl %eax, $0x70"),
    (MODE_64, "in_16_imm8", "inw $0x60, %ax"),
    (MODE_64, "rep_insb", "rep insb %dx, (%rdi)"),
    (MODE_64, "rep_outsw", "rep outsw (%rsi), %dx"),
    (MODE_64, "addr32_rep_insb", "addr32 rep insb %dx, (%edi)"),
    (MODE_64, "addr32_rep_outsl", "addr32 rep outsl (%esi), %dx"),
    (MODE_64, "repne_insb", "repne insb %dx, (%rdi)"),
    (MODE_64, "mov_store_8", "movb %al, (%rdi)"),
    (MODE_64, "mov_store_16", "movw %ax, 0x10(%rdi)"),
    (MODE_64, "mov_store_32_sib", "movl %eax, 0x12345678(%rdi,%rcx,4)"),
    (MODE_64, "mov_store_64", "movq %r9, (%r12)"),
    (MODE_64, "mov_load_8", "movb (%rsi), %cl"),
    (MODE_64, "mov_load_32_rip", "movl 0x100(%rip), %eax"),
    (MODE_64, "mov_load_64_disp8", "movq -8(%rbp), %rax"),
    (MODE_64, "mov_imm_store_8", "movb $0x5a, (%rdx)"),
    (MODE_64, "mov_imm_store_32", "movl $0x12345678, 0x40(%rbx)"),
    (MODE_64, "mov_imm_store_64", "movq $-1, (%rax)"),
    (MODE_64, "movzx_8", "movzbl (%rsi), %eax"),
    (MODE_64, "movzx_16", "movzwq (%rsi), %rax"),
    (MODE_64, "movsx_8", "movsbl (%rsi), %eax"),
    (MODE_64, "movsx_16", "movswq (%rsi), %rax"),
    (MODE_64, "movs_byte", "movsb (%rsi), (%rdi)"),
    (MODE_64, "rep_movsq", "rep movsq (%rsi), (%rdi)"),
    (MODE_64, "fs_load", "movq %fs:0x28, %rax"),
    (MODE_64, "gs_store", "movl %eax, %gs:(%rbx)"),
    (MODE_64, "moffs_load", "movabsq 0x1122334455667788, %rax"),
    (MODE_64, "mov_imm64", "movabsq $0x1122334455667788, %r10"),
    (MODE_64, "data16_mov_store", "movw $0x1234, (%rdi)"),
    (MODE_64, "lock_add", "lock addl $1, (%rdi)"),
    (MODE_64, "cpuid", "cpuid"),
    (MODE_64, "rdmsr", "rdmsr"),
    (MODE_64, "wrmsr", "wrmsr"),
    (MODE_64, "rdtsc", "rdtsc"),
    (MODE_64, "rdtscp", "rdtscp"),
    (MODE_64, "rdpmc", "rdpmc"),
    (MODE_64, "wbinvd", "wbinvd"),
    (MODE_64, "invd", "invd"),
    (MODE_64, "monitor", "monitor %rax, %ecx, %edx"),
    (MODE_64, "mwait", "mwait %eax, %ecx"),
    (MODE_64, "vmmcall", "vmmcall"),
    (MODE_64, "xsetbv", "xsetbv"),
    (MODE_64, "mov_to_dr7", "movq %rax, %dr7"),
    (MODE_64, "mov_from_dr7", "movq %dr7, %rax"),
    (MODE_64, "hlt", "hlt"),
    (MODE_64, "clflush", "clflush (%rdi)"),
    (MODE_64, "jmp_rel32", "jmp .+0x1000"),
    (MODE_64, "call_indirect_sib", "call *0x8(%rax,%rbx,8)"),
    (MODE_64, "enter", "enter $0x10, $1"),
    (MODE_64, "three_byte_pshufb", "pshufb %xmm1, %xmm0"),
    (MODE_64, "three_byte_imm_palignr", "palignr $4, %xmm1, %xmm0"),
    (MODE_64, "vex2_vpxor", "vpxor %xmm1, %xmm2, %xmm3"),
    (MODE_64, "vex3_vmovdqu_mem", "vmovdqu 0x20(%r8), %ymm9"),
    (MODE_64, "evex_vmovdqu64", "vmovdqu64 0x40(%rdi), %zmm1"),
    (MODE_64, "ud2", "ud2"),
    (MODE_64, "forced_emulation_cpuid", ".byte 0x0f, 0x0b, 0x6b, 0x76, 0x6d; cpuid"),
    (MODE_32, "in32_al_dx", "inb %dx, %al"),
    (MODE_32, "rep_insl_32", "rep insl %dx, %es:(%edi)"),
    (MODE_32, "addr16_rep_outsb", "addr16 rep outsb (%si), %dx"),
    (MODE_32, "mov_store_32_disp32", "movl %eax, 0x12345678"),
    (MODE_32, "mov_load_16_sib", "movw 4(%esp,%ebx,2), %ax"),
    (MODE_32, "inc_32", "incl %eax"),
    (MODE_32, "cpuid_32", "cpuid"),
    (MODE_32, "les", "lesl (%eax), %ecx"),
]


def assemble(mode, text, work):
    src, obj, raw = (os.path.join(work, n) for n in ("i.s", "i.o", "i.bin"))
    with open(src, "w") as f:
        f.write(f"\t.text\n\t{text}\n")
    subprocess.run(["as", "--64" if mode == MODE_64 else "--32", "-o", obj, src], check=True)
    subprocess.run(["objcopy", "-O", "binary", "-j", ".text", obj, raw], check=True)
    with open(raw, "rb") as f:
        return f.read()


def main(out):
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        for mode, name, text in INSTRUCTIONS:
            assert re.fullmatch(r"\w+", name)
            code = assemble(mode, text, work)
            assert 0 < len(code) <= 20, (name, code)
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([STAGE_LENGTH << 2 | mode, len(code)]) + code)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds"))
