#include "Length.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "Syscalls.h"

namespace MemMappedFileIO::platform::length {
namespace {

// The layer's form of a failed core call: the code its errno maps to, the
// errno, and the call's name.
Status FromCore(const core::Status& status) {
  if (status.ok()) return Status::Ok();
  const char* call = nullptr;
  for (int i = 0; i < static_cast<int>(Syscall::kCount) && call == nullptr; ++i) {
    if (status.systemCall() == SyscallName(static_cast<Syscall>(i))) {
      call = SyscallName(static_cast<Syscall>(i));
    }
  }
  return {ErrorFromErrno(status.error()), status.error(), call};
}

// Restores a file to `length` after a failed growth. Best effort: the
// growth's own error is what the caller reports.
void Restore(const core::File& file, std::int64_t length) {
  const int saved = errno;
  (void)file.Cut(length);
  errno = saved;
}

// Allocates [from, to) by writing zeros, for filesystems without fallocate.
Status ZeroFill(int fd, std::int64_t from, std::int64_t to) {
  static const char kZeros[65536] = {};
  while (from < to) {
    const std::size_t chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(to - from, static_cast<std::int64_t>(sizeof kZeros)));
    const ssize_t n = sys::Pwrite(fd, kZeros, chunk, static_cast<off_t>(from));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(Syscall::kPwrite);
    }
    if (n == 0) return Status::FromErrno(Syscall::kPwrite, ENOSPC);
    from += n;
  }
  return Status::Ok();
}

// Allocates [current, target) for real.
Status Allocate(const core::File& file, std::int64_t current, std::int64_t target) {
  // A growth past RLIMIT_FSIZE would raise SIGXFSZ, which kills the process
  // by default: refuse it here instead.
  struct rlimit limit;
  if (sys::Getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(target) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    return Status::Refuse(ERROR_FILE_TOO_LARGE, EFBIG);
  }
  Status status = FromCore(file.Grow(current, target - current));
  if (status.ok()) return status;
  if (status.error == EOPNOTSUPP || status.error == ENOSYS) {
    status = ZeroFill(file.fd(), current, target);
    if (status.ok()) return status;
  }
  // ext4 can leave a refused fallocate partly applied.
  Restore(file, current);
  return status;
}

}  // namespace

std::int64_t Real(const FileObject* file, Status* status) {
  std::int64_t length = -1;
  if (const core::Status s = file->file.Length(&length); !s.ok()) {
    *status = FromCore(s);
    return -1;
  }
  return length;
}

std::int64_t Known(FileObject* file, Status* status) {
  if (!file->plain && file->lengthKnown) return file->length;
  const std::int64_t length = Real(file, status);
  file->length = length;
  file->lengthKnown = length >= 0 && !file->plain;
  return length;
}

std::int64_t ForMapping(FileObject* file, Status* status) {
  if (!file->plain && file->lengthKnown) {
    if (const sys::Interposer* seam = sys::g_interposer.load(std::memory_order_acquire);
        seam != nullptr) [[unlikely]] {
      if (const int error = seam->check(Syscall::kFstat); error != 0) {
        file->lengthKnown = false;
        *status = Status::FromErrno(Syscall::kFstat, error);
        return -1;
      }
    }
  }
  return Known(file, status);
}

void Note(FileObject* file, std::int64_t length) {
  file->length = length;
  file->lengthKnown = !file->plain;
}

Status Grow(FileObject* file, std::int64_t current, std::int64_t target) {
  const Status status = Allocate(file->file, current, target);
  if (!status.ok()) {
    file->lengthKnown = false;
    return status;
  }
  Note(file, target);
  return status;
}

Status Cut(FileObject* file, std::int64_t target) {
  const Status status = FromCore(file->file.Cut(target));
  if (!status.ok()) {
    file->lengthKnown = false;
    return status;
  }
  Note(file, target);
  return status;
}

}  // namespace MemMappedFileIO::platform::length
