"""Recorder, recover() and open_recording(): exact after kill -9, read back
in order, followed live across rollovers."""

import errno
import io
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import datetime

import numpy as np
import pytest

import memmappedfileio as mmf
from support import GRANULE, pattern, read_stream, segment_path, segments

MAX = 4 * GRANULE


def record(stem, data, block=5000, rotate_at=(), **options):
    """Records data in blocks, rotating before the given block numbers."""
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE,
                      **options) as r:
        for n, start in enumerate(range(0, len(data), block)):
            if n in rotate_at:
                r.rotate()
            r.append(data[start:start + block])
        assert r.total_accepted == len(data)
        return r.record_path


@pytest.mark.parametrize("enumerate_extension", [False, True], ids=["counter-in-stem", "counter-in-ext"])
@pytest.mark.parametrize("durability", ["none", "segment", "periodic"])
def test_recorder_round_trip(workdir, enumerate_extension, durability):
    stem = os.path.join(workdir, "run")
    data = pattern(3 * MAX + 999)
    record_path = record(stem, data, rotate_at=(3,), enumerate_extension=enumerate_extension,
                         durability=durability)
    assert os.path.exists(record_path)
    assert read_stream(stem, "dat", enumerate_extension) == data.tobytes()
    with mmf.open_recording(stem, "dat", enumerate_extension=enumerate_extension) as f:
        assert f.has_record and f.total_bytes == len(data)
        assert [s.path for s in f.segments] == segments(stem, "dat", enumerate_extension)
        assert f.read() == data.tobytes()
        assert f.read() == b""
        assert f.tell() == len(data)


def test_reading_into_numpy_arrays_and_in_chunks(workdir):
    stem = os.path.join(workdir, "run")
    frames = np.arange(20 * 64 * 64, dtype=np.uint16).reshape(20, 64, 64)
    record(stem, frames.reshape(-1).view(np.uint8))
    with mmf.open_recording(stem, "dat") as f:
        first = np.empty((64, 64), dtype=np.uint16)
        assert f.readinto(first) == first.nbytes
        assert (first == frames[0]).all()
        with pytest.raises(TypeError):
            f.readinto(b"read-only")
        with pytest.raises(TypeError):
            f.readinto(np.empty((64, 64), dtype=np.uint16)[:, ::2])
        rest = np.frombuffer(f.readall(), dtype=np.uint16).reshape(19, 64, 64)
        assert (rest == frames[1:]).all()
    with mmf.open_recording(stem, "dat", chunk_size=10000) as f:
        chunks = list(f)
    assert all(len(c) == 10000 for c in chunks[:-1]) and 0 < len(chunks[-1]) <= 10000
    assert b"".join(chunks) == frames.tobytes()


def test_a_second_recorder_on_the_same_names_is_refused(workdir):
    stem = os.path.join(workdir, "run")
    with mmf.Recorder(stem, "dat") as r:
        r.append(b"first")
        with pytest.raises(OSError) as info:
            mmf.Recorder(stem, "dat")
        assert info.value.errno == errno.EBUSY
        with pytest.raises(OSError) as info:
            mmf.recover(stem, "dat")
        assert info.value.errno == errno.EBUSY
        r.append(b" stays")
    with mmf.open_recording(stem, "dat") as f:
        assert f.read() == b"first stays"


def snapshot(directory):
    """Every entry of the directory with what it holds (a link also as its target)."""
    entries = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        with open(path, "rb") as f:
            held = f.read()
        entries[name] = (os.readlink(path), held) if os.path.islink(path) else held
    return entries


def make_closed_recording(stem):
    record(stem, pattern(5 * GRANULE))


def make_segment_zero_alone(stem):
    with open(stem + ".dat", "wb") as f:
        f.write(b"not a recording's")


@pytest.mark.parametrize("make", [make_closed_recording, make_segment_zero_alone],
                         ids=["closed-recording", "segment-0-alone"])
def test_the_default_mode_never_starts_over_an_existing_recording(workdir, make):
    stem = os.path.join(workdir, "run")
    make(stem)
    before = snapshot(workdir)
    for mode in ({}, {"mode": "new"}):
        with pytest.raises(FileExistsError) as info:
            mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE,
                         **mode)
        assert info.value.errno == errno.EEXIST
        assert "continue it or replace it" in str(info.value)
        assert snapshot(workdir) == before


def test_continue_appends_after_the_recording(workdir):
    stem = os.path.join(workdir, "run")
    data = pattern(5 * GRANULE)
    record(stem, data)
    with mmf.Recorder(stem, "dat", mode="continue", maximum_file_size=MAX,
                      file_size_increase_steps=GRANULE) as r:
        r.append(b"more")
    assert read_stream(stem, "dat") == data.tobytes() + b"more"
    # Without a record there is nothing to continue; segment 0 stays.
    lone = os.path.join(workdir, "lone")
    make_segment_zero_alone(lone)
    with pytest.raises(FileExistsError, match="nothing to continue"):
        mmf.Recorder(lone, "dat", mode="continue")
    assert not os.path.exists(lone + ".dat.mmfrec")


def test_replace_removes_only_the_recordings_own_files(workdir):
    stem = os.path.join(workdir, "run")
    record(stem, pattern(3 * MAX))
    assert os.path.exists(segment_path(stem, "dat", 2, False))
    with open(os.path.join(workdir, "run.txt"), "wb") as f:
        f.write(b"beside it")
    with open(os.path.join(workdir, "victim"), "wb") as f:
        f.write(b"pointed at")
    os.symlink(os.path.join(workdir, "victim"), os.path.join(workdir, "run9.dat"))
    kept = {k: v for k, v in snapshot(workdir).items() if k in ("run.txt", "victim", "run9.dat")}
    assert len(kept) == 3
    with mmf.Recorder(stem, "dat", mode="replace", maximum_file_size=MAX,
                      file_size_increase_steps=GRANULE) as r:
        with pytest.raises(OSError) as info:   # held: nothing removed
            mmf.Recorder(stem, "dat", mode="replace")
        assert info.value.errno == errno.EBUSY
        r.append(b"fresh")
    after = snapshot(workdir)
    assert {k: after[k] for k in kept} == kept
    assert after["run.dat"] == b"fresh"
    assert sorted(set(after) - set(kept)) == ["run.dat", "run.dat.mmfrec"]
    assert read_stream(stem, "dat") == b"fresh"


@pytest.mark.parametrize("call,error", [
    (lambda d: mmf.Recorder(os.path.join(d, "r"), "dat", durability="often"), ValueError),
    (lambda d: mmf.Recorder(os.path.join(d, "r"), "dat", mode="overwrite"), ValueError),
    (lambda d: mmf.Recorder(os.path.join(d, "r"), "dat", maximum_file_size=0), ValueError),
    (lambda d: mmf.Recorder(os.path.join(d, "r"), "dat", flush_interval=-1), ValueError),
    (lambda d: mmf.Recorder(os.path.join(d, "r"), "dat", flush_bytes=0), ValueError),
    (lambda d: mmf.Recorder(os.path.join(d, "r"), "dat", MAX), TypeError),
    (lambda d: mmf.Recorder(None, "dat"), TypeError),
    (lambda d: mmf.open_recording(os.path.join(d, "r"), "dat", chunk_size=0), ValueError),
    (lambda d: mmf.open_recording(os.path.join(d, "nothing"), "dat"), FileNotFoundError),
    (lambda d: mmf.Recorder(os.path.join(d, "no", "dir"), "dat"), FileNotFoundError),
    (lambda d: mmf.recover(os.path.join(d, "nothing"), "dat"), FileNotFoundError),
], ids=["durability", "mode", "size", "interval", "flush-bytes", "positional-option", "stem",
        "chunk-size", "no-recording", "no-directory", "recover-without-record"])
def test_bad_arguments_and_missing_files(workdir, call, error):
    with pytest.raises(error):
        call(workdir)
    assert os.listdir(workdir) == []


def test_closed_recorder_refuses_appends(workdir):
    r = mmf.Recorder(os.path.join(workdir, "run"), "dat")
    r.close()
    r.close()
    assert r.closed
    for call in (lambda: r.append(b"x"), r.rotate, r.sync):
        with pytest.raises(ValueError, match="closed"):
            call()


KILLED_CHILD = textwrap.dedent("""
    import os, sys
    import memmappedfileio as mmf
    from support import pattern

    data = memoryview(pattern(16 << 20))
    sizes = [int(s) for s in sys.argv[2].split(",")]
    r = mmf.Recorder(sys.argv[1], "dat", maximum_file_size=256 << 10,
                     file_size_increase_steps=64 << 10)
    done = 0
    for size in sizes:
        r.append(data[done:done + size])
        done += size
        os.write(1, b"%d\\n" % done)   # acknowledged
    sys.stdin.read()                   # wait to be killed
""")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_recorder_killed_with_sigkill_is_recovered_exactly(workdir, seed):
    stem = os.path.join(workdir, "run")
    rng = np.random.default_rng(seed)
    sizes = rng.integers(1, 40000, size=400)
    script = os.path.join(workdir, "child.py")
    with open(script, "w") as f:
        f.write(KILLED_CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, script, stem, ",".join(map(str, sizes))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    kill_after = int(rng.integers(50, 350))
    acknowledged = 0
    for _ in range(kill_after):
        acknowledged = int(child.stdout.readline())
    child.send_signal(signal.SIGKILL)
    assert child.wait() == -signal.SIGKILL
    child.stdout.close()
    child.stdin.close()

    report = mmf.recover(stem, "dat")
    assert report.had_record and not report.was_closed
    with mmf.open_recording(stem, "dat") as f:
        recovered = f.read()
    expected = pattern(16 << 20)
    # Every acknowledged byte, then at most the appends that returned
    # before the kill but after their acknowledgement was read.
    assert acknowledged <= len(recovered) <= int(np.cumsum(sizes)[-1])
    assert len(recovered) in set(np.cumsum(sizes).tolist())
    assert recovered == expected[:len(recovered)].tobytes()
    assert report.total == len(recovered)
    # The segments themselves hold exactly those bytes, no zero tail.
    assert read_stream(stem, "dat") == recovered
    assert len(segments(stem, "dat", False)) > 1
    assert mmf.recover(stem, "dat").was_closed
    # Recovery wrote the CRCs the dying recorder had not: every segment checks.
    with mmf.open_recording(stem, "dat") as f:
        verified = f.verify()
        assert verified.complete, verified.summary
        assert verified.checked == len(f.segments)


SYNCED_CHILD = textwrap.dedent("""
    import sys
    import memmappedfileio as mmf
    from support import pattern

    data = pattern(4000)
    r = mmf.Recorder(sys.argv[1], "dat", durability=sys.argv[2], flush_interval=3600.0)
    r.append(data[:1000])
    r.sync()
    r.append(data[1000:3000])
    r.sync()
    r.append(data[3000:])              # appended, not synced
    sys.stdout.write("synced\\n")
    sys.stdout.flush()
    sys.stdin.read()                   # wait to be killed
""")


@pytest.mark.parametrize("durability", ["none", "segment", "periodic"])
def test_sync_marks_what_was_appended_durable(workdir, durability):
    # Killed after two syncs and one more append: the record's durable
    # mark is where the last sync put it, and every byte reads back.
    stem = os.path.join(workdir, "run")
    script = os.path.join(workdir, "child.py")
    with open(script, "w") as f:
        f.write(SYNCED_CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, script, stem, durability],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    assert child.stdout.readline() == b"synced\n"
    child.send_signal(signal.SIGKILL)
    assert child.wait() == -signal.SIGKILL
    child.stdout.close()
    child.stdin.close()

    report = mmf.recover(stem, "dat")
    assert (report.durable_counter, report.durable_bytes) == (0, 3000)
    assert report.total == 4000
    assert report.bytes_lost == 0  # the same system: nothing past the mark is lost
    assert read_stream(stem, "dat") == pattern(4000).tobytes()


def test_a_failed_sync_raises_oserror_with_errno_and_filename(workdir):
    # Segment 0 removed under the recorder: its flush by name fails, at the
    # sync and again at the close.
    stem = os.path.join(workdir, "run")
    r = mmf.Recorder(stem, "dat")
    r.append(b"x" * 1000)
    r.sync()
    os.unlink(r.segment_path)
    for call in (r.sync, r.sync, r.close):
        with pytest.raises(OSError) as e:
            call()
        assert e.value.errno == errno.ENOENT
        assert e.value.filename == segment_path(stem, "dat", 0, False)
    assert r.closed


@pytest.mark.parametrize("enumerate_extension", [False, True], ids=["counter-in-stem", "counter-in-ext"])
def test_follow_reads_a_live_recording_across_rollovers(workdir, enumerate_extension):
    stem = os.path.join(workdir, "live")
    data = pattern(6 * MAX + 4321)
    got = []
    failure = []
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE,
                      enumerate_extension=enumerate_extension) as r:
        follower = mmf.open_recording(stem, "dat", follow=True,
                                      enumerate_extension=enumerate_extension, chunk_size=3000)

        def follow():
            try:
                with follower as f:
                    for chunk in f:
                        got.append(chunk)
            except BaseException as e:  # reported by the main thread
                failure.append(e)

        t = threading.Thread(target=follow)
        t.start()
        for n, start in enumerate(range(0, len(data), 7000)):
            if n == 40:
                r.rotate()
            r.append(data[start:start + 7000])
    t.join()
    assert not failure, failure
    assert b"".join(got) == data.tobytes()
    assert len(segments(stem, "dat", enumerate_extension)) >= 6


def test_follow_stop_ends_the_wait(workdir):
    stem = os.path.join(workdir, "live")
    with mmf.Recorder(stem, "dat") as r:
        r.append(b"before")
        with mmf.open_recording(stem, "dat", follow=True) as f:
            assert f.read(6) == b"before"
            result = []
            t = threading.Thread(target=lambda: result.append(f.read(100)))
            t.start()
            f.stop()
            t.join()
            assert result == [b""]


def test_a_recording_of_a_bare_writer_reads_from_its_segments(workdir):
    stem = os.path.join(workdir, "bare")
    data = pattern(3 * MAX)
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(stem, "dat")
        for start in range(0, len(data), 9000):
            w.append(data[start:start + 9000])
    with mmf.open_recording(stem, "dat") as f:
        assert not f.has_record
        assert f.read() == data.tobytes()
    with pytest.raises(FileNotFoundError):
        mmf.recover(stem, "dat")
    assert segment_path(stem, "dat", 1, False) in segments(stem, "dat", False)


def test_prefetch_is_the_recorders_own_setting(workdir):
    # The recorder's writer takes the setting; writers made afterwards
    # start with the default (off) as before.
    stem = os.path.join(workdir, "run")
    data = pattern(3 * MAX)
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE,
                      prefetch=True) as r:
        assert r.prefetch is True
        assert mmf.Writer(MAX, GRANULE).prefetch is False
        for start in range(0, len(data), 5000):
            r.append(data[start:start + 5000])
    with mmf.Recorder(os.path.join(workdir, "other"), "dat") as r:
        assert r.prefetch is False
    with mmf.open_recording(stem, "dat") as f:
        assert f.read() == data.tobytes()


# A recording made by the recorder of format version 1 (no CRCs), kept as it was.
VERSION1 = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                        "tests", "recording", "data", "version1")


def test_verify_passes_a_good_recording_and_leaves_the_stream_where_it_was(workdir):
    stem = os.path.join(workdir, "run")
    data = pattern(3 * MAX + 999)
    record(stem, data, rotate_at=(3,))
    with mmf.open_recording(stem, "dat") as f:
        assert f.read(1000) == data[:1000].tobytes()
        report = f.verify()
        assert report and report.ok and report.complete
        assert report.checked == len(f.segments) > 3
        assert (report.bad, report.unchecked, report.bad_counter, report.bad_path) == (0, [], None, None)
        assert f.tell() == 1000 and f.read() == data[1000:].tobytes()
    with mmf.open_recording(stem, "dat", follow=True) as f:
        with pytest.raises(ValueError):
            f.verify()
    f = mmf.open_recording(stem, "dat")
    f.close()
    with pytest.raises(ValueError):
        f.verify()


@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("at", ["first byte", "last byte"])
def test_verify_names_the_segment_a_flipped_byte_is_in(workdir, where, at):
    stem = os.path.join(workdir, "run")
    record(stem, pattern(3 * MAX + 999))
    with mmf.open_recording(stem, "dat") as f:
        listed = f.segments
        index = {"first": 0, "middle": len(listed) // 2, "last": len(listed) - 1}[where]
        target = listed[index]
        with open(target.path, "r+b") as segment:
            segment.seek(0 if at == "first byte" else target.length - 1)
            byte = segment.read(1)
            segment.seek(-1, os.SEEK_CUR)
            segment.write(bytes([byte[0] ^ 0x01]))
        report = f.verify()
    assert not report and not report.ok and not report.complete
    assert report.bad == 1 and report.checked == len(listed)
    assert report.bad_counter == target.counter and report.bad_path == target.path
    assert report.bad_start == sum(s.length for s in listed[:index])
    assert report.bad_length == target.length
    assert target.path in report.summary and "1 bad" in report.summary


def test_verify_reports_a_version_1_recording_unchecked(workdir):
    for name in ("run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"):
        shutil.copyfile(os.path.join(VERSION1, name), os.path.join(workdir, name))
    with mmf.open_recording(os.path.join(workdir, "run"), "dat") as f:
        report = f.verify()
        assert len(f.read()) == 300000
    assert report.ok and not report.complete
    assert report.checked == 0 and report.unchecked == [0, 1, 2]
    assert "3 unchecked" in report.summary


def test_slices_by_offset_and_length(workdir):
    stem = os.path.join(workdir, "run")
    data = pattern(3 * MAX + 999)
    record(stem, data)
    first = MAX  # the first segment's length: a slice across its end
    cases = [(first - 3, 10), (len(data) - 4, None), (5, 1 << 40), (None, 7), (len(data), None)]
    for offset, length in cases:
        with mmf.open_recording(stem, "dat", offset=offset, length=length) as f:
            start = offset or 0
            assert f.tell() == start
            end = len(data) if length is None else min(len(data), start + length)
            assert f.read() == data[start:end].tobytes(), (offset, length)
            assert f.tell() == end
    for options, error in [({"offset": len(data) + 1}, ValueError), ({"offset": -1}, ValueError),
                           ({"length": -2}, ValueError), ({"offset": 1.5}, TypeError),
                           ({"offset": 1, "since": 0}, ValueError),
                           ({"offset": 1, "follow": True}, ValueError),
                           ({"from_end": True}, ValueError), ({"since": 1.5}, TypeError)]:
        with pytest.raises(error):
            mmf.open_recording(stem, "dat", **options)


def test_slices_by_time_hold_every_byte_appended_between(workdir):
    stem = os.path.join(workdir, "run")
    data = pattern(6 * MAX)
    third = len(data) // 3
    before = time.time_ns()
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE) as r:
        for start in range(0, third, 4096):
            r.append(data[start:min(third, start + 4096)])
        since = time.time_ns()
        for start in range(third, 2 * third, 4096):
            r.append(data[start:min(2 * third, start + 4096)])
        until = time.time_ns()
        for start in range(2 * third, len(data), 4096):
            r.append(data[start:start + 4096])
    for low, high in [(since, until),
                      (datetime.datetime.fromtimestamp(since / 1e9, datetime.timezone.utc),
                       datetime.datetime.fromtimestamp(until / 1e9 + 1e-6).astimezone()),
                      (since, None), (None, until)]:
        with mmf.open_recording(stem, "dat", since=low, until=high) as f:
            start = f.tell()
            got = f.read()
        assert got == data[start:start + len(got)].tobytes()
        assert start <= (third if low is not None else 0)
        assert start + len(got) >= (2 * third if high is not None else len(data))
    with mmf.open_recording(stem, "dat") as f:
        times = [(s.first_time, s.last_time) for s in f.segments]
    assert len(times) >= 6
    previous = before
    for first, last in times:
        assert previous <= first <= last
        previous = last
    with pytest.raises(ValueError):
        mmf.open_recording(stem, "dat", since=until, until=since)
    for name in ("run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"):
        shutil.copyfile(os.path.join(VERSION1, name), os.path.join(workdir, "v1" + name[3:]))
    with mmf.open_recording(os.path.join(workdir, "v1"), "dat") as f:
        assert [(s.first_time, s.last_time) for s in f.segments] == [(None, None)] * 3
    with pytest.raises(ValueError, match="time"):
        mmf.open_recording(os.path.join(workdir, "v1"), "dat", since=before)


def test_follow_from_the_end_reads_only_what_comes_after(workdir):
    stem = os.path.join(workdir, "live")
    data = pattern(2 * MAX + 500)
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE) as r:
        r.append(data[:MAX + 100])
        f = mmf.open_recording(stem, "dat", follow=True, from_end=True)
        assert f.tell() == MAX + 100
        r.append(data[MAX + 100:])
    with f:
        assert f.read() == data[MAX + 100:].tobytes()
        assert f.tell() == len(data)


def test_close_from_another_thread_ends_a_waiting_follow_read(workdir):
    stem = os.path.join(workdir, "live")
    with mmf.Recorder(stem, "dat") as r:
        r.append(b"before")
        f = mmf.open_recording(stem, "dat", follow=True)
        assert f.read(6) == b"before"
        result = []

        def wait():
            try:
                result.append(f.read(100))
            except ValueError as e:  # closed before the read began
                result.append(e)

        t = threading.Thread(target=wait)
        t.start()
        f.close()
        t.join(60)  # a bound on a failure only: the close ends the read at once
        ended = not t.is_alive()
    t.join()
    assert ended, "close() left the read waiting for the recorder"
    assert result == [b""] or isinstance(result[0], ValueError)


def test_readline_reads_lines_in_chunks(workdir):
    stem = os.path.join(workdir, "lines")
    lines = [b"line %d %s\n" % (i, b"x" * (i % 50)) for i in range(5000)]
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE) as r:
        r.append_many(lines)
        r.append(b"no newline at the end")
    with mmf.open_recording(stem, "dat") as f:
        calls = []
        native = f._reader

        class Counting:
            def __getattr__(self, name):
                return getattr(native, name)

            def readinto(self, buffer):
                calls.append(len(buffer))
                return native.readinto(buffer)

        f._reader = Counting()
        assert f.readline() == lines[0]
        assert f.readline(3) == lines[1][:3]
        assert f.readline() == lines[1][3:]
        assert f.tell() == len(lines[0]) + len(lines[1])
        assert f.read(4) == lines[2][:4]
        rest = [f.readline() for _ in range(len(lines) - 2)]
        assert rest[0] == lines[2][4:] and rest[1:] == lines[3:]
        assert f.readline() == b"no newline at the end"
        assert f.readline() == b""
        total = sum(len(x) for x in lines) + 21
        assert len(calls) < total // 1000, f"{len(calls)} reads for {total} bytes"


def test_remove_recording_takes_it_away_but_not_a_live_one(workdir):
    stem = os.path.join(workdir, "run")
    with mmf.Recorder(stem, "dat", maximum_file_size=MAX, file_size_increase_steps=GRANULE) as r:
        r.append(pattern(3 * MAX))
        with pytest.raises(OSError) as e:
            mmf.remove_recording(stem, "dat")
        assert e.value.errno == errno.EBUSY
    with open(os.path.join(workdir, "run.txt"), "w") as f:
        f.write("beside")
    mmf.remove_recording(stem, "dat")
    assert os.listdir(workdir) == ["run.txt"]
    with pytest.raises(FileNotFoundError):
        mmf.open_recording(stem, "dat")


class _BytesPath:
    """An os.PathLike whose path is bytes, as os.fspath takes it."""

    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


# (stem, ext) as a caller gives them, from the directory's bytes path: the
# bytes names the files must carry.
NAME_FORMS = [
    ("str", lambda d: (os.fsdecode(d) + "/run", "dat"), b"run", b"dat"),
    ("bytes", lambda d: (d + b"/run", b"dat"), b"run", b"dat"),
    ("pathlike", lambda d: (pathlib.Path(os.fsdecode(d)) / "run", "dat"), b"run", b"dat"),
    ("bytes-pathlike", lambda d: (_BytesPath(d + b"/run"), b"dat"), b"run", b"dat"),
    ("utf8", lambda d: (os.fsdecode(d) + "/r\u00e9cit", "\u00e9t\u00e9"),
     "r\u00e9cit".encode(), "\u00e9t\u00e9".encode()),
]

# Names that are not UTF-8, as bytes and as os.listdir(str) lists them.
NON_UTF8_FORMS = [
    ("bytes", lambda d: (d + b"/run\xff", b"d\xe4t")),
    ("as-listed", lambda d: (os.fsdecode(d + b"/run\xff"), os.fsdecode(b"d\xe4t"))),
    ("bytes-pathlike", lambda d: (_BytesPath(d + b"/run\xff"), b"d\xe4t")),
]


def _files(root, stem, ext):
    return [root + b"/" + n for n in (stem + b"." + ext, stem + b"1." + ext, stem + b"2." + ext)]


@pytest.mark.parametrize("form,name,stem,ext", NAME_FORMS, ids=[f[0] for f in NAME_FORMS])
def test_names_in_every_form_a_path_takes_reach_the_files_as_bytes(workdir, form, name, stem,
                                                                  ext):
    root = os.fsencode(workdir)
    given_stem, given_ext = name(root)
    data = pattern(3 * 5000)
    with mmf.Recorder(given_stem, given_ext) as r:
        r.append(data[:5000])
        # The paths the recorder gives back are the files' own, as os.fsdecode makes them.
        assert os.fsencode(r.segment_path) == root + b"/" + stem + b"." + ext
        with pytest.raises(OSError) as busy:
            mmf.Recorder(given_stem, given_ext)
        assert busy.value.errno == errno.EBUSY
        assert os.fsencode(busy.value.filename).startswith(root + b"/" + stem)
        for start in (5000, 10000):
            r.rotate()
            r.append(data[start:start + 5000])
        record_path = r.record_path
    assert sorted(os.listdir(root)) == sorted(
        [os.path.basename(p) for p in _files(root, stem, ext)] + [stem + b"." + ext + b".mmfrec"])
    assert os.fsencode(record_path) == root + b"/" + stem + b"." + ext + b".mmfrec"
    with mmf.open_recording(given_stem, given_ext) as f:
        assert [os.fsencode(s.path) for s in f.segments] == _files(root, stem, ext)
        assert f.verify().ok
        assert f.read() == data.tobytes()
    assert mmf.recover(given_stem, given_ext).was_closed
    with mmf.Recorder(given_stem, given_ext, mode="continue") as r:
        r.append(b"tail")
    with mmf.open_recording(given_stem, given_ext, offset=len(data)) as f:
        assert f.read() == b"tail"
    mmf.remove_recording(given_stem, given_ext)
    assert os.listdir(root) == []


@pytest.mark.parametrize("form,name", NON_UTF8_FORMS, ids=[f[0] for f in NON_UTF8_FORMS])
def test_names_that_are_not_utf8_are_read_as_given_and_refused_where_files_are_made(workdir, form,
                                                                                   name):
    root = os.fsencode(workdir)
    given_stem, given_ext = name(root)
    # The writer names what it creates in UTF-16: refused, saying why, nothing made.
    for make in (lambda: mmf.Recorder(given_stem, given_ext),
                 lambda: mmf.Writer(MAX, GRANULE).open(given_stem, given_ext)):
        with pytest.raises(ValueError, match="not UTF-8.*UTF-16"):
            make()
        assert os.listdir(root) == []
    # A recording whose files carry such names (renamed to them) is read,
    # verified, recovered and removed by the names as given.
    data = pattern(3 * 5000)
    made = os.path.join(workdir, "made")
    with mmf.Recorder(made, "dat") as r:
        for start in (0, 5000, 10000):
            if start:
                r.rotate()
            r.append(data[start:start + 5000])
    stem, ext = b"run\xff", b"d\xe4t"
    for old, new in zip(_files(root, b"made", b"dat"), _files(root, stem, ext)):
        os.rename(old, new)
    os.rename(os.fsencode(made) + b".dat.mmfrec", root + b"/" + stem + b"." + ext + b".mmfrec")
    with mmf.open_recording(given_stem, given_ext) as f:
        assert [os.fsencode(s.path) for s in f.segments] == _files(root, stem, ext)
        assert all(open(s.path, "rb") for s in f.segments)
        assert "\\xff" in repr(f.segments[0]) or "\udcff" in repr(f.segments[0])
        report = f.verify()
        assert report.ok and report.checked == 3
        assert f.read() == data.tobytes()
    with mmf.open_recording(given_stem, given_ext, offset=7000, length=100) as f:
        assert f.read() == data.tobytes()[7000:7100]
    assert mmf.recover(given_stem, given_ext).was_closed
    mmf.remove_recording(given_stem, given_ext)
    assert os.listdir(root) == []
    with pytest.raises(FileNotFoundError) as missing:
        mmf.open_recording(given_stem, given_ext)
    assert missing.value.filename is None or os.fsencode(missing.value.filename).startswith(
        root + b"/" + stem)


def test_a_stem_the_filesystem_encoding_cannot_carry_is_refused(workdir):
    # A lone surrogate that os.fsdecode never makes (not one of U+DC80..U+DCFF).
    with pytest.raises(ValueError):
        mmf.Recorder(os.path.join(workdir, "run\ud800"), "dat")
    with pytest.raises(ValueError):
        mmf.open_recording(os.path.join(workdir, "run\ud800"), "dat")
    assert os.listdir(workdir) == []


def test_fileno_is_unsupported_as_on_ios_objects_without_a_descriptor(workdir):
    stem = os.path.join(workdir, "run")
    writer = mmf.Writer(MAX, GRANULE)
    with mmf.Recorder(stem, "dat") as r:
        r.append(b"x")
        objects = [r, writer, io.BytesIO()]
        for obj in objects:
            with pytest.raises(io.UnsupportedOperation):
                obj.fileno()
    with mmf.open_recording(stem, "dat") as f:
        with pytest.raises(io.UnsupportedOperation):
            f.fileno()
    # After close as well: the answer is the same, never an AttributeError.
    for obj in (r, writer, f):
        with pytest.raises(io.UnsupportedOperation):
            obj.fileno()
