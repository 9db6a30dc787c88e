// Creating a file for a writer: open it without truncating, take the share
// mode's lock, and only then empty it, so that a refused writer never
// disturbs the holder's data. A name a recorder claimed (Claims.h) is made
// as the claim says, and the claim then holds the file.
#pragma once

#include <string>

#include "Errors.h"

namespace MemMappedFileIO::platform::create {

// The descriptor of the regular file `path`, created or emptied, open for
// reading and writing and locked: exclusively, or shared with other writers
// that also share writing when `shareWrite`. -1 with *status set; no file is
// left behind that was not there before, and a file another writer holds is
// not touched (ERROR_SHARING_VIOLATION).
int OpenLocked(const std::string& path, bool shareWrite, Status* status);

}  // namespace MemMappedFileIO::platform::create
