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

  bool ok() const noexcept { return cause_.error == 0; }
  int error() const noexcept { return cause_.error; }
  // "fsync", "pwrite", ...; empty on success.
  const std::string& systemCall() const noexcept { return cause_.systemCall; }
  const std::string& path() const noexcept { return cause_.path; }
  const Cause& cause() const noexcept { return cause_; }
  Cause TakeCause() && { return std::move(cause_); }

 private:
  Cause cause_;
};

}  // namespace MemMappedFileIO::core
