// One segment past 4 GiB: 64-bit growth distance, view offsets with a high
// half, the trim at Close, and the bytes on both sides of the boundary.
// Needs about 5 GiB of disk; labelled large.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using platform::testing::ScopedSeam;
using platform::testing::StartCallTrace;
using platform::testing::StopCallTrace;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kFourGiB = 4 * kGiB;

// The byte at a stream offset; differs between x and x + 4 GiB, so a 32-bit
// wrap of any offset shows.
unsigned char ByteAt(std::uint64_t x) {
  return static_cast<unsigned char>((x * 0x9E3779B97F4A7C15ull) >> 56);
}

void Fill(std::vector<unsigned char>& buffer, std::uint64_t offset) {
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = ByteAt(offset + i);
}

class LargeSegmentTest : public mmf_test::TempDirTest {};

TEST_F(LargeSegmentTest, SegmentPastFourGiBKeepsEveryByteInPlace) {
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir().c_str(), &fs), 0);
  const auto freeBytes =
      static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
  if (freeBytes < 10 * kGiB) {
    GTEST_SKIP() << "needs 10 GiB free in " << dir() << ", has " << freeBytes / kGiB << " GiB";
  }

  ScopedSeam seam;
  const std::string name = Path("big.dat");
  // A step of 5 GiB: the first growth alone passes 4 GiB.
  MemMapFileIO w(std::int64_t{1} << 40, 5 * kGiB);
  StartCallTrace();
  w.OpenWriterW(Path16("big").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (std::vector<std::string>{"create big.dat", "extend " + std::to_string(5 * kGiB)}));
  ASSERT_EQ(mmf_test::FileLength(name), 5 * kGiB);

  // Odd-sized appends, so that one of them runs across the boundary.
  constexpr std::int64_t kChunk = 1048583;
  const std::int64_t total = kFourGiB + 3 * kChunk + 7;
  std::vector<unsigned char> buffer;
  std::int64_t written = 0;
  bool sawBoundary = false;
  while (written < total) {
    const std::int64_t n = std::min(kChunk, total - written);
    buffer.resize(static_cast<std::size_t>(n));
    Fill(buffer, static_cast<std::uint64_t>(written));
    const bool crossing = written < kFourGiB && written + n > kFourGiB;
    if (crossing) StartCallTrace();
    ASSERT_EQ(w.Append(buffer.data(), n), 0) << "at " << written;
    if (crossing) {
      const auto trace = mmf_test::Trace(StopCallTrace());
      // One piece ends at the boundary, the next view starts there.
      EXPECT_NE(std::find(trace.begin(), trace.end(), "piece " + std::to_string(kFourGiB - 65536)),
                trace.end());
      EXPECT_NE(std::find(trace.begin(), trace.end(), "piece " + std::to_string(kFourGiB)),
                trace.end());
      sawBoundary = true;
    }
    written += n;
  }
  EXPECT_TRUE(sawBoundary);
  EXPECT_EQ(mmf_test::FileLength(name), 5 * kGiB);
  StartCallTrace();
  w.Close();
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (std::vector<std::string>{"setlen " + std::to_string(total), "close"}));
  ASSERT_EQ(mmf_test::FileLength(name), total);

  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto check = [&](std::int64_t from, std::int64_t length) {
    std::vector<unsigned char> got(static_cast<std::size_t>(length));
    ASSERT_EQ(::pread(fd, got.data(), got.size(), static_cast<off_t>(from)),
              static_cast<ssize_t>(length));
    std::vector<unsigned char> want(got.size());
    Fill(want, static_cast<std::uint64_t>(from));
    EXPECT_TRUE(got == want) << "bytes differ in [" << from << ", " << from + length << ")";
  };
  check(0, 1 << 20);
  check(kFourGiB - (1 << 20), 2 << 20);  // both sides of the boundary
  check(total - (1 << 20), 1 << 20);
  ::close(fd);
}

}  // namespace
}  // namespace MemMappedFileIO
