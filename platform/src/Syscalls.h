// The POSIX calls of the platform layer, reached through the test seam's
// table. Each wrapper behaves like the call it wraps: -1 (or MAP_FAILED)
// with errno set on failure.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

namespace MemMappedFileIO::platform::sys {

int Open(const char* path, int flags, mode_t mode);
int Close(int fd);
int Fstat(int fd, struct stat* st);
int Fcntl(int fd, int cmd, long arg);
int Flock(int fd, int operation);
int Ftruncate(int fd, off_t length);
int Fallocate(int fd, int mode, off_t offset, off_t length);
ssize_t Pwrite(int fd, const void* buf, size_t count, off_t offset);
void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int Munmap(void* addr, size_t length);
int Unlink(const char* path);
int Getrlimit(int resource, struct rlimit* limit);
int Madvise(void* addr, size_t length, int advice);

// True while the test seam has any fault, counter or replaced entry armed.
// The layer then takes its plain path (a system call for every length and
// every view), so that tests see and can fail each call.
extern std::atomic<bool> g_armed;
inline bool SeamArmed() { return g_armed.load(std::memory_order_relaxed); }

}  // namespace MemMappedFileIO::platform::sys
