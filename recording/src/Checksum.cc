// The CRC-32C of a segment's bytes, read through the core.
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <new>

#include "MemMappedFileIO/common/Crc32c.h"
#include "Record.h"

namespace MemMappedFileIO::recording::detail {

core::Status ChecksumFile(const std::string& path, std::int64_t length, std::uint32_t* crc) {
  core::File file;
  if (core::Status s = core::File::OpenRegular(path, O_RDONLY | O_NONBLOCK, &file); !s.ok()) {
    return s;
  }
  return ChecksumFile(file, length, crc);
}

core::Status ChecksumFile(const core::File& file, std::int64_t length, std::uint32_t* crc,
                          std::int64_t from) {
  // Read in pieces that stay in the core's own cache, so that the copy out
  // of the page cache and the sum over it touch memory once; uninitialised,
  // as each piece is read before it is summed.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
  if (!buffer) return core::Status::Failed(core::Syscall::kPread, ENOMEM, file.path());
  std::uint32_t c = from > 0 ? *crc : 0;
  for (std::int64_t at = from > 0 ? from : 0; at < length;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(length - at, std::int64_t{kPiece}));
    std::size_t got = 0;
    if (core::Status s = file.ReadAt(buffer.get(), want, at, &got); !s.ok()) return s;
    if (got == 0) return core::Status::Failed(core::Syscall::kPread, ENODATA, file.path());
    c = common::Crc32c(c, buffer.get(), got);
    at += static_cast<std::int64_t>(got);
  }
  *crc = c;
  return {};
}

}  // namespace MemMappedFileIO::recording::detail
