// Creating a file for a writer: core::File::Create in the mode its caller
// asks for (the writer's contract, an existing file emptied, unless the
// writer's observer asks for another).
#pragma once

#include <string>

#include "Errors.h"
#include "MemMappedFileIO/core/File.h"

namespace MemMappedFileIO::platform::create {

// Opens in *out the regular file `path`, created or emptied as `mode`
// allows, for reading and writing and locked: exclusively, or shared with
// other writers that also share writing when `shareWrite`.
// Returns Ok with *out open;
// Returns the refusal, with no file left behind that was not there before
//   and a file another writer holds untouched (ERROR_SHARING_VIOLATION).
Status OpenLocked(const std::string& path, core::CreateMode mode, bool shareWrite, core::File* out);

}  // namespace MemMappedFileIO::platform::create
