// CRC-32C (Castagnoli, the polynomial of iSCSI and ext4's metadata), as the
// record keeps it for each finished segment. A build that finds ISA-L
// (libisal) sums through its crc32_iscsi, 2.4 times the rate of the
// library's own code; without it, the processor's crc32 instruction (SSE4.2)
// is used where the running processor has it, chosen once at run time, and
// elsewhere a table-driven fallback gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::common {

// Extends `crc` (0 for an empty input) by `size` bytes at `data`:
// Crc32c(Crc32c(0, a), b) == Crc32c(0, a followed by b).
std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t size);

// The same through the library's own code (the instruction where the
// processor has it), whether or not the build has ISA-L (tests and the
// benchmark compare them).
std::uint32_t Crc32cOwn(std::uint32_t crc, const void* data, std::size_t size);

// The same through the table-driven fallback only.
std::uint32_t Crc32cPortable(std::uint32_t crc, const void* data, std::size_t size);

// Returns whether the library's own code uses the processor's instruction.
bool Crc32cUsesInstruction();

// Returns true when Crc32c sums through ISA-L (the build found it);
// Returns false when it sums through the library's own code.
bool Crc32cUsesIsal();

}  // namespace MemMappedFileIO::common
