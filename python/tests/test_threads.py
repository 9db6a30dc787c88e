"""Appends from several threads: a large append releases the GIL, and one
writer serves one call at a time."""

import os
import threading

import numpy as np

import memmappedfileio as mmf
from support import read_stream

BLOCK = np.full(32 << 20, 0xFF, dtype=np.uint8)
LAST = BLOCK.nbytes - 1


def test_two_threads_append_to_two_writers_in_parallel(workdir):
    # Thread A appends one large block into a fresh segment; thread B maps
    # that segment and, between small appends to a writer of its own, looks
    # at the block's first and last byte. Finding the first written and the
    # last not yet is seeing the copy half done, from Python code: B ran
    # while A's append was copying, which it cannot while A holds the GIL
    # (every moment B holds it, A's append is wholly before or after).
    # Rounds repeat until B saw it once; with the GIL held it never does.
    import mmap
    import queue

    segments_for_b = queue.Queue()
    ready = threading.Event()
    half_done = threading.Event()
    appended = threading.Event()  # ends B's look should the append fail

    def observer():
        with mmf.Writer(1 << 30, 64 << 20) as own:
            own.open(os.path.join(workdir, "b"), "dat")
            while (path := segments_for_b.get()) is not None:
                with open(path, "rb") as f, mmap.mmap(f.fileno(), BLOCK.nbytes,
                                                      access=mmap.ACCESS_READ) as view:
                    ready.set()
                    while view[LAST] != 0xFF and not appended.is_set():
                        if view[0] == 0xFF and view[LAST] == 0:
                            half_done.set()
                        own.append(b"small block")

    b = threading.Thread(target=observer)
    b.start()
    try:
        for round in range(50):
            stem = os.path.join(workdir, f"a{round}")
            with mmf.Writer(1 << 30, 64 << 20) as w:
                w.open(stem, "dat")  # one 64 MiB step: the block fits
                ready.clear()
                appended.clear()
                segments_for_b.put(stem + ".dat")
                ready.wait()
                try:
                    w.append(BLOCK)
                finally:
                    appended.set()
            if half_done.is_set():
                break
    finally:
        segments_for_b.put(None)
        b.join()
    assert half_done.is_set(), "no Python code ran while an append was copying"
    assert read_stream(stem, "dat") == BLOCK.tobytes()
    assert len(read_stream(os.path.join(workdir, "b"), "dat")) % len(b"small block") == 0


def test_threads_sharing_one_writer_take_turns(workdir):
    # Large blocks (appended without the GIL) and small ones (with it) from
    # four threads into one writer: every block lands whole, none torn by
    # another thread's, and nothing is lost.
    stem = os.path.join(workdir, "shared")
    blocks = [bytes([i]) * size for i, size in enumerate([3 << 20, 100, 1 << 20, 7])]
    per_thread = 20
    with mmf.Writer(8 << 20, 1 << 20) as w:
        w.open(stem, "dat")
        threads = [threading.Thread(target=lambda b=b: [w.append(b) for _ in range(per_thread)])
                   for b in blocks]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    data = read_stream(stem, "dat")
    assert len(data) == per_thread * sum(len(b) for b in blocks)
    pos = 0
    seen = [0] * len(blocks)
    while pos < len(data):
        i = data[pos]
        assert data[pos:pos + len(blocks[i])] == blocks[i], f"block torn at {pos}"
        pos += len(blocks[i])
        seen[i] += 1
    assert seen == [per_thread] * len(blocks)
