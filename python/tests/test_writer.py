"""memmappedfileio.Writer: the bytes on disk, buffers of every kind, errors."""

import array
import errno
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import memmappedfileio as mmf
from support import GRANULE, pattern, read_stream, segment_path, segments

MAX = 4 * GRANULE  # small segments, so that short streams cross rollovers


@pytest.mark.parametrize("enumerate_extension", [False, True], ids=["counter-in-stem", "counter-in-ext"])
def test_round_trip_across_rollovers(workdir, enumerate_extension):
    stem = os.path.join(workdir, "run")
    data = pattern(5 * MAX + 12345)
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(stem, "dat", enumerate_extension)
        for start in range(0, len(data), 7000):
            w.append(data[start:start + 7000])
        assert w.total_accepted == len(data)
        assert w.segment_name == segment_path(stem, "dat", w.segment_counter, enumerate_extension)
    assert w.closed
    names = segments(stem, "dat", enumerate_extension)
    assert len(names) >= 5
    assert sorted(os.listdir(workdir)) == sorted(os.path.basename(n) for n in names)
    assert read_stream(stem, "dat", enumerate_extension) == data.tobytes()
    # Every segment but the last was trimmed at its rollover, the last at close.
    assert all(os.path.getsize(n) <= MAX for n in names)


@pytest.mark.parametrize("enumerate_extension", [False, True], ids=["counter-in-stem", "counter-in-ext"])
# The directory is emptied at the start of each example.
@settings(max_examples=40, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(sizes=st.lists(st.integers(min_value=0, max_value=3 * GRANULE), max_size=30))
def test_random_appends_match_the_bytes_on_disk(workdir, enumerate_extension, sizes):
    stem = os.path.join(workdir, "model")
    for name in os.listdir(workdir):
        os.remove(os.path.join(workdir, name))
    model = bytearray()
    with mmf.Writer(3 * GRANULE, GRANULE) as w:
        w.open(stem, "bin", enumerate_extension)
        for size in sizes:
            block = pattern(size, len(model))
            w.append(block)
            model += block.tobytes()
            assert w.total_accepted == len(model)
    assert read_stream(stem, "bin", enumerate_extension) == bytes(model)
    assert len(os.listdir(workdir)) == len(segments(stem, "bin", enumerate_extension))


BASE = np.arange(24 * 30 * 4, dtype=np.uint16).reshape(24, 30, 4)
ARRAYS = {
    "uint8": np.arange(1000, dtype=np.uint8),
    "int16-2d": np.arange(6000, dtype=np.int16).reshape(60, 100),
    "float64-3d": np.linspace(0, 1, 2 * 3 * 4000).reshape(2, 3, 4000),
    "complex128": np.arange(500) * (1 + 2j),
    "bool": np.arange(999) % 3 == 0,
    "structured": np.array([(i, i * 0.5) for i in range(300)], dtype=[("a", "<i4"), ("b", "<f8")]),
    "0-d": np.array(123456789, dtype=np.int64),
    "empty": np.empty((0, 5), dtype=np.float32),
    "fortran": np.asfortranarray(BASE),
    "transposed": BASE.T,
    "region-of-interest": BASE[3:20, 5:25],
    "every-other-row": BASE[::2],
    "every-other-item": BASE[:, :, ::2],
    "reversed": BASE[::-1, ::-1],
    "broadcast": np.broadcast_to(np.arange(7, dtype=np.int32), (5, 7)),
}


@pytest.mark.parametrize("name", list(ARRAYS))
def test_numpy_arrays_go_in_as_tobytes_gives_them(workdir, name):
    a = ARRAYS[name]
    stem = os.path.join(workdir, "arr")
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(stem, "npy")
        w.append(a)
        w.append(a)
        assert w.total_accepted == 2 * a.nbytes
    assert read_stream(stem, "npy") == 2 * a.tobytes()


def test_every_buffer_kind(workdir):
    stem = os.path.join(workdir, "kinds")
    raw = bytes(range(256)) * 40
    blocks = [raw, bytearray(raw), memoryview(raw)[100:5000], array.array("d", [1.5] * 300),
              memoryview(bytearray(raw)).cast("I")[::3]]
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(stem, "dat")
        for block in blocks:
            w.append(block)
    assert read_stream(stem, "dat") == b"".join(memoryview(b).tobytes() for b in blocks)


def test_append_leaves_no_reference_or_export_behind(workdir):
    stem = os.path.join(workdir, "refs")
    small = np.arange(2, dtype=np.uint64)  # 16 bytes
    grown = bytearray(b"x" * 16)
    view = memoryview(b"y" * 16)
    def refs():
        return sys.getrefcount(small), sys.getrefcount(grown), sys.getrefcount(view)

    before = refs()
    with mmf.Writer(1 << 30, 1 << 24) as w:
        w.open(stem, "dat")
        for _ in range(1_000_000):
            w.append(small)
        for _ in range(100_000):
            w.append(grown)
            w.append(view)
        total = w.total_accepted
    assert total == 16 * 1_200_000
    assert refs() == before
    grown.extend(b"z")  # a buffer still exported could not be resized
    # Failing appends release what they took, too.
    for _ in range(10_000):
        with pytest.raises(ValueError):
            w.append(small)
    assert refs() == before
    assert os.path.getsize(stem + ".dat") == total


BAD_CONSTRUCTION = [
    (("1", GRANULE), TypeError),
    ((1.5, GRANULE), TypeError),
    ((None, GRANULE), TypeError),
    ((1 << 64, GRANULE), OverflowError),
    ((1 << 63, 1), OverflowError),
    ((MAX, -(1 << 63) - 1), OverflowError),
    ((0, GRANULE), ValueError),
    ((MAX, -1), ValueError),
]


@pytest.mark.parametrize("args,error", BAD_CONSTRUCTION, ids=[repr(a) for a, _ in BAD_CONSTRUCTION])
def test_bad_construction_arguments(args, error):
    with pytest.raises(error):
        mmf.Writer(*args)


BAD_OPEN = [
    ((None, "dat"), TypeError),
    ((123, "dat"), TypeError),
    (("run\0x", "dat"), ValueError),
    (("run", "d\0t"), ValueError),
    ((b"run\xff", "dat"), ValueError),  # not UTF-8: no Unicode name for the writer
]


@pytest.mark.parametrize("args,error", BAD_OPEN, ids=[repr(a) for a, _ in BAD_OPEN])
def test_bad_names_open_nothing(workdir, args, error):
    w = mmf.Writer(MAX, GRANULE)
    cwd = os.getcwd()
    os.chdir(workdir)
    try:
        with pytest.raises(error):
            w.open(*args)
    finally:
        os.chdir(cwd)
    assert w.closed
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("data,error", [(1, TypeError), ("text", TypeError), (None, TypeError),
                                        ([1, 2], TypeError)])
def test_append_refuses_what_has_no_buffer(workdir, data, error):
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(os.path.join(workdir, "run"), "dat")
        with pytest.raises(error):
            w.append(data)
        w.append(b"ok")
    assert read_stream(os.path.join(workdir, "run"), "dat") == b"ok"


def test_closed_writer_refuses_appends(workdir):
    w = mmf.Writer(MAX, GRANULE)
    with pytest.raises(ValueError, match="closed"):
        w.append(b"x")
    w.open(os.path.join(workdir, "run"), "dat")
    w.close()
    w.close()  # allowed any number of times
    with pytest.raises(ValueError, match="closed"):
        w.append(b"")


def test_os_paths_and_bytes_names(workdir):
    import pathlib
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(pathlib.Path(workdir) / "p", "dat")
        w.append(b"1")
        w.open(os.fsencode(os.path.join(workdir, "q")), b"dat")  # trims p.dat, counter runs on
        w.append(b"2")
    assert open(os.path.join(workdir, "p.dat"), "rb").read() == b"1"
    assert open(os.path.join(workdir, "q1.dat"), "rb").read() == b"2"


def test_open_failures_raise_oserror_with_the_cause(workdir):
    w = mmf.Writer(MAX, GRANULE)
    missing = os.path.join(workdir, "no", "such", "run")
    with pytest.raises(FileNotFoundError) as info:
        w.open(missing, "dat")
    assert info.value.errno == errno.ENOENT
    assert info.value.strerror == os.strerror(errno.ENOENT)
    assert info.value.filename == missing + ".dat"
    assert "CreateFileW" in "".join(getattr(info.value, "__notes__", ["CreateFileW"]))
    assert w.closed

    os.mkdir(os.path.join(workdir, "run.dat"))
    with pytest.raises(IsADirectoryError) as info:
        w.open(os.path.join(workdir, "run"), "dat")
    assert info.value.errno == errno.EISDIR
    assert w.closed


def test_a_segment_in_the_way_at_rollover_fails_the_append(workdir):
    stem = os.path.join(workdir, "run")
    os.mkdir(stem + "1.dat")
    data = pattern(2 * MAX)
    with mmf.Writer(MAX, GRANULE) as w:
        w.open(stem, "dat")
        with pytest.raises(IsADirectoryError) as info:
            for start in range(0, len(data), 7000):
                w.append(data[start:start + 7000])
        assert info.value.filename == stem + "1.dat"
        accepted = w.total_accepted
    assert 0 < accepted < len(data)
    assert open(stem + ".dat", "rb").read() == data[:accepted].tobytes()


FULL_DISK_CHILD = textwrap.dedent("""
    import errno, os, sys
    import numpy as np
    import memmappedfileio as mmf
    from support import pattern

    stem = os.path.join(sys.argv[1], "run")
    data = pattern(64 << 20)
    w = mmf.Writer(1 << 30, 64 << 10)
    w.open(stem, "dat")
    block = 100_000
    done = 0
    try:
        while True:
            w.append(data[done:done + block])
            done += block
    except OSError as e:
        assert e.errno == errno.ENOSPC, e
        assert e.strerror == os.strerror(errno.ENOSPC), e
        assert e.filename == stem + ".dat", e
        accepted = w.total_accepted
        assert done <= accepted < done + block, (done, accepted)
    w.close()
    on_disk = open(stem + ".dat", "rb").read()
    assert on_disk == data[:accepted].tobytes(), (len(on_disk), accepted)
    print("full", done, accepted)
""")


def test_a_full_disk_raises_enospc_and_keeps_the_bytes_before_it(workdir):
    # A 1 MiB tmpfs in a mount namespace of the child's own.
    mnt = os.path.join(workdir, "mnt")
    os.mkdir(mnt)
    script = os.path.join(workdir, "child.py")
    with open(script, "w") as f:
        f.write(FULL_DISK_CHILD)
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare(1)")
    shell = (f'mount -t tmpfs -o size=1m tmpfs "{mnt}" || exit 77; '
             f'exec "{sys.executable}" "{script}" "{mnt}"')
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for flags in (["-m"], ["-r", "-m"]):
        proc = subprocess.run([unshare, *flags, "sh", "-c", shell], env=env,
                              capture_output=True, text=True)
        if proc.returncode != 77 and "unshare failed" not in proc.stderr:
            break
    else:
        pytest.skip("mounting a tmpfs is not permitted here: " + proc.stderr.strip())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("full ")


def test_arrays_of_python_objects_are_refused(workdir):
    stem = os.path.join(workdir, "run")
    with mmf.Writer(MAX, GRANULE) as w, mmf.Recorder(stem + "r", "dat") as r:
        w.open(stem, "dat")
        for objects in (np.array([object(), 1], dtype=object),
                        np.array([(1, None)], dtype=[("a", "<i4"), ("b", "O")])):
            for target in (w, r):
                with pytest.raises(TypeError, match="objects"):
                    target.append(objects)
        # A field name holding an O is no object field.
        named = np.array([(1, 2.5)], dtype=[("Obj", "<i4"), ("OO", "<f8")])
        w.append(named)
        r.append(named)
    assert read_stream(stem, "dat") == named.tobytes()
    assert read_stream(stem + "r", "dat") == named.tobytes()


@pytest.mark.parametrize("method", ["append_many", "writelines"])
def test_append_many_appends_each_block_as_append_does(workdir, method):
    blocks = [b"a", bytearray(b"bc"), memoryview(b"def"), np.arange(4, dtype=np.uint16),
              np.arange(12, dtype=np.uint8).reshape(3, 4)[:, ::2]]
    expected = b"".join(bytes(memoryview(np.ascontiguousarray(b)).cast("B")) for b in blocks)
    for stem, make in (("w", lambda s: mmf.Writer(MAX, GRANULE)),
                       ("r", lambda s: mmf.Recorder(s, "dat", maximum_file_size=MAX,
                                                    file_size_increase_steps=GRANULE))):
        path = os.path.join(workdir, stem)
        with make(path) as target:
            if stem == "w":
                target.open(path, "dat")
            getattr(target, method)(iter(blocks))       # any iterable
            getattr(target, method)(b for b in blocks)  # a generator too
            with pytest.raises(TypeError):
                getattr(target, method)([b"ok", 5, b"never"])  # stops at the bad block
            with pytest.raises(TypeError):
                getattr(target, method)(7)
        assert read_stream(path, "dat") == expected * 2 + b"ok"
    w = mmf.Writer(MAX, GRANULE)
    with pytest.raises(ValueError, match="closed"):
        w.append_many([b"x"])


def test_methods_have_signatures_and_the_package_its_metadata():
    import importlib.metadata
    import inspect
    assert importlib.metadata.version("memmappedfileio") == mmf.__version__
    for cls, name, params in [(mmf.Writer, "append", ["self", "data"]),
                              (mmf.Writer, "append_many", ["self", "blocks"]),
                              (mmf.Writer, "open", ["self", "stem", "ext", "enumerate_extension"]),
                              (mmf.Recorder, "append", ["self", "data"]),
                              (mmf.Recorder, "writelines", ["self", "blocks"])]:
        assert list(inspect.signature(getattr(cls, name)).parameters) == params, (cls, name)
    assert list(inspect.signature(mmf.Writer).parameters) == ["maximum_file_size",
                                                             "file_size_increase_steps"]
    assert inspect.signature(mmf.Recorder).parameters["mode"].default == "new"
    assert list(inspect.signature(mmf.recover).parameters) == ["stem", "ext", "enumerate_extension"]
    # Every public method of every class, and the dunders a user calls.
    unsigned = []
    for cls in (mmf.Writer, mmf.Recorder, mmf.RecoveryReport, mmf.SegmentInfo, mmf.VerifyReport,
                mmf.RecordingFile):
        for name, member in inspect.getmembers(cls):
            if callable(member) and (not name.startswith("_") or
                                     name in ("__init__", "__enter__", "__exit__", "__repr__",
                                              "__bool__")):
                try:
                    inspect.signature(member)
                except (ValueError, TypeError):
                    unsigned.append(f"{cls.__name__}.{name}")
    assert unsigned == []
