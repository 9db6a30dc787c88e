// Prefetch of the next window, opt-in.
//
// With prefetch on, every file whose first view is made afterwards gets one
// helper thread that maps and faults in the next window of the file ahead of
// the writer (see ViewCache.cc), so that the writer's own thread finds the
// pages of each new window ready. It costs one thread per open segment, up
// to 4 MiB of address space per file instead of 2 MiB, and the CPU time of
// faulting the pages in (which the writer's thread would otherwise spend).
// Off by default: the library's operations start no thread unless asked.
#pragma once

namespace MemMappedFileIO::platform {

// Turns prefetch on or off for files whose first view comes after the call;
// files already in use keep what they had. Thread-safe.
void SetViewPrefetch(bool enabled) noexcept;

}  // namespace MemMappedFileIO::platform
