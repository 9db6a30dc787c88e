// What a call of the core ended with: success, or the cause of its failure
// (the system call, its errno and the file concerned), built right where the
// call failed so that no later call can change the errno it reports.
// Internal to the library.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "MemMappedFileIO/Cause.h"
#include "MemMappedFileIO/platform/Calls.h"

namespace MemMappedFileIO::core {

using platform::Syscall;

class [[nodiscard]] Status {
 public:
  Status() = default;

  // `call` failed with `error` on `path` (may be empty).
  [[gnu::cold]] static Status Failed(Syscall call, int error, std::string_view path = {});
  // A refusal no system call made: `error` names the reason (EEXIST,
  // EISDIR, ...); call() is Syscall::kCount and systemCall() empty.
  [[gnu::cold]] static Status Refused(int error, std::string_view path = {});

  bool ok() const noexcept { return cause_.error == 0; }
  int error() const noexcept { return cause_.error; }
  // "fsync", "pwrite", ...; empty on success.
  const std::string& systemCall() const noexcept { return cause_.systemCall; }
  // The system call that failed; Syscall::kCount on success.
  Syscall call() const noexcept { return call_; }
  const std::string& path() const noexcept { return cause_.path; }
  const Cause& cause() const noexcept { return cause_; }
  Cause TakeCause() && { return std::move(cause_); }

 private:
  Cause cause_;
  Syscall call_ = Syscall::kCount;
};

}  // namespace MemMappedFileIO::core
