// UTF-8 and UTF-16 conversion for the library's own use (file names, host
// strings, the C interface, recordings and the tools). Internal to the
// library; depends on nothing but the standard library.
#pragma once

#include <string>
#include <string_view>

namespace MemMappedFileIO::common {

// Strict UTF-8 to UTF-16: false for overlong forms, encoded surrogates, code
// points above U+10FFFF, stray continuation bytes and truncation.
bool Utf8ToUtf16(std::string_view in, std::u16string* out);

// UTF-16 to UTF-8; false for an unpaired surrogate.
bool Utf16ToUtf8(std::u16string_view in, std::string* out);

// UTF-16 to UTF-8, with each unpaired surrogate as U+FFFD.
std::string Utf16ToUtf8Lossy(std::u16string_view in);

// Whether the null-terminated `in` is well-formed UTF-16 (no unpaired
// surrogate).
bool IsWellFormedUtf16(const char16_t* in) noexcept;

}  // namespace MemMappedFileIO::common
