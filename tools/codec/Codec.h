// Compressed segments: mmfwrite --compress writes them, mmfcat reads them
// back. zstd and gzip streams are told apart by their magic bytes; anything
// else is taken as the segment's bytes as they are (a hook that only moved
// the segment). The recording library never decodes: mmfcat hands the
// reader a source (SegmentDecoder) that does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MemMappedFileIO/RecordingReader.h"

namespace mmftools {

// Writes the first `length` bytes of the file at `from` as one zstd stream
// into a new file `to`: into its temporary (TemporaryOutputPath; O_EXCL,
// never through a link), flushed when `flush` is set, then renamed to `to`
// (never over a file of that name) and, with `flush`, its directory entry
// flushed. So `to` is there only once complete. Returns an empty string
// when it is, else what went wrong; a failed temporary is removed again (it
// is this call's own file), the input is never touched.
std::string CompressZstd(const std::string& from, std::int64_t length, const std::string& to,
                         bool flush);

// The name CompressZstd writes the output `to` under until it is complete:
// `to` with ".part" after it, in the same directory.
std::string TemporaryOutputPath(const std::string& to);

// Whether the zstd file at `path` (never through a link, a regular file)
// decodes whole to `length` bytes whose CRC-32C is `crc` (not checked when
// negative). Returns an empty string when it does, else why not.
std::string CheckZstdOutput(const std::string& path, std::int64_t length, std::int64_t crc);

// The reader's source for segments stored at a hook's output: decodes zstd
// and gzip by their magic bytes, and leaves other files to the reader, which
// reads them as they are.
class SegmentDecoder final : public MemMappedFileIO::recording::SegmentSource {
 public:
  MemMappedFileIO::recording::Result Open(
      const std::string& path, std::unique_ptr<MemMappedFileIO::recording::SegmentStream>* stream,
      MemMappedFileIO::recording::Error* error) override;
};

}  // namespace mmftools
