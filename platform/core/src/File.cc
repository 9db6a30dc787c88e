#include "MemMappedFileIO/core/File.h"

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "../../src/Syscalls.h"
#include "Retry.h"

namespace MemMappedFileIO::core {

namespace sys = platform::sys;

namespace {

// Reads errno itself, so nothing that could change errno may run between the failed call and this
// one.
Status Fail(Syscall call, const std::string& path) { return Status::Failed(call, errno, path); }

// The OFD lock of the whole file, as F_OFD_SETLK and F_OFD_GETLK take it.
// The table's fcntl entry takes its third argument as a long, which on the
// platforms served carries the pointer unchanged.
struct flock WholeFileWriteLock() {
  // The zeroing counts for more than the fields set below: the OFD commands refuse a lock whose
  // l_pid is not 0. A length of 0 reaches to the end of the file however far it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

long LockArgument(struct flock* lock) { return reinterpret_cast<long>(lock); }

}  // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      length_(std::exchange(other.length_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    length_ = std::exchange(other.length_, -1);
  }
  return *this;
}

Status File::Open(const std::string& path, int flags, File* out, mode_t mode) {
  (void)out->Close();
  const int fd =
      RetryInterrupted([&] { return sys::Open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode); });
  if (fd < 0) return Fail(Syscall::kOpen, path);
  out->fd_ = fd;
  out->path_ = path;
  out->length_ = -1;
  return {};
}

Status File::OpenRegular(const std::string& path, int flags, File* out) {
  if (Status s = Open(path, flags | O_NOFOLLOW, out); !s.ok()) return s;
  struct stat st {};
  if (Status s = out->Stat(&st); !s.ok()) {
    (void)out->Close();
    return s;
  }
  if (!S_ISREG(st.st_mode)) {
    (void)out->Close();
    return Status::Failed(Syscall::kFstat, EINVAL, path);
  }
  return {};
}

namespace {

// O_NONBLOCK keeps a FIFO of the name from blocking the open; it is cleared
// once the file is known to be regular.
constexpr int kCreateFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens `path` as `mode` allows, creating it when it is not there; *created
// tells which. A name removed between the two opens is tried again.
int OpenForCreate(const std::string& path, CreateMode mode, bool* created, Status* status) {
  const int nofollow = mode == CreateMode::kAlways ? 0 : O_NOFOLLOW;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = RetryInterrupted(
        [&] { return sys::Open(path.c_str(), kCreateFlags | O_CREAT | O_EXCL | nofollow, 0666); });
    if (fd >= 0) {
      *created = true;
      return fd;
    }
    if (errno != EEXIST) break;
    fd = RetryInterrupted([&] { return sys::Open(path.c_str(), kCreateFlags | nofollow, 0); });
    if (fd >= 0) return fd;
    if (errno != ENOENT) break;
  }
  *status = Fail(Syscall::kOpen, path);
  return -1;
}

// Takes the writer's lock on fd: an open-file-description record lock over
// the whole file (F_OFD_SETLK), a read lock when writes are shared and a
// write lock when not. It denies the lock to another writer (EWOULDBLOCK)
// and to nothing else: readers open, read and take their own flock locks as
// they please (.NET's FileStream does), since flock and record locks do not
// meet. It goes with the open file, which the descriptors duplicated from
// it share. 0, or -1 with errno set.
int LockForWriter(int fd, Share share) {
  struct flock lock {};
  lock.l_type = share == Share::kWrite ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  const int rc =
      RetryInterrupted([&] { return sys::Fcntl(fd, F_OFD_SETLK, reinterpret_cast<long>(&lock)); });
  // A conflict is EAGAIN or EACCES: the one "held by another writer".
  if (rc != 0 && errno == EACCES) errno = EWOULDBLOCK;
  return rc;
}

// Why a file found under kNew is not taken: what it is, or that another
// writer holds it, or only that it exists.
Status WhyNotNew(const File& file, const struct stat& st) {
  if (!S_ISREG(st.st_mode))
    return Status::Refused(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, file.path());
  if (LockForWriter(file.fd(), Share::kExclusive) != 0) return Fail(Syscall::kFcntl, file.path());
  return Status::Refused(EEXIST, file.path());
}

}  // namespace

Status File::Create(const std::string& path, CreateMode mode, Share share, File* out,
                    bool* created) {
  (void)out->Close();
  bool made = false;
  if (created != nullptr) *created = false;
  Status status;
  int fd = OpenForCreate(path, mode, &made, &status);
  if (fd < 0) return status;

  // Never standard input, output or error: with those closed, other output
  // of the process (a later fprintf to stderr, say) would land in the file.
  if (fd <= STDERR_FILENO) {
    const int moved = sys::Fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    (void)sys::Close(fd);
    if (moved < 0) {
      if (made) (void)sys::Unlink(path.c_str());
      return Status::Failed(Syscall::kFcntl, saved, path);
    }
    fd = moved;
  }
  Adopt(fd, path, out);

  bool locked = false;
  const auto abandon = [&](Status why) {
    // The file goes only if this call made it and no other writer has
    // taken it meanwhile.
    const bool held = why.call() == Syscall::kFcntl && why.error() == EWOULDBLOCK;
    if (made && (locked || !held)) (void)sys::Unlink(path.c_str());
    (void)out->Close();
    return why;
  };

  struct stat st {};
  if (Status s = out->Stat(&st); !s.ok()) return abandon(std::move(s));
  if (!made && mode == CreateMode::kNew) return abandon(WhyNotNew(*out, st));
  // A file that has another name too is not only this one's.
  if (!made && mode == CreateMode::kSoleOrNew && st.st_nlink > 1) {
    return abandon(Status::Refused(EMLINK, path));
  }
  if (!S_ISREG(st.st_mode)) {
    return abandon(Status::Refused(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
  }
  if (sys::Fcntl(fd, F_SETFL, O_RDWR) != 0) return abandon(Fail(Syscall::kFcntl, path));

  if (LockForWriter(fd, share) != 0) return abandon(Fail(Syscall::kFcntl, path));
  locked = true;
  if (!made) {
    if (Status s = out->Cut(0); !s.ok()) return abandon(std::move(s));
  }
  out->length_ = 0;
  if (created != nullptr) *created = made;
  return {};
}

Status File::Duplicate(File* out) const {
  const int fd = sys::Fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) return Fail(Syscall::kFcntl, path_);
  Adopt(fd, path_, out);
  return {};
}

Status File::Reopen(int flags, File* out) const {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  (void)out->Close();
  const int fd = RetryInterrupted([&] { return sys::Open(self, flags | O_CLOEXEC | O_NOCTTY, 0); });
  if (fd < 0) return Fail(Syscall::kOpen, path_);
  Adopt(fd, path_, out);
  return {};
}

void File::Adopt(int fd, const std::string& path, File* out) {
  (void)out->Close();
  out->fd_ = fd;
  out->path_ = path;
  out->length_ = -1;
}

Status File::Close() {
  length_ = -1;
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  // close is never made again: the descriptor is gone whatever it returns.
  if (sys::Close(fd) != 0 && errno != EINTR) return Fail(Syscall::kClose, path_);
  return {};
}

int File::Release() noexcept {
  path_.clear();
  return std::exchange(fd_, -1);
}

Status File::Stat(struct stat* out) const {
  if (sys::Fstat(fd_, out) != 0) return Fail(Syscall::kFstat, path_);
  return {};
}

Status File::Length(std::int64_t* out) const {
  struct stat st {};
  if (Status s = Stat(&st); !s.ok()) {
    length_ = -1;
    return s;
  }
  *out = length_ = static_cast<std::int64_t>(st.st_size);
  return {};
}

namespace {

// Allocates [from, to) of `fd` by writing zeros.
Status ZeroFill(int fd, std::int64_t from, std::int64_t to, const std::string& path) {
  static const char kZeros[65536] = {};
  while (from < to) {
    const std::size_t chunk = static_cast<std::size_t>(
        std::min<std::int64_t>(to - from, static_cast<std::int64_t>(sizeof kZeros)));
    const ssize_t n =
        RetryInterrupted([&] { return sys::Pwrite(fd, kZeros, chunk, static_cast<off_t>(from)); });
    if (n < 0) return Fail(Syscall::kPwrite, path);
    if (n == 0) return Status::Failed(Syscall::kPwrite, ENOSPC, path);
    from += n;
  }
  return {};
}

}  // namespace

Status File::Grow(std::int64_t offset, std::int64_t length) {
  if (RetryInterrupted([&] { return sys::Fallocate(fd_, 0, offset, length); }) != 0) {
    // ext4 can leave a refused fallocate partly applied.
    const int error = errno;
    length_ = -1;
    if (error != EOPNOTSUPP && error != ENOSYS)
      return Status::Failed(Syscall::kFallocate, error, path_);
    if (Status s = ZeroFill(fd_, offset, offset + length, path_); !s.ok()) return s;
    return {};
  }
  if (length_ >= 0) length_ = std::max(length_, offset + length);
  return {};
}

Status File::Cut(std::int64_t length) {
  if (RetryInterrupted([&] { return sys::Ftruncate(fd_, static_cast<off_t>(length)); }) != 0) {
    length_ = -1;
    return Fail(Syscall::kFtruncate, path_);
  }
  length_ = length;
  return {};
}

Status File::ReadAt(void* buffer, std::size_t count, std::int64_t offset, std::size_t* got) const {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = RetryInterrupted([&] {
      return sys::Pread(fd_, p + done, count - done,
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
    if (n < 0) {
      *got = done;
      return Fail(Syscall::kPread, path_);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return {};
}

Status File::WriteAt(const void* buffer, std::size_t count, std::int64_t offset) const {
  const auto* p = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = RetryInterrupted([&] {
      return sys::Pwrite(fd_, p + done, count - done,
                         static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
    if (n < 0) return Fail(Syscall::kPwrite, path_);
    if (n == 0) return Status::Failed(Syscall::kPwrite, EIO, path_);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::Read(void* buffer, std::size_t count, std::size_t* got) const {
  // One call, neither repeated nor continued: the caller sees EINTR, EAGAIN and short counts.
  // DirectoryWatch::Wait needs the EAGAIN to stop draining.
  const ssize_t n = sys::Read(fd_, buffer, count);
  if (n < 0) {
    *got = 0;
    return Fail(Syscall::kRead, path_);
  }
  *got = static_cast<std::size_t>(n);
  return {};
}

Status File::WriteAll(const void* buffer, std::size_t count) const {
  // The qualifier is needed because the member of the same name hides the free function.
  return core::WriteAll(fd_, buffer, count, path_);
}

Status File::Position(std::int64_t* out) const {
  const off_t at = sys::Lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return Fail(Syscall::kLseek, path_);
  *out = static_cast<std::int64_t>(at);
  return {};
}

Status File::Sync() const {
  if (RetryInterrupted([&] { return sys::Fsync(fd_); }) != 0) return Fail(Syscall::kFsync, path_);
  return {};
}

Status File::DataSync() const {
  if (RetryInterrupted([&] { return sys::Fdatasync(fd_); }) != 0)
    return Fail(Syscall::kFdatasync, path_);
  return {};
}

Status File::Lock() const {
  struct flock lock = WholeFileWriteLock();
  if (RetryInterrupted([&] { return sys::Fcntl(fd_, F_OFD_SETLK, LockArgument(&lock)); }) != 0) {
    return Fail(Syscall::kFcntl, path_);
  }
  return {};
}

Status File::IsLocked(bool* locked) const {
  struct flock lock = WholeFileWriteLock();
  // The kernel overwrites `lock` with a conflicting lock, or sets its type to F_UNLCK when there
  // is none. A lock held through this same open file description does not conflict and so is not
  // reported.
  if (sys::Fcntl(fd_, F_OFD_GETLK, LockArgument(&lock)) != 0) {
    *locked = false;
    return Fail(Syscall::kFcntl, path_);
  }
  *locked = lock.l_type != F_UNLCK;
  return {};
}

Status WriteAll(int fd, const void* buffer, std::size_t count, const std::string& name) {
  const auto* p = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = RetryInterrupted([&] { return sys::Write(fd, p, count); });
    if (n < 0) return Fail(Syscall::kWrite, name);
    if (n == 0) return Status::Failed(Syscall::kWrite, EIO, name);
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return {};
}

Status StatPath(const std::string& path, struct stat* out) {
  if (sys::Stat(path.c_str(), out) != 0) return Fail(Syscall::kStat, path);
  return {};
}

Status LstatPath(const std::string& path, struct stat* out) {
  if (sys::Lstat(path.c_str(), out) != 0) return Fail(Syscall::kLstat, path);
  return {};
}

Status PathLength(const std::string& path, std::int64_t* out) {
  struct stat st {};
  if (Status s = StatPath(path, &st); !s.ok()) return s;
  *out = static_cast<std::int64_t>(st.st_size);
  return {};
}

std::int64_t RegularFileLength(int fd) {
  struct stat st {};
  if (sys::Fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts; a path that cannot be examined gives
  // false.
  return StatPath(path, &st).ok() && S_ISREG(st.st_mode);
}

bool IsRegularEntry(const std::string& path) {
  struct stat st {};
  return LstatPath(path, &st).ok() && S_ISREG(st.st_mode);
}

bool IsSoleRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

bool IsSoleRegularEntry(const std::string& path) {
  struct stat st {};
  return LstatPath(path, &st).ok() && IsSoleRegular(st);
}

Status Accessible(const std::string& path, int mode) {
  if (sys::Access(path.c_str(), mode) != 0) return Fail(Syscall::kAccess, path);
  return {};
}

Status Remove(const std::string& path) {
  if (sys::Unlink(path.c_str()) != 0) return Fail(Syscall::kUnlink, path);
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  // A failure names the target path, not the source.
  if (sys::Rename(from.c_str(), to.c_str()) != 0) return Fail(Syscall::kRename, to);
  return {};
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (sys::RenameNoReplace(from.c_str(), to.c_str()) != 0) {
    return Fail(Syscall::kRenameNoReplace, to);
  }
  return {};
}

// "a/b" gives "a", "b" gives "." and "/b" gives "/"; without the second case the root would come
// out as an empty string.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status SyncDirectoryOf(const std::string& path) {
  File dir;
  if (Status s = File::Open(DirectoryOf(path), O_RDONLY | O_DIRECTORY, &dir); !s.ok()) return s;
  Status s = dir.Sync();
  // Some filesystems cannot sync a directory and answer EINVAL, and a read-only one answers EROFS;
  // neither is held against the caller. Other errors are passed on.
  if (!s.ok() && (s.error() == EINVAL || s.error() == EROFS)) return {};
  return s;
}

Status ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  File file;
  if (Status s = File::Open(dir, O_RDONLY | O_DIRECTORY, &file); !s.ok()) return s;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t n =
        RetryInterrupted([&] { return sys::Getdents64(file.fd(), buffer, sizeof buffer); });
    if (n < 0) return Fail(Syscall::kGetdents64, dir);
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      dirent64 entry;
      // The entries are packed; each is copied out rather than read in place.
      std::memcpy(&entry, buffer + at, std::min(sizeof entry, static_cast<std::size_t>(n - at)));
      const char* name = buffer + at + offsetof(dirent64, d_name);
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names->emplace_back(name);
      if (entry.d_reclen == 0) return Status::Failed(Syscall::kGetdents64, EIO, dir);
      at += entry.d_reclen;
    }
  }
}

// Only EBADF proves the descriptor closed; after a different error it is taken as open.
bool IsOpenDescriptor(int fd) { return sys::Fcntl(fd, F_GETFD, 0) >= 0 || errno != EBADF; }

void OpenStandardDescriptors() {
  for (;;) {
    // open returns the lowest free number, so each round fills one gap among 0, 1 and 2. With only
    // 1 closed, the first round takes 1 and the second gets 3 or more, which is closed again.
    // Without O_CLOEXEC the filled ones pass to executed programs.
    const int fd = sys::Open("/dev/null", O_RDWR, 0);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      (void)sys::Close(fd);
      return;
    }
  }
}

}  // namespace MemMappedFileIO::core
