// Prefetch of the next window, opt-in per file.
//
// With prefetch on, a file gets one helper thread, started with its first
// view, that maps and faults in the file's next window ahead of the writer
// (see Prefetcher.h), so that the writer's own thread finds the pages of
// each new window ready. It costs one thread per open file, up to 4 MiB of
// address space per file instead of 2 MiB, and the CPU time of faulting the
// pages in (which the writer's thread would otherwise spend). Off unless
// asked: the layer starts no thread of its own accord.
#pragma once

#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform {

// Turns prefetch on or off for the file behind a handle from CreateFileW.
// Takes effect with the file's first view; later calls change nothing for a
// file that has had one. Any other handle is ignored.
void SetFilePrefetch(HANDLE file, bool enabled) noexcept;

}  // namespace MemMappedFileIO::platform
