// CRC-32C (Castagnoli, the polynomial of iSCSI and ext4's metadata), as the
// record keeps it for each finished segment. The processor's crc32
// instruction (SSE4.2) is used where the running processor has it, chosen
// once at run time; elsewhere a table-driven fallback gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::common {

// Extends `crc` (0 for an empty input) by `size` bytes at `data`:
// Crc32c(Crc32c(0, a), b) == Crc32c(0, a followed by b).
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

// The same through the fallback only (tests compare the two).
std::uint32_t Crc32cPortable(std::uint32_t crc, const void* data, std::size_t size);

// Whether Crc32c uses the processor's instruction.
bool Crc32cUsesInstruction();

}  // namespace MemMappedFileIO::common
