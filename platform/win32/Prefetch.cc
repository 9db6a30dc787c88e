/*
 * Sets the prefetch flag on a file object; handles AsFile rejects are ignored.
 */
#include "MemMappedFileIO/platform/Prefetch.h"

#include "Handles.h"

namespace MemMappedFileIO::platform {

void SetFilePrefetch(HANDLE handle, bool enabled) noexcept {
  if (FileObject* file = AsFile(handle)) file->prefetch = enabled;
}

}  // namespace MemMappedFileIO::platform
