"""Record streams of bytes into rolling segment files through memory-mapped
views, and read recordings back.

    import numpy as np
    import memmappedfileio as mmf

    with mmf.Writer(maximum_file_size=1 << 30, file_size_increase_steps=64 << 20) as w:
        w.open("/data/run", "dat")            # run.dat, run1.dat, ...
        w.append(np.zeros((480, 640), np.uint16))   # no copy of its own

    with mmf.Recorder("/data/run", "dat", durability="segment") as r:
        r.append(b"...")                      # exact after kill -9: see recover()

    with mmf.Recorder("/data/run", "dat", mode="continue") as r:
        r.append(b"...")                      # after its last segment; "replace" starts over

    with mmf.open_recording("/data/run", "dat", follow=True) as f:
        for chunk in f:                       # bytes, in order, until closed
            consume(chunk)

    with mmf.open_recording("/data/run", "dat") as f:
        report = f.verify()                   # each segment against its CRC-32C

Writer and Recorder raise OSError (errno, strerror, filename from the
writer's cause) instead of returning results; see help(Writer).
"""

import datetime
import io

from ._native import (
    RecoveryReport,
    Recorder,
    SegmentInfo,
    VerifyReport,
    Writer,
    _Reader,
    recover,
    remove_recording,
)

__all__ = [
    "Writer",
    "Recorder",
    "RecoveryReport",
    "SegmentInfo",
    "VerifyReport",
    "RecordingFile",
    "open_recording",
    "recover",
    "remove_recording",
]

__version__ = "0.1.0"

# help() and repr() name the package, not its native part.
for _cls in (Writer, Recorder, RecoveryReport, SegmentInfo, VerifyReport):
    _cls.__module__ = __name__
recover.__module__ = __name__
remove_recording.__module__ = __name__
del _cls

#: Chunk size of iteration over a RecordingFile.
DEFAULT_CHUNK_SIZE = 1 << 20

# What readline() reads at a time.
_LINE_CHUNK = 1 << 16


class RecordingFile(io.RawIOBase):
    """A recording's stream, read in counter order, as a binary file.

    Made by open_recording(). read(), readinto() (into a bytearray, a
    memoryview or a writable C-contiguous numpy array, with no copy of its
    own), readall() and iteration in chunks: ``for chunk in f`` yields bytes
    objects of up to chunk_size bytes (DEFAULT_CHUNK_SIZE unless given to
    open_recording), not lines.

    With a record the stream is exactly the committed bytes, never the zero
    tail of a segment being written or left by a crash. Following, a read
    waits for new bytes until the recorder closes the recording (then the
    end: b""), or stop() is called from another thread. A recorder that died
    without closing ends the stream with OSError ("recover it").
    """

    def __init__(self, reader, name, chunk_size):
        super().__init__()
        self._reader = reader
        self._name = name
        self._chunk_size = chunk_size
        # Bytes readline() read past the line it returned: the next reads
        # hand them out first.
        self._pending = bytearray()

    @property
    def name(self):
        """The stem the recording was opened with."""
        return self._name

    def readable(self):
        return True

    def seekable(self):
        return False

    def writable(self):
        return False

    def seek(self, offset, whence=io.SEEK_SET):
        """Not supported: a recording is read in order."""
        raise io.UnsupportedOperation("seek")

    def truncate(self, size=None):
        """Not supported: a recording is read-only."""
        raise io.UnsupportedOperation("truncate")

    def write(self, data):
        """Not supported: a recording is read-only (record with Recorder)."""
        raise io.UnsupportedOperation("write")

    def __enter__(self):
        self._checkClosed()
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()

    def readinto(self, buffer):
        """Reads up to len(buffer) bytes into buffer; returns the count, 0 at
        the end. The GIL is released while it reads (and waits)."""
        reader = self._open_reader()
        if self._pending:
            out = memoryview(buffer).cast("B")
            n = min(len(out), len(self._pending))
            out[:n] = self._pending[:n]
            del self._pending[:n]
            return n
        return reader.readinto(buffer)

    def _open_reader(self):
        # The native reader, or ValueError once closed (also by a close()
        # another thread makes meanwhile).
        reader = self._reader
        if reader is None or self.closed:
            raise ValueError("I/O operation on closed file.")
        return reader

    def readline(self, size=-1):
        """Reads up to and including the next b"\n" (or size bytes, or to
        the end), in chunks: never a read call per byte."""
        reader = self._open_reader()
        if size is None:
            size = -1
        line = bytearray()
        while size < 0 or len(line) < size:
            if not self._pending:
                chunk = bytearray(_LINE_CHUNK)
                n = reader.readinto(chunk)
                if n == 0:
                    break
                self._pending = chunk
                del self._pending[n:]
            want = len(self._pending) if size < 0 else min(len(self._pending), size - len(line))
            end = self._pending.find(b"\n", 0, want)
            take = want if end < 0 else end + 1
            line += self._pending[:take]
            del self._pending[:take]
            if end >= 0:
                break
        return bytes(line)

    def stop(self):
        """Ends a follow: the read waiting now, or the next one, returns what
        it has and then the stream ends. Safe from any thread."""
        reader = self._reader
        if reader is not None:
            reader.stop()

    def tell(self):
        """The offset in the recording of the next byte a read hands out:
        the slice's start (0 without one) plus the bytes read so far."""
        self._checkClosed()
        return self._reader.position - len(self._pending)

    @property
    def segments(self):
        """The segments (SegmentInfo: counter, path, size, length) as listed
        when opened (while following, as far as seen)."""
        self._checkClosed()
        return self._reader.segments

    @property
    def has_record(self):
        """True when the recording has a commit record."""
        self._checkClosed()
        return self._reader.has_record

    @property
    def total_bytes(self):
        """Bytes of the recording as listed when opened."""
        self._checkClosed()
        return self._reader.total_bytes

    def verify(self):
        """Reads every segment and compares its CRC-32C with the one the
        record holds; returns a VerifyReport. A damaged segment is a finding
        (report.ok false; report.bad_counter, bad_path and bad_start name
        the first), not an exception; segments with nothing to check against
        are listed in report.unchecked, never taken as good. The stream's
        position stays where it was; the GIL is released while it reads.
        Raises OSError when a segment cannot be read, ValueError on a
        recording opened with follow=True."""
        self._checkClosed()
        return self._reader.verify()

    def readall(self):
        """Reads to the end of the stream (following: until it closes)."""
        chunks = []
        while True:
            chunk = self.read(self._chunk_size)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)

    def close(self):
        """Closes the stream; from another thread it also ends a read
        waiting there for a followed recording (it returns what it has)."""
        if not self.closed:
            reader = self._reader
            if reader is not None:
                reader.stop()
            super().close()
            self._reader = None

    def __iter__(self):
        self._checkClosed()
        return self

    def __next__(self):
        chunk = self.read(self._chunk_size)
        if not chunk:
            raise StopIteration
        return chunk


_NO_TIME = -(1 << 63)


def _time_ns(value, name):
    """A time bound as ns since the Unix epoch: a datetime (a naive one is
    local time, as datetime.timestamp() takes it) or an int of ns, as
    time.time_ns() gives."""
    if value is None:
        return _NO_TIME
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.astimezone()
        delta = value - _EPOCH
        return (delta.days * 86400 + delta.seconds) * 10**9 + delta.microseconds * 1000
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    raise TypeError(f"{name} must be a datetime or an int of ns since the epoch, "
                    f"not {type(value).__name__}")


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def open_recording(stem, ext, follow=False, *, offset=None, length=None,
                   since=None, until=None, from_end=False,
                   enumerate_extension=False, chunk_size=DEFAULT_CHUNK_SIZE,
                   poll_interval=0.002, wait_for_start=0.0):
    """Opens a recording for reading, as a binary file (RecordingFile).

    The segments are read by counter (run.dat, run1.dat, ... or with
    enumerate_extension run.dat0, run.dat1, ...), each up to the bytes the
    record commits in it; a recording without a record (made by a bare
    Writer) is read from counter 0 up to the first missing counter.

    offset and length read a slice of the stream: from byte offset, at most
    length bytes (a length past the end reads up to it); nothing before the
    segment holding offset is read. since and until (a datetime, or an int
    of ns since the epoch as time.time_ns() gives) read the bytes appended
    between them, widened to the time points the record holds around them;
    a recording whose record holds no times raises ValueError. tell() gives
    the offset in the recording of the next byte.

    follow=True reads a live recording as it grows, across rollovers and
    rotations, and ends when the record says closed; from_end=True starts
    at its live end, as tail -F does. Stores into the mapped record raise
    no file event, so the follower also polls the record, at most
    poll_interval seconds apart. A recording that does not exist yet is
    waited for up to wait_for_start seconds.

    Raises FileNotFoundError when no file of the recording exists, OSError
    when the record does not fit the files (a missing or short segment),
    ValueError for a slice that does not fit the recording or the mode.
    """
    if chunk_size <= 0:
        raise ValueError("chunk_size must be positive")
    sliced = offset is not None or length is not None
    timed = since is not None or until is not None
    if follow and (sliced or timed):
        raise ValueError("offset, length, since and until read a finished recording, "
                         "not one followed")
    if from_end and not follow:
        raise ValueError("from_end needs follow=True")
    if sliced and timed:
        raise ValueError("a slice is by offset and length or by since and until, not both")
    for value, name in ((offset, "offset"), (length, "length")):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
        if value is not None and value < 0:
            raise ValueError(f"{name} must be >= 0")
    reader = _Reader(stem, ext, enumerate_extension, follow, poll_interval,
                     wait_for_start, bool(from_end),
                     0 if offset is None else offset,
                     -1 if length is None else length,
                     _time_ns(since, "since"), _time_ns(until, "until"))
    return RecordingFile(reader, stem, chunk_size)
