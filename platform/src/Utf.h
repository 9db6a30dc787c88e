// UTF-16 to UTF-8 for file names.
#pragma once

#include <string>

namespace MemMappedFileIO::platform {

// Converts the null-terminated UTF-16 `in`; false for an unpaired surrogate.
bool Utf16ToUtf8(const char16_t* in, std::string* out);

}  // namespace MemMappedFileIO::platform
