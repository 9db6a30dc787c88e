// What a record of format version 3 holds beside the data's end: the hook
// mode and output pattern fixed when the recording starts, each segment's
// hook state word noted by the hook runner, and the times the recorder
// writes as segments receive their bytes (the first and last byte's, and
// the sparse points in between).
#include <cstring>
#include <filesystem>

#include "MemMappedFileIO/RecordingReader.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;
using mmf_test::Pattern;
using rec::HookMode;
using rec::Names;
using rec::Recorder;
using rec::Result;
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

class RecordFieldsTest : public mmf_test::TempDirTest {
 protected:
  Names N(const std::string& stem = "run") const { return Names{Path(stem), "dat", false}; }

  static rec::RecordInfo Info(const Names& names) {
    rec::RecordInfo info;
    rec::Error error;
    EXPECT_EQ(rec::ReadRecord(names, &info, &error), Result::kOk) << error.message;
    return info;
  }
};

// The hook options are checked at Open; what is taken goes into the header
// as given and reads back.
struct HookCase {
  const char* name;
  HookMode mode;
  std::string pattern;
  Result open;
};

void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class HookOptionsTest : public RecordFieldsTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookOptionsTest, AreCheckedAndKeptInTheHeader) {
  const HookCase& c = GetParam();
  const Names names = N();
  rec::RecorderOptions options = Options(kG, kG);
  options.hookMode = c.mode;
  options.hookOutputPattern = c.pattern;
  Recorder r;
  ASSERT_EQ(r.Open(names, options), c.open) << r.LastError().message;
  if (c.open != Result::kOk) {
    EXPECT_FALSE(fs::exists(rec::RecordPath(names)));
    return;
  }
  ASSERT_EQ(r.Close(), Result::kOk);
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.version, 3u);
  EXPECT_EQ(info.hookMode, c.mode);
  EXPECT_EQ(info.hookOutputPattern, c.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Hook, HookOptionsTest,
    ::testing::Values(
        HookCase{"None", HookMode::kNone, "", Result::kOk},
        HookCase{"OnClose", HookMode::kOnClose, "", Result::kOk},
        HookCase{"Pattern", HookMode::kOutputPattern, "{}.gz", Result::kOk},
        HookCase{"PatternOfTheLongestLength", HookMode::kOutputPattern,
                 std::string(253, 'p') + "{}", Result::kOk},
        HookCase{"Zstd", HookMode::kZstd, "", Result::kOk},
        HookCase{"PatternTooLong", HookMode::kOutputPattern, std::string(254, 'p') + "{}",
                 Result::kInvalidArgument},
        HookCase{"PatternWithoutThePath", HookMode::kOutputPattern, "out.gz",
                 Result::kInvalidArgument},
        HookCase{"PatternEmpty", HookMode::kOutputPattern, "", Result::kInvalidArgument},
        HookCase{"PatternWithANul", HookMode::kOutputPattern, std::string("{}\0.gz", 6),
                 Result::kInvalidArgument},
        HookCase{"PatternWithoutItsMode", HookMode::kOnClose, "{}.gz", Result::kInvalidArgument},
        HookCase{"ModeUnknown", static_cast<HookMode>(4), "", Result::kInvalidArgument}),
    [](const auto& param) { return std::string(param.param.name); });

// The hook runner's word goes into the entry of the segment it names, live
// recorder or not, and nowhere else: lengths, CRCs and the stream stay as
// they were. Records of earlier versions have no place for it.
TEST_F(RecordFieldsTest, TheHookStateGoesIntoItsSegmentsEntryOnly) {
  const Names names = N();
  const Bytes data = Pattern(static_cast<std::size_t>(3 * kG / 2), 3);
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), static_cast<std::int64_t>(data.size())), 0);
  const std::uint32_t moved = rec::kHookDone | rec::kHookOutputMoved;
  rec::Error error;
  ASSERT_EQ(rec::SetSegmentHookState(names, 0, rec::kHookPending, &error), Result::kOk)
      << error.message;
  ASSERT_EQ(r.Close(), Result::kOk) << r.LastError().message;
  ASSERT_EQ(rec::SetSegmentHookState(names, 0, moved, &error), Result::kOk) << error.message;
  ASSERT_EQ(rec::SetSegmentHookState(names, 1, rec::kHookFailed, &error), Result::kOk);
  const rec::RecordInfo info = Info(names);
  EXPECT_EQ(info.segmentHookStates, (std::vector<std::uint32_t>{moved, rec::kHookFailed}));
  EXPECT_EQ(info.segmentLengths, std::vector<std::int64_t>{kG});
  rec::Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  rec::VerifyReport report;
  ASSERT_EQ(reader.Verify(&report), Result::kOk) << reader.LastError().message;
  EXPECT_EQ(report.checked, 2);

  EXPECT_EQ(rec::SetSegmentHookState(names, 2, rec::kHookDone, &error), Result::kInvalidArgument);
  EXPECT_EQ(rec::SetSegmentHookState(names, -1, rec::kHookDone, &error),
            Result::kInvalidArgument);
  EXPECT_EQ(rec::SetSegmentHookState(N("none"), 0, rec::kHookDone, &error), Result::kNoRecord);
  fs::create_directory(dir() / "v2");
  for (const char* name : {"run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"}) {
    fs::copy_file(fs::path(MMF_VERSION2_FIXTURE) / name, dir() / "v2" / name);
  }
  const Names v2{Path("v2/run"), "dat", false};
  const Bytes before = mmf_test::ReadFile(rec::RecordPath(v2));
  EXPECT_EQ(rec::SetSegmentHookState(v2, 0, rec::kHookDone, &error), Result::kBadRecord);
  EXPECT_EQ(mmf_test::ReadFile(rec::RecordPath(v2)), before);
  EXPECT_EQ(Info(v2).segmentHookStates, (std::vector<std::uint32_t>{0, 0, 0}));
}

}  // namespace
