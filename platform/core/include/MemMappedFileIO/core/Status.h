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

// Why a check refused without a system call, where the errno alone does not
// tell it apart (the Win32-style services give each its own error code).
enum class Refusal : unsigned char {
  kNone,          // the errno says it all
  kDenied,        // not a file this caller may open (a link, another kind, ...)
  kBadName,       // a name that cannot be a path
  kBadArgument,   // an argument out of its range
  kNegativeSeek,  // a file position before the start
  kInUse,         // the file is mapped and cannot be cut
  kEmptyMapping,  // a mapping of nothing
  kMisaligned,    // an offset off the allocation granularity
};

class [[nodiscard]] Status {
 public:
  Status() = default;

  // `call` failed with `error` on `path` (may be empty).
  [[gnu::cold]] static Status Failed(Syscall call, int error, std::string_view path = {});
  // A refusal no system call made: `error` names the reason (EEXIST,
  // EISDIR, ...); call() is Syscall::kCount and systemCall() empty.
  [[gnu::cold]] static Status Refused(int error, std::string_view path = {});
  // A refusal whose reason `why` says more than `error`.
  [[gnu::cold]] static Status Refused(Refusal why, int error, std::string_view path = {});

  bool ok() const noexcept { return cause_.error == 0; }
  int error() const noexcept { return cause_.error; }
  // "fsync", "pwrite", ...; empty on success.
  const std::string& systemCall() const noexcept { return cause_.systemCall; }
  // The system call that failed; Syscall::kCount on success.
  Syscall call() const noexcept { return call_; }
  // Why a refusal was made; Refusal::kNone for a failed call and on success.
  Refusal refusal() const noexcept { return refusal_; }
  const std::string& path() const noexcept { return cause_.path; }
  const Cause& cause() const noexcept { return cause_; }
  Cause TakeCause() && { return std::move(cause_); }

 private:
  Cause cause_;
  Syscall call_ = Syscall::kCount;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace MemMappedFileIO::core
