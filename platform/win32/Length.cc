#include "Length.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "Syscalls.h"

namespace MemMappedFileIO::platform::length {
namespace {

// Restores a file to `length` after a failed growth. Best effort: the
// growth's own error is what the caller reports.
void Restore(core::File& file, std::int64_t length) {
  const int saved = errno;
  (void)file.Cut(length);
  errno = saved;
}

// Allocates [current, target) for real.
Status Allocate(core::File& file, std::int64_t current, std::int64_t target) {
  // A growth past RLIMIT_FSIZE would raise SIGXFSZ, which kills the process
  // by default: refuse it here instead.
  struct rlimit limit;
  if (sys::Getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(target) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    return Status::Refused(EFBIG);
  }
  const Status status = file.Grow(current, target - current);
  if (status.ok()) return status;
  Restore(file, current);
  return status;
}

}  // namespace

std::int64_t Real(const FileObject* file, Status* status) {
  std::int64_t length = -1;
  if (const core::Status s = file->file.Length(&length); !s.ok()) {
    *status = s;
    return -1;
  }
  return length;
}

std::int64_t Known(FileObject* file, Status* status) {
  if (!file->plain) {
    if (const std::int64_t tracked = file->file.TrackedLength(); tracked >= 0) return tracked;
  }
  return Real(file, status);
}

std::int64_t Tracked(FileObject* file, Status* status) {
  if (!file->plain && file->file.TrackedLength() >= 0) {
    if (const sys::Interposer* seam = sys::g_interposer.load(std::memory_order_acquire);
        seam != nullptr) [[unlikely]] {
      if (const int error = seam->check(Syscall::kFstat); error != 0) {
        file->file.ForgetLength();
        *status = Status::Failed(Syscall::kFstat, error);
        return -1;
      }
    }
  }
  return Known(file, status);
}

Status Grow(FileObject* file, std::int64_t current, std::int64_t target) {
  const Status status = Allocate(file->file, current, target);
  // A failed growth's outcome is unsure: the next reader asks fstat.
  if (!status.ok()) file->file.ForgetLength();
  return status;
}

Status Cut(FileObject* file, std::int64_t target) { return file->file.Cut(target); }

}  // namespace MemMappedFileIO::platform::length
