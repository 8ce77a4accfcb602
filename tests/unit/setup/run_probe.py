#!/usr/bin/env python3
"""Boots the setup program (in its probe image) under QEMU with SeaBIOS and checks what reaches the
serial ports: the probe's report of the boot-parameter page, or the setup program's own messages."""
import argparse, os, re, shutil, subprocess, sys, tempfile, time, zlib


def fail(msg, serial=""):
    print(f"FAIL: {msg}")
    if serial:
        print("---- serial ----\n" + serial)
    sys.exit(1)


def seabios_e820(log):
    entries = []
    blocks = re.findall(r"e820 map has \d+ items:\n((?:\s+\d+: .*\n)+)", log)
    for line in (blocks[-1].splitlines() if blocks else []):
        m = re.match(r"\s+\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)", line)
        start, end, kind = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
        entries.append((start, end - start, kind))
    return entries


def probe_e820(serial):
    return [(int(a, 16), int(s, 16), int(t, 16))
            for a, s, t in re.findall(r"PROBE e820 addr=([0-9a-f]+) size=([0-9a-f]+) type=([0-9a-f])", serial)]


def initrd_sum(data):
    s = 0
    for b in data:
        s = (s * 31 + b) & 0xffffffff
    return s


def check_test_kernel(report, bios_log, a, initrd):
    tk = dict(re.findall(r"^TK ([\w.]+)=([^\r\n]*)", report, re.M))
    if "TK RESULT PASS" not in report:
        fail("the test kernel did not pass", report)
    got = [tuple(int(v, 0) for v in tk[f"e820.{i}"].split(",")) for i in range(int(tk.get("e820_entries", "0")))]
    want = seabios_e820(bios_log)
    if not want or got != want:
        fail(f"e820 differs: kernel got {got}, BIOS reported {want}", report)
    want_line = ("BOOT_IMAGE=/boot/image " if a.grub else "") + a.append
    if tk.get("cmdline") != want_line:
        fail(f"command line {tk.get('cmdline')!r} != {want_line!r}", report)
    if initrd:
        data = open(initrd, "rb").read()
        if int(tk.get("initrd_size", "0"), 0) != len(data) or int(tk.get("initrd_crc32", "0"), 0) != zlib.crc32(data):
            fail("initrd did not arrive", report)


def send_keys(monitor, keys):
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.connect(monitor)
    for k in keys:
        s.sendall(f"sendkey {k}\n".encode())
        time.sleep(0.15)
    time.sleep(0.2)
    s.close()


def check_screendump(monitor, path, want, serial):
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.connect(monitor)
    s.sendall(f"screendump {path}\n".encode())
    for _ in range(50):
        time.sleep(0.1)
        if os.path.exists(path) and os.path.getsize(path) > 16:
            break
    s.close()
    head = open(path, "rb").read(32).split(b"\n")
    size = head[1].decode().replace(" ", "x") if len(head) > 1 else "?"
    if size != want:
        fail(f"screendump is {size}, expected {want}", serial)


def grub_iso(tmp, image, append, initrd):
    root = os.path.join(tmp, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(image, os.path.join(root, "boot", "image"))
    cfg = "set timeout=0\nserial --unit=0 --speed=115200\nterminal_output serial\n"
    cfg += f"menuentry probe {{\n  linux16 /boot/image {append}\n"
    if initrd:
        shutil.copy(initrd, os.path.join(root, "boot", "initrd"))
        cfg += "  initrd16 /boot/initrd\n"
    cfg += "}\n"
    open(os.path.join(root, "boot", "grub", "grub.cfg"), "w").write(cfg)
    iso = os.path.join(tmp, "grub.iso")
    subprocess.run(["grub-mkrescue", "-o", iso, root], check=True, capture_output=True)
    return iso


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--append", default="")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--initrd-bytes", type=int, default=0)
    ap.add_argument("--grub", action="store_true")
    ap.add_argument("--disk", action="store_true", help="the image is a whole disk with its own boot sector")
    ap.add_argument("--port", type=int, default=1, help="serial port whose output is checked")
    ap.add_argument("--expect", action="append", default=[], help="text that must appear (\\n allowed)")
    ap.add_argument("--reject", action="append", default=[], help="text that must not appear")
    ap.add_argument("--expect-probe", action="store_true", help="the probe reports a good hand-off")
    ap.add_argument("--expect-halt", action="store_true")
    ap.add_argument("--expect-tk", action="store_true",
                    help="the image carries the test kernel: TK RESULT PASS, and its e820 table, command line "
                         "and initrd are what the BIOS and the loader gave")
    ap.add_argument("--sercon", action="store_true",
                    help="let the BIOS copy its screen output to COM1 (QEMU -nographic)")
    ap.add_argument("--screendump", help="WIDTHxHEIGHT the QEMU monitor's screendump must have once the probe is done "
                                             "(the command line must hold probe.stay)")
    ap.add_argument("--send", action="append", default=[],
                    help="TEXT|KEY KEY ...: once TEXT has appeared on the watched port (after the previous "
                         "--send), type the keys through the QEMU monitor's sendkey")
    ap.add_argument("--timeout", type=float, default=60)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="setup16-")
    try:
        serial = [os.path.join(tmp, f"com{i}.txt") for i in (1, 2)]
        dbg = os.path.join(tmp, "seabios.txt")
        display = ["-nographic", "-monitor", "none"] if a.sercon else ["-display", "none"]
        cmd = ["qemu-system-x86_64", *display, "-no-reboot", "-accel", "tcg",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-serial", f"file:{serial[0]}", "-serial", f"file:{serial[1]}",
               "-chardev", f"file,id=dbg,path={dbg}", "-device", "isa-debugcon,iobase=0x402,chardev=dbg"]
        initrd = None
        if a.initrd_bytes:
            initrd = os.path.join(tmp, "initrd")
            open(initrd, "wb").write(os.urandom(a.initrd_bytes))
        if a.grub:
            cmd += ["-cdrom", grub_iso(tmp, a.image, a.append, initrd), "-boot", "d"]
        elif a.disk:
            cmd += ["-drive", f"format=raw,file={a.image},snapshot=on"]
        else:
            cmd += ["-kernel", a.image, "-append", a.append] + (["-initrd", initrd] if initrd else [])
        cmd += a.qemu_arg
        monitor = os.path.join(tmp, "monitor.sock")
        if a.screendump or a.send:
            cmd += ["-monitor", f"unix:{monitor},server,nowait"]
        qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        expects = [e.replace("\\n", "\r\n").replace("\\a", "\a") for e in a.expect]
        watched = serial[a.port - 1]
        deadline = time.time() + a.timeout
        text = ""
        sends = [x.split("|", 1) for x in a.send]
        seen_up_to = 0
        while time.time() < deadline:
            time.sleep(0.2)
            text = open(watched, errors="replace", newline="").read() if os.path.exists(watched) else ""
            if sends:
                at = text.find(sends[0][0].replace("\\n", "\r\n"), seen_up_to)
                if at >= 0:
                    seen_up_to = at + len(sends[0][0])
                    send_keys(monitor, sends.pop(0)[1].split())
            if qemu.poll() is not None:
                break
            if a.expect_halt and all(e in text for e in expects):
                break
            if a.screendump and "PROBE DONE" in text:
                check_screendump(monitor, os.path.join(tmp, "screen.ppm"), a.screendump, text)
                break
        if a.expect_halt:
            time.sleep(2)
            after = open(watched, errors="replace", newline="").read()
            if qemu.poll() is not None:
                fail("QEMU ended instead of halting", after)
            if after != text:
                fail("output went on after the messages", after)
        if qemu.poll() is None:
            qemu.kill()
        qemu.wait()
        text = open(watched, errors="replace", newline="").read()
        for e in expects:
            if e not in text:
                fail(f"missing {e!r}", text)
        for r in a.reject:
            if r.replace("\\n", "\r\n") in text:
                fail(f"unexpected {r!r}", text)
        if a.expect_probe:
            probe = open(serial[0], errors="replace", newline="").read()
            if "PROBE DONE" not in probe:
                fail("the probe did not finish", probe)
            m = re.search(r"PROBE entered esi=(\w+) eax=(\w+) esp=(\w+) gprs=(\w+) cs=(\w+) ds=(\w+) ss=(\w+) "
                          r"tr=(\w+) if=(\w) pic1=(\w+) pic2=(\w+)", probe)
            entry = re.search(r"code32_start=(\w+)", probe)
            if not m or not entry or m.group(2) != entry.group(1) or m.group(4) != "00000000" or m.groups()[4:] != (
                    "0010", "0018", "0018", "0020", "0", "fb", "ff"):
                fail("hand-off state differs", probe)
            got = probe_e820(probe)
            want = seabios_e820(open(dbg, errors="replace").read())
            if not want or got != want:
                fail(f"e820 differs: got {got}, BIOS reported {want}", probe)
            line = re.search(r"PROBE cmdline=([^\r\n]*)", probe).group(1)
            want_line = ("BOOT_IMAGE=/boot/image " if a.grub else "") + a.append
            if line != want_line:
                fail(f"command line {line!r} != {want_line!r}", probe)
            if initrd:
                s = int(re.search(r"PROBE initrd_sum=(\w+)", probe).group(1), 16)
                size = int(re.search(r"ramdisk_size=(\w+)", probe).group(1), 16)
                if size != a.initrd_bytes or s != initrd_sum(open(initrd, "rb").read()):
                    fail("initrd did not arrive", probe)
        if a.expect_tk:
            check_test_kernel(open(serial[0], errors="replace", newline="").read(), open(dbg, errors="replace").read(),
                              a, initrd)
        print("PASS")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
