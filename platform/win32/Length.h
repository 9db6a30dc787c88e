// A file's length: the record of it, growth with real allocation, and cuts.
//
// The record is the length the file's core::File tracks: every length
// change this layer makes keeps it, so that neither CreateFileMappingW (once
// per piece) nor a length change or a FILE_END move asks the kernel for a
// length the layer gave the file. It is trusted only while known: a failed
// change (whose outcome is unsure) forgets it, the plain path never trusts
// it, and the next reader asks fstat. Sound because
// the share mode keeps every other writer of this layer out; a process that
// cuts the file behind the layer's back can make a view fault either way (the
// writer's guarded copy turns that fault into a failed append).
#pragma once

#include <cstdint>

#include "Errors.h"
#include "Handles.h"

namespace MemMappedFileIO::platform::length {

// The file's real length (fstat), or -1 with *status set.
std::int64_t Real(const FileObject* file, Status* status);

// The record when trusted, else the real length (which renews the record).
std::int64_t Known(FileObject* file, Status* status);

// The length the services work from (a mapping object's, a FILE_END move's
// origin, the start of a growth or cut): Known, except that while the test
// seam is armed an answer from the record counts as the fstat it spares, and
// fails as that fstat would (then the record is no longer trusted). So a
// fault armed for fstat reaches these services on either path; unarmed it
// costs one load.
std::int64_t Tracked(FileObject* file, Status* status);

// Grows the file from `current` (its real length) to `target` with real
// allocation, so that a full disk refuses here and not as a fault in a view
// later. A growth past the process's file size limit is refused (EFBIG)
// instead of raising SIGXFSZ. On failure the old length is restored (best
// effort, so the record is no longer trusted).
Status Grow(FileObject* file, std::int64_t current, std::int64_t target);

// Cuts the file to `target`, below its length. The caller has made sure that
// no view reaches past it.
Status Cut(FileObject* file, std::int64_t target);

}  // namespace MemMappedFileIO::platform::length
