// Names a recorder claims for its segments, and the hold it keeps on each
// file made under one. For the recording layer, which sits above the writer
// and cannot reach the writer's own handles.
//
// The writer creates every segment as its contract says (CREATE_ALWAYS: an
// existing file of the name is emptied). A recorder that must never empty a
// file it did not make claims the name of each segment before its writer
// creates it; the writer's create honours the claim:
//   - kNew: the file must be new. A name that exists (a link, a dangling one
//     included, a FIFO, another recording's segment) is refused and left as
//     it is: a directory as "Is a directory", a file this user may not open
//     as "Permission denied", a file another writer holds as held by another
//     writer, anything else as "File exists".
//   - kReplace: an existing regular file may be emptied as the writer's
//     contract says, but the name is never followed through a link.
// Once a file is made (or emptied) under a claim, the claim keeps a second
// descriptor of it, so that the writer's share-mode lock outlives the
// writer's handle: any writer that later opens the name, in this process or
// another, is refused as on a segment another writer holds, and the
// finished segment keeps its bytes. The hold goes with Release, with a
// forked child (which keeps no hold of its parent's), and with the process.
//
// Each hold costs one descriptor. The holds take at most a quarter of the
// descriptors the process may open (RLIMIT_NOFILE), so that a long
// recording never runs its writer out of them; past that, or when no
// descriptor is left, the file is made all the same and not held (Held()
// says so).
//
// Thread-safe. Paths are UTF-8, compared byte for byte with the writer's
// composed names.
#pragma once

#include <string>

namespace MemMappedFileIO::platform::claims {

enum class Mode {
  kNew,      // the next creation of the name must make a new file
  kReplace,  // the next creation may empty an existing regular file
};

struct Claim;

// Claims `path` for the next creation by a writer of this process. A path
// claimed twice is served by the newer claim until it is released. Null
// when out of memory.
[[nodiscard]] Claim* Make(const std::string& path, Mode mode) noexcept;

// Whether a file was made under the claim and is held.
[[nodiscard]] bool Held(const Claim* claim) noexcept;

// Lets go of the hold when the held file has no name left (it was removed):
// its space is freed once the writer has closed it too. True when the
// claim holds nothing (any more).
bool LetGoIfRemoved(Claim* claim) noexcept;

// Ends the claim and its hold. Null is allowed.
void Release(Claim* claim) noexcept;

}  // namespace MemMappedFileIO::platform::claims
