// The create's side of the names recorders claim (see platform/Claims.h).
#pragma once

#include <string>

#include "MemMappedFileIO/platform/Claims.h"

namespace MemMappedFileIO::platform::claims {

// Whether `path` is claimed for its next creation, and how. Costs one
// relaxed load while nothing is claimed.
bool Find(const std::string& path, Mode* mode) noexcept;

// The creation of `path` under its claim made (or emptied) the file open in
// `fd`: the claim takes a descriptor of its own and stops governing the
// name. Nothing when `path` is not claimed.
void Hold(const std::string& path, int fd) noexcept;

}  // namespace MemMappedFileIO::platform::claims
