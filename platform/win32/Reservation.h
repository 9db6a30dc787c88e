// Address space for views: the granule, window and page sizes, a slot's
// reservation of windows, and the calls that back its ranges with the file
// or give them back.
#pragma once

#include <cstddef>

#include "Errors.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "Slots.h"

namespace MemMappedFileIO::platform::views {

// Width and alignment unit of views: 65,536, or the page size where that is
// larger. A power of two.
DWORD Granularity();

// Width and alignment of windows: 2 MiB (the size of a large folio and of a
// huge page on x86-64 and arm64 with 4 KiB pages), or one granule where that
// is larger. A whole number of granules, so a granule never crosses one.
std::size_t WindowSize();

// `bytes` rounded up to whole pages, at most `cap`.
std::size_t RoundUpToPage(std::size_t bytes, std::size_t cap);

// Address space for `count` windows, aligned to the window size so that the
// kernel can back them with large folios; nothing of the file is mapped yet.
// Null when the system refused.
unsigned char* Reserve(int count);

// Turns [at, at + bytes) of a reservation back into reserved address space,
// releasing the file pages mapped there. False when the system refused;
// the range may then be unmapped and must not be used again.
bool Unback(unsigned char* at, std::size_t bytes);

// A forked child must not inherit the file's pages: its writes would reach
// the parent's segment. A hint the kernel always takes; errno is kept.
void NotInherited(void* at, std::size_t bytes);

// Hints, whose refusal changes nothing but speed (a kernel without them
// answers EINVAL); errno is kept.
void Advise(void* at, std::size_t bytes, int advice);

// The window of the slot's reservation that is not the current one (with
// prefetch).
unsigned char* OtherWindow(const ViewSlot* slot);

// Gives up the slot's reservation: unmapped if possible, abandoned (left to
// go with the process) if not.
void Unreserve(ViewSlot* slot);

// Unmaps the window with its reservation; the next window reserves anew.
// Windows go this way only when the file is cut, closed or served the plain
// way; moving on to the next window replaces the mapping in place.
void DropWindow(ViewSlot* slot);

// Gives up a reservation whose current window's range is no longer known to
// be ours. The helper's window, still ours, lets go of the file too.
void AbandonReservation(ViewSlot* slot);

}  // namespace MemMappedFileIO::platform::views
