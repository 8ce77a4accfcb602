#!/usr/bin/env python3
"""Turns the rows probe_opcode_map derives, plus hand_rows.txt, into opcode_map.txt.

Group opcodes: the probe reports, per ModRM.reg and context, what each group entry takes. The
opcode row keeps what every entry of the opcode shares (ModRM, a common immediate, a common
64-bit default); the group rows keep the rest. Usage:
    probe_opcode_map | merge_probe_rows.py hand_rows.txt > opcode_map.txt
"""
import sys

TABLES = ["one", "0f", "0f38", "0f3a", "map4", "map5", "map6", "map7"]
CTXS = ["np", "66", "f3", "f2"]
SHAREABLE = {"modrm", "ib", "iw", "id", "iz", "iv", "d64"}
NOT_READ_IN_GROUPS = {"vexonly", "evexonly"}


def parse(line):
    body, _, comment = line.partition("#")
    return body.split(), comment.strip()


def read_probe(lines):
    rows, groups = {}, {}  # (table, op, ctx) -> [attrs, comment]; (table, op) -> [(reg, ctx, attrs, comment)]
    current = None
    for line in lines:
        f, comment = parse(line)
        if not f:
            continue
        if f[0].startswith("grp"):
            groups.setdefault(current, []).append((int(f[1]), f[2], [a for a in f[3:] if a != "-"], comment))
            continue
        table, op, ctx = f[0], int(f[1], 16), f[2]
        attrs = [a for a in f[3:] if a != "-" and not a.startswith("CONFLICT")]
        if "GROUP" in attrs:
            current = (table, op, int(comment.split()[-1]))
            continue
        if table in ("map5", "map6"):
            attrs.append("evexonly")
        rows[(table, op, ctx)] = [attrs, comment]
    return rows, groups


def merge_groups(rows, groups):
    entries = {}  # (group, reg, ctx) -> (attrs, comment)
    for (table, op, grp), members in groups.items():
        common = None
        for _, _, attrs, _ in members:
            s = set(attrs) & SHAREABLE
            common = s if common is None else common & s
        opcode = sorted(common, key=["modrm", "ib", "iw", "id", "iz", "iv", "d64"].index)
        for only in NOT_READ_IN_GROUPS:
            if all(only in a for _, _, a, _ in members):
                opcode.append(only)
        rows[(table, op, "np")] = [opcode + ["grp=%d" % grp], "group %d" % grp]
        for reg, ctx, attrs, comment in members:
            rest = [a for a in attrs if a not in common and a not in NOT_READ_IN_GROUPS]
            key = (grp, reg, ctx)
            if key in entries and entries[key][0] != rest:
                sys.exit("group %d /%d %s: %s differs from %s" % (grp, reg, ctx, rest, entries[key][0]))
            entries.setdefault(key, (rest, comment))
    return entries


def main():
    rows, groups = read_probe(sys.stdin)
    entries = merge_groups(rows, groups)
    declared = []
    with open(sys.argv[1]) as hand:
        hand_rows = {}
        for line in hand:
            f, comment = parse(line)
            if not f:
                continue
            if f[0] == "ctx":
                declared.append((f[1], f[2]))
                continue
            for ctx in f[2].split(","):
                hand_rows[(f[0], int(f[1], 16), ctx)] = [f[3:], comment]
    rows.update(hand_rows)
    out = sys.stdout
    out.write(open(sys.argv[1].replace("hand_rows.txt", "map_header.txt")).read())
    for table, ctx in declared:
        out.write("ctx   %-4s %s\n" % (table, ctx))
    for table in TABLES:
        for ctx in CTXS:
            for op in range(256):
                r = rows.get((table, op, ctx))
                if r:
                    out.write("%-5s %02x %s %-32s # %s\n" % (table, op, ctx, " ".join(r[0]) or "-", r[1]))
    for grp in range(1, 32):
        for ctx in CTXS:
            for reg in range(8):
                e = entries.get((grp, reg, ctx))
                if e:
                    out.write("grp%-2d %d  %s %-32s # %s\n" % (grp, reg, ctx, " ".join(e[0]) or "-", e[1]))


main()
