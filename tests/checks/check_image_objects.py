#!/usr/bin/env python3
"""Build checks of image code: no SSE/AVX/MMX instruction, no constructor tables, no absolute or
dynamic relocation, no symbol that the image's own code does not define.

  check_image_objects.py [--mode pm64|setup16|module] [--no-relocs] [--undefined]
                         [--allow SYM]... [--allow-lds FILE]... [--linked] FILE...

FILE may be an object, an archive or (with --linked) a linked ELF file."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# Instructions that touch vector or x87-extended state beyond the general registers. Fences,
# CLFLUSH and PREFETCH are harmless without SSE state and are allowed.
VECTOR_REGISTER = re.compile(r"%[xyz]?mm[0-9]|%k[0-7]\b")
VECTOR_MNEMONIC = re.compile(r"\s(ldmxcsr|stmxcsr|fxsave|fxrstor|xsave\w*|xrstor\w*|vzeroupper|vzeroall|emms|femms)\b")
CONSTRUCTOR_SECTION = re.compile(r"\.(init_array|fini_array|preinit_array|ctors|dtors)\b")
# Position-independent relocation kinds; everything else would embed an absolute address.
PC_RELATIVE = {
    "R_X86_64_NONE", "R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_PC64", "R_X86_64_PC16", "R_X86_64_PC8",
    "R_X86_64_GOTPCREL", "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX", "R_X86_64_GOTPC32",
    "R_X86_64_GOTPC64", "R_X86_64_GOTOFF64",
}
DYNAMIC_SECTIONS = {".dynamic", ".dynsym", ".dynstr", ".rela.dyn", ".rel.dyn", ".interp", ".hash", ".gnu.hash", ".plt"}
# Sections whose relocations never reach the loaded image.
NON_ALLOC_RELOCATED = re.compile(r"^\.rela?\.(debug|comment|note|gnu\.build)")


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def members(path, workdir):
    """Object files of path: the file itself, or the members of an archive (read here, since
    members may share a name)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        return [path]
    target = tempfile.mkdtemp(dir=workdir)
    result, long_names, pos = [], b"", 8
    while pos + 60 <= len(data):
        header = data[pos : pos + 60]
        name, size = header[:16].decode().strip(), int(header[48:58])
        body = data[pos + 60 : pos + 60 + size]
        pos += 60 + size + (size & 1)
        if name == "//":
            long_names = body
            continue
        if name in ("/", "/SYM64/"):
            continue
        if name.startswith("/"):
            offset = int(name[1:])
            name = long_names[offset : long_names.index(b"/\n", offset)].decode()
        out = os.path.join(target, f"{len(result):04d}_{name.rstrip('/')}")
        with open(out, "wb") as f:
            f.write(body)
        result.append(out)
    return result


def sections(obj):
    """(name, size, flags) of every section."""
    out = []
    for line in run("readelf", "-SW", obj).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)", line)
        if m:
            out.append((m.group(1), int(m.group(2), 16), m.group(3)))
    return out


def check_vector(obj, mode, label):
    args = ["objdump", "-d", "--no-show-raw-insn", "-w"]
    if mode == "setup16":
        args += ["-m", "i8086"]
    problems = []
    for line in run(*args, obj).splitlines():
        if VECTOR_REGISTER.search(line) or VECTOR_MNEMONIC.search(line):
            problems.append(f"{label}: vector instruction: {line.strip()}")
    return problems


def check_constructors(obj, label):
    return [f"{label}: constructor table section {name}" for name, _, _ in sections(obj)
            if CONSTRUCTOR_SECTION.search(name)]


def check_relocations(obj, label):
    problems = []
    current = None
    for line in run("readelf", "-rW", obj).splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            current = m.group(1)
            continue
        fields = line.split()
        if len(fields) < 3 or not fields[2].startswith("R_X86_64_") or current is None:
            continue
        if NON_ALLOC_RELOCATED.match(current):
            continue
        if fields[2] not in PC_RELATIVE:
            symbol = fields[4] if len(fields) > 4 else "?"
            problems.append(f"{label}: absolute relocation {fields[2]} in {current} against {symbol}")
    return problems


def symbols(obj, undefined):
    args = ["nm", "-P", "--undefined-only" if undefined else "--defined-only", obj]
    return {line.split()[0] for line in run(*args).splitlines() if line.strip()}


def linker_script_symbols(path):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    return set(re.findall(r"(?:PROVIDE(?:_HIDDEN)?\s*\(\s*)?\b([A-Za-z_][A-Za-z0-9_]*)\s*=(?!=)", text))


def check_linked(elf, label):
    problems = []
    for name, size, _ in sections(elf):
        if name in DYNAMIC_SECTIONS and size:
            problems.append(f"{label}: dynamic section {name}")
        if name == ".got" and size:
            problems.append(f"{label}: .got holds {size} bytes of absolute addresses")
    return problems


def link_and_check(objects, lds, workdir, placeholders):
    """Links the objects through the image's linker script, keeping the relocations (-q), and checks
    what the link made of them: the linker turns an unrelaxable GOT load of an extern address into an
    absolute immediate, which no object shows. Symbols that no object defines yet are bound to 0 and
    their relocations are not judged."""
    elf = os.path.join(workdir, "linked.elf")
    args = ["ld", "-T", lds, "-static", "-nostdlib", "--no-dynamic-linker", "-z", "noexecstack", "-q",
            "-o", elf]
    args += [f"--defsym={s}=0" for s in sorted(placeholders)]
    args += ["--whole-archive"] + [obj for obj, _ in objects] + ["--no-whole-archive"]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        return [f"link through {os.path.basename(lds)} failed: {r.stderr.strip()}"]
    problems = check_linked(elf, "linked part")
    for line in check_relocations(elf, "linked part"):
        if line.rsplit(" ", 1)[-1] not in placeholders:
            problems.append(line)
    return problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="pm64", choices=["pm64", "setup16", "module"])
    p.add_argument("--no-relocs", action="store_true")
    p.add_argument("--undefined", action="store_true")
    p.add_argument("--linked", action="store_true")
    p.add_argument("--allow", action="append", default=[])
    p.add_argument("--allow-lds", action="append", default=[])
    p.add_argument("--link-lds", help="also link the objects through this linker script and check the result")
    p.add_argument("files", nargs="+")
    a = p.parse_args()

    problems = []
    with tempfile.TemporaryDirectory() as workdir:
        objects = []
        for path in a.files:
            if not os.path.exists(path):
                problems.append(f"{path}: missing")
                continue
            objects += [(obj, os.path.basename(path) + (":" + os.path.basename(obj) if obj != path else ""))
                        for obj in members(path, workdir)]
        defined, undefined = set(), {}
        for obj, label in objects:
            problems += check_vector(obj, a.mode, label)
            problems += check_constructors(obj, label)
            if a.mode == "pm64" and not a.no_relocs:
                problems += check_relocations(obj, label)
            if a.linked:
                problems += check_linked(obj, label)
            if a.undefined or a.linked or a.link_lds:
                defined |= symbols(obj, False)
                for s in symbols(obj, True):
                    undefined.setdefault(s, label)
        allowed = set(a.allow)
        for lds in a.allow_lds:
            allowed |= linker_script_symbols(lds)
        allowed.add("_GLOBAL_OFFSET_TABLE_")
        for s, label in sorted(undefined.items()):
            if a.undefined and s not in defined and s not in allowed:
                problems.append(f"{label}: undefined symbol {s} is defined by no image object")
        if a.link_lds:
            placeholders = {s for s in undefined if s not in defined and s not in linker_script_symbols(a.link_lds)}
            problems += link_and_check(objects, a.link_lds, workdir, placeholders)

    for line in problems[:200]:
        print(line)
    if len(problems) > 200:
        print(f"... and {len(problems) - 200} more")
    checked = len(objects)
    print(f"{checked} object(s) checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
