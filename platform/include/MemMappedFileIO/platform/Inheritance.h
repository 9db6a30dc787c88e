// What a forked child (fork() without exec) keeps of its parent's files.
//
// The writer's own files are the parent's in a child: the child closes its
// copies of their descriptors and never changes them (see Handles.h). The
// recording layer keeps descriptors and a mapped page of its own (the
// commit record); it hands them to this unit so that a child does the same
// with them, and learns in the child that its state is the parent's.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace MemMappedFileIO::platform::inheritance {

struct Parted;

// In every forked child, from now until Forget: `fd` is closed at once
// (with it goes any lock the child would share with the parent) and the
// `length` bytes mapped at `page` (may be null) are replaced by private
// zero pages, so that a store the child makes there never reaches the
// parent's file; then inChild(arg) runs (if not null). It runs inside the
// child's fork handler, with only the forking thread left: it may change
// memory, and nothing else. Null when out of memory: a child then keeps
// all of it.
[[nodiscard]] Parted* KeepFromChildren(int fd, void* page, std::size_t length,
                                       void (*inChild)(void*), void* arg) noexcept;

// Ends KeepFromChildren; call it before closing the descriptor or
// unmapping the page. Null is allowed. In a forked child it only frees.
void Forget(Parted* parted) noexcept;

}  // namespace MemMappedFileIO::platform::inheritance
