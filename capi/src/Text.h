// Hands a line of text to a C caller, as snprintf does.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace MemMappedFileIO::capi {

// Writes at most size - 1 bytes of text and a terminating null to buf
// (nothing when size is 0; buf may then be null); returns the length of the
// whole text, so that a result of size or more means it was cut.
inline std::size_t CopyOut(const std::string& text, char* buf, std::size_t size) {
  if (buf != nullptr && size > 0) {
    const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return text.size();
}

}  // namespace MemMappedFileIO::capi
