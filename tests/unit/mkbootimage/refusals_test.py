#!/usr/bin/env python3
"""mkbootimage as a user runs it: each bad input or bad output path gives its exit status and a line
"mkbootimage: PATH: reason" naming the real cause, leaves no file or folder behind (output folder and
TMPDIR are compared before and after) and leaves the existing output, device, folder, link and every
input as they were. The good run replaces the output with a complete image.

    refusals_test.py MKBOOTIMAGE KERNEL_ELF SETUP_BIN
"""
import os
import re
import resource
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile

TOOL, KERNEL, SETUP = sys.argv[1:4]
OLD_IMAGE = b"the image of an earlier build\n"
PHOFF = 0x40


def u16(e, off, v): e[off:off + 2] = struct.pack("<H", v)
def u32(e, off, v): e[off:off + 4] = struct.pack("<I", v)
def u64(e, off, v): e[off:off + 8] = struct.pack("<Q", v)
def g64(e, off): return struct.unpack_from("<Q", e, off)[0]


def loads(e):
    phnum = struct.unpack_from("<H", e, 0x38)[0]
    return [PHOFF + 56 * i for i in range(phnum) if struct.unpack_from("<I", e, PHOFF + 56 * i)[0] == 1]


def move_up(e, delta):
    """The whole kernel linked `delta` bytes higher, physically and virtually."""
    for ph in loads(e):
        u64(e, ph + 0x10, g64(e, ph + 0x10) + delta)
        u64(e, ph + 0x18, g64(e, ph + 0x18) + delta)
    u64(e, 0x18, g64(e, 0x18) + delta)


def section_header(e, sh_type):
    shoff, = struct.unpack_from("<Q", e, 0x28)
    shnum, = struct.unpack_from("<H", e, 0x3c)
    return next(shoff + 64 * i for i in range(shnum) if struct.unpack_from("<I", e, shoff + 64 * i + 4)[0] == sh_type)


def huge_phnum(e):
    u16(e, 0x38, 0xffff)  # the table (0xffff * 56 bytes from 0x40) still lies inside the file
    assert PHOFF + 0xffff * 56 <= len(e)


def overflowing_memsz(e):
    u64(e, loads(e)[0] + 0x28, 0xfffffffffffff000)


def memsz_below_filesz(e):
    ph = loads(e)[2]
    u64(e, ph + 0x28, g64(e, ph + 0x20) - 8)


def destination_above_source(e):
    ph = loads(e)[2]
    u64(e, ph + 0x10, g64(e, ph + 0x10) + 0x600000)
    u64(e, ph + 0x18, g64(e, ph + 0x18) + 0x600000)


def without_relocations(path):
    subprocess.run(["objcopy", "--remove-relocations=*", path], check=True)


# name, kernel mutation (bytes) or file step, extra arguments, exit status, stderr pattern.
# {k}: the kernel path, {out}: the output path, {s}: the setup program, {w}: the work folder.
ELF_ROWS = [
    ("e_phnum 0xffff", huge_phnum, 1, r"^mkbootimage: {k}: e_phnum is 65535: .* boot heap, which holds at most \d+"),
    ("e_phentsize", lambda e: u16(e, 0x36, 32), 1, r"^mkbootimage: {k}: e_phentsize is 32, not 56"),
    ("e_ehsize", lambda e: u16(e, 0x34, 52), 1, r"^mkbootimage: {k}: e_ehsize is 52, not 64"),
    ("e_version", lambda e: u32(e, 0x14, 0), 1, r"^mkbootimage: {k}: ELF version .* is not 1"),
    ("e_phoff in the header", lambda e: u64(e, 0x20, 8), 1, r"^mkbootimage: {k}: e_phoff 8 puts the program headers inside the ELF header"),
    ("e_shnum 0 with e_shoff", lambda e: u16(e, 0x3c, 0), 1, r"^mkbootimage: {k}: e_shnum is 0 while e_shoff is set"),
    ("e_shstrndx", lambda e: u16(e, 0x3e, 0xffff), 1, r"^mkbootimage: {k}: e_shstrndx 65535 names no section"),
    ("symbol table entry size", lambda e: u64(e, section_header(e, 2) + 0x38, 16), 1,
     r"^mkbootimage: {k}: symbol table \.symtab: sh_entsize is 16, not 24$"),
    ("relocation section target", lambda e: u32(e, section_header(e, 4) + 0x2c, 999), 1,
     r"^mkbootimage: {k}: relocation section \.rela\.\w+: sh_info 999 names no section$"),
    ("p_memsz overflows", overflowing_memsz, 1,
     r"^mkbootimage: {k}: PT_LOAD segment 0: p_paddr 0x1000000 \+ p_memsz 0xfffffffffffff000 ends beyond the kernel mapping area"),
    ("p_memsz below p_filesz", memsz_below_filesz, 1, r"^mkbootimage: {k}: PT_LOAD segment 2: p_memsz 0x\w+ is smaller than p_filesz"),
    ("kernel moved up", lambda e: move_up(e, 0x1000000), 1,
     r"^mkbootimage: {k}: the kernel is linked at physical 0x2000000 \(its lowest PT_LOAD\), not at 0x1000000: link it at"),
    ("segment above its file offset", destination_above_source, 1,
     r"^mkbootimage: {k}: PT_LOAD segment 2: file offset 0x600000 is below its offset in the kernel's memory 0xa00000"),
    ("no relocation sections", without_relocations, 1,
     r"^mkbootimage: {k}: the kernel carries no relocation sections .* never be randomised: link it with .*--emit-relocs"),
    ("not an ELF file", lambda e: e.__setitem__(slice(0, 4), b"\0ELF"), 1, r"^mkbootimage: {k}: not an ELF file$"),
]


def fresh(work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "out"))
    os.makedirs(os.path.join(work, "tmp"))
    shutil.copyfile(KERNEL, os.path.join(work, "kernel.elf"))
    with open(os.path.join(work, "out", "image"), "wb") as f:
        f.write(OLD_IMAGE)


def snapshot(top):
    """Every path under `top` with its kind, link target and contents."""
    seen = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                seen[p] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    seen[p] = ("file", st.st_ino, f.read())
            else:
                seen[p] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev)
    return seen


def run(work, args, limit=None):
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))
    pre = (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))) if limit else None
    try:
        return subprocess.run([TOOL] + args, env=env, capture_output=True, preexec_fn=pre, cwd=work, timeout=30)
    except subprocess.TimeoutExpired as e:  # a tool that waits for ever is a failure of its own row
        return subprocess.CompletedProcess(e.cmd, "still running after 30 s", e.stdout or b"", e.stderr or b"")


failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def refused(name, work, args, status, pattern, limit=None, fields=None):
    """The tool fails with `status` and `pattern` and changes nothing under `work`."""
    before = snapshot(work)
    r = run(work, args, limit)
    err = r.stderr.decode(errors="replace")
    fields = dict(fields or {}, k=re.escape(os.path.join(work, "kernel.elf")), out=re.escape(os.path.join(work, "out")),
                  s=re.escape(SETUP), w=re.escape(work))
    expected = pattern.format(**fields)
    after = snapshot(work)
    changed = sorted({path for path, _ in set(before.items()) ^ set(after.items())})
    problems = []
    if r.returncode != status:
        problems.append(f"exit status {r.returncode}, not {status}")
    if not re.search(expected, err, re.M):
        problems.append(f"stderr {err!r} does not match {expected!r}")
    if changed:
        problems.append("changed or left behind: " + ", ".join(changed))
    if status == 1 and r.stdout:
        problems.append(f"stdout {r.stdout!r}")
    check(name, not problems, "; ".join(problems))


def kernel_rows(top):
    for name, mutate, status, pattern in ELF_ROWS:
        work = os.path.join(top, "row")
        fresh(work)
        k = os.path.join(work, "kernel.elf")
        if mutate is without_relocations:
            mutate(k)
        else:
            e = bytearray(open(k, "rb").read())
            mutate(e)
            open(k, "wb").write(e)
        refused(name, work, ["--kernel", k, "--output", os.path.join(work, "out", "image")], status, pattern)


def bound_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(path)  # the node stays after the socket is closed


def path_rows(top):
    work = os.path.join(top, "row")
    k = os.path.join(work, "kernel.elf")
    img = os.path.join(work, "out", "image")

    def row(name, args, status, pattern, prepare=None, limit=None, fields=None):
        fresh(work)
        if prepare:
            prepare()
        refused(name, work, args, status, pattern, limit, fields)

    out = os.path.join(work, "out")
    # Inputs the tool cannot read.
    row("kernel is a folder", ["--kernel", out, "--output", img], 1, r"^mkbootimage: {out}: Is a directory$")
    pipe = os.path.join(work, "kernel.pipe")
    row("kernel is a pipe", ["--kernel", pipe, "--output", img], 1,
        r"^mkbootimage: {w}/kernel\.pipe: is a named pipe \(FIFO\), not a regular file$", prepare=lambda: os.mkfifo(pipe))
    sock = os.path.join(work, "kernel.sock")
    row("kernel is a socket", ["--kernel", sock, "--output", img], 1,
        r"^mkbootimage: {w}/kernel\.sock: is a socket, not a regular file$", prepare=lambda: bound_socket(sock))
    row("kernel is a device", ["--kernel", os.devnull, "--output", img], 1,
        r"^mkbootimage: /dev/null: is a device, not a regular file$")
    row("archive is a pipe", ["--kernel", k, "--output", img, "--pm-part", pipe], 1,
        r"^mkbootimage: {w}/kernel\.pipe: is a named pipe \(FIFO\), not a regular file$", prepare=lambda: os.mkfifo(pipe))
    row("kernel missing", ["--kernel", k + ".none", "--output", img], 1, r"^mkbootimage: {k}\.none: No such file or directory$")
    row("setup missing", ["--kernel", k, "--output", img, "--setup", k + ".setup"], 1,
        r"^mkbootimage: {k}\.setup: No such file or directory$")
    row("temporary folder cannot be made", ["--kernel", k, "--output", img], 1,
        r"^mkbootimage: {w}/tmp: cannot create a temporary folder: No such file or directory$",
        prepare=lambda: os.rmdir(os.path.join(work, "tmp")))
    # A write that fails half-way: the file-size limit stops the first file written, the temporary
    # payload in the work folder, and that file is the one named.
    row("file-size limit reached", ["--kernel", k, "--output", img], 1,
        r"^mkbootimage: {w}/tmp/mkbootimage\.\w+/payload\.gz: cannot write: File too large$", limit=8192)
    # Outputs that must not be replaced.
    fifo, dev, folder, link = (os.path.join(out, n) for n in ("pipe", "device", "folder", "link"))
    row("output is a pipe", ["--kernel", k, "--output", fifo], 1, r"^mkbootimage: {out}/pipe: exists and is not a regular file",
        prepare=lambda: os.mkfifo(fifo))
    if os.geteuid() == 0:
        row("output is a device", ["--kernel", k, "--output", dev], 1,
            r"^mkbootimage: {out}/device: exists and is not a regular file",
            prepare=lambda: os.mknod(dev, 0o666 | stat.S_IFCHR, os.makedev(1, 7)))
    row("output is a folder", ["--kernel", k, "--output", folder], 1, r"^mkbootimage: {out}/folder: is a folder",
        prepare=lambda: os.mkdir(folder))
    row("output is a link", ["--kernel", k, "--output", link], 1, r"^mkbootimage: {out}/link: is a symbolic link",
        prepare=lambda: os.symlink("image", link))
    row("output folder missing", ["--kernel", k, "--output", os.path.join(out, "none", "image")], 1,
        r"^mkbootimage: {out}/none/image: cannot create it: No such file or directory$")
    row("output is the kernel", ["--kernel", k, "--output", k], 1,
        r"^mkbootimage: {k}: is the same file as the kernel ELF {k}; the output must not overwrite an input")
    row("output is the kernel by another name", ["--kernel", k, "--output", os.path.join(out, "..", "kernel.elf")], 1,
        r"^mkbootimage: {out}/\.\./kernel\.elf: is the same file as the kernel ELF")
    row("output is a hard link of the kernel", ["--kernel", k, "--output", os.path.join(out, "hard")], 1,
        r"^mkbootimage: {out}/hard: is the same file as the kernel ELF", prepare=lambda: os.link(k, os.path.join(out, "hard")))
    row("output is the setup program", ["--kernel", k, "--output", os.path.join(out, "setup"), "--setup", os.path.join(out, "setup")],
        1, r"^mkbootimage: {out}/setup: is the same file as the setup program",
        prepare=lambda: shutil.copyfile(SETUP, os.path.join(out, "setup")))
    # Arguments.
    row("kernel release too long", ["--kernel", k, "--output", img, "--kernel-release", "x" * 5000], 1,
        r"^mkbootimage: --kernel-release: kernel release is 5000 characters long; at most \d+ fit")
    row("kernel release with a comma", ["--kernel", k, "--output", img, "--kernel-release", "1,2"], 1,
        r"^mkbootimage: --kernel-release: kernel release must be printable text without commas")
    row("setup is not the setup program", ["--kernel", k, "--output", img, "--setup", k], 1,
        r"^mkbootimage: {k}: not the setup program")
    row("setup program too large", ["--kernel", k, "--output", img, "--setup", os.path.join(work, "big.bin")], 1,
        r"^mkbootimage: {w}/big\.bin: setup program too large",
        prepare=lambda: open(os.path.join(work, "big.bin"), "wb").write(b"\x90" * 0x3d90 + struct.pack("<I", 0x5a5aaa55)))
    usage = r"^mkbootimage: {what}\nusage: mkbootimage --kernel ELF --output FILE"
    row("unknown option", ["--kernel", k, "--output", img, "--bogus"], 2, usage, fields={"what": "unknown option --bogus"})
    row("option without its value", ["--kernel", k, "--output"], 2, usage, fields={"what": "option --output needs a value"})
    row("no output", ["--kernel", k], 2, usage, fields={"what": "--kernel and --output are required"})


def interrupted(top):
    """SIGTERM while the assembler runs (a stand-in `as` first in PATH sends it): the work folder goes."""
    work = os.path.join(top, "row")
    fresh(work)
    bin_dir = os.path.join(top, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "as"), "w") as f:
        f.write("#!/bin/sh\nkill -TERM $PPID\nsleep 1\n")
    os.chmod(os.path.join(bin_dir, "as"), 0o755)
    before = snapshot(work)
    env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"), PATH=bin_dir + os.pathsep + os.environ["PATH"])
    r = subprocess.run([TOOL, "--kernel", os.path.join(work, "kernel.elf"), "--output", os.path.join(work, "out", "image")],
                       env=env, capture_output=True)
    changed = sorted({path for path, _ in set(before.items()) ^ set(snapshot(work).items())})
    check("interrupted", r.returncode == -15 and not changed, f"status {r.returncode}, changed {changed}")


def full_disk(top):
    """The output folder on a 64 KiB file system of its own (a private mount, gone with the process)."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("skip full disk: no private mount namespace here")
        return
    work = os.path.join(top, "row")
    fresh(work)
    out = os.path.join(work, "out")
    script = ('mount -t tmpfs -o size=64k tmpfs "$1" && printf "%s" "$2" > "$1/image" && '
              'TMPDIR="$3" "$4" --kernel "$5" --output "$1/image"; echo "status $?" >&2; ls -A "$1" >&2; cat "$1/image" >&2')
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", out, OLD_IMAGE.decode(),
                        os.path.join(work, "tmp"), TOOL, os.path.join(work, "kernel.elf")], capture_output=True)
    err = r.stderr.decode(errors="replace")
    expected = f"mkbootimage: {out}/image: cannot write: No space left on device\nstatus 1\nimage\n{OLD_IMAGE.decode()}"
    check("full disk", err.endswith(expected) and not os.listdir(os.path.join(work, "tmp")), repr(err))


def good_run(top):
    work = os.path.join(top, "row")
    fresh(work)
    img = os.path.join(work, "out", "image")
    r = run(work, ["--kernel", os.path.join(work, "kernel.elf"), "--output", img, "--setup", SETUP])
    data = open(img, "rb").read()
    mode = stat.S_IMODE(os.stat(img).st_mode)
    leftovers = sorted(os.listdir(os.path.join(work, "out"))) + sorted(os.listdir(os.path.join(work, "tmp")))
    check("good run replaces the output", r.returncode == 0 and not r.stderr and data[0x202:0x206] == b"HdrS" and
          leftovers == ["image"] and mode == 0o666 & ~current_umask(), f"{r.returncode} {r.stderr!r} {leftovers} {oct(mode)}")
    h = subprocess.run([TOOL, "--help"], capture_output=True)
    check("--help", h.returncode == 0 and h.stdout.startswith(b"usage: mkbootimage") and not h.stderr, repr(h))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


with tempfile.TemporaryDirectory() as top:
    kernel_rows(top)
    path_rows(top)
    interrupted(top)
    full_disk(top)
    good_run(top)
if failures:
    print(f"mkbootimage refusals failing: {', '.join(failures)}")
    sys.exit(1)
