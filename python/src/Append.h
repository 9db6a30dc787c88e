// The append, open and close steps that Writer and Recorder share: the
// target is the C++ writer or recorder (IsOpen, Append, LastFailure).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "Buffer.h"
#include "Errors.h"

namespace mmfpy {

// Appends the bytes of `data`; ValueError on a closed target, OSError from
// the writer's cause on a failed append.
template <class Target>
void AppendTo(Target& target, pybind11::handle data, const char* what) {
  if (!target.IsOpen()) RaiseClosed(what);
  const std::int64_t result =
      AppendObject(data, [&target](const void* p, std::int64_t n) { return target.Append(p, n); });
  if (result != 0) RaiseWriterFailure(target.LastFailure(), "append", result);
}

// Raises OSError for a failure the writer recorded since `before`, taken
// before the call `what` (calls that report nothing themselves).
template <class Target>
void RaiseNewFailure(const Target& target, const FailureSnapshot& before, const char* what) {
  if (!(FailureSnapshot::Of(target.LastFailure()) == before)) {
    RaiseWriterFailure(target.LastFailure(), what, 0);
  }
}

// After an open: a first segment that could not be created (any cause, or
// one that differs from `before`) closes the target and raises. The C++
// writer reports it only at the first append; here it is reported at once.
template <class Target>
void RaiseOpenFailure(Target& target, const FailureSnapshot& before) {
  const auto& after = target.LastFailure();
  if (after.error == 0 || FailureSnapshot::Of(after) == before) return;
  const MemMappedFileIO::WriterFailure failure = after;
  (void)target.Close();
  RaiseWriterFailure(failure, "open", 0);
}

}  // namespace mmfpy
