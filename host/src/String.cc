#include "MemMappedFileIO/host/String.h"

#include <cstdint>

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

// Strict UTF-8 to UTF-16: false for overlong forms, encoded surrogates,
// code points above U+10FFFF, stray continuation bytes and truncation.
bool DecodeUtf8(std::string_view in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::uint32_t cp;
    std::size_t length;
    std::uint32_t minimum;
    if (lead < 0x80) {
      out->push_back(static_cast<char16_t>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1Fu;
      length = 2;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0Fu;
      length = 3;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07u;
      length = 4;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (in.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return true;
}

String::String(const char16_t* text) {
  if (text != nullptr) m_Text.emplace(text);
}

String::String(const char16_t* text, std::size_t length) {
  if (length == 0) {
    m_Text.emplace();
  } else {
    m_Text.emplace(text, length);
  }
}

String::String(std::u16string text) noexcept : m_Text(std::move(text)) {}

String::String(const std::string& utf8) : m_Text(FromUtf8(utf8)) {}

String::String(const char* utf8) {
  if (utf8 != nullptr) m_Text.emplace(FromUtf8(utf8));
}

std::string String::ToUtf8() const {
  std::string out;
  if (!m_Text) return out;
  const std::u16string& text = *m_Text;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // unpaired surrogate
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace MemMappedFileIO::host
