// Where the facade finds the test seam's hooks.
#pragma once

#include <atomic>

#include "MemMappedFileIO/facade/Testing.h"

namespace MemMappedFileIO::facade::detail {

// Published by facade::testing::Hooks(), which only test programs link; null
// in every other program, where MMFWriter does the real thing.
extern std::atomic<testing::WriterHooks*> g_writerHooks;

}  // namespace MemMappedFileIO::facade::detail
