// host::String: the host's string, UTF-16 and nullable.
//
// A null string is a value of its own, distinct from the empty string, as a
// null reference is on a managed host. Strings are made from UTF-16 text
// (a null pointer gives the null string) or from UTF-8 text. The UTF-16 text
// is kept exactly as given, unpaired surrogates included; it is only
// interpreted where it is turned into UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "MemMappedFileIO/Export.h"

namespace MemMappedFileIO::host {

class MMF_API String {
 public:
  // The null string.
  String() noexcept = default;
  String(std::nullptr_t) noexcept {}  // NOLINT: implicit on purpose

  // UTF-16 text up to its terminating null; a null pointer gives the null
  // string.
  String(const char16_t* text);  // NOLINT: implicit on purpose
  // `length` UTF-16 code units from `text`, embedded nulls included.
  // REQUIRES: text is not null, or length is 0 (then the empty string).
  String(const char16_t* text, std::size_t length);
  String(std::u16string text) noexcept;  // NOLINT: implicit on purpose

  // UTF-8 text. Throws host::ArgumentException when it is not well-formed
  // UTF-8 (overlong forms, encoded surrogates and truncated sequences
  // included), rather than guessing at a name. A null `const char*` gives
  // the null string.
  String(const std::string& utf8);  // NOLINT: implicit on purpose
  String(const char* utf8);         // NOLINT: implicit on purpose

  [[nodiscard]] bool IsNull() const noexcept { return !m_Text.has_value(); }
  // Number of UTF-16 code units; 0 for the null string.
  [[nodiscard]] std::size_t Length() const noexcept { return m_Text ? m_Text->size() : 0; }
  // The null-terminated UTF-16 text, or nullptr for the null string. Valid
  // until the string is changed or destroyed.
  [[nodiscard]] const char16_t* Data() const noexcept { return m_Text ? m_Text->c_str() : nullptr; }
  // The text; empty for the null string.
  [[nodiscard]] std::u16string_view View() const noexcept {
    return m_Text ? std::u16string_view(*m_Text) : std::u16string_view();
  }
  // The text as UTF-8; empty for the null string. An unpaired surrogate
  // becomes U+FFFD, so this is for display, not for naming files.
  [[nodiscard]] std::string ToUtf8() const;

  friend bool operator==(const String&, const String&) = default;

 private:
  // Empty optional: the null string.
  std::optional<std::u16string> m_Text;
};

// Strict UTF-8 to UTF-16: false (with *out unspecified) for overlong forms,
// encoded surrogates, code points above U+10FFFF, stray continuation bytes
// and truncation. Throws std::bad_alloc.
[[nodiscard]] MMF_API bool DecodeUtf8(std::string_view in, std::u16string* out);

}  // namespace MemMappedFileIO::host
