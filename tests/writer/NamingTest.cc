// Segment names in both naming modes, and the growth step the writer derives
// from its second constructor argument.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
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

struct NamingCase {
  const char* label;
  std::string stem;       // relative to the test directory; empty: the current directory
  std::string extension;  // UTF-8
  bool enumerate;
  // Names of the segments with counters 0, 1, 2 and 10.
  std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& os, const NamingCase& c) { return os << c.label; }

class NamingTest : public mmf_test::TempDirTest,
                   public ::testing::WithParamInterface<NamingCase> {};

// With a limit of 0 every append after the first starts a new segment, so
// eleven one-byte appends make the segments with counters 0 to 10, segment i
// holding the byte i.
bool WriteElevenSegments(const std::u16string& stem, const std::u16string& extension,
                         bool enumerate) {
  MemMapFileIO w(0, 0);
  w.OpenWriterW(stem.c_str(), extension.c_str(), enumerate);
  for (unsigned char i = 0; i < 11; ++i) {
    if (w.Append(&i, 1) != 0) return false;
  }
  w.Close();
  return MemMapFileIOTestPeer::Counter(w) == 0;
}

TEST_P(NamingTest, SegmentsCarryTheCounterWhereTheModeSays) {
  const NamingCase& c = GetParam();
  if (c.stem.empty()) {
    // An empty stem names files in the current directory: write from a child
    // that works in the test directory, so this process keeps its own.
    const auto child = mmf_test::RunInChild([&] {
      if (::chdir(dir().c_str()) != 0) return 2;
      return WriteElevenSegments(u"", mmf_test::ToU16(c.extension), c.enumerate) ? 0 : 1;
    });
    ASSERT_TRUE(child.exited) << "child died by signal " << child.signal;
    ASSERT_EQ(child.exitCode, 0);
  } else {
    ASSERT_TRUE(WriteElevenSegments(Path16(c.stem), mmf_test::ToU16(c.extension), c.enumerate));
  }

  EXPECT_EQ(mmf_test::ListDir(dir()).size(), 11u);
  const unsigned char counters[] = {0, 1, 2, 10};
  ASSERT_EQ(c.names.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(c.names[k]);
    ASSERT_EQ(mmf_test::FileLength(Path(c.names[k])), 1);
    EXPECT_EQ(mmf_test::ReadFile(Path(c.names[k])), std::vector<unsigned char>{counters[k]});
    // The exported rule names the segment as the writer did, and reads the
    // counter back from that name.
    EXPECT_EQ(MemMapFileIO::SegmentFileName(c.stem, c.extension, c.enumerate, counters[k]),
              c.names[k]);
    EXPECT_EQ(MemMapFileIO::SegmentCounterOf(c.names[k], c.stem, c.extension, c.enumerate),
              counters[k]);
  }
}

// Names that SegmentFileName gives no counter: the reader of names takes
// only the writer's own form.
TEST(SegmentCounterOf, TakesOnlyTheWritersOwnForm) {
  struct Case {
    const char* name;
    bool enumerate;
    std::int32_t counter;
  };
  const Case cases[] = {
      {"run.dat", false, 0},
      {"run7.dat", false, 7},
      {"run2147483647.dat", false, 2147483647},
      {"run0.dat", false, -1},  // counter 0 carries no number here
      {"run07.dat", false, -1},
      {"run-1.dat", false, -1},
      {"run+1.dat", false, -1},
      {"run2147483648.dat", false, -1},
      {"run99999999999.dat", false, -1},
      {"run.dat", true, -1},  // the enumerated mode always writes the counter
      {"run.dat0", true, 0},
      {"run.dat12", true, 12},
      {"run.dat01", true, -1},
      {"run.datx", true, -1},
      {"run1.dat", true, -1},
      {"run.da", false, -1},
      {"rux.dat", false, -1},
      {"run.dat.mmfrec", false, -1},
      {"run", false, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MemMapFileIO::SegmentCounterOf(c.name, "run", "dat", c.enumerate), c.counter);
  }
}

// The digit rule on its own, which the recording's name checks share: every
// counter's digits as SegmentFileName writes them give the counter back, and
// no other digits give any.
TEST(SegmentCounterDigits, GivesBackExactlyTheCountersTheWriterWrites) {
  for (const bool enumerate : {false, true}) {
    for (const std::int32_t counter : {0, 1, 9, 10, 12, 999, 2147483646, 2147483647}) {
      const std::string name = MemMapFileIO::SegmentFileName("", "", enumerate, counter);
      // "" + "." + "" + digits, or digits + "." + "".
      const std::string digits = enumerate ? name.substr(1) : name.substr(0, name.size() - 1);
      EXPECT_EQ(MemMapFileIO::SegmentCounterDigits(digits, enumerate), counter)
          << name << (enumerate ? " enumerated" : "");
    }
  }
  for (const char* digits :
       {"0", "00", "01", "2147483648", "99999999999", "1a", "-1", "+1", " 1"}) {
    EXPECT_EQ(MemMapFileIO::SegmentCounterDigits(digits, false), -1) << digits;
  }
  EXPECT_EQ(MemMapFileIO::SegmentCounterDigits("", true), -1);
  for (const char* digits : {"00", "01", "2147483648", "1a", "-1"}) {
    EXPECT_EQ(MemMapFileIO::SegmentCounterDigits(digits, true), -1) << digits;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamingTest,
    ::testing::Values(
        NamingCase{"CounterBeforeExtension",
                   "run",
                   "dat",
                   false,
                   {"run.dat", "run1.dat", "run2.dat", "run10.dat"}},
        NamingCase{"CounterAfterExtension",
                   "run",
                   "dat",
                   true,
                   {"run.dat0", "run.dat1", "run.dat2", "run.dat10"}},
        NamingCase{"EmptyExtension", "run", "", false, {"run.", "run1.", "run2.", "run10."}},
        NamingCase{
            "EmptyExtensionEnumerated", "run", "", true, {"run.0", "run.1", "run.2", "run.10"}},
        NamingCase{"LeadingFullStop",
                   "run",
                   ".dat",
                   false,
                   {"run..dat", "run1..dat", "run2..dat", "run10..dat"}},
        NamingCase{"LeadingFullStopEnumerated",
                   "run",
                   ".dat",
                   true,
                   {"run..dat0", "run..dat1", "run..dat2", "run..dat10"}},
        NamingCase{"EmptyStem", "", "dat", false, {".dat", "1.dat", "2.dat", "10.dat"}},
        NamingCase{"EmptyStemEnumerated", "", "dat", true, {".dat0", ".dat1", ".dat2", ".dat10"}},
        NamingCase{"NonAsciiNames",
                   "l\u00e4uft",
                   "d\u00e4t",
                   false,
                   {"l\u00e4uft.d\u00e4t", "l\u00e4uft1.d\u00e4t", "l\u00e4uft2.d\u00e4t",
                    "l\u00e4uft10.d\u00e4t"}}),
    [](const ::testing::TestParamInfo<NamingCase>& param) { return param.param.label; });

struct StepCase {
  std::int64_t argument;
  std::int64_t step;
};

std::ostream& operator<<(std::ostream& os, const StepCase& c) {
  return os << "argument " << c.argument;
}

class GrowthStepTest : public mmf_test::TempDirTest,
                       public ::testing::WithParamInterface<StepCase> {};

// The first segment is one growth step long right after the open, whatever
// the limit: here the limit of 0 is below every step.
TEST_P(GrowthStepTest, FirstSegmentIsOneStepLong) {
  const StepCase& c = GetParam();
  MemMapFileIO w(0, c.argument);
  EXPECT_EQ(MemMapFileIOTestPeer::Step(w), c.step);
  EXPECT_EQ(MemMapFileIO::GrowthStepFor(c.argument, kGranule), c.step);

  ScopedSeam seam;
  StartCallTrace();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (std::vector<std::string>{"create run.dat", "extend " + std::to_string(c.step)}));
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), c.step);
  EXPECT_GE(mmf_test::AllocatedBytes(Path("run.dat")), c.step) << "growth left a sparse hole";
  w.Close();
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GrowthStepTest,
    ::testing::Values(StepCase{0, kGranule}, StepCase{1, kGranule}, StepCase{65535, kGranule},
                      StepCase{65536, kGranule}, StepCase{131071, kGranule},
                      StepCase{131072, 131072}, StepCase{1000000, 983040}, StepCase{-1, kGranule},
                      StepCase{-65535, kGranule},
                      // At or below the negated granule the quotient is
                      // negative; the writer still takes one granule.
                      StepCase{-65536, kGranule}, StepCase{-65537, kGranule},
                      StepCase{-1000000, kGranule},
                      StepCase{std::numeric_limits<std::int64_t>::min(), kGranule}));

TEST(GrowthStepLimits, LargestArgumentIsCutToWholeGranules) {
  const MemMapFileIO w(0, std::numeric_limits<std::int64_t>::max());
  const std::int64_t step = MemMapFileIOTestPeer::Step(w);
  EXPECT_EQ(step, std::numeric_limits<std::int64_t>::max() / kGranule * kGranule);
  EXPECT_EQ(MemMapFileIO::GrowthStepFor(std::numeric_limits<std::int64_t>::max(), kGranule), step);
}

TEST(Granularity, IsSixtyFourKibibytes) {
  EXPECT_EQ(MemMapFileIO::GetSystemAllocationGranularity(), kGranule);
}

}  // namespace
}  // namespace MemMappedFileIO
