/*
 * Gives a reader its decoder and prints the error line.
 */
#include "Tool.h"

#include <cstdio>

#include "Codec.h"

namespace mmfcat {

MemMappedFileIO::recording::Reader& WithDecoder(MemMappedFileIO::recording::Reader& reader) {
  // Static, so the pointer handed over outlives this call.
  static mmftools::SegmentDecoder decoder;
  reader.SetSegmentSource(&decoder);
  return reader;
}

void SayError(const std::string& message) { std::fprintf(stderr, "mmfcat: %s\n", message.c_str()); }

}  // namespace mmfcat
