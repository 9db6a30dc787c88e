// mmfcat --list: the segments of a recording, their sizes and times, and
// the record's state.
#pragma once

#include "MemMappedFileIO/Recording.h"

namespace mmfcat {

// Prints the listing on standard output.
// Returns the exit status.
int List(const MemMappedFileIO::recording::Names& names);

}  // namespace mmfcat
