#include "Syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "MemMappedFileIO/platform/Testing.h"

namespace MemMappedFileIO::platform {

// True while any fault, counter or replaced entry is armed; the fast path
// reads only this.
std::atomic<bool> sys::g_armed{false};

using sys::g_armed;

namespace {

using testing::Syscall;
using testing::SyscallTable;

int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int RealFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
int RealFallocate(int fd, int mode, off_t offset, off_t length) {
  return ::fallocate(fd, mode, offset, length);
}
int RealGetrlimit(int resource, struct rlimit* limit) {
  return ::getrlimit(static_cast<__rlimit_resource>(resource), limit);
}

constexpr SyscallTable kRealTable = {
    RealOpen,   ::close,     ::fstat,        RealFcntl,
    ::flock,    ::ftruncate, RealFallocate,  ::pwrite,
    ::mmap,     ::munmap,    ::unlink,       RealGetrlimit,
    ::madvise,
};

struct Fault {
  bool armed = false;
  bool persistent = false;
  std::uint64_t failAt = 0;  // call number (1-based) of the first failure
  int error = 0;
};

constexpr std::size_t kCalls = static_cast<std::size_t>(Syscall::kCount);

struct Seam {
  std::mutex mutex;
  SyscallTable table = kRealTable;
  std::array<Fault, kCalls> faults{};
  std::array<std::uint64_t, kCalls> counts{};
};

Seam& TheSeam() {
  static Seam seam;
  return seam;
}


// Returns the errno to fail `call` with, or 0 to run it. Counts the call.
int Check(Syscall call) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  const auto i = static_cast<std::size_t>(call);
  const std::uint64_t n = ++seam.counts[i];
  Fault& fault = seam.faults[i];
  if (!fault.armed || n < fault.failAt) return 0;
  if (!fault.persistent) fault.armed = false;
  return fault.error;
}

const SyscallTable& Table() {
  return g_armed.load(std::memory_order_relaxed) ? TheSeam().table
                                                 : kRealTable;
}

// Runs `real` unless the seam fails the call; the failure value is -1 with
// errno set, the convention of every wrapped call but mmap.
template <typename Result, typename Fn>
Result Call(Syscall call, Result failure, Fn&& real) {
  if (g_armed.load(std::memory_order_relaxed)) {
    if (const int error = Check(call); error != 0) {
      errno = error;
      return failure;
    }
  }
  return real(Table());
}

}  // namespace

namespace sys {

int Open(const char* path, int flags, mode_t mode) {
  return Call(Syscall::kOpen, -1,
              [&](const SyscallTable& t) { return t.open(path, flags, mode); });
}
int Close(int fd) {
  return Call(Syscall::kClose, -1,
              [&](const SyscallTable& t) { return t.close(fd); });
}
int Fstat(int fd, struct stat* st) {
  return Call(Syscall::kFstat, -1,
              [&](const SyscallTable& t) { return t.fstat(fd, st); });
}
int Fcntl(int fd, int cmd, long arg) {
  return Call(Syscall::kFcntl, -1,
              [&](const SyscallTable& t) { return t.fcntl(fd, cmd, arg); });
}
int Flock(int fd, int operation) {
  return Call(Syscall::kFlock, -1,
              [&](const SyscallTable& t) { return t.flock(fd, operation); });
}
int Ftruncate(int fd, off_t length) {
  return Call(Syscall::kFtruncate, -1,
              [&](const SyscallTable& t) { return t.ftruncate(fd, length); });
}
int Fallocate(int fd, int mode, off_t offset, off_t length) {
  return Call(Syscall::kFallocate, -1, [&](const SyscallTable& t) {
    return t.fallocate(fd, mode, offset, length);
  });
}
ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return Call(Syscall::kPwrite, static_cast<ssize_t>(-1),
              [&](const SyscallTable& t) {
                return t.pwrite(fd, buf, count, offset);
              });
}
void* Mmap(void* addr, size_t length, int prot, int flags, int fd,
           off_t offset) {
  return Call(Syscall::kMmap, MAP_FAILED, [&](const SyscallTable& t) {
    return t.mmap(addr, length, prot, flags, fd, offset);
  });
}
int Munmap(void* addr, size_t length) {
  return Call(Syscall::kMunmap, -1,
              [&](const SyscallTable& t) { return t.munmap(addr, length); });
}
int Unlink(const char* path) {
  return Call(Syscall::kUnlink, -1,
              [&](const SyscallTable& t) { return t.unlink(path); });
}
int Getrlimit(int resource, struct rlimit* limit) {
  return Call(Syscall::kGetrlimit, -1, [&](const SyscallTable& t) {
    return t.getrlimit(resource, limit);
  });
}

int Madvise(void* addr, size_t length, int advice) {
  return Call(Syscall::kMadvise, -1, [&](const SyscallTable& t) {
    return t.madvise(addr, length, advice);
  });
}


}  // namespace sys

namespace testing {

const char* SyscallName(Syscall call) {
  static constexpr const char* kNames[kCalls] = {
      "open",  "close", "fstat", "fcntl",  "flock",  "ftruncate",
      "fallocate", "pwrite", "mmap", "munmap", "unlink", "getrlimit",
      "madvise"};
  const auto i = static_cast<std::size_t>(call);
  return i < kCalls ? kNames[i] : "?";
}

SyscallTable& Syscalls() {
  // Replacing an entry only takes effect while the seam is armed.
  g_armed.store(true, std::memory_order_relaxed);
  return TheSeam().table;
}

void ResetSyscalls() {
  std::lock_guard<std::mutex> lock(TheSeam().mutex);
  TheSeam().table = kRealTable;
}

void FailSyscall(Syscall call, int error, int nth, bool persistent) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  const auto i = static_cast<std::size_t>(call);
  Fault& fault = seam.faults[i];
  fault.armed = true;
  fault.persistent = persistent;
  fault.failAt = seam.counts[i] + static_cast<std::uint64_t>(nth < 1 ? 1 : nth);
  fault.error = error;
  g_armed.store(true, std::memory_order_relaxed);
}

void CountSyscalls() { g_armed.store(true, std::memory_order_relaxed); }

void ClearFaults() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  g_armed.store(false, std::memory_order_relaxed);
  seam.table = kRealTable;
  seam.faults = {};
  seam.counts = {};
}

std::uint64_t SyscallCount(Syscall call) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  return seam.counts[static_cast<std::size_t>(call)];
}

}  // namespace testing
}  // namespace MemMappedFileIO::platform
