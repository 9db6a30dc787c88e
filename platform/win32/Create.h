// Creating a file for a writer: core::File::Create in the mode the name
// asks for. A name a recorder claimed (Claims.h) is made as the claim says,
// and the claim then holds the file; any other name as the writer's
// contract says (an existing file is emptied).
#pragma once

#include <string>

#include "Errors.h"
#include "MemMappedFileIO/core/File.h"

namespace MemMappedFileIO::platform::create {

// Opens in *out the regular file `path`, created or emptied, for reading
// and writing and locked: exclusively, or shared with other writers that
// also share writing when `shareWrite`.
// Returns Ok with *out open;
// Returns the refusal, with no file left behind that was not there before
//   and a file another writer holds untouched (ERROR_SHARING_VIOLATION).
Status OpenLocked(const std::string& path, bool shareWrite, core::File* out);

}  // namespace MemMappedFileIO::platform::create
