"""The C interface from Python's ctypes, as docs/bindings.md shows it.

    python3 mmf_ctypes_test.py PATH_TO_LIBMEMMAPPEDFILEIO
"""
import ctypes
import errno
import os
import sys
import tempfile
import unittest

LIBRARY = sys.argv.pop(1) if len(sys.argv) > 1 else "libMemMappedFileIO.so.0"

# The codes this test meets, from the one list in mmf.h.
MMF_OK = 0
MMF_MAPPING_FAILED = -1
MMF_VIEW_FAILED = -2
MMF_NULL_DATA = -3
MMF_NULL_ARGUMENT = -5
MMF_INVALID_NAME = -6


def load(path):
    mmf = ctypes.CDLL(path)
    mmf.mmf_create.restype = ctypes.c_void_p
    mmf.mmf_create.argtypes = [ctypes.c_int64, ctypes.c_int64]
    mmf.mmf_open_utf8.restype = ctypes.c_int
    mmf.mmf_open_utf8.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                  ctypes.c_char_p, ctypes.c_int]
    mmf.mmf_open_utf16.restype = ctypes.c_int
    mmf.mmf_open_utf16.argtypes = [ctypes.c_void_p,
                                   ctypes.POINTER(ctypes.c_uint16),
                                   ctypes.POINTER(ctypes.c_uint16),
                                   ctypes.c_int]
    mmf.mmf_append.restype = ctypes.c_int64
    mmf.mmf_append.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    mmf.mmf_close.restype = None
    mmf.mmf_close.argtypes = [ctypes.c_void_p]
    mmf.mmf_destroy.restype = None
    mmf.mmf_destroy.argtypes = [ctypes.c_void_p]
    mmf.mmf_granularity.restype = ctypes.c_int64
    mmf.mmf_granularity.argtypes = []
    mmf.mmf_last_error.restype = ctypes.c_int
    mmf.mmf_last_error.argtypes = [ctypes.c_void_p]
    mmf.mmf_last_error_message.restype = ctypes.c_size_t
    mmf.mmf_last_error_message.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    return mmf


def utf16z(text):
    """A null-terminated UTF-16 string in native byte order."""
    units = text.encode("utf-16-le" if sys.byteorder == "little" else "utf-16-be")
    array = (ctypes.c_uint16 * (len(units) // 2 + 1))()
    ctypes.memmove(array, units, len(units))
    return array


class CtypesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mmf = load(LIBRARY)

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(dir=os.environ.get("MMF_TEST_TMPDIR"))
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_granularity(self):
        g = self.mmf.mmf_granularity()
        self.assertGreater(g, 0)
        self.assertEqual(g & (g - 1), 0)

    def test_stream_round_trip(self):
        mmf = self.mmf
        data = os.urandom(3 * 1024 * 1024 + 17)
        w = mmf.mmf_create(1 << 20, 1 << 16)
        self.assertTrue(w)
        stem = os.path.join(self.dir, "run").encode()
        self.assertEqual(mmf.mmf_open_utf8(w, stem, b"dat", 0), MMF_OK)
        view = memoryview(data)
        for start in range(0, len(data), 250000):
            block = bytes(view[start:start + 250000])
            self.assertEqual(mmf.mmf_append(w, block, len(block)), MMF_OK)
        mmf.mmf_close(w)
        mmf.mmf_destroy(w)
        names = ["run.dat"] + ["run%d.dat" % i for i in range(1, 4)]
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))
        back = b"".join(open(os.path.join(self.dir, n), "rb").read() for n in names)
        self.assertEqual(back, data)

    def test_append_results(self):
        mmf = self.mmf
        w = mmf.mmf_create(1 << 20, 1 << 16)
        self.assertEqual(mmf.mmf_append(w, b"abc", 3), 3)  # not open
        stem = os.path.join(self.dir, "codes").encode()
        self.assertEqual(mmf.mmf_open_utf8(w, stem, b"dat", 1), MMF_OK)
        self.assertEqual(mmf.mmf_append(w, None, 5), MMF_NULL_DATA)
        self.assertEqual(mmf.mmf_append(w, b"abc", 3), MMF_OK)
        self.assertEqual(mmf.mmf_open_utf8(w, None, b"dat", 0), MMF_NULL_ARGUMENT)
        mmf.mmf_close(w)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "codes.dat0")), 3)

        missing = os.path.join(self.dir, "missing", "run").encode()
        self.assertEqual(mmf.mmf_open_utf8(w, missing, b"dat", 0), MMF_OK)
        self.assertEqual(mmf.mmf_append(w, b"abc", 3), MMF_MAPPING_FAILED)
        self.assertEqual(mmf.mmf_last_error(w), errno.ENOENT)
        size = mmf.mmf_last_error_message(w, None, 0)
        why = ctypes.create_string_buffer(size + 1)
        self.assertEqual(mmf.mmf_last_error_message(w, why, size + 1), size)
        self.assertEqual(why.value.decode(),
                         missing.decode() + ".dat: No such file or directory (CreateFileW: open)")
        mmf.mmf_destroy(w)

    def test_names(self):
        mmf = self.mmf
        w = mmf.mmf_create(1 << 20, 1 << 16)
        name = "Gr\u00fc\u00dfe-\u65e5\u672c-\U0001F600"
        stem = os.path.join(self.dir, name)
        self.assertEqual(mmf.mmf_open_utf16(w, utf16z(stem), utf16z("d\u00e4t"), 0),
                         MMF_OK)
        self.assertEqual(mmf.mmf_append(w, b"12345", 5), MMF_OK)
        mmf.mmf_close(w)
        self.assertEqual(os.path.getsize(stem + ".d\u00e4t"), 5)
        self.assertEqual(mmf.mmf_open_utf8(w, b"bad\xc3\x28", b"dat", 0),
                         MMF_INVALID_NAME)
        self.assertEqual(mmf.mmf_open_utf8(w, stem.encode(), b"u8", 0), MMF_OK)
        mmf.mmf_destroy(w)  # closes, trimming the empty segment
        self.assertEqual(os.path.getsize(stem + ".u8"), 0)


if __name__ == "__main__":
    unittest.main()
