// The facade's test seam. Linked into test programs only, never into the
// shipped library.
#include "MemMappedFileIO/facade/Testing.h"

#include "MemMappedFileIO/host/Object.h"
#include "WriterHooks.h"

namespace MemMappedFileIO::facade::testing {

WriterHooks& Hooks() {
  // Never destroyed: finalizers may run at exit.
  static WriterHooks* const hooks = [] {
    auto* made = new WriterHooks;
    detail::g_writerHooks.store(made, std::memory_order_release);
    return made;
  }();
  return *hooks;
}

void ResetHooks() {
  host::GC::WaitForPendingFinalizers();
  Hooks() = WriterHooks{};
}

}  // namespace MemMappedFileIO::facade::testing
