// The system calls and services of the platform layer, each listed once.
//
// MMF_PLATFORM_SYSCALLS(X) calls X(id, name, Wrapper, Result,
// (parameters), (arguments), real call) for every POSIX call the layer makes; the enum, the
// call table, its real entries, the wrappers and the names are all made from
// it. MMF_PLATFORM_SERVICES(X) calls X(id, name) for every service.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#define MMF_PLATFORM_SYSCALLS(X)                                                                   \
  X(kOpen, open, Open, int, (const char* path, int flags, mode_t mode), (path, flags, mode),       \
    ::open(path, flags, mode))                                                                     \
  X(kClose, close, Close, int, (int fd), (fd), ::close(fd))                                        \
  X(kFstat, fstat, Fstat, int, (int fd, struct stat* st), (fd, st), ::fstat(fd, st))               \
  X(kFcntl, fcntl, Fcntl, int, (int fd, int cmd, long arg), (fd, cmd, arg), ::fcntl(fd, cmd, arg)) \
  X(kFlock, flock, Flock, int, (int fd, int operation), (fd, operation), ::flock(fd, operation))   \
  X(kFtruncate, ftruncate, Ftruncate, int, (int fd, off_t length), (fd, length),                   \
    ::ftruncate(fd, length))                                                                       \
  X(kFallocate, fallocate, Fallocate, int, (int fd, int mode, off_t offset, off_t length),         \
    (fd, mode, offset, length), ::fallocate(fd, mode, offset, length))                             \
  X(kPwrite, pwrite, Pwrite, ssize_t, (int fd, const void* buf, size_t count, off_t offset),       \
    (fd, buf, count, offset), ::pwrite(fd, buf, count, offset))                                    \
  X(kMmap, mmap, Mmap, void*,                                                                      \
    (void* addr, size_t length, int prot, int flags, int fd, off_t offset),                        \
    (addr, length, prot, flags, fd, offset), ::mmap(addr, length, prot, flags, fd, offset))        \
  X(kMunmap, munmap, Munmap, int, (void* addr, size_t length), (addr, length),                     \
    ::munmap(addr, length))                                                                        \
  X(kUnlink, unlink, Unlink, int, (const char* path), (path), ::unlink(path))                      \
  X(kGetrlimit, getrlimit, Getrlimit, int, (int resource, struct rlimit* limit),                   \
    (resource, limit), ::getrlimit(static_cast<__rlimit_resource>(resource), limit))               \
  X(kMadvise, madvise, Madvise, int, (void* addr, size_t length, int advice),                      \
    (addr, length, advice), ::madvise(addr, length, advice))

#define MMF_PLATFORM_SERVICES(X)             \
  X(kGetSystemInfo, GetSystemInfo)           \
  X(kCreateFileW, CreateFileW)               \
  X(kSetFilePointer, SetFilePointer)         \
  X(kSetEndOfFile, SetEndOfFile)             \
  X(kCloseHandle, CloseHandle)               \
  X(kCreateFileMappingW, CreateFileMappingW) \
  X(kMapViewOfFile, MapViewOfFile)           \
  X(kUnmapViewOfFile, UnmapViewOfFile)

namespace MemMappedFileIO::platform {

enum class Syscall {
#define MMF_X(id, name, Wrapper, Result, params, args, real) id,
  MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X
      kCount
};

// One entry per system call, with the call's own signature.
struct SyscallTable {
#define MMF_X(id, name, Wrapper, Result, params, args, real) Result(*name) params;
  MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X
};

enum class Service {
#define MMF_X(id, name) id,
  MMF_PLATFORM_SERVICES(MMF_X)
#undef MMF_X
};

// "open", "mmap", ...; "?" for a value outside the list.
const char* SyscallName(Syscall call) noexcept;
// "CreateFileW", ...; "?" for a value outside the list.
const char* ServiceName(Service service) noexcept;

}  // namespace MemMappedFileIO::platform
