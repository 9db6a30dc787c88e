/*
 * Sets a Python exception from the library's failure records and throws, so no function here
 * returns. RaiseWriterFailure and RaiseRecordingError choose the errno and the texts, then meet in
 * RaiseOSError, which builds the exception object. The code makes Python objects and sets the
 * interpreter's error state, so callers must hold the GIL.
 */
#include "Errors.h"

#include <cerrno>
#include <system_error>

#include "Names.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

using MemMappedFileIO::recording::Error;
using MemMappedFileIO::recording::Result;

// Sets OSError(error, strerror, path) as the current exception, with `note`
// added to it, and throws. OSError's constructor picks the subclass for the
// errno (FileNotFoundError, PermissionError, ...), as open() does.
[[noreturn]] void RaiseOSError(int error, const std::string& strerror, const std::string& path,
                               const std::string& note) {
  // An empty path becomes None, so the exception shows no filename instead of ''.
  py::object filename = path.empty() ? py::none() : py::object(PathText(path));
  py::object exc = py::handle(PyExc_OSError)(error, PathText(strerror), filename);
  // Exceptions have add_note from Python 3.11 on; under an older Python the note is dropped.
  if (!note.empty() && py::hasattr(exc, "add_note")) exc.attr("add_note")(PathText(note));
  // The type is read from the instance, because the constructor may have made a subclass: ENOENT
  // gives FileNotFoundError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

std::string ErrnoText(int error) { return std::generic_category().message(error); }

}  // namespace

void RaiseWriterFailure(const MemMappedFileIO::WriterFailure& failure, const char* what,
                        std::int64_t result) {
  if (failure.error != 0) {
    RaiseOSError(failure.error, ErrnoText(failure.error), failure.path, failure.Message());
  }
  // A failure without a platform cause: the result is all there is.
  const std::string message = std::string(what) + " failed (result " + std::to_string(result) +
                              ") and the writer saw no cause";
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

void RaiseRecordingError(const Error& error) {
  // Cases that raise need no break, the raising functions being [[noreturn]]. Those that break,
  // kOk included, end in one of the two raises after the switch.
  switch (error.result) {
    case Result::kOk:
      break;
    case Result::kInvalidArgument:
      PyErr_SetObject(PyExc_ValueError, PathText(error.message).ptr());
      throw py::error_already_set();
    case Result::kNotOpen:
      RaiseClosed("recorder");
    case Result::kNoMemory:
      PyErr_SetObject(PyExc_MemoryError, PathText(error.message).ptr());
      throw py::error_already_set();
    case Result::kNoRecord:
    case Result::kNotFound:
      RaiseOSError(ENOENT, error.message, error.path, "");
    case Result::kBusy:
      RaiseOSError(EBUSY, error.message, error.path, "");
    case Result::kExists:
      RaiseOSError(EEXIST, error.message, error.path, "");
    case Result::kBadRecord:
    case Result::kMissingSegment:
      // A system call's errno says more than the result, so it goes first and the layer's message
      // becomes the note.
      if (error.error != 0)
        RaiseOSError(error.error, ErrnoText(error.error), error.path, error.message);
      RaiseOSError(error.result == Result::kBadRecord ? EINVAL : ENOENT, error.message, error.path,
                   "");
    case Result::kBadChecksum:
    case Result::kIoError:
      break;
  }
  if (error.error != 0)
    RaiseOSError(error.error, ErrnoText(error.error), error.path, error.message);
  // No errno is known here: EIO stands in, with a fixed text if the message is empty.
  RaiseOSError(EIO, error.message.empty() ? "input/output error" : error.message, error.path, "");
}

void RaiseNoFileno() {
  PyErr_SetString(py::module_::import("io").attr("UnsupportedOperation").ptr(),
                  "fileno: the segment file changes at each rollover; no one descriptor stands "
                  "for the stream");
  throw py::error_already_set();
}

void RaiseClosed(const char* what) {
  throw py::value_error(std::string("I/O operation on closed ") + what);
}

}  // namespace mmfpy
