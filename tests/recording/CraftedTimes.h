// Known times in a record of format version 3, written through the
// recording layer's own record calls as its recorder writes them, for the
// tests that read slices by time.
#pragma once

#include <cstdint>
#include <vector>

#include "Lifecycle.h"
#include "MemMappedFileIO/Recording.h"
#include "gtest/gtest.h"

namespace recording_test {

inline constexpr std::int64_t kSecond = 1000000000;

// Gives segment `counter` of the (closed) recording `names` these times:
// its first byte's, the points after the first (time, offset in the
// segment), and its last byte's (0: unknown). First time 0 leaves the
// segment without times.
inline void WriteTimes(const MemMappedFileIO::recording::Names& names, std::int32_t counter,
                       std::int64_t first,
                       const std::vector<MemMappedFileIO::recording::TimePoint>& later,
                       std::int64_t last) {
  namespace rec = MemMappedFileIO::recording;
  rec::detail::RecordFile record;
  rec::Error error;
  ASSERT_EQ(rec::detail::OpenRecord(rec::RecordPath(names), names, true, false, &record, &error),
            rec::Result::kOk)
      << error.message;
  ASSERT_EQ(record.version, 3u);
  EXPECT_TRUE(rec::detail::StartSegment(record, counter, first).ok());
  for (std::size_t k = 0; k < later.size(); ++k) {
    EXPECT_TRUE(
        rec::detail::AddTimePoint(record, counter, static_cast<std::uint32_t>(k + 1), later[k])
            .ok());
  }
  EXPECT_TRUE(rec::detail::NoteLastByte(record, counter, last).ok());
  rec::detail::CloseRecord(&record);
}

}  // namespace recording_test
