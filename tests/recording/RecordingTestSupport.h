// Helpers shared by the recording tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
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

}  // namespace recording_test
