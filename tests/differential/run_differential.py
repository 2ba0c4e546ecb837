#!/usr/bin/env python3
"""Runs dr_wav alone (drwav_bare) and zelvane's loader (wav_load) over every
file that make_wavs.py wrote, and judges the loader's guard against dr_wav.

    run_differential.py --bare BIN --load BIN --files DIR --out DIR [--jobs 4] [--timeout 3] [--match RE]

Each file is copied to tmpfs (/dev/shm), where a stream seeks as far as 2^63,
so a decoder stepping towards 2^64 shows as a timeout. Where dr_wav decodes a
file, wav_load --expect computes from its samples what the loader must return.
Every file lands in one cell of dr_wav's outcome by the loader's, and these
must stay empty:
  (a) dr_wav decodes the file, the loader refuses it or returns other samples
      (it may refuse samples that are not finite, audio too long or too big);
  (b) dr_wav mishandles it (sanitizer report, timeout, crash), the loader does
      not refuse it cleanly;
  (c) dr_wav fails cleanly, the loader prints a line of its own instead of
      "failed to open wav: <path>";
  (d) the loader itself faults (sanitizer report, timeout, crash) where dr_wav
      does not;
and, to look at, (e) dr_wav fails cleanly but the loader decodes the file.
The report goes to standard output and OUT/report.txt, each file's outcomes to
OUT/results.tsv, and the files of (a) to (e) to OUT/a ... OUT/e."""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

# dr_wav alone asks malloc for all of a file's samples at once: past this it gets NULL, as it would
# from a machine without that memory, and fails. Both sides die past the RSS limit.
SANITIZER_OPTIONS = {
    "ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:"
                    "hard_rss_limit_mb=4096:print_summary=1",
    "UBSAN_OPTIONS": "print_stacktrace=1",
}
MEMORY_MARKS = ["rss limit", "allocation-size-too-big", "out of memory", "out-of-memory", "bad_alloc"]
SANITIZER_MARKS = ["ERROR: AddressSanitizer", "runtime error:", "UndefinedBehaviorSanitizer", "ERROR: LeakSanitizer"]
# a malloc that returned NULL, which the program then handled
ALLOCATION_MARKS = ["failed to allocate"]

BARE_ORDER = ["OK", "FAIL", "SANITIZER", "TIMEOUT", "MEMORY", "CRASH"]
# "same" and "differs" compare with what dr_wav decoded; "decodes" where it decoded nothing
LOAD_ORDER = ["same", "differs", "decodes", "open-fail", "own-line", "not-finite", "too-long", "memory-line", "no-line",
              "SANITIZER", "TIMEOUT", "MEMORY", "CRASH"]
FAULTS = {"SANITIZER", "TIMEOUT", "MEMORY", "CRASH"}
CATEGORIES = {
    "a": "dr_wav decodes it; the loader refuses it or returns other samples",
    "b": "dr_wav mishandles it; the loader does not refuse it cleanly",
    "c": "dr_wav fails cleanly; the loader prints its own line, not 'failed to open wav: <path>'",
    "d": "the loader faults where dr_wav does not",
    "e": "dr_wav fails cleanly; the loader decodes it (not counted, to look at)",
}
MUST_BE_EMPTY = "abcd"


class Run:
    """One program's run: its outcome, its first line of output and the line that says why it failed."""

    def __init__(self, outcome, line, why=""):
        self.outcome = outcome
        self.line = line
        self.why = why


def first_match(text, marks):
    """The first line of `text` holding one of `marks`, any case; empty when none does."""
    for line in text.splitlines():
        if any(m.lower() in line.lower() for m in marks):
            return line.strip()
    return ""


def run(argv, timeout):
    env = dict(os.environ, **SANITIZER_OPTIONS)
    try:
        p = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return Run("TIMEOUT", f"no end within {timeout} s")
    out = p.stdout.strip().splitlines()
    line = out[0] if out else ""
    memory = first_match(p.stderr, MEMORY_MARKS)
    if memory:
        return Run("MEMORY", line, memory)
    sanitizer = first_match(p.stderr, SANITIZER_MARKS)
    if sanitizer:
        return Run("SANITIZER", line, sanitizer)
    if p.returncode != 0 or not line:
        why = (p.stderr.strip().splitlines() or [""])[-1]
        return Run("CRASH", line, f"exit status {p.returncode}: {why}")
    return Run(line.split()[0], line, first_match(p.stderr, ALLOCATION_MARKS))


def load_outcome(load, expect, path):
    """What the loader did, as a column of the table."""
    if load.outcome in FAULTS:
        return load.outcome
    if load.outcome == "OK":
        if expect is None:
            return "decodes"
        if expect.outcome != "EXPECT":
            raise RuntimeError(f"wav_load --expect failed on {path}: {expect.line} {expect.why}")
        return "same" if load.line.split()[1:3] == expect.line.split()[1:3] else "differs"
    message = load.line[len("ERR "):]
    if message == f"failed to open wav: {path}":
        return "open-fail"
    if "not finite" in message:
        return "not-finite"
    if message.startswith("check_wav_length:"):
        return "too-long"
    if "of memory" in message:
        return "memory-line"
    if message == "(no line logged)":
        return "no-line"
    return "own-line"


def legitimate_refusal(column, expect):
    """The loader may refuse what dr_wav decodes when the samples are not finite or there are too many."""
    state = expect.line.split()[-1] if expect and expect.outcome == "EXPECT" else ""
    if column == "not-finite":
        return state in ("not-finite", "not-finite-resampled")
    if column == "too-long":
        return state == "too-long"
    return column == "memory-line"


def category(bare, column, expect):
    if bare == "OK":
        if column == "same" or legitimate_refusal(column, expect):
            return ""
        return "d" if column in FAULTS else "a"
    if bare == "FAIL":
        if column in FAULTS:
            return "d"
        if column == "decodes":
            return "e"
        return "" if column == "open-fail" else "c"
    return "b" if column == "decodes" or column in FAULTS else ""


def check_file(args, rel):
    """Runs both sides on a tmpfs copy of one file; returns its row of results."""
    work = tempfile.mkdtemp(prefix="zv-diff.", dir="/dev/shm")
    try:
        path = os.path.join(work, os.path.basename(rel))
        shutil.copyfile(os.path.join(args.files, rel), path)
        dump = os.path.join(work, "samples.f32")
        bare = run([args.bare, path, dump], args.timeout)
        expect = None
        if bare.outcome == "OK":
            _, channels, rate = bare.line.split()[:3]
            expect = run([args.load, "--expect", dump, channels, rate], args.timeout * 4)
            os.remove(dump)
        load = run([args.load, path], args.timeout)
        column = load_outcome(load, expect, path)
        return rel, bare, load, expect, column, category(bare.outcome, column, expect)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def read_manifest(files):
    notes = {}
    with open(os.path.join(files, "manifest.tsv")) as f:
        for row in f:
            rel, _, note = row.rstrip("\n").partition("\t")
            notes[rel] = note
    return notes


def table(cells, rows, columns):
    width = max(10, max(len(c) for c in columns) + 1)
    lines = ["dr_wav \\ zelvane".ljust(18) + "".join(c.rjust(width) for c in columns) + "total".rjust(width)]
    for r in rows:
        counts = [cells[(r, c)] for c in columns]
        lines.append(r.ljust(18) + "".join((str(n) if n else ".").rjust(width) for n in counts) +
                     str(sum(counts)).rjust(width))
    return lines


def describe(rel, note, bare, load, expect):
    parts = [f"  {rel}", f"      what:    {note}", f"      dr_wav:  {bare.line or bare.outcome}"]
    if bare.why:
        parts.append(f"               {bare.why}")
    if expect is not None:
        parts.append(f"      must:    {expect.line or expect.outcome} {expect.why}".rstrip())
    parts.append(f"      zelvane: {load.line or load.outcome}")
    if load.why:
        parts.append(f"               {load.why}")
    return parts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bare", required=True)
    ap.add_argument("--load", required=True)
    ap.add_argument("--files", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--timeout", type=float, default=3.0, help="seconds per run")
    ap.add_argument("--match", default="", help="only the files whose path holds this regular expression")
    args = ap.parse_args()

    notes = {rel: note for rel, note in read_manifest(args.files).items() if re.search(args.match, rel)}
    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(check_file, args, rel) for rel in sorted(notes)]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            results.append(future.result())
            if done % 1000 == 0:
                print(f"run_differential: {done} of {len(futures)} files", file=sys.stderr, flush=True)
    results.sort(key=lambda r: r[0])

    cells = collections.Counter()
    by_category = collections.defaultdict(list)
    with open(os.path.join(args.out, "results.tsv"), "w") as f:
        f.write("file\tdr_wav\tzelvane\tcategory\tdr_wav line\tzelvane line\n")
        for rel, bare, load, expect, column, cat in results:
            cells[(bare.outcome, column)] += 1
            f.write(f"{rel}\t{bare.outcome}\t{column}\t{cat}\t{bare.line}\t{load.line}\n")
            if cat:
                by_category[cat].append((rel, bare, load, expect))
                os.makedirs(os.path.join(args.out, cat), exist_ok=True)
                shutil.copyfile(os.path.join(args.files, rel), os.path.join(args.out, cat, os.path.basename(rel)))

    groups = collections.Counter(rel.split("/")[0] for rel, *_ in results)
    report = [f"{len(results)} files: " + ", ".join(f"{n} {g}" for g, n in sorted(groups.items())), ""]
    rows = [r for r in BARE_ORDER if any(cells[(r, c)] for c in LOAD_ORDER)]
    columns = [c for c in LOAD_ORDER if any(cells[(r, c)] for r in BARE_ORDER)]
    report += table(cells, rows, columns) + [""]
    for cat, what in CATEGORIES.items():
        report.append(f"({cat}) {len(by_category[cat])} files: {what}")
    for cat, what in CATEGORIES.items():
        if by_category[cat]:
            report += ["", f"({cat}) {what}:"]
            for rel, bare, load, expect in by_category[cat]:
                report += describe(rel, notes.get(rel, ""), bare, load, expect)
    text = "\n".join(report) + "\n"
    with open(os.path.join(args.out, "report.txt"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 1 if any(by_category[c] for c in MUST_BE_EMPTY) else 0


if __name__ == "__main__":
    sys.exit(main())
