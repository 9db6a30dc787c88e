// The append path: space reservation, growth, rollover and the windowed copy,
// checked through the service calls each append makes, the segment lengths
// on disk after every call and the bytes after Close.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using mmf_test::kGranule;
using platform::testing::ScopedSeam;
using platform::testing::StartCallTrace;
using platform::testing::StopCallTrace;
using Lengths = std::map<std::string, std::int64_t>;
using Trace = std::vector<std::string>;

using mmf_test::kLarge;

// The offset is where the granule starts in the current segment, not the write position: ten bytes
// written at 98304 are still expected as "piece 65536". Offsets start again at 0 in each new
// segment.
std::string Piece(std::int64_t offset) { return "piece " + std::to_string(offset); }

// The calls of a rollover: trim the full segment (once by the rollover, once
// more by the close of the segment), close it, create the next one and grow
// it by `growth`.
Trace Rollover(std::int64_t written, const std::string& next, std::int64_t growth) {
  const std::string trim = "setlen " + std::to_string(written);
  // The list order is the expected call order. The number after "extend" is the amount added, not
  // the new length; the two agree here only because the new segment starts empty. In the growth
  // cases "extend 458752" takes a 65536-byte segment to 524288.
  return {trim, trim, "close", "create " + next, "extend " + std::to_string(growth)};
}

// Lets a table entry put pieces before and after a rollover in one expression. The left operand
// has to be spelled Trace{...}, because a bare braced list cannot be an operand.
Trace operator+(Trace a, const Trace& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lengths of every file in a directory.
Lengths DiskLengths(const std::filesystem::path& dir) {
  // While a segment is open its length includes the reserve, so one holding 100 bytes shows as
  // 65536. Only rollover or Close cuts it down to the bytes written.
  Lengths out;
  for (const auto& name : mmf_test::ListDir(dir)) {
    out[name] = mmf_test::FileLength((dir / name).string());
  }
  return out;
}

// Steps of one scenario run on the same writer, so the expected values of a step depend on the
// position and reserve left by the steps before it.
struct AppendStep {
  std::int64_t count;
  // 0 when the whole count was taken. A zero or negative count comes back unchanged.
  std::int64_t result;
  Trace trace;
  Lengths lengthsAfter;  // every file in the directory, right after the call
};

struct AppendScenario {
  // Also used as the test name suffix, so it must be unique in the suite and contain only
  // characters that gtest accepts in names.
  const char* label;
  // Weighed against the segment length plus one step, not against the bytes written. With 131072,
  // a segment of 65536 may still grow by 65536, but one of 131072 rolls over at the next growth
  // even if it holds only 98304 bytes.
  std::int64_t limit;
  // 0 gives a step of 65536. The step is also the length of a freshly opened segment, as the first
  // entries show with 65536 and the last with 131072.
  std::int64_t stepArgument;
  std::vector<AppendStep> steps;
  // The segments in the order of their creation, with their lengths after
  // Close; together they must hold the appended stream.
  std::vector<std::pair<std::string, std::int64_t>> segmentsAfterClose;
};

// gtest prints the parameter through this operator; without it a failure would show the raw bytes
// of the struct.
std::ostream& operator<<(std::ostream& os, const AppendScenario& s) { return os << s.label; }

class AppendScenarioTest : public mmf_test::TempDirTest,
                           public ::testing::WithParamInterface<AppendScenario> {};

// Replays the steps on one writer and collects the accepted bytes in `stream`. After Close the
// segments, joined in creation order, must equal that stream, so a piece that is lost, doubled or
// put in the wrong segment shows up even if calls and lengths match.
TEST_P(AppendScenarioTest, GrowsRollsOverAndCopiesPieceByPiece) {
  const AppendScenario& s = GetParam();
  ScopedSeam seam;
  MemMapFileIO w(s.limit, s.stepArgument);
  // Opened before any trace starts, so the calls that create and size the first segment are not
  // part of the first step.
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);

  std::vector<unsigned char> stream;
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    const AppendStep& step = s.steps[i];
    SCOPED_TRACE("append #" + std::to_string(i + 1) + " of " + std::to_string(step.count));
    // A negative count must not reach the cast, where it would become a huge size. The buffer is
    // then empty and its pointer may be null, which is harmless because Append hands such counts
    // back before it looks at the data.
    const auto data =
        mmf_test::Pattern(step.count > 0 ? static_cast<std::size_t>(step.count) : 0, seed++);
    StartCallTrace();
    EXPECT_EQ(w.Append(data.data(), step.count), step.result);
    EXPECT_EQ(mmf_test::Trace(StopCallTrace()), step.trace);
    EXPECT_EQ(DiskLengths(dir()), step.lengthsAfter);
    // Only accepted appends count; a step handed back must leave no bytes in the segments.
    if (step.result == 0) stream.insert(stream.end(), data.begin(), data.end());
  }

  // back() below is undefined on an empty vector, so a scenario without segments has to stop here.
  ASSERT_FALSE(s.segmentsAfterClose.empty());
  StartCallTrace();
  w.Close();
  // Close trims and closes just the last segment, with a single setlen; earlier ones were trimmed
  // and closed by their rollovers.
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (Trace{"setlen " + std::to_string(s.segmentsAfterClose.back().second), "close"}));

  Lengths expected;
  // Kept apart from `expected`, which is a map sorted by name: the contents must be joined in
  // creation order. Comparing whole maps also fails on an extra file.
  std::vector<std::vector<unsigned char>> contents;
  for (const auto& [name, length] : s.segmentsAfterClose) {
    expected[name] = length;
    contents.push_back(mmf_test::ReadFile(Path(name)));
  }
  EXPECT_EQ(DiskLengths(dir()), expected);
  EXPECT_TRUE(mmf_test::Concat(contents) == stream) << "segments do not hold the stream";
}

const Trace kNoCalls{};

// Growth is due when a piece finds less than 65536 bytes of reserve. If length plus one step
// passes the limit, a rollover comes first. The amount follows from need, the bytes still to write
// minus the reserve, rounded up to whole steps: after 100 bytes, 200000 more need 200000 - 65436 =
// 134564, so three steps or 196608. A need of exactly 0 extends by 0, yet a negative need extends
// by one step. The limit only decides about the rollover, so 300000 bytes after one still grow the
// new segment by 327680.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, AppendScenarioTest,
    ::testing::Values(
        AppendScenario{"ZeroAndNegativeCountsTouchNothing",
                       kLarge,
                       0,
                       {{0, 0, kNoCalls, {{"run.dat", 65536}}},
                        {-5, -5, kNoCalls, {{"run.dat", 65536}}},
                        {std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::min(),
                         kNoCalls,
                         {{"run.dat", 65536}}}},
                       {{"run.dat", 0}}},
        AppendScenario{"OneByteNeedsNoGrowth",
                       kLarge,
                       0,
                       {{1, 0, {Piece(0)}, {{"run.dat", 65536}}}},
                       {{"run.dat", 1}}},
        AppendScenario{"FullGranuleThenGrowthOnNextAppend",
                       kLarge,
                       0,
                       {{65536, 0, {Piece(0)}, {{"run.dat", 65536}}},
                        {1, 0, {"extend 65536", Piece(65536)}, {{"run.dat", 131072}}}},
                       {{"run.dat", 65537}}},
        AppendScenario{"CrossesGranuleWithOneStepGrowth",
                       kLarge,
                       0,
                       {{65526, 0, {Piece(0)}, {{"run.dat", 65536}}},
                        {30, 0, {"extend 65536", Piece(0), Piece(65536)}, {{"run.dat", 131072}}}},
                       {{"run.dat", 65556}}},
        AppendScenario{"GrowsByThreeStepsForFourPieces",
                       kLarge,
                       0,
                       {{100, 0, {Piece(0)}, {{"run.dat", 65536}}},
                        {200000,
                         0,
                         {"extend 196608", Piece(0), Piece(65536), Piece(131072), Piece(196608)},
                         {{"run.dat", 262144}}}},
                       {{"run.dat", 200100}}},
        AppendScenario{"NeedZeroExtendsByNothing",
                       kLarge,
                       0,
                       {{98304, 0, {Piece(0), "extend 65536", Piece(65536)}, {{"run.dat", 131072}}},
                        {32768, 0, {"extend 0", Piece(65536)}, {{"run.dat", 131072}}}},
                       {{"run.dat", 131072}}},
        AppendScenario{"NeedBelowZeroStillGrowsOneStep",
                       kLarge,
                       0,
                       {{98304, 0, {Piece(0), "extend 65536", Piece(65536)}, {{"run.dat", 131072}}},
                        {10, 0, {"extend 65536", Piece(65536)}, {{"run.dat", 196608}}}},
                       {{"run.dat", 98314}}},
        AppendScenario{"GrowthIsNotCappedByTheLimit",
                       262144,
                       0,
                       {{500000,
                         0,
                         {Piece(0), "extend 458752", Piece(65536), Piece(131072), Piece(196608),
                          Piece(262144), Piece(327680), Piece(393216), Piece(458752)},
                         {{"run.dat", 524288}}}},
                       {{"run.dat", 500000}}},
        AppendScenario{
            "LimitOfOneGranuleGivesOneSegmentPerAppend",
            65536,
            0,
            {{100, 0, {Piece(0)}, {{"run.dat", 65536}}},
             {100,
              0,
              Rollover(100, "run1.dat", 65536) + Trace{Piece(0)},
              {{"run.dat", 100}, {"run1.dat", 65536}}},
             {100,
              0,
              Rollover(100, "run2.dat", 65536) + Trace{Piece(0)},
              {{"run.dat", 100}, {"run1.dat", 100}, {"run2.dat", 65536}}},
             {100,
              0,
              Rollover(100, "run3.dat", 65536) + Trace{Piece(0)},
              {{"run.dat", 100}, {"run1.dat", 100}, {"run2.dat", 100}, {"run3.dat", 65536}}}},
            {{"run.dat", 100}, {"run1.dat", 100}, {"run2.dat", 100}, {"run3.dat", 100}}},
        AppendScenario{
            "LimitZero",
            0,
            0,
            {{100000,
              0,
              Trace{Piece(0)} + Rollover(65536, "run1.dat", 65536) + Trace{Piece(0)},
              {{"run.dat", 65536}, {"run1.dat", 65536}}},
             {10,
              0,
              Rollover(34464, "run2.dat", 65536) + Trace{Piece(0)},
              {{"run.dat", 65536}, {"run1.dat", 34464}, {"run2.dat", 65536}}},
             {10,
              0,
              Rollover(10, "run3.dat", 65536) + Trace{Piece(0)},
              {{"run.dat", 65536}, {"run1.dat", 34464}, {"run2.dat", 10}, {"run3.dat", 65536}}}},
            {{"run.dat", 65536}, {"run1.dat", 34464}, {"run2.dat", 10}, {"run3.dat", 10}}},
        AppendScenario{"NegativeLimitBehavesAsZero",
                       -1,
                       0,
                       {{100000,
                         0,
                         Trace{Piece(0)} + Rollover(65536, "run1.dat", 65536) + Trace{Piece(0)},
                         {{"run.dat", 65536}, {"run1.dat", 65536}}},
                        {10,
                         0,
                         Rollover(34464, "run2.dat", 65536) + Trace{Piece(0)},
                         {{"run.dat", 65536}, {"run1.dat", 34464}, {"run2.dat", 65536}}}},
                       {{"run.dat", 65536}, {"run1.dat", 34464}, {"run2.dat", 10}}},
        AppendScenario{"SmallestLimitBehavesAsZero",
                       std::numeric_limits<std::int64_t>::min(),
                       0,
                       {{100000,
                         0,
                         Trace{Piece(0)} + Rollover(65536, "run1.dat", 65536) + Trace{Piece(0)},
                         {{"run.dat", 65536}, {"run1.dat", 65536}}}},
                       {{"run.dat", 65536}, {"run1.dat", 34464}}},
        AppendScenario{"AppendThatFitsTheReserveStillRollsOver",
                       131072,
                       0,
                       {{98304, 0, {Piece(0), "extend 65536", Piece(65536)}, {{"run.dat", 131072}}},
                        {16384,
                         0,
                         Rollover(98304, "run1.dat", 65536) + Trace{Piece(0)},
                         {{"run.dat", 98304}, {"run1.dat", 65536}}}},
                       {{"run.dat", 98304}, {"run1.dat", 16384}}},
        AppendScenario{
            "RolloverGrowsNewSegmentPastTheLimit",
            65536,
            0,
            {{100, 0, {Piece(0)}, {{"run.dat", 65536}}},
             {300000,
              0,
              Rollover(100, "run1.dat", 327680) +
                  Trace{Piece(0), Piece(65536), Piece(131072), Piece(196608), Piece(262144)},
              {{"run.dat", 100}, {"run1.dat", 327680}}}},
            {{"run.dat", 100}, {"run1.dat", 300000}}},
        AppendScenario{"RolloverBetweenTwoPieces",
                       131072,
                       131072,
                       {{13107, 0, {Piece(0)}, {{"run.dat", 131072}}},
                        {131072,
                         0,
                         Trace{Piece(0), Piece(65536)} + Rollover(131072, "run1.dat", 131072) +
                             Trace{Piece(0)},
                         {{"run.dat", 131072}, {"run1.dat", 131072}}}},
                       {{"run.dat", 131072}, {"run1.dat", 13107}}}),
    [](const ::testing::TestParamInfo<AppendScenario>& param) { return param.param.label; });

class AppendTest : public mmf_test::TempDirTest {};

// A writer that is not open returns the count as given, both before the first open and after
// Close.
TEST_F(AppendTest, WriterNotOpenHandsTheCountBackAndTouchesNothing) {
  ScopedSeam seam;
  const auto data = mmf_test::Pattern(100, 1);
  MemMapFileIO w(kLarge, 0);
  StartCallTrace();
  EXPECT_EQ(w.Append(data.data(), 100), 100);
  EXPECT_EQ(w.Append(data.data(), 0), 0);
  EXPECT_EQ(w.Append(data.data(), -7), -7);
  // The open check comes before the null check: null data gives the count here, not the negative
  // result it gets on an open writer.
  EXPECT_EQ(w.Append(nullptr, 100), 100);
  // With a repeat, the count of one block comes back, 100 and not 300.
  EXPECT_EQ(w.Append(data.data(), 100, 3), 100);

  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  w.Close();
  (void)StopCallTrace();
  // A fresh trace keeps the calls of opening and closing out of the empty trace expected below.
  StartCallTrace();
  EXPECT_EQ(w.Append(data.data(), 100), 100);
  EXPECT_EQ(w.Append(data.data(), 100, 3), 100);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
  EXPECT_EQ(DiskLengths(dir()), (Lengths{{"run.dat", 0}}));
}

// Pieces within the granule the last piece went to, while the platform keeps
// its view mapped and no growth is due, make no service call; the bytes and
// lengths are as ever. A new granule, a growth, a switch of the plain path
// and every length change go through the services again.
TEST_F(AppendTest, PiecesWithinTheMappedGranuleMakeNoServiceCall) {
  ScopedSeam seam;
  const auto data = mmf_test::Pattern(6 * kGranule, 5);
  // A step of four granules makes the first segment 262144 bytes long, so growth first comes due
  // inside granule 3.
  MemMapFileIO w(kLarge, 4 * kGranule);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  std::int64_t at = 0;
  // `at` is both the offset into the data and the write position, which holds because everything
  // lands in one segment.
  const auto append = [&](std::int64_t n) {
    EXPECT_EQ(w.Append(data.data() + at, n), 0) << "at " << at;
    at += n;
  };
  StartCallTrace();
  append(16);
  append(16);
  append(kGranule - 32);  // fills granule 0 exactly
  append(16);             // granule 1
  append(100);
  // Starts at 65652: 65420 bytes finish granule 1 without a call, and the other 116 go to granule
  // 2 with one.
  append(kGranule);  // the rest of granule 1 and the start of granule 2
  append(16);
  platform::testing::UsePlainPath(true);
  append(16);  // no kept view: every piece maps
  append(16);
  platform::testing::UsePlainPath(false);
  // The plain path left no view to reuse, so this piece maps granule 2 again and the next one
  // makes no call.
  append(16);
  append(16);
  append(3 * kGranule - at);  // to the end of granule 2
  append(16);                 // granule 3, the last of the first step
  // The piece before left a reserve of 65520, less than a granule. These 16 bytes would fit, but
  // the segment still grows by a full step, and granule 3 has to be mapped again afterwards.
  append(16);                 // growth due: the step ends within a granule
  append(16);
  // Granule 2 appears four times: the append that crosses into it, the two on the plain path, and
  // the first one after switching back.
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (Trace{Piece(0), Piece(65536), Piece(131072), Piece(131072), Piece(131072),
                   Piece(131072), Piece(196608), "extend 262144", Piece(196608)}));
  EXPECT_EQ(at, 3 * kGranule + 48);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")),
            std::vector<unsigned char>(data.begin(), data.begin() + at));
}

TEST_F(AppendTest, NullDataIsRefusedWithItsOwnResult) {
  ScopedSeam seam;
  const auto data = mmf_test::Pattern(50, 1);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 50), 0);

  StartCallTrace();
  const std::int64_t result = w.Append(nullptr, 10);
  // The exact value is left open. It has to be negative and differ from the two failure codes
  // below, so that a caller can tell null data from a failed mapping or view.
  EXPECT_LT(result, 0);
  EXPECT_NE(result, kAppendMappingFailed);
  EXPECT_NE(result, kAppendViewFailed);
  EXPECT_EQ(w.Append(nullptr, 10, 3), result);
  // Zero and negative counts are answered before the null check, so they come back unchanged even
  // with null data.
  EXPECT_EQ(w.Append(nullptr, 0), 0);
  EXPECT_EQ(w.Append(nullptr, -4), -4);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
  // The refused calls must not move the position, or the next append would leave a gap after the
  // first 50 bytes.
  EXPECT_EQ(MemMapFileIOTestPeer::WritePosition(w), 50);

  // The writer goes on where it was.
  ASSERT_EQ(w.Append(data.data(), 50), 0);
  w.Close();
  std::vector<unsigned char> expected = data;
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), expected);
}

// `count` is the size of one block, while `written` is the total over all repeats.
struct RepeatCase {
  const char* label;
  std::int64_t count;
  std::int32_t repeat;
  std::int64_t result;
  std::int64_t written;  // bytes in run.dat after Close
};

std::ostream& operator<<(std::ostream& os, const RepeatCase& c) { return os << c.label; }

class RepeatAppendTest : public mmf_test::TempDirTest,
                         public ::testing::WithParamInterface<RepeatCase> {};

// A repeat of zero or less succeeds with 0 and writes nothing, whereas a negative count is
// reported even when the repeat is valid.
TEST_P(RepeatAppendTest, AppendsTheBlockRepeatedly) {
  const RepeatCase& c = GetParam();
  const auto block = mmf_test::Pattern(c.count > 0 ? static_cast<std::size_t>(c.count) : 0, 3);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(block.data(), c.count, c.repeat), c.result);
  w.Close();

  std::vector<unsigned char> expected;
  // Adds whole blocks, so `written` must be a multiple of `count`, and 0 when the count is not
  // positive: with an empty block the loop would never end.
  while (static_cast<std::int64_t>(expected.size()) < c.written) {
    expected.insert(expected.end(), block.begin(), block.end());
  }
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), expected);
}

// Blocks of 40000 do not line up with granules: the second covers 40000 to 80000 and is split at
// 65536. Five of them give the 200000 bytes expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatAppendTest,
    ::testing::Values(
        RepeatCase{"ThreeTimes", 100, 3, 0, 300},
        RepeatCase{"BlocksCrossingGranules", 40000, 5, 0, 200000},
        RepeatCase{"RepeatZero", 100, 0, 0, 0}, RepeatCase{"RepeatNegative", 100, -1, 0, 0},
        RepeatCase{"RepeatMinimum", 100, std::numeric_limits<std::int32_t>::min(), 0, 0},
        RepeatCase{"CountZero", 0, 3, 0, 0}, RepeatCase{"CountNegativeIsReported", -5, 3, -5, 0}),
    [](const ::testing::TestParamInfo<RepeatCase>& param) { return param.param.label; });

// Appends of one byte each against a limit of 1,000,000 (step 65,536). A
// byte that finds less than a granule of reserve grows the segment by one
// step, so the segment stays one granule ahead of the data: after the byte at
// offset p it is (ceil(p / G) + 1) granules long. At 983,040 one more step
// would pass the limit, and the byte at offset 917,505 (reserve 65,535)
// starts the next segment instead: every rolled-over segment ends exactly
// 917,505 bytes long.
TEST_F(AppendTest, SmallAppendsRollOverAt917505Bytes) {
  // 14 granules plus one byte. The byte at offset 917504 still finds a full granule of reserve in
  // a segment of 983040; the next one does not.
  constexpr std::int64_t kRolled = 917505;
  constexpr std::int64_t kTotal = 2 * kRolled + 1000;
  MemMapFileIO w(1000000, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  const char* const names[] = {"run.dat", "run1.dat", "run2.dat"};
  for (std::int64_t i = 0; i < kTotal; ++i) {
    // The value depends on the index in the whole stream, not in the segment, so the check at the
    // end can recompute it without keeping a copy. The i / 251 term shifts the pattern so that it
    // does not simply repeat every 256 bytes.
    const auto byte = static_cast<unsigned char>(i * 131 + i / 251);
    ASSERT_EQ(w.Append(&byte, 1), 0) << "append #" << i;
    const std::int64_t segment = i / kRolled;
    const std::int64_t p = i % kRolled;  // offset of this byte in its segment
    // Lengths change only near granule borders, so the disk is asked there and not after each of
    // the 1,836,010 appends.
    if (p % kGranule <= 1 || p % kGranule == kGranule - 1 || p == kRolled - 1) {
      // Integer form of the formula above. Offset 0 gives 1 granule, offset 1 already gives 2,
      // offset 65536 still 2 and offset 65537 gives 3.
      const std::int64_t expected = ((p + kGranule - 1) / kGranule + 1) * kGranule;
      ASSERT_EQ(mmf_test::FileLength(Path(names[segment])), expected) << "after byte " << i;
      ASSERT_LE(expected, 983040);
      // The first byte of a new segment is the earliest moment at which the previous one has its
      // final length.
      if (p == 0 && segment > 0) {
        // The segment before was just rolled over and trimmed.
        ASSERT_EQ(mmf_test::FileLength(Path(names[segment - 1])), kRolled);
      }
    }
  }
  w.Close();
  EXPECT_EQ(DiskLengths(dir()),
            (Lengths{{"run.dat", kRolled}, {"run1.dat", kRolled}, {"run2.dat", 1000}}));
  const auto all =
      mmf_test::Concat({mmf_test::ReadFile(Path("run.dat")), mmf_test::ReadFile(Path("run1.dat")),
                        mmf_test::ReadFile(Path("run2.dat"))});
  // Has to stop the test on a mismatch, because the loop below indexes `all` up to kTotal.
  ASSERT_EQ(static_cast<std::int64_t>(all.size()), kTotal);
  for (std::int64_t i = 0; i < kTotal; ++i) {
    ASSERT_EQ(all[static_cast<std::size_t>(i)], static_cast<unsigned char>(i * 131 + i / 251))
        << "byte " << i;
  }
}

}  // namespace
}  // namespace MemMappedFileIO
