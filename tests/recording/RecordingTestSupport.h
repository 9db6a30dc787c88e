// Helpers shared by the recording tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "support/TestSupport.h"

namespace recording_test {

namespace rec = MemMappedFileIO::recording;

inline constexpr std::int64_t kG = 65536;

// The concatenation of segments 0..last of `names`, as the files stand.
inline std::vector<unsigned char> Concatenate(const rec::Names& names, std::int32_t last) {
  std::vector<unsigned char> all;
  for (std::int32_t c = 0; c <= last; ++c) {
    const std::vector<unsigned char> part = mmf_test::ReadFile(rec::SegmentPath(names, c));
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

inline rec::RecorderOptions Options(std::int64_t limit, std::int64_t step) {
  rec::RecorderOptions o;
  o.maximumFileSize = limit;
  o.fileSizeIncreaseSteps = step;
  return o;
}

// What `reader` reads from here to the end of its stream, `chunk` bytes a
// Read at most; a failed Read fails the test and ends it.
inline std::vector<unsigned char> ReadAll(rec::Reader* reader, std::int64_t chunk = 7000) {
  std::vector<unsigned char> all;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk));
  for (;;) {
    const std::int64_t n = reader->Read(buffer.data(), chunk);
    EXPECT_GE(n, 0) << reader->LastError().message;
    if (n <= 0) break;
    all.insert(all.end(), buffer.begin(), buffer.begin() + n);
  }
  return all;
}

}  // namespace recording_test
