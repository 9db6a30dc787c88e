"""An independent model of the segment names to read a stream back by, and
the test streams."""

import os

import numpy as np

GRANULE = 64 << 10


def segment_path(stem, ext, counter, enumerate_extension):
    """run.dat, run1.dat, ... or run.dat0, run.dat1, ..."""
    if enumerate_extension:
        return f"{stem}.{ext}{counter}"
    return f"{stem}{counter if counter else ''}.{ext}"


def segments(stem, ext, enumerate_extension):
    """The paths of the segments from counter 0 up to the first missing one."""
    found = []
    while os.path.exists(segment_path(stem, ext, len(found), enumerate_extension)):
        found.append(segment_path(stem, ext, len(found), enumerate_extension))
    return found


def read_stream(stem, ext, enumerate_extension=False):
    """The segments concatenated, in counter order."""
    data = bytearray()
    for path in segments(stem, ext, enumerate_extension):
        with open(path, "rb") as f:
            data += f.read()
    return bytes(data)


def pattern(size, start=0):
    """size bytes of a stream whose 8-byte words hold their own offset,
    from byte offset start on."""
    first = start // 8
    words = np.arange(first, (start + size + 15) // 8 + 1, dtype="<u8")
    skip = start - first * 8
    return words.view(np.uint8)[skip:skip + size]
