/*
 * Gives the hook that Trace loads its single, process-wide storage.
 */
#include "CallTrace.h"

namespace MemMappedFileIO::platform::calltrace {

// Constant-initialized, so even static constructors' calls find null.
std::atomic<Hook> g_hook{nullptr};

}  // namespace MemMappedFileIO::platform::calltrace
