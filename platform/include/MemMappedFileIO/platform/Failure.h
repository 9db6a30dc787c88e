// The cause of a platform service's last failure on the calling thread.
//
// GetLastError gives the Win32-style code; this record keeps what the code
// cannot say: the service, the system call that refused, its errno and the
// file concerned. Internal to the library.
#pragma once

#include <string>

#include "MemMappedFileIO/platform/Calls.h"

namespace MemMappedFileIO::platform {

struct FailureRecord {
  // "CreateFileW", "SetEndOfFile", "MapViewOfFile", ...; null if none.
  const char* service = nullptr;
  // "open", "fcntl", "fallocate", "ftruncate", "mmap", ...; null when the
  // service refused without a system call (a bad handle or argument, a cut
  // under a live view, a growth past the file size limit).
  const char* systemCall = nullptr;
  // The same call by its id, for callers that act on it; Syscall::kCount
  // when no system call refused.
  Syscall call = Syscall::kCount;
  // errno as the failing system call left it; for a refusal without a
  // system call the errno that names the reason (EBADF, EINVAL, EBUSY,
  // EFBIG, EILSEQ, ...). 0 if none.
  int error = 0;
  // UTF-8 path of the file concerned; may be empty.
  std::string path;
};

// The calling thread's last failure of a platform service. A service that
// succeeds leaves it alone; no successful path allocates or touches it.
const FailureRecord& LastFailureRecord() noexcept;
void ClearLastFailureRecord() noexcept;

}  // namespace MemMappedFileIO::platform
