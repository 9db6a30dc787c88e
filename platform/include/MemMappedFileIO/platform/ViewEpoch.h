// The view epoch: lets a caller write again into a view it has returned,
// without a service call, for as long as the layer keeps that view mapped.
//
// UnmapViewOfFile gives a view lent from a file's kept window back to the
// window, which stays mapped. KeptView says whether that is so for a view
// just returned, and gives the epoch: a counter the layer bumps whenever
// any kept view may stop being what it was: a window mapped, moved, cut or
// dropped, any change of a file's length, a file opened or closed, the
// plain path or the call-recording hook switched, a test seam installed or
// removed, and in a forked child. While ViewEpoch() still returns that value,
// the view's bytes are mapped writable at the same address over the same
// range of the same file, and were faulted in when the view was lent.
//
// A caller that writes there instead of asking for a view makes no service
// call: it must need nothing a service would do (no growth, no new range),
// and copy with GuardedCopyToView, since the file may still be cut under
// the mapping by another process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::platform {

namespace epoch_detail {
extern std::atomic<std::uint64_t> g_viewEpoch;
}  // namespace epoch_detail

// The current epoch. One relaxed load.
inline std::uint64_t ViewEpoch() noexcept {
  return epoch_detail::g_viewEpoch.load(std::memory_order_relaxed);
}

// Ends every kept view's standing: ViewEpoch() changes.
inline void BumpViewEpoch() noexcept {
  epoch_detail::g_viewEpoch.fetch_add(1, std::memory_order_relaxed);
}

// After UnmapViewOfFile(view) returned TRUE on this thread: true when
// [view, view + bytes) stays mapped in the file's kept window, with *epoch
// set to the epoch that it stays so for; false when the view is really gone.
bool KeptView(const void* view, std::size_t bytes, std::uint64_t* epoch) noexcept;

}  // namespace MemMappedFileIO::platform
