// The core file behind a file handle, for the writer's segment observer:
// seen while the handle is open, and handed over when the writer is done
// with it. Internal to the library.
#pragma once

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform {

// The file of a handle CreateFileW made, or null for any other handle.
// Valid until the handle is closed.
const core::File* FileOf(HANDLE file) noexcept;

// Moves the handle's descriptor, with the writer's lock on it, into *out,
// so that closing the handle leaves it open.
// Returns true with *out open, when nothing but the handle holds the
//   descriptor (no mapping object or view of it is alive) and the file is
//   this process's own (not one a forked child inherited);
// Returns false, nothing changed, otherwise.
bool TakeFile(HANDLE file, core::File* out) noexcept;

}  // namespace MemMappedFileIO::platform
