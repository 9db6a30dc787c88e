// host::Marshal: copies of host strings in unmanaged memory.
#pragma once

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/host/IntPtr.h"
#include "MemMappedFileIO/host/String.h"

namespace MemMappedFileIO::host {

class MMF_API Marshal {
 public:
  Marshal() = delete;

  // A new null-terminated UTF-16 copy of `text` (embedded nulls included) in
  // unmanaged memory, valid until FreeHGlobal; IntPtr::Zero for the null
  // string. Throws host::OutOfMemoryException when the memory cannot be
  // obtained; nothing is allocated then.
  [[nodiscard]] static IntPtr StringToHGlobalUni(const String& text);

  // Releases a copy made by StringToHGlobalUni. IntPtr::Zero does nothing.
  // REQUIRES: `hglobal` came from StringToHGlobalUni and was not released.
  static void FreeHGlobal(IntPtr hglobal) noexcept;
};

}  // namespace MemMappedFileIO::host
