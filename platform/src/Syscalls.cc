/*
 * Expands one list of calls into their names, a table of the real calls and the wrappers. A
 * wrapper goes straight to the real table until an interposer is installed; then the interposer's
 * check may fail the call before its own table is used. Since one list feeds all of these, an
 * entry added there reaches each of them.
 */
#include "Syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace MemMappedFileIO::platform {

// The enumerator's value is the index, so its order must match the list; a value past the names
// gives "?" instead of a read beyond the array.
const char* SyscallName(Syscall call) noexcept {
  static constexpr const char* kNames[] = {
#define MMF_X(id, name, Wrapper, Result, params, args, real) #name,
      MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X
  };
  const auto i = static_cast<std::size_t>(call);
  return i < std::size(kNames) ? kNames[i] : "?";
}

const char* ServiceName(Service service) noexcept {
  static constexpr const char* kNames[] = {
#define MMF_X(id, name) #name,
      MMF_PLATFORM_SERVICES(MMF_X)
#undef MMF_X
  };
  const auto i = static_cast<std::size_t>(service);
  return i < std::size(kNames) ? kNames[i] : "?";
}

namespace sys {

const SyscallTable kRealSyscalls = {
#define MMF_X(id, name, Wrapper, Result, params, args, real) \
  .name = [] params -> Result { return real; },
    MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X
};

std::atomic<const Interposer*> g_interposer{nullptr};

namespace {

// A pointer result fails as mmap does, with MAP_FAILED and not null.
template <typename Result>
Result FailureValue() {
  if constexpr (std::is_pointer_v<Result>) {
    return static_cast<Result>(MAP_FAILED);
  } else {
    return static_cast<Result>(-1);
  }
}

}  // namespace

// The seam is loaded once, so check and table come from the same interposer even if another is
// installed meanwhile; it must outlive calls already under way.
#define MMF_X(id, name, Wrapper, Result, params, args, real)               \
  Result Wrapper params {                                                  \
    const Interposer* seam = g_interposer.load(std::memory_order_acquire); \
    if (seam == nullptr) [[likely]]                                        \
      return kRealSyscalls.name args;                                      \
    if (const int error = seam->check(Syscall::id); error != 0) {          \
      errno = error;                                                       \
      return FailureValue<Result>();                                       \
    }                                                                      \
    return seam->table->name args;                                         \
  }
MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X

}  // namespace sys
}  // namespace MemMappedFileIO::platform
