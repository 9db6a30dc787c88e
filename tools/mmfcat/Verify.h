// mmfcat --verify: each segment's bytes against the CRC-32C the record
// holds for it.
#pragma once

#include "MemMappedFileIO/Recording.h"

namespace mmfcat {

// Prints what was checked on standard output, the first bad segment on
// standard error.
// Returns 0 when every checked segment is good;
// Returns kExitFailure for a bad one, or a recording that cannot be read;
// Returns kExitUnchecked when no segment had a checksum to check.
int Verify(const MemMappedFileIO::recording::Names& names);

}  // namespace mmfcat
