// The view epoch: lets a caller write again into a view it has returned,
// without a service call, for as long as the layer keeps that view mapped.
//
// UnmapViewOfFile gives a view lent from a file's kept window back to the
// window, which stays mapped. KeptView says whether that is so for a view
// just returned, and gives the window's epoch word and its value: a counter
// the layer bumps whenever the kept views of that window may stop being
// what they were: the window mapped, moved, cut or dropped, a change of its
// file's length, its file closed, the slot given to another file. Events of
// the whole layer (the plain path or the call-recording hook switched, a
// test seam installed or removed, a forked child) bump every window's word.
// While the word still holds that value, the view's bytes are mapped
// writable at the same address over the same range of the same file, and
// were faulted in when the view was lent.
//
// Each window has its own word, so the events of one writer's files leave
// every other writer's kept view standing.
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

// An epoch word no window uses, for a caller that keeps no view yet. Never
// bumped; a caller reads it only once it has a view of its own.
extern const std::atomic<std::uint64_t> kNoKeptView;

// Ends the standing of every kept view of every window.
void BumpViewEpochs() noexcept;

// After UnmapViewOfFile(view) returned TRUE on this thread: true when
// [view, view + bytes) stays mapped in the file's kept window, with *word
// set to that window's epoch word and *epoch to the value it stays so for;
// false when the view is really gone.
bool KeptView(const void* view, std::size_t bytes, const std::atomic<std::uint64_t>** word,
              std::uint64_t* epoch) noexcept;

}  // namespace MemMappedFileIO::platform
