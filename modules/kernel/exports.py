#!/usr/bin/env python3
"""Lists the exports of the kernel interface: every declaration marked KERNEL_EXPORT in the
headers, with the CRC-32 of its whitespace-normalised text. Modules are versioned against it."""
import re
import sys
import zlib

DECL = re.compile(r'\bKERNEL_EXPORT\b(.*?);', re.S)


def strip_comments(text):
    text = re.sub(r'//[^\n]*', '', text)
    return re.sub(r'^\s*#.*$', '', text, flags=re.M)  # the marker's own #define


def export_name(decl):
    head = decl.split('(', 1)[0] if '(' in decl else decl
    names = re.findall(r'[A-Za-z_][A-Za-z0-9_]*', head)
    return names[-1]


def main():
    out, headers = sys.argv[1], sorted(sys.argv[2:])
    exports = {}
    for path in headers:
        text = strip_comments(open(path).read())
        for m in DECL.finditer(text):
            decl = ' '.join(m.group(1).split()) + ';'
            name = export_name(decl)
            if name in exports:
                sys.exit(f'exports: {name} declared twice')
            exports[name] = zlib.crc32(decl.encode()) & 0xffffffff
    with open(out, 'w') as f:
        for name in sorted(exports):
            f.write(f'0x{exports[name]:08x}\t{name}\tvmlinux\tEXPORT_SYMBOL\n')


if __name__ == '__main__':
    main()
