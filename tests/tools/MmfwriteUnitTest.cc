// mmfwrite's size parsing and its segment tracker, which follows the
// writer's naming and rollover on byte counts alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "Format.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "Segments.h"
#include "support/TestSupport.h"

namespace mmf_test {
namespace {

using mmfwrite::ParseSize;

TEST(ParseSizeTest, AcceptsBytesAndBinarySuffixes) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"65536", 65536},
      {"64K", 65536},
      {"64k", 65536},
      {"1M", 1 << 20},
      {"3g", std::int64_t{3} << 30},
      {"2T", std::int64_t{2} << 40},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"8388607T", std::int64_t{8388607} << 40},
      // Overflow, in the digits or through the suffix.
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"8388608T", std::nullopt},
      // Not a size.
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5M", std::nullopt},
      {" 1", std::nullopt},
      {"1 K", std::nullopt},
      {"1KB", std::nullopt},
      {"1KiB", std::nullopt},
      {"0x10", std::nullopt},
      {"1P", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSize(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(FormatTest, BinaryUnits) {
  EXPECT_EQ(mmfwrite::FormatBytes(0), "0 B");
  EXPECT_EQ(mmfwrite::FormatBytes(1023), "1023 B");
  EXPECT_EQ(mmfwrite::FormatBytes(1024), "1.0 KiB");
  EXPECT_EQ(mmfwrite::FormatBytes(3 << 29), "1.5 GiB");
  EXPECT_EQ(mmfwrite::FormatBytes(INT64_MAX), "8.0 EiB");
  EXPECT_EQ(mmfwrite::FormatRate(1 << 20, 0.5), "2.0 MiB/s");
  EXPECT_EQ(mmfwrite::FormatRate(1, 0.0), "-");
}

TEST(SegmentNameTest, BothNamingModes) {
  EXPECT_EQ(mmfwrite::SegmentName("/d/run", "dat", false, 0), "/d/run.dat");
  EXPECT_EQ(mmfwrite::SegmentName("/d/run", "dat", false, 1), "/d/run1.dat");
  EXPECT_EQ(mmfwrite::SegmentName("/d/run", "dat", false, 10), "/d/run10.dat");
  EXPECT_EQ(mmfwrite::SegmentName("/d/run", "dat", true, 0), "/d/run.dat0");
  EXPECT_EQ(mmfwrite::SegmentName("/d/run", "dat", true, 12), "/d/run.dat12");
  EXPECT_EQ(mmfwrite::SegmentName("/d/run", "", false, 2), "/d/run2.");
}

// The tracker against the real writer: random append sizes, small and
// larger than a step, across many rollovers. After every append the
// segment the tracker calls current exists and the next one does not yet;
// at the end its count and last position match the files.
class SegmentTrackerTest : public TempDirTest,
                           public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(SegmentTrackerTest, FollowsTheWriter) {
  const std::int64_t g = MemMappedFileIO::MemMapFileIO::GetSystemAllocationGranularity();
  std::mt19937 rng(GetParam());
  const std::int64_t step =
      g * (1 + static_cast<std::int64_t>(rng() % 3)) + static_cast<std::int64_t>(rng() % 1000);
  const std::int64_t limit =
      g * (3 + static_cast<std::int64_t>(rng() % 6)) + static_cast<std::int64_t>(rng() % 5000);
  const std::string stem = Path("run");
  const auto name = [&](std::int64_t i) { return mmfwrite::SegmentName(stem, "dat", false, i); };

  MemMappedFileIO::MemMapFileIO writer(limit, step);
  writer.OpenWriterW(ToU16(stem).c_str(), u"dat", false);
  mmfwrite::SegmentTracker tracker(limit, step, g);
  const auto data = Pattern(static_cast<std::size_t>(4 * g), GetParam());
  std::int64_t total = 0;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t bytes = rng() % 4 == 0 ? static_cast<std::int64_t>(rng() % (4 * g)) + 1
                                              : static_cast<std::int64_t>(rng() % 5000) + 1;
    const std::int64_t next = tracker.NextByteSegment();
    ASSERT_EQ(writer.Append(data.data(), bytes), 0);
    tracker.Advance(bytes);
    total += bytes;
    ASSERT_LE(next, tracker.current()) << "append " << i;
    ASSERT_GE(FileLength(name(tracker.current())), 0) << "append " << i;
    ASSERT_LT(FileLength(name(tracker.count())), 0) << "append " << i;
  }
  writer.Close();
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < tracker.count(); ++i) sum += FileLength(name(i));
  EXPECT_EQ(sum, total);
  EXPECT_EQ(FileLength(name(tracker.current())), tracker.position());
  EXPECT_GT(tracker.count(), 3);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SegmentTrackerTest, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace mmf_test
