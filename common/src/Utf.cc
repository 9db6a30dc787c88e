/*
 * Converts text between UTF-8 and UTF-16, rejecting malformed input except in the lossy form. Both
 * conversions to UTF-8 share Encode, which joins surrogate pairs into code points and hands them
 * to AppendUtf8. Output strings are cleared first and filled as the input is read, so after a
 * false result they hold what was converted before the bad sequence.
 */
#include "MemMappedFileIO/common/Utf.h"

#include <cstdint>

namespace MemMappedFileIO::common {
namespace {

constexpr bool IsHigh(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLow(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
constexpr std::uint32_t kReplacement = 0xFFFD;

// Needs a code point up to 0x10FFFF that is no surrogate; Encode ensures this and nothing is
// checked here. U+00E9 takes the second branch and gives C3 A9.
void AppendUtf8(std::uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts `in`; an unpaired surrogate fails (strict) or becomes U+FFFD.
bool Encode(std::u16string_view in, bool strict, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t cp = in[i];
    if (IsHigh(cp) && i + 1 < in.size() && IsLow(in[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (IsHigh(cp) || IsLow(cp)) {
      if (strict) return false;
      cp = kReplacement;
    }
    AppendUtf8(cp, out);
  }
  return true;
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::uint32_t cp;
    std::size_t length;
    // The smallest code point that needs this length; a result below it is an overlong form, as C0
    // 80 would be for 0.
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

bool Utf16ToUtf8(std::u16string_view in, std::string* out) { return Encode(in, true, out); }

// Encode returns false only in strict mode, so its result can be dropped here.
std::string Utf16ToUtf8Lossy(std::u16string_view in) {
  std::string out;
  (void)Encode(in, false, &out);
  return out;
}

// Needs a non-null, zero-terminated string. Reading p[1] stays inside it: *p is not 0, so p[1] is
// at worst the terminator.
bool IsWellFormedUtf16(const char16_t* in) noexcept {
  for (const char16_t* p = in; *p != 0; ++p) {
    if (IsHigh(*p) && IsLow(p[1])) {
      ++p;
    } else if (IsHigh(*p) || IsLow(*p)) {
      return false;
    }
  }
  return true;
}

}  // namespace MemMappedFileIO::common
