// Python exceptions from the library's causes: the writer's WriterFailure
// and the recording layer's Error become OSError (or the subclass Python
// picks for the errno) with errno, strerror and filename set, and the
// library's one-line message as a note.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recording.h"

namespace mmfpy {

// The writer's cause as it stood at one instant, to tell whether a call
// added a failure (Open and Close report nothing themselves).
struct FailureSnapshot {
  std::string service;
  std::string systemCall;
  int error = 0;
  std::string path;

  static FailureSnapshot Of(const MemMappedFileIO::WriterFailure& f) {
    return {f.service, f.systemCall, f.error, f.path};
  }
  bool operator==(const FailureSnapshot&) const = default;
};

// Raises the exception for a failed append (result < 0) or for a failure
// the writer recorded during `what` ("open", "close"): OSError(errno,
// strerror, path) when the writer saw a cause, a plain OSError naming the
// result otherwise.
[[noreturn]] void RaiseWriterFailure(const MemMappedFileIO::WriterFailure& failure,
                                     const char* what, std::int64_t result);

// Raises the exception for a recording call that did not end in kOk:
//   kInvalidArgument           ValueError
//   kNotOpen                   ValueError ("I/O operation on closed ...")
//   kNoMemory                  MemoryError
//   kNoRecord, kNotFound       FileNotFoundError (ENOENT)
//   kBusy                      OSError(EBUSY)
//   kBadRecord                 OSError(EINVAL) unless a system call failed
//   kMissingSegment            OSError(ENOENT) unless a system call failed
//   kIoError                   OSError(errno)
// Each OSError carries the file concerned and the layer's message.
[[noreturn]] void RaiseRecordingError(const MemMappedFileIO::recording::Error& error);

// Raises io.UnsupportedOperation("fileno"), as io's objects without a
// descriptor do: a writer's segments change at each rollover and rotation,
// so no one descriptor stands for what it writes.
[[noreturn]] void RaiseNoFileno();

// ValueError("I/O operation on closed <what>"), as Python's files say it.
[[noreturn]] void RaiseClosed(const char* what);

}  // namespace mmfpy
