// Lending views from a file's window: the per-view path of the view cache
// (see ViewCache.h). A view of the writer's shape (writable, within one
// window) is an address inside the window; the window is mapped, extended
// or moved when it does not cover the view, and the view is handed back to
// the slot, which keeps the window mapped.
//
// The path takes no lock, makes no atomic read-modify-write and allocates
// nothing: everything about one file is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Errors.h"
#include "Handles.h"

namespace MemMappedFileIO::platform::views {

enum class Lend {
  kServed,     // *out is the view
  kFailed,     // the window could not be mapped: *status says why
  kNotCached,  // the window cannot serve this view: the caller maps a plain one
};

// Serves [offset, offset + bytes) of `file` (within its length) from its
// window with `prot`, holding a reference to the file while it is lent.
Lend LendView(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot, void** out,
              Status* status);

// Takes back a view lent from a slot: false when `base` is no lent view.
bool ReturnLent(const void* base);

// Whether [view, view + bytes), a view this thread just returned, stays
// mapped in its file's kept window (see ViewEpoch.h).
bool KeptInWindow(const void* view, std::size_t bytes);

}  // namespace MemMappedFileIO::platform::views
