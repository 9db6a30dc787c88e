// mmfwrite as a user runs it: segments started on a schedule: --rotate-every, --rotate-align.
#include "MmfwriteTestSupport.h"

namespace mmf_test {
namespace {

// --- Rotation ---------------------------------------------------------------

// Rotation on a schedule: input arriving in three bursts, each once the
// one before is recorded and the rotation period has passed since, lands in
// three segments whose counter runs on; idle time makes no empty segment.
TEST_F(MmfwriteTest, RotateEveryStartsTheNextSegmentOnSchedule) {
  constexpr auto kPeriod = std::chrono::milliseconds(400);
  ToolLaunch launch = Launch({"--rotate-every", "400ms", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  ExpectOneSegmentPerBurst(&tool, [&](int) {
    // The schedule is what is tested: the period itself must pass (the
    // tool took the burst's first byte before it was recorded).
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPeriod);
  });
}

// --rotate-every 1s --rotate-align: each segment holds the blocks of one
// second of the wall clock. Blocks are fed one at a time, each once the one
// before is recorded, until the record names a fourth segment; the time
// before a block is fed and after it is recorded bound when the tool took
// it. Two blocks a second's boundary lies between are in different
// segments, two within one second in the same one.
TEST_F(MmfwriteTest, RotateAlignEndsSegmentsAtTheClocksBoundaries) {
  namespace rec = MemMappedFileIO::recording;
  using WallClock = std::chrono::system_clock;
  ToolLaunch launch = Launch({"--rotate-every", "1s", "--rotate-align", Stem(), "dat"});
  launch.stdinPipe = true;
  ToolProcess tool(launch);
  struct Block {
    std::int64_t offset;
    std::int64_t fedSecond;       // whole second before it was fed
    std::int64_t recordedSecond;  // whole second once it was recorded
  };
  const auto second = [] {
    return std::chrono::floor<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
  };
  std::vector<Block> blocks;
  std::vector<unsigned char> all;
  rec::Reader reader;
  rec::FollowOptions follow;
  follow.waitForStart = std::chrono::seconds(60);
  constexpr std::size_t kBlock = 4096;
  std::vector<unsigned char> buffer(kBlock);
  bool started = false;
  while (blocks.size() < 100000) {
    const auto block = Pattern(kBlock, static_cast<int>(blocks.size()));
    Block b{static_cast<std::int64_t>(all.size()), second(), 0};
    ASSERT_TRUE(tool.Feed(block.data(), block.size()));
    all.insert(all.end(), block.begin(), block.end());
    if (!started) {
      ASSERT_EQ(reader.Follow({Stem(), "dat", false}, follow), rec::Result::kOk);
      started = true;
    }
    while (reader.Position() < static_cast<std::int64_t>(all.size())) {
      ASSERT_GT(reader.Read(buffer.data(), static_cast<std::int64_t>(buffer.size())), 0)
          << reader.LastError().message;
    }
    b.recordedSecond = second();
    blocks.push_back(b);
    rec::RecordInfo live;
    ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &live), rec::Result::kOk);
    if (live.counter >= 3) break;
  }
  tool.CloseStdin();
  ExpectExit(tool.Wait(), 0);
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord({Stem(), "dat", false}, &info), rec::Result::kOk);
  ASSERT_GE(info.counter, 3);
  // Where each segment starts in the stream.
  std::vector<std::int64_t> starts = {0};
  for (const std::int64_t length : info.segmentLengths) starts.push_back(starts.back() + length);
  const auto segmentOf = [&](std::int64_t offset) {
    return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), offset) -
                            starts.begin()) -
           1;
  };
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    const Block& a = blocks[i];
    const Block& b = blocks[i + 1];
    ASSERT_EQ(segmentOf(a.offset), segmentOf(a.offset + kBlock - 1)) << "a block was split";
    if (a.recordedSecond < b.fedSecond) {
      EXPECT_LT(segmentOf(a.offset), segmentOf(b.offset)) << "block " << i;
    }
    if (a.fedSecond == b.recordedSecond) {
      EXPECT_EQ(segmentOf(a.offset), segmentOf(b.offset)) << "block " << i;
    }
  }
  EXPECT_TRUE(Reassemble() == all);
}

}  // namespace
}  // namespace mmf_test
