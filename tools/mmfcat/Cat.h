// The recording's bytes on standard output: whole, a slice of it, or
// followed while it grows.
#pragma once

#include <cstdint>

#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"

namespace mmfcat {

// What the command line asks of the stream.
struct CatOptions {
  bool follow = false;
  bool fromEnd = false;
  bool skipRemoved = false;
  int pollMs = 2;
  int waitMs = -1;  // for ever
  // The slice: from this byte of the recording, at most this many bytes.
  std::int64_t offset = 0;
  std::int64_t length = MemMappedFileIO::recording::kToEnd;
  // Or by time (ns since the epoch).
  std::int64_t since = MemMappedFileIO::recording::kNoTime;
  std::int64_t until = MemMappedFileIO::recording::kNoTime;
};

// Writes the stream `cat` asks for. SIGINT, SIGTERM and SIGHUP stop it
// (128 + the signal); SIGPIPE is ignored, a reader that went away ends the
// output without an error.
// Returns the exit status.
int Cat(const MemMappedFileIO::recording::Names& names, const CatOptions& cat);

}  // namespace mmfcat
