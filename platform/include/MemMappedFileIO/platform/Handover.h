// The core file behind a file handle, for the writer's segment observer:
// made in the mode the observer asks for, seen while the handle is open,
// and handed over when the writer is done with it. Internal to the library.
#pragma once

#include <string>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform {

// CreateFileUtf8(fileName, wellFormed, desiredAccess, shareMode,
// creationDisposition), with a file already there treated as `mode` says
// (core::CreateMode::kAlways: as CreateFileUtf8). A refusal of what the name
// already is fails as CreateFileW's do: ERROR_FILE_EXISTS for EEXIST,
// ERROR_ACCESS_DENIED otherwise.
HANDLE CreateSegmentFile(std::string fileName, bool wellFormed, DWORD desiredAccess,
                         DWORD shareMode, DWORD creationDisposition, core::CreateMode mode);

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
