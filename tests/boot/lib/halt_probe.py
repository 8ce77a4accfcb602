#!/usr/bin/env python3
"""Watches a QEMU guest through QMP until its processor halts for good in the image's 32-bit entry,
then appends one harness line to the serial log:
  TB halted in_entry32=1 if=0 pg=0 pae=0
(EIP within the first 0x200 bytes at one of the load addresses, interrupts off, paging and PAE off:
the entry stopped before it wrote any page table). A halt anywhere else, or with interrupts on
(a loader waiting for a key), is no stop: the probe keeps watching until the run ends.

usage: halt_probe.py QMP_SOCKET SERIAL_LOG LOAD_ADDRESS[,LOAD_ADDRESS...]
"""
import json
import os
import re
import socket
import sys
import time

ENTRY32_SIZE = 0x200


def connect(path):
    for _ in range(200):
        if os.path.exists(path):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                return s
            except OSError:
                pass
        time.sleep(0.1)
    sys.exit("halt_probe: no QMP socket at " + path)


class Qmp:
    def __init__(self, path):
        self.sock = connect(path)
        self.buf = b""
        self.read()  # greeting
        self.command("qmp_capabilities")

    def read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                sys.exit(0)  # QEMU ended
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self.read()
            if "return" in reply or "error" in reply:
                return reply.get("return")


def field(regs, name):
    m = re.search(r"\b%s=([0-9a-fA-F]+)" % name, regs)
    return int(m.group(1), 16) if m else None


def main():
    path, log, loads = sys.argv[1], sys.argv[2], [int(a, 16) for a in sys.argv[3].split(",")]
    qmp = Qmp(path)
    while True:
        regs = qmp.command("human-monitor-command", **{"command-line": "info registers"}) or ""
        eip, efl, hlt = field(regs, "EIP"), field(regs, "EFL"), field(regs, "HLT")
        cr0, cr4 = field(regs, "CR0"), field(regs, "CR4")
        if None not in (eip, efl, hlt, cr0, cr4) and hlt == 1 and not efl & 0x200:
            in_entry = any(base <= eip < base + ENTRY32_SIZE for base in loads)
            if in_entry:
                with open(log, "a") as f:
                    f.write("\nTB halted in_entry32=1 if=0 pg=%d pae=%d\n" % (cr0 >> 31 & 1, cr4 >> 5 & 1))
                return
        time.sleep(0.5)


if __name__ == "__main__":
    main()
