// Views of files: the cache that keeps each file's last view mapped, and the
// plain views made when the cache cannot serve.
//
// A view that MapViewOfFile hands out lives in one of two places:
//
// - the view slot of its file (Slots.h, Lending.h). Each file keeps at most
//   one mapping, its window, in a slot of a fixed table. Returning the view
//   only gives it back to the slot, which keeps it mapped; the next view of
//   the same range is served from it without a system call, and a request
//   for another range replaces it (munmap, then mmap), so a file never holds
//   more than one view's address space. The mapping really goes when another
//   range is mapped, when the file is cut below the view's end (a page past
//   the end of file must never stay mapped: touching it is SIGBUS), or when
//   the file is closed. A new writable view of up to one granule is
//   prefaulted in one call, since consecutive appends fill every granule
//   they map.
// - a list of plain views (PlainViews.h), mapped and unmapped for real every
//   time.
//
// A file served the plain way (FileObject::plain) gets plain views only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Errors.h"
#include "Handles.h"

namespace MemMappedFileIO::platform::views {

// A live view of [offset, offset + bytes) of `file` (within its length),
// holding a reference to the file; null with *status set.
void* Map(FileObject* file, std::uint64_t offset, std::size_t bytes, bool writable, Status* status);

// Ends the live view at `base`. ERROR_INVALID_PARAMETER when `base` is no
// live view. When munmap refuses, the range is made an inaccessible
// anonymous mapping instead, which lets go of the file; the view and its
// reference end either way, so that the file can be cut and closed and its
// lock goes. The refusal is reported.
Status Unmap(const void* base);

// Removes the file's kept mapping if it reaches past `end` bytes, before the
// file is cut there. A lent view cannot reach past it: the cut is refused
// while one lives.
void DropPast(FileObject* file, std::int64_t end);

// The file handle is being closed: the kept mapping goes, and the slot with
// it (a view lent at the moment goes when it is returned).
void Detach(FileObject* file);

}  // namespace MemMappedFileIO::platform::views
