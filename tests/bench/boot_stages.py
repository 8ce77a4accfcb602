#!/usr/bin/env python3
"""Benchmark (not a test): the image's stage times in one boot under SeaBIOS (QEMU -kernel, TCG),
each as a share of the inflate.

QEMU starts paused with its gdb stub on a socket; breakpoints sit at the stage boundaries (the
setup program's entry, the 32-bit entry, and functions of the moved copy, whose place follows from
the setup header and the linked protected-mode part that mkbootimage --keep-temp leaves). A stage's
time is the host time from the resume ('c') to the stop reply. Under TCG the guest's clock (its TSC)
is the host clock while the machine runs and stands still while it is stopped, so this is the time
the guest itself would measure. Breakpoints are checked when code is translated and change neither
memory nor the serial output; only the next boundary is armed at a time, because QEMU runs the code
on an armed breakpoint's page one instruction per translation block. The cost of one stop and resume
is measured the same way (two breakpoints one instruction apart) and printed beside the stages;
every stage holds one. The serial logs stay in BUILD/tests/bench/; without "TK RESULT PASS" in each
the script exits 1.
Guest memory is allocated before the boot starts (prealloc): otherwise the host's first touch of each
page (tens of milliseconds over the image's move and the inflate, varying from run to run) would be
counted as the guest's work. --no-prealloc shows the times with it.

usage: boot_stages.py --build BUILD [--kernel ELF] [--cmdline TEXT] [--mem SIZE] [--cpu MODEL] [--runs N]
                      [--no-prealloc]
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import shutil
import tempfile
import time

KERNEL_LINK_PHYS = 0x1000000
MIN_OUTPUT_ADDRESS = 0x1000000
SETUP_ENTRY = 0x10200  # QEMU -kernel loads a relocatable image's setup program at 0x10000
ENTRY32 = 0x100000  # code32_start: the 32-bit entry, where the setup program jumps
REG_RDI, REG_RCX, REG_RIP, REG_CS = 5, 2, 16, 18

# Stage boundaries in the moved copy, in the order the boot reaches them: name, symbol.
STAGE_SYMBOLS = [
    ("pm_relocated64", "pm_relocated64"),
    ("prepare_and_unpack_kernel", "prepare_and_unpack_kernel"),
    ("gunzip_payload", "_Z14gunzip_payloadRK14kernel_payloadPhPFvPKcE"),
    ("place_elf_segments", "_Z18place_elf_segmentsPhmPFvPKcERm"),
    ("apply_relocations", "_Z17apply_relocationsPhmmlPFvPKcE"),
    ("boot_idt_teardown", "boot_idt_teardown"),
]


class Gdb:
    """The few remote-protocol packets this needs: breakpoints, continue, registers."""

    def __init__(self, path):
        for _ in range(100):
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            sys.exit("boot_stages: no gdb socket at " + path)
        self.sock.settimeout(120)  # a boot that stops before a boundary never answers
        self.buf = b""
        self.packet("QStartNoAckMode", acked=True)

    def recv_byte(self):
        while not self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def send(self, data, acked=False):
        body = data.encode()
        self.sock.sendall(b"$%s#%02x" % (body, sum(body) & 0xFF))
        if acked:
            while self.recv_byte() != b"+":
                pass

    def reply(self, acked=False):
        while self.recv_byte() != b"$":
            pass
        out = b""
        while (b := self.recv_byte()) != b"#":
            out += b
        self.recv_byte()
        self.recv_byte()
        if acked:
            self.sock.sendall(b"+")
        return out.decode()

    def packet(self, data, acked=False):
        self.send(data, acked)
        return self.reply(acked)

    def registers(self):
        """rax..r15 and rip (64 bits each), then eflags, cs, ss, ds, es, fs, gs (32 bits each)."""
        g = bytes.fromhex(self.packet("g"))
        return struct.unpack_from("<17Q7I", g)

    def pc(self):
        """The stop's linear address (in real mode rip is the offset in the code segment)."""
        regs = self.registers()
        rip, cs = regs[REG_RIP], regs[REG_CS]
        return rip if rip >= 0x10000 else (cs << 4) + rip

    def cont(self):
        t0 = time.perf_counter()
        self.send("c")
        stop = self.reply()
        return stop, time.perf_counter() - t0


def symbols(elf):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    return {f[2]: int(f[0], 16) for f in (line.split() for line in out.splitlines()) if len(f) == 3}


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def elf_entry(path):
    with open(path, "rb") as f:
        return struct.unpack_from("<Q", f.read(64), 0x18)[0]


def build_image(build, kernel, work):
    out = subprocess.run([os.path.join(build, "tools/mkbootimage"), "--kernel", kernel, "--output",
                          os.path.join(work, "bench.img"), "--keep-temp"], check=True, capture_output=True, text=True)
    m = re.search(r"temporary files kept in (\S+)", out.stdout + out.stderr)
    if not m:
        sys.exit("boot_stages: mkbootimage left no temporary files")
    return os.path.join(work, "bench.img"), m.group(1)


def boot(image, pm, entry, args, work, run):
    with open(image, "rb") as f:
        header = f.read(0x270)
    init_size, alignment = u32(header, 0x260), u32(header, 0x230)
    output = max((ENTRY32 + alignment - 1) & ~(alignment - 1), MIN_OUTPUT_ADDRESS)
    moved = output + init_size - pm["_end"]  # the 64-bit entry moves the image here
    # Armed one at a time, each after the stop before it: QEMU runs code on the page of an armed
    # breakpoint one instruction per translation block, so no stage runs beside one but its own end.
    points = [(SETUP_ENTRY, "setup_entry"), (ENTRY32, "entry32"), (ENTRY32 + 1, "entry32+1")]
    points += [(moved + pm[sym], name) for name, sym in STAGE_SYMBOLS]

    sock = os.path.join(work, "gdb.%d" % run)
    serial = os.path.join(args.build, "tests/bench/boot_stages.%d.serial" % (run + 1))
    memory = ["-m", args.mem]
    if args.prealloc:
        memory += ["-object", "memory-backend-ram,id=ram0,size=%s,prealloc=on" % args.mem, "-machine",
                   "memory-backend=ram0"]
    qemu = subprocess.Popen(["qemu-system-x86_64", "-accel", "tcg", "-display", "none", "-no-reboot", "-monitor",
                             "none", "-parallel", "none", "-nic", "none", "-device",
                             "isa-debug-exit,iobase=0xf4,iosize=0x04", "-cpu", args.cpu, "-kernel", image, "-append",
                             args.cmdline, "-serial", "file:" + serial, "-S", "-gdb",
                             "unix:%s,server=on,wait=off" % sock] + memory)
    try:
        gdb = Gdb(sock)
        seen, displacement, running = {}, None, 0.0
        while points:
            addr, name = points.pop(0)
            if gdb.packet("Z0,%x,1" % addr) != "OK":
                sys.exit("boot_stages: breakpoint at %#x refused" % addr)
            try:
                stop, seconds = gdb.cont()
            except TimeoutError:
                sys.exit("boot_stages: %s not reached in 120 s; serial log %s" % (name, serial))
            if not stop.startswith("T"):
                sys.exit("boot_stages: the guest ended before %s (%s); serial log %s" % (name, stop, serial))
            if gdb.pc() != addr:
                sys.exit("boot_stages: stopped at %#x, not at %s" % (gdb.pc(), name))
            gdb.packet("z0,%x,1" % addr)
            running += seconds  # the guest's own time: only while it runs
            seen[name] = running
            if name == "apply_relocations":
                regs = gdb.registers()
                displacement = regs[REG_RCX]
                points.append((regs[REG_RDI] + entry - KERNEL_LINK_PHYS, "kernel_entry"))
        try:
            gdb.cont()
        except EOFError:
            pass
        qemu.wait(timeout=120)
    finally:
        if qemu.poll() is None:
            qemu.kill()
            qemu.wait()
    with open(serial, errors="replace") as f:
        log = f.read()
    return seen, displacement, "TK RESULT PASS" in log, serial


def report(seen, displacement, passed, serial):
    def span(a, b):
        return (seen[b] - seen[a]) * 1000

    inflate = span("gunzip_payload", "place_elf_segments")
    # name, time, counted in the image's own time (the indented rows split the one above them)
    rows = [
        ("setup program", span("setup_entry", "entry32"), True),
        ("entry to inflate", span("entry32+1", "gunzip_payload"), True),
        ("  32/64-bit entries and move", span("entry32+1", "pm_relocated64"), False),
        ("  IDT, identity map", span("pm_relocated64", "prepare_and_unpack_kernel"), False),
        ("  extraction driver up to inflate", span("prepare_and_unpack_kernel", "gunzip_payload"), False),
        ("inflate", inflate, False),
        ("placement", span("place_elf_segments", "apply_relocations"), True),
        ("relocations", span("apply_relocations", "boot_idt_teardown"), True),
        ("hand-off", span("boot_idt_teardown", "kernel_entry"), True),
    ]
    print("  firmware before the setup program %9.2f ms (not the image's)" % (seen["setup_entry"] * 1000))
    for name, ms, own in rows:
        print("  %-33s %9.2f ms  %6.1f %% of inflate" % (name, ms, ms / inflate * 100))
    own = sum(ms for _, ms, o in rows if o)
    print("  image's own time outside inflate  %9.2f ms  %6.1f %% of inflate" % (own, own / inflate * 100))
    print("  one stop and resume (overhead)    %9.3f ms" % span("entry32", "entry32+1"))
    if not displacement:
        print("  note: virtual displacement 0, no relocation applied (run again)")
    else:
        print("  virtual displacement %#x" % displacement)
    print("  boot result: %s" % ("TK RESULT PASS" if passed else "no PASS line, see " + serial))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", required=True)
    p.add_argument("--kernel", help="kernel ELF (default: the code-like big test kernel)")
    p.add_argument("--cmdline", default="console=ttyS0,115200")
    p.add_argument("--mem", default="1G")
    p.add_argument("--cpu", default="qemu64,+rdrand")
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--no-prealloc", dest="prealloc", action="store_false")
    args = p.parse_args()
    kernel = args.kernel or os.path.join(args.build, "testkernel/testkernel_big_code.elf")
    with tempfile.TemporaryDirectory(prefix="boot_stages.") as work:
        image, temp = build_image(args.build, kernel, work)
        try:
            pm = symbols(os.path.join(temp, "pm.elf"))
        finally:
            shutil.rmtree(temp, ignore_errors=True)
        ok = True
        for run in range(args.runs):
            seen, displacement, passed, serial = boot(image, pm, elf_entry(kernel), args, work, run)
            print("%s, SeaBIOS, QEMU -kernel, TCG, run %d:" % (os.path.basename(kernel), run + 1))
            report(seen, displacement, passed, serial)
            ok = ok and passed
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
