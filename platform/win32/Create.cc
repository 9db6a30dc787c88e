#include "Create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Claims.h"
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

// Takes the writer's share-mode lock on fd: an open-file-description
// record lock over the whole file (F_OFD_SETLK), a read lock when writes
// are shared and a write lock when not. It denies the lock to another
// writer (EWOULDBLOCK) and to nothing else: readers open, read and take
// their own flock locks as they please (.NET's FileStream does), since
// flock and record locks do not meet. It goes with the open file, as the
// descriptors the writer duplicates share it. 0, or -1 with errno set.
int LockForWriter(int fd, bool shareWrite) {
  struct flock lock {};
  lock.l_type = shareWrite ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  int rc;
  do {
    rc = sys::Fcntl(fd, F_OFD_SETLK, reinterpret_cast<long>(&lock));
  } while (rc != 0 && errno == EINTR);
  // A conflict is EAGAIN or EACCES: the one "held by another writer".
  if (rc != 0 && errno == EACCES) errno = EWOULDBLOCK;
  return rc;
}

// Why an existing file is not taken for a name claimed new: what it is, or
// that another writer holds it, or only that it exists.
Status WhyNotNew(int fd) {
  struct stat st;
  if (sys::Fstat(fd, &st) != 0) return Status::FromErrno(Syscall::kFstat);
  if (!S_ISREG(st.st_mode)) {
    return Status::Refuse(ERROR_ACCESS_DENIED, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (LockForWriter(fd, false) != 0) return Status::FromErrno(Syscall::kFcntl);
  return Status::Refuse(ERROR_FILE_EXISTS, EEXIST);
}

// OpenOrCreate for a claimed name (see platform/Claims.h): never through a
// link, and an existing file only when the claim allows emptying it.
int OpenClaimed(const std::string& path, claims::Mode mode, bool* created, Status* status) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = sys::Open(path.c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) break;
    fd = sys::Open(path.c_str(), kFlags | O_NOFOLLOW, 0);
    if (fd >= 0) {
      struct stat st;
      if (mode == claims::Mode::kReplace) {
        // A file that has another name too is not only the recording's.
        if (sys::Fstat(fd, &st) == 0 && st.st_nlink <= 1) return fd;
        *status = Status::Refuse(ERROR_ACCESS_DENIED, EMLINK);
        (void)sys::Close(fd);
        return -1;
      }
      *status = WhyNotNew(fd);
      (void)sys::Close(fd);
      return -1;
    }
    if (errno != ENOENT && errno != EINTR) break;
  }
  *status = Status::FromErrno(Syscall::kOpen);
  return -1;
}

}  // namespace

int OpenLocked(const std::string& path, bool shareWrite, Status* status) {
  claims::Mode mode = claims::Mode::kNew;
  const bool claimed = claims::Find(path, &mode);
  bool created = false;
  int fd =
      claimed ? OpenClaimed(path, mode, &created, status) : OpenOrCreate(path, &created, status);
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

  if (LockForWriter(fd, shareWrite) != 0) return abandon(Status::FromErrno(Syscall::kFcntl));
  locked = true;

  if (!created) {
    int rc;
    do {
      rc = sys::Ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return abandon(Status::FromErrno(Syscall::kFtruncate));
  }
  if (claimed) claims::Hold(path, fd);
  return fd;
}

}  // namespace MemMappedFileIO::platform::create
