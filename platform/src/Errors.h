// Errors of the platform layer: the mapping of errno onto the layer's error
// codes, the calling thread's last error, and the failure record.
#pragma once

#include <cerrno>
#include <string>

#include "MemMappedFileIO/core/Status.h"
#include "MemMappedFileIO/platform/Calls.h"
#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform {

// The one place where POSIX errors become the layer's error codes.
DWORD ErrorFromErrno(int error) noexcept;

// What a part of the layer reports: success, or the code to set, the errno
// behind it and the system call that refused (null if none did).
struct Status {
  DWORD code = ERROR_SUCCESS;
  int error = 0;
  const char* call = nullptr;

  bool ok() const { return code == ERROR_SUCCESS; }

  static Status Ok() { return {}; }
  // `call` failed; errno as it stands right after it.
  static Status FromErrno(Syscall call) {
    const int e = errno;
    return {ErrorFromErrno(e), e, SyscallName(call)};
  }
  static Status FromErrno(Syscall call, int e) { return {ErrorFromErrno(e), e, SyscallName(call)}; }
  // The layer's form of a core call's outcome.
  static Status FromCore(const core::Status& s) {
    return s.ok() ? Ok() : FromErrno(s.call(), s.error());
  }
  // A refusal without a system call: the layer's code and the errno that
  // names the reason.
  static Status Refuse(DWORD code, int e) { return {code, e, nullptr}; }
};

// The calling thread's last error. initial-exec: one fs-relative access per
// service even in the shared library, instead of a __tls_get_addr call.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local DWORD t_lastError;

// A success clears the last error; the common case, nothing to clear, makes
// no store.
inline void Succeed() {
  if (t_lastError != ERROR_SUCCESS) [[unlikely]] t_lastError = ERROR_SUCCESS;
}

// Sets the last error and the failure record of `service` from `status`.
// `path` (may be null) names the file concerned.
[[gnu::cold]] void Fail(Service service, const Status& status, const std::string* path) noexcept;

}  // namespace MemMappedFileIO::platform
