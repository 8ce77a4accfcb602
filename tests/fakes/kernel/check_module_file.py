#!/usr/bin/env python3
"""Checks a module file with the tools a distribution uses on it: modinfo prints exactly the
expected fields and the signature fields; modprobe --dump-modversions gives a CRC from the
kernel's export list for every undefined symbol; openssl accepts the appended signature over the
file without it and refuses it after one flipped byte; the object is an x86-64 relocatable file
without SSE code or constructors, whose module record names init_module and cleanup_module."""
import re
import struct
import subprocess
import sys
import tempfile

MARKER = b'~Module signature appended~\n'
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*cmd, ok=True):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if ok and r.returncode:
        sys.exit(f'{" ".join(cmd)} failed: {r.stderr}')
    return r


def modinfo_fields(ko):
    fields = []
    for line in run('modinfo', ko).stdout.splitlines():
        if line.startswith('\t'):
            fields[-1] = (fields[-1][0], fields[-1][1] + line.strip())
            continue
        key, _, value = line.partition(':')
        fields.append((key, value.strip()))
    return fields


def check_modinfo(ko, name, expected, cert):
    fields = modinfo_fields(ko)
    plain = [(k, v) for k, v in fields if k != 'filename' and not k.startswith('sig') and k != 'signer']
    want = []
    params = {}
    for item in expected:
        key, _, value = item.partition('=')
        if key in ('parm', 'parmtype'):
            pname, _, text = value.partition(':')
            params.setdefault(pname, {})[key] = text
        else:
            want.append((key, value))
    for pname, p in params.items():
        desc, ptype = p.get('parm'), p.get('parmtype')
        shown = f'{pname}:{desc} ({ptype})' if desc is not None and ptype else f'{pname}:{desc or ptype}'
        want.append(('parm', shown))
    check(sorted(plain) == sorted(want), f'modinfo fields {plain} != {want}')
    sig = dict((k, v) for k, v in fields if k.startswith('sig') or k == 'signer')
    check(sig.get('sig_id') == 'PKCS#7', f'sig_id {sig.get("sig_id")}')
    check(sig.get('signer') == 'Build-time module signing key', f'signer {sig.get("signer")}')
    check(sig.get('sig_hashalgo') == 'sha256', f'sig_hashalgo {sig.get("sig_hashalgo")}')
    serial = run('openssl', 'x509', '-in', cert, '-noout', '-serial').stdout.strip().split('=')[1]
    check(sig.get('sig_key', '').replace(':', '').lstrip('0') == serial.lstrip('0'),
          f'sig_key {sig.get("sig_key")} is not the certificate serial {serial}')
    check(re.fullmatch(r'([0-9A-F]{2}:)+[0-9A-F]{2}', sig.get('signature', '')) is not None, 'signature bytes')


def check_versions(ko, symvers):
    exports = {}
    for line in open(symvers):
        crc, sym = line.split('\t')[:2]
        exports[sym] = int(crc, 16)
    dumped = {}
    for line in run('modprobe', '--dump-modversions', ko).stdout.splitlines():
        crc, sym = line.split()
        dumped[sym] = int(crc, 16)
    undefined = {l.split()[0] for l in run('nm', '--undefined-only', '--format=posix', ko).stdout.splitlines()}
    check(set(dumped) == undefined, f'versions {sorted(dumped)} != undefined symbols {sorted(undefined)}')
    for sym, crc in dumped.items():
        check(exports.get(sym) == crc, f'CRC of {sym}: {crc:#x} != export list {exports.get(sym)}')


def verify(body, sig, cert):
    with tempfile.NamedTemporaryFile() as b, tempfile.NamedTemporaryFile() as s:
        b.write(body)
        b.flush()
        s.write(sig)
        s.flush()
        r = run('openssl', 'cms', '-verify', '-binary', '-inform', 'DER', '-in', s.name, '-content', b.name,
                '-certfile', cert, '-CAfile', cert, '-nointern', '-purpose', 'any', '-out', '/dev/null', ok=False)
        return r.returncode == 0


def check_signature(ko, cert):
    data = open(ko, 'rb').read()
    check(data.endswith(MARKER), 'signature marker')
    algo, hash_, id_type, signer_len, keyid_len, pad, sig_len = struct.unpack(
        '>BBBBB3sI', data[-len(MARKER) - 12:-len(MARKER)])
    check((algo, hash_, id_type, signer_len, keyid_len, pad) == (0, 0, 2, 0, 0, b'\0\0\0'), 'signature record')
    end = len(data) - len(MARKER) - 12
    body, sig = data[:end - sig_len], data[end - sig_len:end]
    check(body[:4] == b'\x7fELF', 'stripped file is the ELF object')
    check(verify(body, sig, cert), 'openssl refuses the signature')
    flipped = bytearray(body)
    flipped[len(flipped) // 2] ^= 1
    check(not verify(bytes(flipped), sig, cert), 'openssl accepts a flipped byte')


def check_elf(ko, name):
    header = run('readelf', '-hW', ko).stdout
    check(re.search(r'Class:\s+ELF64', header) is not None, 'ELF64')
    check(re.search(r'Type:\s+REL ', header) is not None, 'ET_REL')
    check(re.search(r'Machine:\s+Advanced Micro Devices X86-64', header) is not None, 'x86-64')
    sections = run('readelf', '-SW', ko).stdout
    for bad in ('.init_array', '.ctors', '.fini_array', '.eh_frame'):
        check(bad not in sections, f'section {bad}')
    for needed in ('.modinfo', '__versions', '.gnu.linkonce.this_module'):
        check(needed in sections, f'section {needed}')
    code = run('objdump', '-d', ko).stdout
    check(re.search(r'%[xyz]mm\d', code) is None, 'SSE/AVX registers in the code')
    relocs = run('readelf', '-rW', ko).stdout
    record = relocs.split("'.rela.gnu.linkonce.this_module'")[1].split('Relocation section')[0]
    targets = {int(l.split()[0], 16): l.split()[4] for l in record.splitlines() if re.match(r'^[0-9a-f]{8,}', l)}
    check(targets.get(56) == 'init_module', f'module record init: {targets}')
    check(targets.get(64) == 'cleanup_module', f'module record exit: {targets}')
    syms = {}
    for line in run('nm', '--defined-only', '--format=posix', ko).stdout.splitlines():
        sym, kind, value = line.split()[:3]
        syms[sym] = (kind, value)
    # The entry points are the module's own routines under the loader's names.
    for entry in ('init_module', 'cleanup_module'):
        check(syms.get(entry, ('', ''))[0] == 'T', f'{entry} defined')
    check(syms.get('init_module') == ('T', syms.get(f'{name}_init', ('', ''))[1]) or
          syms.get('init_module', ('', ''))[1] == syms.get(f'{name}_init_module', ('', ''))[1],
          'init_module aliases the module init routine')
    for sym, (kind, _) in syms.items():
        check(kind.islower() or not sym.startswith('_Z'), f'global C++ symbol {sym}')


def main():
    ko, symvers, cert, name, *expected = sys.argv[1:]
    check_modinfo(ko, name, expected, cert)
    check_versions(ko, symvers)
    check_signature(ko, cert)
    check_elf(ko, name)
    for f in failures:
        print('FAIL:', f)
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
