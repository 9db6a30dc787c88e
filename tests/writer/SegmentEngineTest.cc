// The segment engine on its own: it names its segments from UTF-8 names,
// grows them in whole steps, rolls over at the limit, trims each to the
// bytes written and tells its observer, with no MemMapFileIO around it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/writer/SegmentEngine.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO::writer {
namespace {

using mmf_test::kGranule;

class SegmentEngineTest : public mmf_test::TempDirTest {};

// What the engine tells its observer, the finished files kept.
class Events final : public SegmentObserver {
 public:
  core::CreateMode CreateModeOf(std::int32_t /*counter*/) noexcept override {
    return core::CreateMode::kAlways;
  }
  void SegmentStarted(std::int32_t counter, const core::File& file) noexcept override {
    log.push_back("start " + std::to_string(counter) + " " + file.path());
  }
  void SegmentFinished(std::int32_t counter, std::int64_t length,
                       core::File file) noexcept override {
    log.push_back("finish " + std::to_string(counter) + " " + std::to_string(length) + " " +
                  file.path());
    files.push_back(std::move(file));
  }
  std::vector<std::string> log;
  std::vector<core::File> files;
};

// Writes one block through the engine piece by piece, as Append does.
std::int64_t WriteBlock(SegmentEngine& engine, const unsigned char* source,
                        std::int64_t remaining) {
  while (remaining > 0) {
    const std::int64_t length = engine.WritePiece(source, remaining);
    if (length < 0) return length;
    source += length;
    remaining -= length;
  }
  return 0;
}

struct EngineCase {
  const char* label;
  std::string stem;  // UTF-8, in the test directory
  std::string extension;
  bool enumerate;
  std::vector<std::string> names;  // of the three segments, in order
};

std::ostream& operator<<(std::ostream& os, const EngineCase& c) { return os << c.label; }

class SegmentEngineNamingTest : public SegmentEngineTest,
                                public ::testing::WithParamInterface<EngineCase> {};

// Five blocks of a granule with a limit of two and a step of one: segments
// of 2, 2 and 1 granules, named by the mode from the UTF-8 names as given, each
// started and finished once, in order, with the bytes written in order.
TEST_P(SegmentEngineNamingTest, GrowsRollsOverTrimsAndTellsTheObserver) {
  const EngineCase& c = GetParam();
  const auto data = mmf_test::Pattern(static_cast<std::size_t>(5 * kGranule), 31);
  Events events;
  {
    SegmentEngine engine(2 * kGranule, kGranule);
    engine.SetObserver(&events);
    engine.Start({Path(c.stem), true}, {c.extension, true}, c.enumerate);
    ASSERT_TRUE(engine.HasSegment());
    EXPECT_EQ(engine.SegmentLength(), kGranule);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(WriteBlock(engine, data.data() + i * kGranule, kGranule), 0);
    EXPECT_EQ(engine.cursor.totalAccepted, 5 * kGranule);
    EXPECT_EQ(engine.CurrentCounter(), 2);
    engine.Finish();
    EXPECT_FALSE(engine.HasSegment());
    EXPECT_EQ(engine.NextCounter(), 3);
    EXPECT_EQ(engine.LastFailure().error, 0);
  }
  const std::int64_t lengths[] = {2 * kGranule, 2 * kGranule, kGranule};
  std::vector<std::string> expected;
  std::vector<unsigned char> onDisk;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string path = Path(c.names[k]);
    expected.push_back("start " + std::to_string(k) + " " + path);
    expected.push_back("finish " + std::to_string(k) + " " + std::to_string(lengths[k]) + " " +
                       path);
    const auto bytes = mmf_test::ReadFile(path);
    onDisk.insert(onDisk.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(events.log, expected);
  EXPECT_EQ(onDisk, data);
  std::vector<std::string> listed = c.names;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(mmf_test::ListDir(dir()), listed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SegmentEngineNamingTest,
    ::testing::Values(
        EngineCase{
            "CounterBeforeExtension", "run", "dat", false, {"run.dat", "run1.dat", "run2.dat"}},
        EngineCase{
            "CounterAfterExtension", "run", "dat", true, {"run.dat0", "run.dat1", "run.dat2"}},
        EngineCase{"MultiByteNames",
                   "\xC3\xA9t\xC3\xA9",
                   "\xE2\x82\xAC",
                   false,
                   {"\xC3\xA9t\xC3\xA9.\xE2\x82\xAC",
                    "\xC3\xA9t\xC3\xA9"
                    "1.\xE2\x82\xAC",
                    "\xC3\xA9t\xC3\xA9"
                    "2.\xE2\x82\xAC"}}),
    [](const ::testing::TestParamInfo<EngineCase>& param) { return param.param.label; });

// A UTF-16 name with an unpaired surrogate: the engine holds what came
// before it and refuses the segment with the cause the writer has always
// given, word for word, whichever part holds the surrogate and in either
// mode; no file is made.
TEST_F(SegmentEngineTest, NameNotWellFormedIsRefusedWithTheWritersCause) {
  struct Case {
    std::u16string stem;
    std::u16string extension;
    bool enumerate;
  };
  const std::u16string dir16 = Path16("");
  const Case cases[] = {
      {dir16 + u"a\xD800"
               u"b",
       u"dat", false},
      {dir16 + u"a\xD800"
               u"b",
       u"dat", true},
      {dir16 + u"run", u"d\xDC00", false},
      {dir16 + u"run", u"d\xDC00", true},
      {dir16 + u"run", u"d\xD800", true},
  };
  for (const Case& c : cases) {
    for (const std::int32_t counter : {0, 7}) {
      std::string stem;
      std::string extension;
      const bool stemWell = common::Utf16ToUtf8(c.stem, &stem);
      const bool extensionWell = common::Utf16ToUtf8(c.extension, &extension);
      SegmentEngine engine(mmf_test::kLarge, kGranule);
      engine.SetNextCounter(counter);
      engine.Start({stem, stemWell}, {extension, extensionWell}, c.enumerate);
      const unsigned char byte = 1;
      EXPECT_EQ(engine.WritePiece(&byte, 1), kAppendMappingFailed);

      MemMapFileIO w(mmf_test::kLarge, kGranule);
      ASSERT_TRUE(w.SetNextSegmentCounter(counter));
      w.OpenWriterW(c.stem.c_str(), c.extension.c_str(), c.enumerate);
      EXPECT_EQ(w.Append(&byte, 1), kAppendMappingFailed);
      // The writer's cause names the segment as the conversion of its full
      // UTF-16 name leaves it.
      std::string expectedPath;
      (void)common::Utf16ToUtf8(w.CurrentSegmentName(), &expectedPath);
      EXPECT_EQ(w.LastFailure().path, expectedPath);
      EXPECT_EQ(engine.LastFailure().path, expectedPath);
      EXPECT_EQ(engine.LastFailure().error, EILSEQ);
      EXPECT_EQ(engine.LastFailure().Message(), w.LastFailure().Message());
      engine.Finish();
      w.Close();
    }
  }
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

}  // namespace
}  // namespace MemMappedFileIO::writer
