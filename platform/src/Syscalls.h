// The POSIX calls of the platform layer. Each wrapper behaves like the call
// it wraps: -1 (or MAP_FAILED) with errno set on failure.
//
// Every call goes through one table of function pointers. The test seam (a
// test-only library) can install itself here to count calls, fail them or
// replace table entries; while none is installed a call costs one relaxed
// load more than the call itself.
#pragma once

#include <atomic>

#include "MemMappedFileIO/platform/Calls.h"

namespace MemMappedFileIO::platform::sys {

#define MMF_X(id, name, Wrapper, Result, params, args, real) Result Wrapper params;
MMF_PLATFORM_SYSCALLS(MMF_X)
#undef MMF_X

// The real calls.
extern const SyscallTable kRealSyscalls;

// A test seam installed in place of the real table.
struct Interposer {
  // 0 to make the call through `table`, else the errno to fail it with.
  // Counts the call.
  int (*check)(Syscall call);
  const SyscallTable* table;
};
extern std::atomic<const Interposer*> g_interposer;

}  // namespace MemMappedFileIO::platform::sys
