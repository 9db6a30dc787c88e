// Errors of the platform layer: the mapping of a status onto the layer's
// error codes, the calling thread's last error, and the failure record.
#pragma once

#include <string>

#include "MemMappedFileIO/core/Status.h"
#include "MemMappedFileIO/platform/Calls.h"
#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform {

// The one status of the layer: the core's, built where the call failed or
// the check refused.
using core::Refusal;
using core::Status;

// The one place where a status becomes the services' error code
// (GetLastError): its refusal's reason, else its errno.
DWORD ErrorCode(const Status& status) noexcept;

// The calling thread's last error. initial-exec: one fs-relative access per
// service even in the shared library, instead of a __tls_get_addr call.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local DWORD t_lastError;

// A success clears the last error; the common case, nothing to clear, makes
// no store.
inline void Succeed() {
  if (t_lastError != ERROR_SUCCESS) [[unlikely]]
    t_lastError = ERROR_SUCCESS;
}

// Sets the last error and the failure record of `service` from `status`
// (REQUIRES: !status.ok()). `path` (may be null) names the file concerned.
[[gnu::cold]] void Fail(Service service, const Status& status, const std::string* path) noexcept;

}  // namespace MemMappedFileIO::platform
