// What a forked child (fork() without exec) keeps of its parent's files.
//
// The writer's own files are the parent's in a child: the child closes its
// copies of their descriptors and never changes them (see Handles.h). The
// recording layer keeps descriptors and a mapped page of its own (the
// commit record); it hands them to this unit so that a child does the same
// with them, and asks Generation() whether it runs in the process that
// opened them.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::platform::inheritance {

// Changes in every forked child, so that an object that noted it when it
// was opened can tell a child's copy of itself from the original.
[[nodiscard]] std::uint64_t Generation() noexcept;

struct Parted;

// In every forked child, from now until Forget: `fd` is closed at once
// (with it goes any lock the child would share with the parent) and the
// `length` bytes mapped at `page` (may be null) are replaced by private
// zero pages, so that a store the child makes there never reaches the
// parent's file. Null when out of memory: a child then keeps both.
[[nodiscard]] Parted* KeepFromChildren(int fd, void* page, std::size_t length) noexcept;

// Ends KeepFromChildren; call it before closing the descriptor or
// unmapping the page. Null is allowed. In a forked child it only frees.
void Forget(Parted* parted) noexcept;

}  // namespace MemMappedFileIO::platform::inheritance
