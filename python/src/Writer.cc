// memmappedfileio.Writer: the segmented writer MemMapFileIO.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "Append.h"
#include "Bindings.h"
#include "Buffer.h"
#include "Errors.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "Names.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

using MemMappedFileIO::MemMapFileIO;

// Goes by way of a Python str, so it calls the Python C API and needs the GIL. segmentName() uses
// it on the path the writer reports.
std::string Utf8(const std::u16string& text) {
  // The decoder takes a length in bytes while size() counts 16-bit units, hence the doubling: a
  // path of 7 units is passed as 14 bytes. The null byte order pointer makes decoding start in the
  // machine's native order, which is how char16_t values lie in memory.
  PyObject* s =
      PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()),
                            static_cast<Py_ssize_t>(text.size() * 2), "surrogatepass", nullptr);
  // On failure the decoder has already set the Python error; error_already_set picks it up and
  // carries it through the C++ frames until pybind11 raises it in the caller.
  if (s == nullptr) throw py::error_already_set();
  // The decoder returned a new reference, which steal takes over. Borrowing it would add a second
  // reference and leak the str on each call.
  return py::reinterpret_steal<py::str>(s).cast<std::string>();
}

// The Python-facing object: one MemMapFileIO and the lock that serializes its use. Each method
// that reads or changes m_Writer takes m_Lock first, for a scope with Held or for one expression
// with Run; a new method must do the same, since another thread may be inside an append. Failures
// are turned into exceptions while the lock is still held, so the cause that is read belongs to
// the call that reports it.
class Writer {
 public:
  // Both sizes are checked in the initializer list, before m_Writer is constructed, so a refused
  // argument leaves no half-made writer. A maximum_file_size of 0, for example, raises ValueError
  // "maximum_file_size must be positive".
  Writer(py::handle maximumFileSize, py::handle fileSizeIncreaseSteps)
      : m_Writer(Positive(Int64Argument(maximumFileSize, "maximum_file_size"), "maximum_file_size"),
                 Positive(Int64Argument(fileSizeIncreaseSteps, "file_size_increase_steps"),
                          "file_size_increase_steps")) {}

  void Open(py::handle stem, py::handle extension, bool enumerateExtension) {
    // Both names are converted before the lock is taken: a bad name raises with the writer
    // untouched, and a path object's own __fspath__ runs outside the lock.
    const std::u16string stem16 = Utf16Name(stem, "stem");
    const std::u16string extension16 = Utf16Name(extension, "ext");
    CallLock::Held held(m_Lock);
    // From the closed state the cause starts empty, so any cause is this
    // open's; from the open state one that differs from the last.
    const FailureSnapshot before =
        m_Writer.IsOpen() ? FailureSnapshot::Of(m_Writer.LastFailure()) : FailureSnapshot{};
    // The call receives bare pointers into stem16 and extension16, which therefore have to live
    // until it returns. Its outcome is judged on the next line, from the writer's state and the
    // snapshot taken before.
    m_Writer.OpenWriterW(stem16.c_str(), extension16.c_str(), enumerateExtension);
    RaiseOpenFailure(m_Writer, before);
  }

  void Append(py::handle data) {
    // Held across the whole block, so the bytes of one append() are not interleaved with those of
    // another thread's.
    CallLock::Held held(m_Lock);
    AppendTo(m_Writer, data, "writer");
  }

  // Each block of the iterable in turn, as append() takes it, in one call:
  // no method lookup or bound method per block.
  void AppendMany(py::handle blocks) {
    // A non-iterable argument raises TypeError here. An empty iterable never reaches AppendTo, so
    // nothing about the writer is checked or changed.
    for (py::handle block : py::iter(blocks)) {
      // Taken anew for each block and released before the iterator advances. A generator that
      // itself uses this writer thus runs without the lock held, but another thread's append can
      // land between two blocks: only single blocks are contiguous, not the whole call.
      CallLock::Held held(m_Lock);
      AppendTo(m_Writer, block, "writer");
    }
  }

  void Close() {
    CallLock::Held held(m_Lock);
    // Makes a second close harmless, such as an explicit close() inside a with block followed by
    // __exit__. It also keeps the cause of an earlier failed open from being looked at again.
    if (!m_Writer.IsOpen()) return;
    // The writer may still hold the cause of an earlier append that has already raised. The
    // snapshot lets RaiseNewFailure tell that one from a failure of this close, so it must be
    // taken before Close() runs.
    const FailureSnapshot before = FailureSnapshot::Of(m_Writer.LastFailure());
    m_Writer.Close();
    RaiseNewFailure(m_Writer, before, "close");
  }

  bool closed() {
    // Reading the state takes the lock too, so this property waits for an append running in
    // another thread.
    return m_Lock.Run([&] { return !m_Writer.IsOpen(); });
  }
  std::int32_t segmentCounter() {
    return m_Lock.Run([&] { return m_Writer.CurrentSegmentCounter(); });
  }
  py::object segmentName() {
    CallLock::Held held(m_Lock);
    const std::u16string name = m_Writer.CurrentSegmentName();
    // An empty name means there is no current segment and becomes None. The explicit py::object
    // gives both arms of the conditional one type.
    return name.empty() ? py::none() : py::object(py::str(Utf8(name)));
  }
  std::int64_t writePosition() {
    return m_Lock.Run([&] { return m_Writer.WritePosition(); });
  }
  std::int64_t totalAccepted() {
    return m_Lock.Run([&] { return m_Writer.TotalAccepted(); });
  }
  bool prefetch() {
    return m_Lock.Run([&] { return m_Writer.Prefetch(); });
  }
  void setPrefetch(bool enabled) {
    CallLock::Held held(m_Lock);
    m_Writer.SetPrefetch(enabled);
  }

 private:
  // Static because the constructor calls it while the members are still being built. It returns
  // the value unchanged, so it can wrap an initializer: 1 passes, 0 and -1 throw. No upper limit
  // or rounding is applied here.
  static std::int64_t Positive(std::int64_t value, const char* name) {
    if (value <= 0) throw py::value_error(std::string(name) + " must be positive");
    return value;
  }

  // Declared before m_Writer, so it is constructed first and destroyed last.
  CallLock m_Lock;
  MemMapFileIO m_Writer;
};

constexpr const char* kWriterDoc = R"(Writer(maximum_file_size, file_size_increase_steps)

Records a stream of bytes into a sequence of segment files through
memory-mapped views, as the C++ MemMapFileIO does.

Segments are grown ahead of the data in whole growth steps of allocated disk
space (the step is cut down to a whole multiple of the allocation
granularity, 64 KiB here, never below one granule), rolled over when one
more step would pass maximum_file_size, and trimmed to exactly their bytes
at rollover and at close. The bytes land in order and without framing: the
segments, concatenated, are the stream. An append that returned has put its
bytes in the page cache: a crash or kill -9 of the process loses none of
them.

    with memmappedfileio.Writer(1 << 30, 64 << 20) as w:
        w.open("/data/run", "dat")          # run.dat, run1.dat, ...
        for frame in frames:                # numpy arrays, bytes, ...
            w.append(frame)                 # no copy; OSError on failure
    # leaving the block closes: the last segment is trimmed

Failures raise OSError with errno, strerror and filename from the writer's
cause (a full disk is OSError(ENOSPC, 'No space left on device',
'/data/run1.dat')); the note on the exception names the service and system
call that refused. Bytes appended before a failure stay in the segments.

A writer serves one call at a time: calls from several threads on one
writer wait for each other. Different writers run in parallel, since a
large append releases the GIL while it copies.)";

// The first line and the "--" after it are CPython's signature format: they are split off into
// __text_signature__ and do not show in __doc__. "$self" marks the bound argument, and "/" makes
// data positional-only.
constexpr const char* kAppendDoc = R"(append($self, data, /)
--

Appends the bytes of data, any object with the buffer protocol (bytes,
bytearray, memoryview, array.array, numpy arrays of any dtype and shape),
with no copy of its own: the bytes are copied once, from the object's
memory straight into the mapped segment. Blocks of 1 MiB and more are
copied with the GIL released, so other threads run meanwhile (a buffered
file with a 1 MiB buffer releases it as often).

Non-contiguous arrays (slices with steps, transposed or Fortran-ordered
arrays) are appended in C order, the bytes data.tobytes() gives, one
contiguous run at a time: a region of interest a[y0:y1, x0:x1] of a frame
goes in row by row with no copy. Runs of a few bytes each (a[:, ::2],
a.T) cost one writer append per run; numpy.ascontiguousarray first is
faster for those.

Raises ValueError on a closed writer, TypeError for an object without the
buffer protocol, and OSError (errno, strerror, filename from the writer's
cause; ENOSPC for a full disk) when a segment cannot be created, grown or
mapped. The bytes that fitted before the failure are in the segments.)";

constexpr const char* kAppendManyDoc = R"(append_many($self, blocks, /)
--

Appends each block of the iterable blocks in turn, as append() does, in
one call: a loop over append() pays a method lookup and a call per block,
this does not. A failure raises as append() does; the blocks before it
are in the segments.)";

constexpr const char* kWritelinesDoc = R"(writelines($self, blocks, /)
--

append_many() under the name of a file's method, so that code written for
a binary file's writelines() records.)";

}  // namespace

void BindWriter(py::module_& m) {
  py::class_<Writer> cls(m, "Writer", kWriterDoc);
  // Static because CPython keeps a pointer to the PyMethodDef for as long as the method object
  // lives; a local would dangle once this function returns. The entry starts without function or
  // flags: the C++ method is given to AddOneArgumentMethod as a template argument.
  static PyMethodDef append = {"append", nullptr, 0, kAppendDoc};
  AddOneArgumentMethod<Writer, &Writer::Append>(cls, append);
  static PyMethodDef appendMany = {"append_many", nullptr, 0, kAppendManyDoc};
  AddOneArgumentMethod<Writer, &Writer::AppendMany>(cls, appendMany);
  // The same C++ method as append_many. It needs an entry of its own because the name and
  // docstring are stored in the PyMethodDef.
  static PyMethodDef writelines = {"writelines", nullptr, 0, kWritelinesDoc};
  AddOneArgumentMethod<Writer, &Writer::AppendMany>(cls, writelines);
  // Each docstring starts with the signature inspect.signature reads
  // (__text_signature__), in place of pybind11's own line.
  py::options options;
  // Applies to the definitions that follow, until the options object is destroyed at the end of
  // this function and the previous setting returns.
  options.disable_function_signatures();
  // The sizes arrive as raw handles, so pybind11 converts nothing; the constructor does it through
  // Int64Argument, which is given the argument's name.
  cls.def(py::init<py::handle, py::handle>(), py::arg("maximum_file_size"),
          py::arg("file_size_increase_steps"),
          "__init__(self, /, maximum_file_size, file_size_increase_steps)\n--\n\nCreates no file. "
          "maximum_file_size and file_size_increase_steps are "
          "positive byte counts.")
      .def("open", &Writer::Open, py::arg("stem"), py::arg("ext"),
           py::arg("enumerate_extension") = false,
           R"(open(self, /, stem, ext, enumerate_extension=False)
--

Creates the first segment and reserves one growth step in it. stem is the
path without extension (str, bytes or os.PathLike), ext the extension
without the full stop. Segments are named run.dat, run1.dat, run2.dat, ...
for the stem "run" and the extension "dat", or run.dat0, run.dat1, ... with
enumerate_extension. An existing file of the first name is emptied.

Raises OSError (FileNotFoundError for a missing directory, PermissionError,
IsADirectoryError, ...) when the first segment cannot be created or grown;
the writer is then closed. On an open writer the current segment is
trimmed and closed first and the counter runs on.)")
      .def(
          "fileno", [](py::object) { RaiseNoFileno(); },
          "fileno(self, /)\n--\n\nRaises io.UnsupportedOperation, as io's objects without a "
          "descriptor do: the writer's segment file changes at each rollover.")
      .def("close", &Writer::Close,
           "close(self, /)\n--\n\nTrims the current segment to the bytes written and closes it; "
           "the "
           "counter starts again at the next open. Does nothing on a closed "
           "writer. Raises OSError when the trim failed (the writer is closed "
           "all the same).")
      .def(
          "__enter__", [](py::object self) { return self; },
          "__enter__(self, /)\n--\n\nThe writer itself.")
      .def(
          "__exit__",
          [](Writer& self, py::handle, py::handle, py::handle) {
            // Runs alike whether the block ended normally or by an exception, since the three
            // exception arguments are ignored. If the close itself raises, that error propagates,
            // with the block's exception as its context.
            self.Close();
            return false;
          },
          "__exit__(self, exc_type, exc, tb, /)\n--\n\nCloses the writer; an exception "
          "goes on.")
      .def_property_readonly("closed", &Writer::closed, "True unless open.")
      .def_property_readonly("segment_counter", &Writer::segmentCounter,
                             "The counter in the current segment's name; -1 when "
                             "there is none (before open, after close).")
      .def_property_readonly("segment_name", &Writer::segmentName,
                             "The current segment's path, or None.")
      .def_property_readonly("write_position", &Writer::writePosition,
                             "Bytes in the current segment.")
      .def_property_readonly("total_accepted", &Writer::totalAccepted,
                             "Bytes appended since the writer was opened from the "
                             "closed state, across every segment (kept after close "
                             "until the next open); after a failed append it counts "
                             "the bytes of it that went in.")
      .def_property("prefetch", &Writer::prefetch, &Writer::setPrefetch,
                    "Off by default. On: each segment created afterwards gets "
                    "one helper thread that maps and faults in the next 2 MiB "
                    "ahead of the appends (faster on disks, 2 MiB more address "
                    "space). Results are the same either way.")
      .def_static("allocation_granularity", &MemMapFileIO::GetSystemAllocationGranularity,
                  "allocation_granularity()\n--\n\nThe system's allocation granularity: the "
                  "width of every view and "
                  "the unit of the growth step.");
}

}  // namespace mmfpy
