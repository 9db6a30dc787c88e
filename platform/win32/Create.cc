#include "Create.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Syscalls.h"

namespace MemMappedFileIO::platform::create {
namespace {

// O_NONBLOCK keeps a FIFO of that name from blocking the open; it is cleared
// once the file is known to be regular.
constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `path`, creating it if it is not there; *created tells which.
int OpenOrCreate(const std::string& path, bool* created, Status* status) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = sys::Open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) break;
    fd = sys::Open(path.c_str(), kFlags, 0);
    if (fd >= 0) return fd;
    if (errno != ENOENT && errno != EINTR) break;  // ENOENT: removed meanwhile, retry
  }
  *status = Status::FromErrno(Syscall::kOpen);
  return -1;
}

}  // namespace

int OpenLocked(const std::string& path, bool shareWrite, Status* status) {
  bool created = false;
  int fd = OpenOrCreate(path, &created, status);
  if (fd < 0) return -1;

  bool locked = false;
  const auto abandon = [&](const Status& why) {
    // Remove the file only if this call made it and no other writer has
    // taken it meanwhile.
    if (created && (locked || why.code != ERROR_SHARING_VIOLATION)) {
      (void)sys::Unlink(path.c_str());
    }
    (void)sys::Close(fd);
    *status = why;
    return -1;
  };

  // Never standard input, output or error: with those closed, other output
  // of the process (a later fprintf to stderr, say) would land in the
  // segment.
  if (fd <= STDERR_FILENO) {
    const int moved = sys::Fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return abandon(Status::FromErrno(Syscall::kFcntl));
    (void)sys::Close(fd);
    fd = moved;
  }

  struct stat st;
  if (sys::Fstat(fd, &st) != 0) return abandon(Status::FromErrno(Syscall::kFstat));
  if (!S_ISREG(st.st_mode)) {
    return abandon(Status::Refuse(ERROR_ACCESS_DENIED, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  if (sys::Fcntl(fd, F_SETFL, O_RDWR) != 0) return abandon(Status::FromErrno(Syscall::kFcntl));

  int rc;
  do {
    rc = sys::Flock(fd, (shareWrite ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return abandon(Status::FromErrno(Syscall::kFlock));
  locked = true;

  if (!created) {
    do {
      rc = sys::Ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return abandon(Status::FromErrno(Syscall::kFtruncate));
  }
  return fd;
}

}  // namespace MemMappedFileIO::platform::create
