// The one retry of a call that a signal interrupted (EINTR). Internal to the
// core.
#pragma once

#include <cerrno>

namespace MemMappedFileIO::core {

// Makes `call` again while it fails (a negative result) with EINTR.
// Returns what the last call returned; errno is as that call left it.
template <typename Call>
auto RetryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace MemMappedFileIO::core
