/*
 * Builds the nullable UTF-16 string from its accepted inputs and converts to and from UTF-8
 * through the common helpers; decoding is strict and throws, while encoding is lossy.
 */
#include "MemMappedFileIO/host/String.h"

#include <cstdint>

#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/host/Exception.h"

namespace MemMappedFileIO::host {

namespace {

std::u16string FromUtf8(std::string_view utf8) {
  std::u16string text;
  if (!DecodeUtf8(utf8, &text)) {
    throw ArgumentException(u"The text is not well-formed UTF-8.", u"utf8");
  }
  return text;
}

}  // namespace

bool DecodeUtf8(std::string_view in, std::u16string* out) { return common::Utf8ToUtf16(in, out); }

String::String(const char16_t* text) {
  if (text != nullptr) m_Text.emplace(text);
}

String::String(const char16_t* text, std::size_t length) {
  // The pointer is not read here, so it may be null; the result is the empty string, not the null
  // one.
  if (length == 0) {
    m_Text.emplace();
  } else {
    m_Text.emplace(text, length);
  }
}

String::String(std::u16string text) noexcept : m_Text(std::move(text)) {}

String::String(const std::string& utf8) : m_Text(FromUtf8(utf8)) {}

String::String(const char* utf8) {
  // A null pointer leaves m_Text without a value, which is the null string.
  if (utf8 != nullptr) m_Text.emplace(FromUtf8(utf8));
}

std::string String::ToUtf8() const {
  if (!m_Text) return std::string();
  return common::Utf16ToUtf8Lossy(*m_Text);
}

}  // namespace MemMappedFileIO::host
