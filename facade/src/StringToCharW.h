// StringToCharW: a null-terminated UTF-16 copy of one host string in
// unmanaged memory, for the length of one call into the writer.
#pragma once

#include "MemMappedFileIO/host/Marshal.h"
#include "MemMappedFileIO/host/String.h"

namespace MemMappedFileIO::facade {

class StringToCharW {
 public:
  // Copies `text` with Marshal::StringToHGlobalUni; its exception passes
  // through, and nothing is held then.
  explicit StringToCharW(const host::String& text)
      : m_Chars(static_cast<const char16_t*>(host::Marshal::StringToHGlobalUni(text).ToPointer())) {
  }
  // Releases the copy with Marshal::FreeHGlobal.
  ~StringToCharW() { host::Marshal::FreeHGlobal(host::IntPtr(m_Chars)); }

  StringToCharW(const StringToCharW&) = delete;
  StringToCharW& operator=(const StringToCharW&) = delete;

  // The copy; null for the null string.
  operator const char16_t*() const noexcept { return m_Chars; }  // NOLINT: implicit on purpose

 private:
  const char16_t* m_Chars;  // owned; from StringToHGlobalUni
};

}  // namespace MemMappedFileIO::facade
