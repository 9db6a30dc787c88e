// What a forked child (fork() without exec) gives up of its parent's state.
//
// A unit that holds a descriptor or a shared mapping a child must not use
// (a lock the child would share with the parent, a page whose stores would
// reach the parent's file) asks for it to be given up in every forked
// child, and may have a hook of its own run there, to learn that its state
// is the parent's.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace MemMappedFileIO::core {

// One request made by GiveUpInChild.
struct ChildRelease;

// What a forked child gives up. Any part may be left out.
struct InChild {
  int fd = -1;                    // closed at once in the child (and any lock with it)
  void* range = nullptr;          // mapped range replaced by private zero pages
  std::size_t length = 0;         // bytes of `range`
  void (*hook)(void*) = nullptr;  // run after the above, with `arg`
  void* arg = nullptr;
};

// In every forked child, from now until KeepInChild: `what.fd` is closed,
// the `what.length` bytes mapped at `what.range` are replaced by private
// zero pages (so that a store the child makes there never reaches the
// parent's file), then what.hook(what.arg) runs. The hook runs inside the
// child's fork handler, with only the forking thread left: it may change
// memory, and nothing else.
// Returns the request, to be ended by KeepInChild;
// Returns null when out of memory or when the fork handlers could not be
// registered: a child then keeps all of it.
[[nodiscard]] ChildRelease* GiveUpInChild(const InChild& what) noexcept;

// Ends GiveUpInChild's request; call it before closing the descriptor or
// unmapping the range.
// REQUIRES: `release` null or a request not yet ended.
// In a forked child it only frees.
void KeepInChild(ChildRelease* release) noexcept;

}  // namespace MemMappedFileIO::core
