// Plain views: views that the window of their file cannot serve (it is lent
// out, the table is full, the file handle is closed, the view is not of the
// writer's shape, or the file is served the plain way). Each is a mapping of
// its own, made and unmapped for real every time, in a list under a mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Errors.h"
#include "Handles.h"

namespace MemMappedFileIO::platform::views {

// A plain view of [offset, offset + bytes) of `file` with `prot`, holding a
// reference to the file while it lives; null with *status set.
void* MapPlain(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot, Status* status);

// Ends the plain view at `base`: false when `base` is none. A refused munmap
// is reported in *status; the view ends all the same (see ViewCache.h).
bool UnmapPlain(const void* base, Status* status);

}  // namespace MemMappedFileIO::platform::views
