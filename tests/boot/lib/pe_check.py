"""Checks the image's PE/COFF layout rules and its checksum word.

usage: pe_check.py FILE [--signed UNSIGNED]
With --signed, FILE is the signed copy of UNSIGNED: the first part must be unchanged apart from the
CheckSum field and the certificate-table entry, and the certificate table must follow it.
"""
import struct
import sys
import zlib

CHECKSUM_FIELD = 0x98
CERT_DIRECTORY = 0xe8


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    out = []
    for i in range(count):
        e = table + 40 * i
        name = data[e:e + 8].rstrip(b"\0").decode()
        vsize, vaddr, rsize, rptr = struct.unpack_from("<IIII", data, e + 8)
        out.append((name, vsize, vaddr, rsize, rptr))
    return out


def setup_header(data, end):
    """The boot-protocol view of the same file: header values the builder derived from the sizes."""
    u8 = lambda o: data[o]
    u16 = lambda o: struct.unpack_from("<H", data, o)[0]
    u32 = lambda o: struct.unpack_from("<I", data, o)[0]
    checks = [
        ("setup_sects + 1 sectors end at 0x5000", (u8(0x1f1) + 1) * 512 == 0x5000),
        ("sentinel byte 0x1ef is 0xff", u8(0x1ef) == 0xff),
        ("boot_flag 0xaa55", u16(0x1fe) == 0xaa55),
        ("jump to 0x26c", data[0x200] == 0xeb and 0x202 + data[0x201] == 0x26c),
        ("header HdrS, version 0x020f", data[0x202:0x206] == b"HdrS" and u16(0x206) == 0x020f),
        ("syssize covers the protected-mode part", u32(0x1f4) * 16 == end - 0x5000),
        ("payload is a gzip member inside .text", data[0x5000 + u32(0x248):][:3] == b"\x1f\x8b\x08"),
        ("kernel_info signature", data[0x5000 + u32(0x268):][:4] == b"LToP"),
        ("init_size is a 4 KiB multiple", u32(0x260) % 0x1000 == 0),
        ("banner in the setup sectors", 0x200 + u16(0x20e) < 0x4000 and data[0x200 + u16(0x20e)] != 0),
    ]
    for what, ok in checks:
        if not ok:
            fail(what)
    print("ok: setup header values (%d checks)" % len(checks))


def main():
    path = sys.argv[1]
    data = open(path, "rb").read()
    secs = sections(data)
    if [s[0] for s in secs] != [".setup", ".sbat", ".text", ".data"]:
        fail("sections are %s" % [s[0] for s in secs])
    for name, vsize, vaddr, rsize, rptr in secs:
        if rptr != vaddr:
            fail("%s: PointerToRawData 0x%x != VirtualAddress 0x%x" % (name, rptr, vaddr))
    print("ok: every section's PointerToRawData equals its VirtualAddress")
    name, vsize, vaddr, rsize, rptr = secs[-1]
    end = rptr + rsize
    setup_header(data, end)
    cert_rva, cert_size = struct.unpack_from("<II", data, CERT_DIRECTORY)
    head = bytearray(data[:end - 4])
    struct.pack_into("<I", head, CHECKSUM_FIELD, 0)
    struct.pack_into("<II", head, CERT_DIRECTORY, 0, 0)
    stored = struct.unpack_from("<I", data, end - 4)[0]
    computed = zlib.crc32(bytes(head)) ^ 0xffffffff
    if stored != computed:
        fail("checksum word 0x%08x, recomputed 0x%08x" % (stored, computed))
    print("ok: checksum word 0x%08x recomputes over [0, 0x%x)" % (stored, end - 4))
    if len(sys.argv) > 3 and sys.argv[2] == "--signed":
        original = open(sys.argv[3], "rb").read()
        if cert_rva != end or cert_rva + cert_size != len(data):
            fail("certificate table at 0x%x+0x%x, file part ends 0x%x" % (cert_rva, cert_size, end))
        if bytes(head) + data[end - 4:end] != original[:end]:
            fail("signing changed more than CheckSum and the certificate entry")
        print("ok: signed file keeps the first part and the checksum rule")
    elif cert_rva or cert_size or struct.unpack_from("<I", data, CHECKSUM_FIELD)[0]:
        fail("unsigned image carries a CheckSum or certificate entry")
    if end != len(data) and len(sys.argv) < 3:
        fail("unsigned file has 0x%x bytes after the .data file part" % (len(data) - end))


main()
