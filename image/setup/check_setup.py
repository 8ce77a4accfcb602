#!/usr/bin/env python3
"""Build checks of the setup program: its layout in the setup sectors, no instruction newer than
the processors it must run on, no constructors, and the deepest stack chain below the reserve."""
import argparse, glob, os, re, subprocess, sys

STACK_RESERVE = 0x400
# The BIOS services run their handlers on our stack; keep room for them and for the register
# records the call layer copies there.
BIOS_ALLOWANCE = 0x100


def symbols(elf):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    return {parts[2]: int(parts[0], 16) for parts in (l.split() for l in out.splitlines()) if len(parts) == 3}


def fail(msg):
    print(f"check_setup: {msg}", file=sys.stderr)
    sys.exit(1)


def check_layout(elf, binf):
    syms = symbols(elf)
    data = open(binf, "rb").read()
    if syms.get("rm_setup_start") != 0x26c:
        fail("rm_setup_start is not at 0x26c")
    if len(data) != syms["rm_data_end"] - 0x26c:
        fail("setup.bin does not end where the initialised data ends")
    if syms["setup_signature"] != syms["rm_data_end"] - 4 or data[-4:] != bytes.fromhex("55aa5a5a"):
        fail("setup_signature is not the last word of the initialised data")
    if syms["rm_zero_start"] < syms["rm_data_end"]:
        fail("zeroed area overlaps the initialised data")


def check_instructions(elf, objects):
    dis = subprocess.run(["objdump", "-d", "-M", "i386", elf], check=True, capture_output=True, text=True).stdout
    for line in dis.splitlines():
        if re.search(r"%xmm|%ymm|\bcmov|\bmovbe|\bpopcnt|\bcmpxchg8b", line):
            fail(f"instruction the setup program must not use: {line.strip()}")
    for obj in objects:
        sections = subprocess.run(["readelf", "-SW", obj], check=True, capture_output=True, text=True).stdout
        if re.search(r"\.(init_array|ctors|fini_array)", sections):
            fail(f"{obj}: global constructors are not allowed")


# What the program calls through pointers: the video cards' operations from the mode search and the
# probes, the port operations from everywhere else.
CARD_CALLERS = ("rm_probe_video_cards", "rm_set_listed_or_extra", "rm_set_video_mode")
CARD_TARGETS = ("rm_vga_detect", "rm_vga_set_mode", "rm_vesa_collect_modes", "rm_vesa_set_mode",
                "rm_bios_scan_modes", "rm_bios_set_mode")
PORT_TARGETS = ("rm_port_in8", "rm_port_out8", "rm_port_out16")


def mangled_in(title, names):
    return any(f"{len(n)}{n}" in title for n in names)


def parse_callgraph(ci_files):
    frames, edges = {}, {}
    for ci in ci_files:
        text = open(ci).read()
        for m in re.finditer(r'node: \{ title: "([^"]+)" label: "([^"]*)"', text):
            title, label = m.group(1), m.group(2)
            su = re.search(r"\\n(\d+) bytes \((\w+)", label)
            if su and title not in frames:
                frames[title] = int(su.group(1))
        for m in re.finditer(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
            edges.setdefault(m.group(1), set()).add(m.group(2))
    cards = {t for t in frames if mangled_in(t, CARD_TARGETS)}
    ports = {t for t in frames if mangled_in(t, PORT_TARGETS)}
    if len(cards) < len(CARD_TARGETS) or len(ports) < len(PORT_TARGETS):
        fail("an indirect call target is missing from the call graph")
    for caller, callees in edges.items():
        if "__indirect_call" in callees:
            callees.discard("__indirect_call")
            callees.update(cards if mangled_in(caller, CARD_CALLERS) else ports)
    return frames, edges


def deepest(node, frames, edges, seen=()):
    if node in seen:
        fail(f"recursion through {node}")
    below = [deepest(n, frames, edges, seen + (node,)) for n in edges.get(node, ())]
    best = max(below, key=lambda x: x[0], default=(0, []))
    # calll pushes a 4-byte return address
    return frames.get(node, 0) + 4 + best[0], [node] + best[1]


def check_stack(objects):
    cis = []
    for obj in objects:
        base = os.path.splitext(obj)[0]
        cis += [c for c in (base + ".ci", obj + ".ci") if os.path.exists(c)]
    if not cis:
        fail("no call-graph files (-fcallgraph-info=su) found")
    frames, edges = parse_callgraph(cis)
    titles = [t for t in frames if t.endswith("rm_setup_main") or t == "rm_setup_main"]
    if not titles:
        fail("rm_setup_main not in the call graph")
    depth, chain = deepest(titles[0], frames, edges)
    # rm_bios_call (assembly) keeps the caller's registers and two 44-byte records on the stack.
    depth += 84 + 44
    if depth + BIOS_ALLOWANCE > STACK_RESERVE:
        fail(f"deepest stack chain {depth} bytes (+{BIOS_ALLOWANCE} for the BIOS) exceeds {STACK_RESERVE}: "
             + " -> ".join(chain))
    with open(os.path.join(os.path.dirname(objects[0]) if objects else ".", "stack-depth.txt"), "w") as f:
        f.write(f"{depth} " + " -> ".join(chain) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--objects", nargs="+", required=True)
    a = ap.parse_args()
    check_layout(a.elf, a.bin)
    check_instructions(a.elf, a.objects)
    check_stack([o for o in a.objects if o.endswith(".o") or o.endswith(".obj")])


if __name__ == "__main__":
    main()
