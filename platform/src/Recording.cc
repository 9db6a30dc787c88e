/*
 * Holds the one shared atomic hook, which starts out null.
 */
#include "Recording.h"

namespace MemMappedFileIO::platform::recording {

std::atomic<Hook> g_hook{nullptr};

}  // namespace MemMappedFileIO::platform::recording
