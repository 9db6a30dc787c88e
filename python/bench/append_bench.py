#!/usr/bin/env python3
"""Throughput of memmappedfileio.Writer.append from Python beside what a
Python program would use instead, in one run.

    PYTHONPATH=build/python python3 python/bench/append_bench.py [--dir DIR ...] [--out FILE]
    PYTHONPATH=build/python python3 python/bench/append_bench.py --gil

Rows, each writing the same numpy block (random bytes) over and over into a
fresh file in DIR, timed from open to close (the writer's trim, the file's
last flush; no fsync) after a syncfs of DIR:

    Writer.append                 a Writer (1 GiB segments, 64 MiB steps)
    Writer.append, prefetch on    the same with the writer's prefetch thread
    Writer.append_many            the blocks handed over as one iterable
    file.write                    open(path, "wb", buffering=1 << 20).write(block)
    ndarray.tofile                block.tofile(f) on the same kind of file

The rows alternate within each repetition (the order rotates), and each
cell reports the median of --reps: GB/s (10^9 bytes/s) and the CPU time of
the whole process (user + system, every thread) per GiB written. The
machine's load (uptime) is printed before and after each directory.

--gil measures the GIL release threshold instead: appends with the GIL
always released against never released, alone and beside a busy Python
thread (see python/bench/README.md).
"""

import argparse
import itertools
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import memmappedfileio as mmf
from memmappedfileio import _native

GIB = 1 << 30
_libc = ctypes.CDLL(None, use_errno=True)


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def syncfs(directory):
    fd = os.open(directory, os.O_RDONLY)
    try:
        _libc.syncfs(fd)
    finally:
        os.close(fd)


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def writer_row(prefetch):
    def run(path, block, count):
        w = mmf.Writer(1 << 30, 64 << 20)
        w.prefetch = prefetch
        w.open(path, "dat")
        append = w.append
        for _ in range(count):
            append(block)
        w.close()
    return run


def writer_many(path, block, count):
    w = mmf.Writer(1 << 30, 64 << 20)
    w.open(path, "dat")
    w.append_many(itertools.repeat(block, count))
    w.close()


def file_write(path, block, count):
    with open(path + ".dat", "wb", buffering=1 << 20) as f:
        write = f.write
        for _ in range(count):
            write(block)


def tofile(path, block, count):
    with open(path + ".dat", "wb", buffering=1 << 20) as f:
        for _ in range(count):
            block.tofile(f)


ROWS = {
    "Writer.append": writer_row(False),
    "Writer.append, prefetch on": writer_row(True),
    "Writer.append_many": writer_many,
    "file.write (buffering=1 MiB)": file_write,
    "ndarray.tofile": tofile,
}


def measure(run, directory, block, count):
    work = tempfile.mkdtemp(prefix="pybench-", dir=directory)
    try:
        syncfs(work)
        wall0, cpu0 = time.perf_counter(), time.process_time()
        run(os.path.join(work, "out"), block, count)
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    finally:
        shutil.rmtree(work, ignore_errors=True)
    written = block.nbytes * count
    return written / wall / 1e9, cpu * GIB / written


def throughput(args):
    lines = []
    say = lambda s="": (print(s, flush=True), lines.append(s))
    for directory in args.dir:
        say(f"### {directory}")
        say()
        say(f"load before: {load()}")
        say()
        results = {}
        for size in args.blocks:
            total = args.small_total if size < 1024 else args.total
            count = max(1, total // size)
            block = np.random.default_rng(size).integers(0, 256, size, dtype=np.uint8)
            names = list(ROWS)
            for rep in range(args.reps):
                order = names[rep % len(names):] + names[:rep % len(names)]
                for name in order:
                    results.setdefault((name, size), []).append(
                        measure(ROWS[name], directory, block, count))
        say(f"load after: {load()}")
        say()
        header = "| GB/s (CPU s per GiB) | " + " | ".join(
            f"{human(s)} ({human(count_total(args, s))})" for s in args.blocks) + " |"
        say(header)
        say("|---|" + "---:|" * len(args.blocks))
        for name in ROWS:
            cells = []
            for size in args.blocks:
                runs = results[(name, size)]
                cells.append(f"{statistics.median(r[0] for r in runs):.2f} "
                             f"({statistics.median(r[1] for r in runs):.2f})")
            say(f"| {name} | " + " | ".join(cells) + " |")
        say()
    return lines


def count_total(args, size):
    total = args.small_total if size < 1024 else args.total
    return max(1, total // size) * size


def human(n):
    for unit, div in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= div and n % div == 0:
            return f"{n // div} {unit}"
    return f"{n} B"


def gil(args):
    """Per-append cost of releasing the GIL, alone and beside a busy thread."""
    lines = []
    say = lambda s="": (print(s, flush=True), lines.append(s))
    directory = args.dir[0]
    sizes = [1 << 10, 4 << 10, 64 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20]
    saved = _native._gil_release_threshold()
    say(f"### GIL release threshold, {directory}")
    say()
    say(f"load before: {load()}")
    say()
    alone = {}
    beside = {}
    pair = {}
    for rep in range(args.reps):
        for size in sizes:
            count = max(1, args.gil_total // size)
            block = np.zeros(size, dtype=np.uint8)
            for mode in (("held", "released") if rep % 2 == 0 else ("released", "held")):
                _native._set_gil_release_threshold(0 if mode == "released" else 1 << 62)
                alone.setdefault((size, mode), []).append(
                    per_append(directory, block, count))
                beside.setdefault((size, mode), []).append(
                    with_busy_thread(directory, block, count))
                pair.setdefault((size, mode), []).append(
                    two_appenders(directory, block, count))
    _native._set_gil_release_threshold(saved)
    say(f"load after: {load()}")
    say()
    say("| block | ns per append, GIL held | released | cost of the release | "
        "share of the append | beside a busy thread: appends GB/s held / released | "
        "busy thread's loops per append held / released | "
        "two threads, two writers: GB/s together held / released |")
    say("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size in sizes:
        held = statistics.median(alone[(size, "held")])
        rel = statistics.median(alone[(size, "released")])
        bh = beside[(size, "held")]
        br = beside[(size, "released")]
        say(f"| {human(size)} | {held:.0f} | {rel:.0f} | {rel - held:+.0f} ns | "
            f"{(rel - held) / held * 100:+.1f} % | "
            f"{statistics.median(b[0] for b in bh):.2f} / {statistics.median(b[0] for b in br):.2f} | "
            f"{statistics.median(b[1] for b in bh):.1f} / {statistics.median(b[1] for b in br):.1f} | "
            f"{statistics.median(pair[(size, 'held')]):.2f} / "
            f"{statistics.median(pair[(size, 'released')]):.2f} |")
    say()
    return lines


def per_append(directory, block, count):
    work = tempfile.mkdtemp(prefix="pybench-", dir=directory)
    try:
        with mmf.Writer(1 << 40, 64 << 20) as w:
            w.open(os.path.join(work, "g"), "dat")
            append = w.append
            t0 = time.perf_counter()
            for _ in range(count):
                append(block)
            elapsed = time.perf_counter() - t0
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return elapsed / count * 1e9


def two_appenders(directory, block, count):
    """Two threads appending count blocks each to a writer of their own:
    the bytes of both per second of the whole."""
    work = tempfile.mkdtemp(prefix="pybench-", dir=directory)
    start = threading.Barrier(3)

    def run(i):
        with mmf.Writer(1 << 40, 64 << 20) as w:
            w.open(os.path.join(work, f"p{i}"), "dat")
            append = w.append
            start.wait()
            for _ in range(count):
                append(block)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    try:
        for t in threads:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - t0
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 2 * block.nbytes * count / elapsed / 1e9


def with_busy_thread(directory, block, count):
    """Appends beside a thread that runs Python code without pause: the
    appender's rate and how far the other thread got per append."""
    stop = threading.Event()
    loops = [0]

    def busy():
        n = 0
        while not stop.is_set():
            n += 1
        loops[0] = n

    work = tempfile.mkdtemp(prefix="pybench-", dir=directory)
    t = threading.Thread(target=busy)
    try:
        with mmf.Writer(1 << 40, 64 << 20) as w:
            w.open(os.path.join(work, "g"), "dat")
            t.start()
            append = w.append
            t0 = time.perf_counter()
            for _ in range(count):
                append(block)
            elapsed = time.perf_counter() - t0
            stop.set()
            t.join()
    finally:
        stop.set()
        shutil.rmtree(work, ignore_errors=True)
    return block.nbytes * count / elapsed / 1e9, loops[0] / count


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--dir", action="append", help="directory to write into (repeatable; "
                   "default /dev/shm and /var/tmp)")
    p.add_argument("--blocks", default="16,4K,1M", help="block sizes (default 16,4K,1M)")
    p.add_argument("--total", default="1G", help="bytes per cell for blocks of 1 KiB and more")
    p.add_argument("--small-total", default="32M", help="bytes per cell for smaller blocks")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--gil", action="store_true", help="measure the GIL release threshold")
    p.add_argument("--gil-total", default="256M", help="bytes per --gil cell")
    p.add_argument("--out", help="also write the tables (Markdown) to this file")
    args = p.parse_args()
    args.dir = args.dir or ["/dev/shm", "/var/tmp"]
    args.blocks = [parse_size(b) for b in args.blocks.split(",")]
    args.total = parse_size(args.total)
    args.small_total = parse_size(args.small_total)
    args.gil_total = parse_size(args.gil_total)
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"memmappedfileio from {os.path.dirname(mmf.__file__)}", flush=True)
    lines = gil(args) if args.gil else throughput(args)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
