#include "Length.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "Syscalls.h"

namespace MemMappedFileIO::platform::length {
namespace {

// Restores a file to `length` after a failed growth. Best effort: the
// growth's own error is what the caller reports.
void Restore(int fd, std::int64_t length) {
  const int saved = errno;
  while (sys::Ftruncate(fd, static_cast<off_t>(length)) != 0 && errno == EINTR) {
  }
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
Status Allocate(int fd, std::int64_t current, std::int64_t target) {
  // A growth past RLIMIT_FSIZE would raise SIGXFSZ, which kills the process
  // by default: refuse it here instead.
  struct rlimit limit;
  if (sys::Getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<std::uint64_t>(target) > static_cast<std::uint64_t>(limit.rlim_cur)) {
    return Status::Refuse(ERROR_FILE_TOO_LARGE, EFBIG);
  }
  int rc;
  do {
    rc = sys::Fallocate(fd, 0, static_cast<off_t>(current), static_cast<off_t>(target - current));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Status::Ok();
  Status status = Status::FromErrno(Syscall::kFallocate);
  if (status.error == EOPNOTSUPP || status.error == ENOSYS) {
    status = ZeroFill(fd, current, target);
    if (status.ok()) return status;
  }
  // ext4 can leave a refused fallocate partly applied.
  Restore(fd, current);
  return status;
}

}  // namespace

std::int64_t Real(const FileObject* file, Status* status) {
  struct stat st;
  if (sys::Fstat(file->fd, &st) != 0) {
    *status = Status::FromErrno(Syscall::kFstat);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

std::int64_t Known(FileObject* file, Status* status) {
  if (!file->plain && file->lengthKnown) return file->length;
  const std::int64_t length = Real(file, status);
  file->length = length;
  file->lengthKnown = length >= 0 && !file->plain;
  return length;
}

void Note(FileObject* file, std::int64_t length) {
  file->length = length;
  file->lengthKnown = !file->plain;
}

Status Grow(FileObject* file, std::int64_t current, std::int64_t target) {
  const Status status = Allocate(file->fd, current, target);
  if (!status.ok()) {
    file->lengthKnown = false;
    return status;
  }
  Note(file, target);
  return status;
}

Status Cut(FileObject* file, std::int64_t target) {
  int rc;
  do {
    rc = sys::Ftruncate(file->fd, static_cast<off_t>(target));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    file->lengthKnown = false;
    return Status::FromErrno(Syscall::kFtruncate);
  }
  Note(file, target);
  return Status::Ok();
}

}  // namespace MemMappedFileIO::platform::length
