#!/usr/bin/env python3
"""tests/fuzz/run_all against targets whose outcome is known, in a build tree of its own:
- a crash right after libFuzzer's start-up does not end the run: the target is started again;
- a crash on a seed, during the start-up, ends it after one start (it would only come back);
- a target that cannot start (its seed folder is missing), and one that is not built, are failures;
- a finding left in --out by an earlier run is not counted again.

    run_all_check.py RUN_ALL CRASH_AT_ONCE NEVER_FAILS
"""
import os
import subprocess
import sys
import tempfile

RUN_ALL, CRASHES, CLEAN = sys.argv[1:4]
failures = []


def check(name, ok, detail):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def build_tree(top):
    """A ctest tree that registers the targets as fuzz_target does (binary, options, work corpus, seeds)."""
    tree = os.path.join(top, "build")
    seeds = os.path.join(top, "seeds")
    os.makedirs(tree)
    os.makedirs(seeds)
    with open(os.path.join(seeds, "one"), "wb") as f:
        f.write(b"xx")
    corpus = os.path.join(tree, "work-corpus")
    tests = {
        "crash_after_start": [CRASHES, "-timeout=10", corpus],
        "crash_on_seed": [CRASHES, "-timeout=10", corpus, seeds],
        "cannot_start": [CLEAN, "-timeout=10", corpus, os.path.join(top, "no-such-seeds")],
        "not_built": [os.path.join(top, "no-such-binary"), corpus],
        "stale_finding": [CLEAN, "-timeout=10", corpus],
    }
    with open(os.path.join(tree, "CTestTestfile.cmake"), "w") as f:
        for name, command in tests.items():
            words = " ".join(f'"{w}"' for w in command)
            f.write(f"add_test([=[fuzz.{name}]=] {words})\n")
            f.write(f'set_tests_properties([=[fuzz.{name}]=] PROPERTIES LABELS "fuzz;fuzz_target")\n')
    return tree


def run_all(tree, out, seconds, *targets):
    r = subprocess.run([sys.executable, RUN_ALL, "--build", tree, "--out", out, "--seconds", str(seconds),
                        "--jobs", "4", *targets], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def findings_column(output, target):
    """The findings count of the target's row in the table, or None."""
    lines = output.splitlines()
    header = next((l.split() for l in lines if l.split()[:1] == ["target"]), None)
    row = next((l.split() for l in lines if l.split()[:1] == [target]), None)
    if not header or not row or "findings" not in header:
        return None
    return int(row[header.index("findings")])


def starts(out, target):
    """How often run_all started the target: its log holds one command line per start."""
    with open(os.path.join(out, target, "log.txt"), errors="replace") as f:
        return sum(1 for line in f if line.startswith("$ "))


def main():
    with tempfile.TemporaryDirectory() as top:
        tree = build_tree(top)
        out = os.path.join(top, "out")

        status, text = run_all(tree, out, 6)  # every target of the tree
        check("findings and failures fail the run", status == 1, f"status {status}\n{text}")
        n = starts(out, "crash_after_start")
        check("a crash after the start-up is started again", n >= 2 and findings_column(text, "crash_after_start"),
              f"{n} starts\n{text}")
        n = starts(out, "crash_on_seed")
        check("a crash on a seed ends the run", n == 1 and findings_column(text, "crash_on_seed") == 1,
              f"{n} starts\n{text}")
        for target, why in (("cannot_start", "did not start"), ("not_built", "not built")):
            said = any(l.startswith(f"failed: {target}: {why}") for l in text.splitlines())
            check(f"{target} is a failure", said, text)
        check("a clean target is clean", findings_column(text, "stale_finding") == 0, text)

        stale = os.path.join(out, "stale_finding", "findings")
        os.makedirs(stale, exist_ok=True)
        with open(os.path.join(stale, "crash-of-an-earlier-run"), "wb") as f:
            f.write(b"old")
        status, text = run_all(tree, out, 3, "stale_finding")
        check("a finding of an earlier run is not counted", status == 0 and findings_column(text, "stale_finding") == 0,
              f"status {status}\n{text}")
    if failures:
        print("run_all check failing: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
