// The call-trace hook: how the test seam sees each service call. Unset in
// production, where it costs one relaxed load per service.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "MemMappedFileIO/platform/Calls.h"

namespace MemMappedFileIO::platform::calltrace {

// One service call: whether it succeeded, the handle (or view address) it
// took or made, up to two arguments and a file name (null if none).
using Hook = void (*)(Service service, bool ok, const void* handle, std::int64_t arg1,
                      std::int64_t arg2, const std::string* name);

extern std::atomic<Hook> g_hook;

inline void Trace(Service service, bool ok, const void* handle, std::int64_t arg1 = 0,
                  std::int64_t arg2 = 0, const std::string* name = nullptr) {
  if (const Hook hook = g_hook.load(std::memory_order_relaxed); hook != nullptr) [[unlikely]] {
    hook(service, ok, handle, arg1, arg2, name);
  }
}

}  // namespace MemMappedFileIO::platform::calltrace
