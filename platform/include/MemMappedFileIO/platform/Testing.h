// Test seam of the platform layer.
//
// Every POSIX call the layer makes goes through one table of function
// pointers. Tests can
//   - make the Nth call of one kind fail with a chosen errno, once or from
//     then on (FailSyscall);
//   - replace a table entry to simulate behaviour that a fault alone cannot
//     (Syscalls(), restored by ResetSyscalls());
//   - record the sequence of services the writer calls (StartRecording).
// The seam is process-wide and not meant to be driven from several threads
// at once. When nothing is armed its cost is one relaxed atomic load per
// call.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform::testing {

enum class Syscall {
  kOpen,
  kClose,
  kFstat,
  kFcntl,
  kFlock,
  kFtruncate,
  kFallocate,
  kPwrite,
  kMmap,
  kMunmap,
  kUnlink,
  kGetrlimit,
  kMadvise,
  kCount
};

const char* SyscallName(Syscall call);

// The raw calls. Entries may be replaced by tests; ResetSyscalls() restores
// the real ones.
struct SyscallTable {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*fcntl)(int fd, int cmd, long arg);
  int (*flock)(int fd, int operation);
  int (*ftruncate)(int fd, off_t length);
  int (*fallocate)(int fd, int mode, off_t offset, off_t length);
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd,
                off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*unlink)(const char* path);
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*madvise)(void* addr, size_t length, int advice);
};

SyscallTable& Syscalls();
void ResetSyscalls();

// From the nth call of `call` on (counted from this request, 1 = the next
// one), the call fails with `error` instead of running: once, or every time
// when `persistent`. A new request for the same call replaces the old one.
void FailSyscall(Syscall call, int error, int nth = 1, bool persistent = false);

// Removes every injected fault and replaced table entry and resets the
// counters.
void ClearFaults();

// How many times `call` was made (or failed by injection) since the last
// ClearFaults(), while any fault or counting was armed.
std::uint64_t SyscallCount(Syscall call);

// Starts counting calls without injecting any fault.
void CountSyscalls();

enum class Service {
  kGetSystemInfo,
  kCreateFileW,
  kSetFilePointer,
  kSetEndOfFile,
  kCloseHandle,
  kCreateFileMappingW,
  kMapViewOfFile,
  kUnmapViewOfFile,
};

const char* ServiceName(Service service);

// One service call as the layer saw it.
//   kCreateFileW:        name = the file name (UTF-8), arg1 = share mode,
//                        arg2 = creation disposition
//   kSetFilePointer:     arg1 = 64-bit distance, arg2 = move method
//   kSetEndOfFile:       arg1 = the new length asked for
//   kCreateFileMappingW: arg1 = the maximum size asked for (0: whole file)
//   kMapViewOfFile:      arg1 = 64-bit offset, arg2 = bytes to map
//   other services:      no arguments recorded
// `ok` is whether the service succeeded. `handle` is the handle (or view
// address) the call took or made, so tests can pair calls.
struct ServiceCall {
  Service service;
  std::int64_t arg1 = 0;
  std::int64_t arg2 = 0;
  bool ok = false;
  const void* handle = nullptr;
  std::string name;
};

void StartRecording();
std::vector<ServiceCall> StopRecording();

// Clears faults and stops recording at the end of a scope, so that a failed
// assertion cannot leak a fault into the next test.
class ScopedSeam {
 public:
  ScopedSeam() = default;
  ~ScopedSeam() {
    ClearFaults();
    (void)StopRecording();
  }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
};

}  // namespace MemMappedFileIO::platform::testing
