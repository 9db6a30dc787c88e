// The system calls and services of the platform layer, each listed once.
//
// MMF_PLATFORM_SYSCALLS(X) calls X(id, name, Wrapper, Result,
// (parameters), (arguments), real call) for every POSIX call the layer makes; the enum, the
// call table, its real entries, the wrappers and the names are all made from
// it. MMF_PLATFORM_SERVICES(X) calls X(id, name) for every service.
//
// New calls go at the end: a call's place in the list is its number in
// fault masks (one bit per call, 64 at most).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// The table is laid out by hand, one call a line.
// clang-format off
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
    (addr, length, advice), ::madvise(addr, length, advice))                                       \
  X(kFsync, fsync, Fsync, int, (int fd), (fd), ::fsync(fd))                                        \
  X(kFdatasync, fdatasync, Fdatasync, int, (int fd), (fd), ::fdatasync(fd))                        \
  X(kPread, pread, Pread, ssize_t, (int fd, void* buf, size_t count, off_t offset),                \
    (fd, buf, count, offset), ::pread(fd, buf, count, offset))                                     \
  X(kRead, read, Read, ssize_t, (int fd, void* buf, size_t count), (fd, buf, count),               \
    ::read(fd, buf, count))                                                                        \
  X(kWrite, write, Write, ssize_t, (int fd, const void* buf, size_t count), (fd, buf, count),      \
    ::write(fd, buf, count))                                                                       \
  X(kStat, stat, Stat, int, (const char* path, struct stat* st), (path, st), ::stat(path, st))     \
  X(kLstat, lstat, Lstat, int, (const char* path, struct stat* st), (path, st), ::lstat(path, st)) \
  X(kLseek, lseek, Lseek, off_t, (int fd, off_t offset, int whence), (fd, offset, whence),         \
    ::lseek(fd, offset, whence))                                                                   \
  X(kGetdents64, getdents64, Getdents64, ssize_t, (int fd, void* buf, size_t count),               \
    (fd, buf, count), ::getdents64(fd, buf, count))                                                \
  X(kRename, rename, Rename, int, (const char* from, const char* to), (from, to),                  \
    ::rename(from, to))                                                                            \
  X(kAccess, access, Access, int, (const char* path, int mode), (path, mode),                      \
    ::access(path, mode))                                                                          \
  X(kIoctl, ioctl, Ioctl, int, (int fd, unsigned long request, void* arg), (fd, request, arg),     \
    ::ioctl(fd, request, arg))                                                                     \
  X(kIsatty, isatty, Isatty, int, (int fd), (fd), ::isatty(fd) == 1 ? 0 : -1)                      \
  X(kPpoll, ppoll, Ppoll, int,                                                                     \
    (struct pollfd * fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask),     \
    (fds, count, timeout, mask), ::ppoll(fds, count, timeout, mask))                               \
  X(kInotifyInit1, inotify_init1, InotifyInit1, int, (int flags), (flags), ::inotify_init1(flags)) \
  X(kInotifyAddWatch, inotify_add_watch, InotifyAddWatch, int,                                     \
    (int fd, const char* path, uint32_t mask), (fd, path, mask),                                   \
    ::inotify_add_watch(fd, path, mask))                                                           \
  X(kSigaction, sigaction, Sigaction, int,                                                         \
    (int signal, const struct sigaction* action, struct sigaction* old), (signal, action, old),    \
    ::sigaction(signal, action, old))                                                              \
  X(kSigprocmask, sigprocmask, Sigprocmask, int, (int how, const sigset_t* set, sigset_t* old),    \
    (how, set, old), ::sigprocmask(how, set, old))                                                 \
  X(kSigpending, sigpending, Sigpending, int, (sigset_t * set), (set), ::sigpending(set))          \
  X(kPosixSpawn, posix_spawn, PosixSpawn, int,                                                     \
    (pid_t * pid, const char* path, const posix_spawn_file_actions_t* actions,                     \
     const posix_spawnattr_t* attributes, char* const* argv, char* const* envp),                   \
    (pid, path, actions, attributes, argv, envp),                                                  \
    ::MemMappedFileIO::platform::ErrnoFromResult(                                                  \
        ::posix_spawn(pid, path, actions, attributes, argv, envp)))                                \
  X(kWaitpid, waitpid, Waitpid, pid_t, (pid_t pid, int* status, int options),                      \
    (pid, status, options), ::waitpid(pid, status, options))                                       \
  X(kClockGettime, clock_gettime, ClockGettime, int, (clockid_t clock, struct timespec* time),     \
    (clock, time), ::clock_gettime(clock, time))                                                   \
  X(kRenameNoReplace, renameat2, RenameNoReplace, int, (const char* from, const char* to),         \
    (from, to), ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE))                       \
  X(kFork, fork, Fork, pid_t, (), (), ::fork())                                                    \
  X(kPipe2, pipe2, Pipe2, int, (int* fds, int flags), (fds, flags), ::pipe2(fds, flags))           \
  X(kMembarrier, membarrier, Membarrier, int, (int command, unsigned int flags), (command, flags),  \
    static_cast<int>(::syscall(SYS_membarrier, command, flags, 0)))
// clang-format on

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

// For the calls that return an error number instead of setting errno
// (posix_spawn): 0 stays 0, an error becomes -1 with errno set, as every
// other entry of the table fails.
inline int ErrnoFromResult(int result) noexcept {
  // errno is left alone on success, so it may still hold the error of an earlier call; look at it
  // only after a result of -1.
  if (result == 0) return 0;
  // A posix_spawn that returns ENOENT, for example, leaves ENOENT in errno and gives -1, so Spawn
  // can build its Status from errno as it does for the other calls.
  errno = result;
  // The error number itself must not be returned: it is positive, and code that tests the sign, as
  // RetryInterrupted does with result >= 0, would take it for success.
  return -1;
}

// Each call's value is its place in the list: kOpen is 0, kClose is 1, and kMmap, with eight
// entries before it, is 8. Inserting or moving an entry would renumber those after it and change
// which call a stored fault mask means. kCount comes after the last entry, so it is the number of
// calls and not a call; FailureRecord also uses it for a failure without a system call, so rule it
// out before using a value as an index.
enum class Syscall {
// Takes the id from each entry and drops the other six arguments. The parameter and argument lists
// are in parentheses in the table so that each counts as one macro argument despite its commas; a
// comma outside parentheses in a new entry would split it and break every expansion. A call
// without parameters, such as fork, still needs its empty pairs.
#define MMF_X(id, name, Wrapper, Result, params, args, real) id,
  // Each use follows the same steps: define MMF_X, expand the list, undefine it. The undefine
  // matters because the name gets a different body for the table and different parameters for the
  // services, and the preprocessor rejects such a redefinition while the old one stands.
  MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X
      kCount
};
// The list has 39 calls, numbered 0 to 38, so 25 more fit. A count of exactly 64 is still allowed,
// since the last call would then be number 63, the top bit of a 64-bit mask. One more would need a
// shift by 64, which is undefined for a 64-bit type, so the build stops here first.
static_assert(static_cast<int>(Syscall::kCount) <= 64, "fault masks hold one bit per call");

// One entry per system call, with the call's own signature.
struct SyscallTable {
// Makes one function pointer from each entry's name, result and parameters: the close entry
// becomes int (*close)(int fd). The parameter list brings its own parentheses. The signature is
// the one in the list, which can differ from libc's: fcntl and ioctl take a fixed third argument,
// open always takes a mode, and renameat2 takes just the two paths because its real call supplies
// the directories and the flag.
#define MMF_X(id, name, Wrapper, Result, params, args, real) Result(*name) params;
  // The members follow the order of the list, so an initialiser expanded from the same list fits
  // entry by entry. They have no default values. Members named stat and sigaction share their
  // names with libc types, which is why the parameter lists write struct stat and struct sigaction
  // in full: after the stat member, a bare stat in the lstat entry would find the pointer and not
  // the type.
  MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X
};

// Numbered by place as well, from kGetSystemInfo at 0 to kUnmapViewOfFile at 7, but with no
// closing count. Being a separate enum class, a service cannot be passed where a Syscall is
// expected, although the numbers overlap.
enum class Service {
// A service entry has an id and a name but no signature, so this list can yield numbers and names
// but not a table of calls.
#define MMF_X(id, name) id,
  MMF_PLATFORM_SERVICES(MMF_X)
#undef MMF_X
};

// "open", "mmap", ...; "?" for a value outside the list.
const char* SyscallName(Syscall call) noexcept;
// "CreateFileW", ...; "?" for a value outside the list.
const char* ServiceName(Service service) noexcept;

}  // namespace MemMappedFileIO::platform
