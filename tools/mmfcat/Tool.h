// What the parts of mmfcat share: its exit statuses, its error line, and
// the reader that decodes the segments a hook compressed.
#pragma once

#include <string>

#include "MemMappedFileIO/RecordingReader.h"

namespace mmfcat {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitUnchecked = 3;

// Segments a hook moved or compressed are read at their outputs, decoded
// here (zstd, gzip) by their magic bytes: the library never decodes.
MemMappedFileIO::recording::Reader& WithDecoder(MemMappedFileIO::recording::Reader& reader);

// "mmfcat: <message>" on standard error.
void SayError(const std::string& message);

}  // namespace mmfcat
