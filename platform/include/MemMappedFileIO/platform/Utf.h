// The platform layer's names for the UTF conversion of common/.
#pragma once

#include "MemMappedFileIO/common/Utf.h"

namespace MemMappedFileIO::platform {

using common::IsWellFormedUtf16;
using common::Utf16ToUtf8;
using common::Utf16ToUtf8Lossy;
using common::Utf8ToUtf16;

}  // namespace MemMappedFileIO::platform
