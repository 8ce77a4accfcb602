#!/usr/bin/env python3
"""Appends a module signature: the detached PKCS#7 (CMS) SHA-256 signature of the file in DER,
the 12-byte signature record and the marker line."""
import struct
import subprocess
import sys

MARKER = b'~Module signature appended~\n'
PKEY_ID_PKCS7 = 2


def main():
    unsigned, key, cert, out = sys.argv[1:5]
    sig = subprocess.run(
        ['openssl', 'cms', '-sign', '-in', unsigned, '-signer', cert, '-inkey', key, '-binary',
         '-outform', 'DER', '-md', 'sha256', '-noattr', '-nocerts', '-nosmimecap'],
        check=True, capture_output=True).stdout
    # algorithm, hash, id type, signer length, key id length, 3 zero bytes, big-endian length
    record = struct.pack('>BBBBB3xI', 0, 0, PKEY_ID_PKCS7, 0, 0, len(sig))
    with open(unsigned, 'rb') as f:
        body = f.read()
    with open(out, 'wb') as f:
        f.write(body + sig + record + MARKER)


if __name__ == '__main__':
    main()
