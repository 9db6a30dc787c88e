// mmfcat as a user runs it: the stream in counter order on standard output,
// --list, --follow of a live recording, and --verify.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CraftedTimes.h"
#include "RecordingTestSupport.h"
#include "support/ToolProcess.h"

namespace {

using namespace recording_test;
using mmf_test::ToolLaunch;
using mmf_test::ToolProcess;
using mmf_test::ToolResult;

class MmfcatTest : public RecordingTest {
 protected:
  static ToolLaunch Launch(const std::vector<std::string>& args) {
    ToolLaunch launch;
    launch.program = MMFCAT_PATH;
    launch.args = args;
    return launch;
  }
  // Runs mmfcat with `args` to its end; its exit status (128 + N for
  // signal N) goes to *status.
  static ToolResult Run(const std::vector<std::string>& args, int* status) {
    const ToolResult r = mmf_test::RunTool(Launch(args));
    *status = r.end.exited ? r.end.exitCode : 128 + r.end.signal;
    return r;
  }
  static Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
};

TEST_F(MmfcatTest, WritesTheStreamInCounterOrderAndListsTheSegments) {
  const Bytes data = Pattern(static_cast<std::size_t>(12 * kG + 5), 21);
  int status = -1;
  for (const bool enumerate : {false, true}) {
    const Names names{Path("run"), "dat", enumerate};
    Record(names, data);
    std::vector<std::string> args = {names.stem, "dat"};
    if (enumerate) args.insert(args.begin(), "--enumerate-extension");
    ToolResult r = Run(args, &status);
    ASSERT_EQ(status, 0) << r.err;
    EXPECT_EQ(BytesOf(r.out), data);

    args.insert(args.begin(), "--list");
    r = Run(args, &status);
    ASSERT_EQ(status, 0) << r.err;
    EXPECT_NE(r.out.find("closed, 25 segments, " + std::to_string(data.size()) + " bytes"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(rec::SegmentPath(names, 24)), std::string::npos) << r.out;
  }
  const ToolResult none = Run({Path("none"), "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(none.err.find("no recording"), std::string::npos) << none.err;
  (void)Run({"--list", "--follow", Path("run"), "dat"}, &status);
  EXPECT_EQ(status, 2);
}

// Retention's removals are known from the record: refused by default,
// skipped with a note on request, marked in the listing with the totals
// agreeing. A segment gone without the record's knowledge is an error
// naming it and its bytes, for the stream and the listing; an empty record
// is nothing recorded.
TEST_F(MmfcatTest, TellsRetentionFromAGapAndAnEmptyRecordFromARefusal) {
  const Names names{Path("run"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG), 23);
  Record(names, data);  // four segments of half a granule
  ASSERT_EQ(rec::RetireSegment(names, 0), Result::kOk);
  int status = -1;

  ToolResult r = Run({names.stem, "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(r.err.find("removed by retention"), std::string::npos) << r.err;
  r = Run({"--skip-removed", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_EQ(BytesOf(r.out), Bytes(data.begin() + kG / 2, data.end()));
  EXPECT_NE(r.err.find("skipped " + rec::SegmentPath(names, 0)), std::string::npos) << r.err;
  r = Run({"--list", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_NE(r.out.find("(removed by retention)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("total " + std::to_string(2 * kG) + " bytes, of them " +
                       std::to_string(kG / 2) + " in segments removed by retention"),
            std::string::npos)
      << r.out;

  std::filesystem::remove(rec::SegmentPath(names, 2));
  const std::string range = "bytes " + std::to_string(kG) + " to " + std::to_string(3 * kG / 2);
  for (const bool list : {false, true}) {
    std::vector<std::string> args = {"--skip-removed", names.stem, "dat"};
    if (list) args[0] = "--list";
    r = Run(args, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(r.err.find(rec::SegmentPath(names, 2)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(range), std::string::npos) << r.err;
  }

  const Names empty{Path("empty"), "dat", false};
  WriteFile("empty.dat.mmfrec", {});
  r = Run({empty.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  r = Run({"--list", empty.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_NE(r.out.find("nothing recorded"), std::string::npos) << r.out;
}

// mmfcat started before the recording, which it waits for, hands out each
// append's bytes while the recording is live (the test appends the next
// piece only once mmfcat has written the one before) and ends at its close.
TEST_F(MmfcatTest, FollowsALiveRecordingToItsEnd) {
  const Names names{Path("live"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(5 * kG + 3), 22);
  ToolProcess cat(Launch({"--follow", "--wait-ms", "10000", names.stem, "dat"}));
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    for (std::size_t at = 0; at < data.size(); at += 10000) {
      const auto n = std::min<std::size_t>(10000, data.size() - at);
      ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
      ASSERT_TRUE(cat.WaitForOut([&](const std::string& out) { return out.size() >= at + n; }))
          << "mmfcat did not hand out the bytes committed so far";
    }
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  const ToolResult r = cat.Wait();
  ASSERT_TRUE(r.end.exited && r.end.exitCode == 0) << r.err;
  EXPECT_EQ(BytesOf(r.out), data);
}

TEST_F(MmfcatTest, HelpAndVersionGoToStandardOutput) {
  int status = -1;
  for (const char* flag : {"--help", "-h", "--version"}) {
    const ToolResult r = Run({flag}, &status);
    EXPECT_EQ(status, 0) << flag << ": " << r.err;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_NE(r.out.find("mmfcat"), std::string::npos) << flag << ": " << r.out;
  }
  EXPECT_NE(Run({"--help"}, &status).out.find("--follow"), std::string::npos);
}

// The usage after a wrong argument has a line for each form (the stream,
// --follow, --list, --verify), and each names what its form takes: an
// option of --help is on a form's line exactly when the form takes it, and
// two options on one line are shown as alternatives ([A | B]) exactly when
// they are refused together.
TEST_F(MmfcatTest, UsageNamesWhatEachFormTakes) {
  int status = -1;
  const ToolResult bad = Run({"--bogus", Path("none"), "dat"}, &status);
  EXPECT_EQ(status, 2);
  std::vector<std::string> forms;  // each line without "usage: mmfcat"
  for (const std::string& line : mmf_test::Lines(bad.err)) {
    const std::size_t at = line.find("mmfcat ");
    if (at == std::string::npos || line.rfind("mmfcat: ", 0) == 0) continue;
    forms.push_back(line.substr(at + 7, line.find("   (") - at - 7));
  }
  ASSERT_EQ(forms.size(), 4u) << bad.err;
  const std::vector<std::string> modes = {"", "--follow", "--list", "--verify"};
  std::vector<std::string> options;  // every long option --help lists
  const std::string help = Run({"--help"}, &status).out;
  for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
    const std::size_t end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string name = help.substr(at, end - at);
    if (name.size() > 2 && name != "--help" && name != "--version" &&
        std::find(modes.begin(), modes.end(), name) == modes.end() &&
        std::find(options.begin(), options.end(), name) == options.end()) {
      options.push_back(name);
    }
  }
  ASSERT_GT(options.size(), 8u) << help;
  // The alternatives of each bracketed item of a line, by the options in them.
  struct Shown {
    std::size_t item;
    std::size_t alternative;
    std::string value;  // what the test gives it: by the kind the line shows
  };
  const auto parse = [](const std::string& line) {
    std::map<std::string, Shown> shown;
    std::size_t item = 0;
    std::size_t alternative = 0;
    int depth = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
      if (line[at] == '[') {
        ++depth;
      } else if (line[at] == ']' && --depth == 0) {
        ++item;
        alternative = 0;
      } else if (line.compare(at, 3, " | ") == 0 && depth == 1) {
        ++alternative;
      } else if (line.compare(at, 2, "--") == 0 && depth > 0) {
        const std::size_t end = line.find_first_of(" ]", at);
        const std::string kind =
            line[end] == ' ' ? line.substr(end + 1, line.find_first_of(" ]", end + 1) - end - 1)
                             : "";
        const std::map<std::string, std::string> values = {
            {"SIZE", "1"}, {"TIME", "now"}, {"MS", "1"}};
        shown[line.substr(at, end - at)] = {item, alternative,
                                            values.count(kind) > 0 ? values.at(kind) : ""};
        at = end - 1;
      }
    }
    return shown;
  };
  std::map<std::string, std::string> valueOf;
  for (const std::string& form : forms) {
    for (const auto& [name, s] : parse(form)) valueOf[name] = s.value;
  }
  for (const std::string& option : options) {
    EXPECT_EQ(valueOf.count(option), 1u) << option << " is on no line of:\n" << bad.err;
  }
  // Runs the form `mode` with `given` on a recording that does not exist
  // (--follow not waiting for it); whether the options were refused together.
  const auto refused = [&](const std::string& mode, const std::vector<std::string>& given) {
    std::vector<std::string> args;
    if (!mode.empty()) args.push_back(mode);
    for (const std::string& name : given) {
      args.push_back(name);
      if (valueOf.count(name) > 0 && !valueOf.at(name).empty()) args.push_back(valueOf.at(name));
    }
    if (mode == "--follow" && std::find(given.begin(), given.end(), "--wait-ms") == given.end()) {
      args.insert(args.end(), {"--wait-ms", "0"});
    }
    args.insert(args.end(), {Path("none"), "dat"});
    const ToolResult r = Run(args, &status);
    const bool no = status == 2 && r.err.find("usage: mmfcat") != std::string::npos;
    EXPECT_TRUE(no || status == 1) << r.err;
    return no;
  };
  for (std::size_t f = 0; f < forms.size(); ++f) {
    SCOPED_TRACE(forms[f]);
    ASSERT_EQ(forms[f].rfind(modes[f], 0), 0u);
    const std::map<std::string, Shown> shown = parse(forms[f]);
    for (const std::string& option : options) {
      EXPECT_EQ(refused(modes[f], {option}), shown.count(option) == 0) << option;
    }
    for (const auto& [a, sa] : shown) {
      for (const auto& [b, sb] : shown) {
        if (a >= b) continue;
        EXPECT_EQ(refused(modes[f], {a, b}), sa.item == sb.item && sa.alternative != sb.alternative)
            << a << " with " << b;
      }
    }
  }
}

// --follow without --wait-ms waits for a recording that has not started,
// as tail -F does, and says so once; the recording starts only after that.
// From the end or not, all of it is written: all of it is new.
TEST_F(MmfcatTest, FollowWaitsForARecordingThatHasNotStarted) {
  for (const bool fromEnd : {false, true}) {
    SCOPED_TRACE(fromEnd);
    const Names names{Path(fromEnd ? "later-end" : "later"), "dat", false};
    const Bytes data = Pattern(static_cast<std::size_t>(kG + 7), 23);
    ToolProcess cat(fromEnd ? Launch({"--follow", "--from-end", names.stem, "dat"})
                            : Launch({"--follow", names.stem, "dat"}));
    ASSERT_TRUE(cat.WaitForErr("waiting for the recording " + rec::SegmentPath(names, 0)));
    Record(names, data);
    const ToolResult r = cat.Wait();
    ASSERT_TRUE(r.end.exited && r.end.exitCode == 0) << r.err;
    EXPECT_EQ(BytesOf(r.out), data);
  }
}

}  // namespace

namespace {

// --verify: every segment checked against its CRC, the first bad one named
// with its bytes and a failing exit; a copied directory with the record
// beside the segments checks the same; a version-1 recording (no CRCs) is
// reported as unchecked with its own exit status, never as good.
TEST_F(MmfcatTest, VerifyNamesTheFirstBadSegmentAndNeverCallsUncheckedGood) {
  const Names names{Path("run"), "dat", false};
  Record(names, Pattern(static_cast<std::size_t>(2 * kG), 23));
  int status = -1;
  ToolResult r = Run({"--verify", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_NE(r.out.find("4 segments checked, 0 bad, 0 unchecked"), std::string::npos) << r.out;

  std::filesystem::create_directory(dir() / "copy");
  for (const char* name : {"run.dat", "run1.dat", "run2.dat", "run3.dat", "run.dat.mmfrec"}) {
    std::filesystem::copy_file(dir() / name, dir() / "copy" / name);
  }
  {
    std::FILE* f = std::fopen((dir() / "copy" / "run2.dat").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 100, SEEK_SET);
    std::fputc(0x5a ^ std::fgetc(f), f);
    std::fclose(f);
  }
  const std::string copy = Path("copy/run");
  r = Run({"--verify", copy, "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(r.out.find("4 segments checked, 1 bad"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("first bad segment: " + copy + "2.dat"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("bytes 65536 to 98304"), std::string::npos) << r.err;
  // The original is untouched by the copy's damage.
  r = Run({"--verify", names.stem, "dat"}, &status);
  EXPECT_EQ(status, 0) << r.err;

  for (const char* name : {"run.dat", "run1.dat", "run2.dat", "run.dat.mmfrec"}) {
    std::filesystem::create_directories(dir() / "v1");
    std::filesystem::copy_file(std::filesystem::path(MMF_VERSION1_FIXTURE) / name,
                               dir() / "v1" / name);
  }
  r = Run({"--verify", Path("v1/run"), "dat"}, &status);
  EXPECT_EQ(status, 3) << r.err;
  EXPECT_NE(r.out.find("0 segments checked, 0 bad, 3 unchecked (0 1 2)"), std::string::npos)
      << r.out;
  (void)Run({"--verify", "--follow", names.stem, "dat"}, &status);
  EXPECT_EQ(status, 2);
}

// Every file mmfcat reads is the recording's own. A segment or a hook's
// output that is a symbolic link (to a file of another user's, say) is
// refused by name with exit 1, by the plain read, a slice, --follow,
// --list and --verify alike, and what reaches standard output is the
// recording's stream only; a record whose output pattern holds no {} (one
// fixed file for every segment) is an untrusted record's error.
TEST_F(MmfcatTest, ReadsNoFileThroughALinkNorByAPatternWithoutThePath) {
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG), 25);
  const Bytes secret(static_cast<std::size_t>(kG / 2), 'S');  // a segment's length
  WriteFile("secret", secret);
  rec::RecorderOptions moved = Options(kG, kG);
  moved.hookMode = rec::HookMode::kOutputPattern;
  moved.hookOutputPattern = "{}.old";
  struct Case {
    const char* name;
    std::function<void(const Names&)> replace;  // what the other user did
    std::string refused;                        // the file named in the error
  };
  const std::string secretPath = Path("secret");
  const Case cases[] = {
      {"SegmentLink",
       [&](const Names& n) {
         std::filesystem::remove(rec::SegmentPath(n, 1));
         std::filesystem::create_symlink(secretPath, rec::SegmentPath(n, 1));
       },
       "1.dat"},
      {"OutputLink",
       [&](const Names& n) {
         std::filesystem::remove(rec::SegmentPath(n, 1));
         std::filesystem::create_symlink(secretPath, rec::SegmentPath(n, 1) + ".old");
       },
       "1.dat.old"},
      {"PatternWithoutThePath",
       [&](const Names& n) {
         std::filesystem::remove(rec::SegmentPath(n, 1));
         Bytes record = mmf_test::ReadFile(rec::RecordPath(n));
         std::fill(record.begin() + 384, record.begin() + 640, 0);
         std::copy(secretPath.begin(), secretPath.end(), record.begin() + 384);
         std::filesystem::remove(rec::RecordPath(n));
         WriteFile(std::filesystem::path(rec::RecordPath(n)).filename().string(), record);
       },
       "holds no {}"},
  };
  const std::string after = std::to_string(kG / 2 + 5);
  const std::vector<std::vector<std::string>> modes = {
      {}, {"--offset", after}, {"--follow", "--wait-ms", "0"}, {"--list"}, {"--verify"}};
  for (const Case& c : cases) {
    const Names names{Path(c.name), "dat", false};
    Record(names, data, moved);
    c.replace(names);
    for (const std::vector<std::string>& mode : modes) {
      SCOPED_TRACE(std::string(c.name) + " " + (mode.empty() ? "" : mode[0]));
      std::vector<std::string> args = mode;
      args.insert(args.end(), {names.stem, "dat"});
      int status = -1;
      const ToolResult r = Run(args, &status);
      EXPECT_EQ(status, 1) << r.err;
      EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
      if (mode.empty() || mode[0] == "--follow" || mode[0] == "--offset") {
        // The stream's own bytes only, up to the refusal.
        const std::size_t from = mode.empty() || mode[0] != "--offset" ? 0 : kG / 2 + 5;
        ASSERT_LE(r.out.size(), data.size() - from);
        EXPECT_TRUE(
            std::equal(r.out.begin(), r.out.end(), data.begin() + from,
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));
      }
      EXPECT_EQ(r.out.find(std::string(64, 'S')), std::string::npos);
    }
  }
}

// A hook state word a record holds that this version does not know (a
// record from disk is untrusted) reads as a hook that did not finish, as
// mmfwrite's hook runner takes it: --list marks the segment pending, as
// it marks a failed one failed and a finished one not at all.
TEST_F(MmfcatTest, ListMarksAnUnknownHookStateAsAHookNotFinished) {
  const Names names{Path("run"), "dat", false};
  rec::RecorderOptions hooked = Options(kG, kG);
  hooked.hookMode = rec::HookMode::kOnClose;
  Record(names, Pattern(static_cast<std::size_t>(3 * kG / 2), 27), hooked);  // 3 segments
  const std::uint32_t words[] = {7, rec::kHookDone, rec::kHookFailed};
  {
    std::fstream record(rec::RecordPath(names), std::ios::in | std::ios::out | std::ios::binary);
    for (std::size_t c = 0; c < 3; ++c) {
      record.seekp(static_cast<std::streamoff>(4096 + 64 * c + 36));  // the entry's hook word
      record.write(reinterpret_cast<const char*>(&words[c]), sizeof words[c]);
    }
    ASSERT_TRUE(record.good());
  }
  int status = -1;
  const ToolResult r = Run({"--list", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  const auto lineOf = [&](std::int32_t counter) {
    const std::string path = rec::SegmentPath(names, counter);
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(path);
      if (at != std::string::npos &&
          (at + path.size() == line.size() || line[at + path.size()] == ' ')) {
        return line;
      }
    }
    return std::string();
  };
  EXPECT_NE(lineOf(0).find("(hook pending)"), std::string::npos) << r.out;
  EXPECT_EQ(lineOf(1).find("(hook"), std::string::npos) << r.out;
  EXPECT_NE(lineOf(2).find("(hook failed"), std::string::npos) << r.out;
}

// --verify of an intact recording whose 0-byte last segment its hook
// compressed ("{}.gz"; a rotation just before the end of the input leaves
// one): the segment at its output holds its 0 bytes and verifies.
TEST_F(MmfcatTest, VerifyTakesA0ByteSegmentAtItsCompressedOutput) {
  const Names names{Path("run"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(kG), 26);
  rec::RecorderOptions gzipped = Options(kG, kG);
  gzipped.hookMode = rec::HookMode::kOutputPattern;
  gzipped.hookOutputPattern = "{}.gz";
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, gzipped), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), kG), 0);
    ASSERT_EQ(r.Rotate(), Result::kOk);
    ASSERT_EQ(r.Close(), Result::kOk);
  }
  const std::int32_t last = 1;
  ASSERT_EQ(mmf_test::FileLength(rec::SegmentPath(names, last)), 0);
  // gzip's output of nothing, where gzip "$1" leaves it.
  std::filesystem::remove(rec::SegmentPath(names, last));
  WriteFile("run1.dat.gz", {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  int status = -1;
  ToolResult r = Run({"--verify", names.stem, "dat"}, &status);
  EXPECT_EQ(status, 0) << r.err;
  EXPECT_NE(r.out.find("2 segments checked, 0 bad, 0 unchecked"), std::string::npos) << r.out;
  r = Run({names.stem, "dat"}, &status);
  EXPECT_EQ(status, 0) << r.err;
  EXPECT_EQ(BytesOf(r.out), data);
}

}  // namespace

namespace {

struct CatSlice {
  std::vector<std::string> args;  // before STEM EXT
  std::int64_t from, to;          // the bytes written: [from, to) of the stream
};

// --offset and --length over a recording of half-granule segments: the
// bytes of the stream exactly, across segment boundaries, SIZE as mmfwrite
// takes it; a length past the end is a short read without a word, an
// offset past it one line and exit 1, a removed segment before the slice
// no obstacle and one inside it refused or skipped with a note.
TEST_F(MmfcatTest, WritesASliceOfTheStreamByOffsetAndLength) {
  const Names names{Path("run"), "dat", false};
  const std::int64_t total = 3 * kG + 100;
  const Bytes data = Pattern(static_cast<std::size_t>(total), 24);
  Record(names, data);  // segments of 32768 bytes, the last of 100
  const CatSlice cases[] = {
      {{"--offset", "32767", "--length", "2"}, 32767, 32769},
      {{"--offset", "32K"}, 32768, total},
      {{"--offset", "1.5K", "--length", "64KiB"}, 1536, 1536 + 65536},
      {{"--length", "100"}, 0, 100},
      {{"--offset", std::to_string(total - 10), "--length", "1G"}, total - 10, total},
      {{"--offset", std::to_string(total)}, total, total},
      {{"--offset", "0", "--length", "0"}, 0, 0},
  };
  int status = -1;
  for (const CatSlice& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {names.stem, "dat"});
    const ToolResult r = Run(args, &status);
    SCOPED_TRACE(args[1]);
    ASSERT_EQ(status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(BytesOf(r.out), Bytes(data.begin() + c.from, data.begin() + c.to));
  }

  ToolResult r = Run({"--offset", std::to_string(total + 1), names.stem, "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(r.err, "mmfcat: offset " + std::to_string(total + 1) +
                       " is past the end of the recording (" + std::to_string(total) + " bytes)\n");
  EXPECT_EQ(r.out, "");
  // A value that is not a size is one line; options that do not go
  // together are shown with the usage.
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"--offset", "-1"}, {"--length", "1.3K"}, {"--offset", "12 MB"}}) {
    std::vector<std::string> args = wrong;
    args.insert(args.end(), {names.stem, "dat"});
    r = Run(args, &status);
    EXPECT_EQ(status, 2) << wrong[0] << " " << wrong[1];
    EXPECT_EQ(r.err, "mmfcat: " + wrong[0] + ": '" + wrong[1] +
                         "' is not a size (a number of bytes, optionally with K, M, G, T or "
                         "KiB, MiB, GiB, TiB for powers of 1024, or kB, MB, GB, TB for powers "
                         "of 1000; a fraction must give whole bytes)\n");
  }
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"--offset", "1", "--follow"},
                                             {"--length", "1", "--list"},
                                             {"--offset", "1", "--verify"},
                                             {"--from-end"},
                                             {"--follow", "--from-end", "--offset", "1"}}) {
    std::vector<std::string> args = wrong;
    args.insert(args.end(), {names.stem, "dat"});
    r = Run(args, &status);
    EXPECT_EQ(status, 2) << wrong[0] << " " << wrong[1];
    EXPECT_NE(r.err.find("usage: mmfcat"), std::string::npos) << r.err;
  }

  ASSERT_EQ(rec::RetireSegment(names, 0), Result::kOk);
  r = Run({"--offset", "32K", "--length", "10", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(BytesOf(r.out), Bytes(data.begin() + 32768, data.begin() + 32778));
  r = Run({"--offset", "32000", "--length", "1000", names.stem, "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(r.err.find("removed by retention"), std::string::npos) << r.err;
  r = Run({"--skip-removed", "--offset", "32000", "--length", "1000", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  EXPECT_EQ(r.err, "mmfcat: skipped " + rec::SegmentPath(names, 0) +
                       ": removed by retention (bytes 0 to 32768 of the recording)\n");
  EXPECT_EQ(BytesOf(r.out), Bytes(data.begin() + 32768, data.begin() + 33000));
}

// --follow --from-end on a live recording writes only what is recorded
// after it started (it says where that is, and the test appends only then),
// across rollovers, and ends at the close.
TEST_F(MmfcatTest, FollowFromTheEndWritesOnlyWhatComesAfter) {
  const Names names{Path("live"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(5 * kG + 3), 25);
  const std::int64_t before = 2 * kG + 17;
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), before), 0);
  ToolProcess cat(Launch({"--follow", "--from-end", names.stem, "dat"}));
  ASSERT_TRUE(cat.WaitForErr("mmfcat: following from byte " + std::to_string(before) +
                             " of the recording\n"));
  for (auto at = static_cast<std::size_t>(before); at < data.size(); at += 20000) {
    const auto n = std::min<std::size_t>(20000, data.size() - at);
    ASSERT_EQ(r.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
  }
  ASSERT_EQ(r.Close(), Result::kOk);
  const ToolResult end = cat.Wait();
  ASSERT_TRUE(end.end.exited && end.end.exitCode == 0) << end.err;
  EXPECT_EQ(BytesOf(end.out), Bytes(data.begin() + before, data.end()));
}

// `ns` since the epoch, whole seconds, as RFC 3339 with the zone `zone`
// hours east of UTC ("+01:00", or "Z" for 0).
std::string Rfc3339(std::int64_t ns, int zone) {
  const std::time_t t = ns / kSecond + zone * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  if (zone == 0) return std::string(text) + "Z";
  char offset[16];
  std::snprintf(offset, sizeof offset, "%+03d:00", zone);
  return text + std::string(offset);
}

// --since and --until over a recording of four half-granule segments with
// known times, hours apart: segment i's first byte at now - (4 - i) h, a
// point 30 min later at its middle, its last byte 50 min after the first.
// Times as RFC 3339 with any zone, as @seconds, or relative to now give
// the slice from the point at or before the start to the point after the
// end; --list shows the times; a record without times is refused.
TEST_F(MmfcatTest, WritesTheSliceOfATimeSpan) {
  const Names names{Path("run"), "dat", false};
  const Bytes data = Pattern(static_cast<std::size_t>(2 * kG), 26);
  {
    // Room for two points a segment: a limit of two growth steps.
    Recorder recorder;
    ASSERT_EQ(recorder.Open(names, Options(2 * kG, kG)), Result::kOk);
    for (std::int64_t at = 0; at < 2 * kG; at += kG / 2) {
      ASSERT_EQ(recorder.Append(data.data() + at, kG / 2), 0);
      ASSERT_EQ(recorder.Rotate(), Result::kOk);
    }
    ASSERT_EQ(recorder.Close(), Result::kOk);
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() *
                           kSecond;
  const auto first = [&](int i) { return now - (4 - i) * 3600 * kSecond; };
  const std::int64_t half = 30 * 60 * kSecond;
  for (int i = 0; i < 4; ++i) {
    WriteTimes(names, i, first(i), {{first(i) + half, kG / 4}}, first(i) + 50 * 60 * kSecond);
  }
  const std::string point1 = std::to_string((first(1) + half) / kSecond);
  const struct {
    std::vector<std::string> args;
    std::int64_t from, to;
  } cases[] = {
      {{"--since", "-1h"}, 3 * kG / 2, 2 * kG},
      {{"--until", "-2h"}, 0, kG + kG / 4},
      {{"--since", Rfc3339(first(1) + half, 0)}, kG / 2 + kG / 4, 2 * kG},
      {{"--since", Rfc3339(first(1) + half, 1), "--until", "@" + point1}, kG / 2 + kG / 4, kG},
      {{"--since", "-20m", "--until", "now"}, 3 * kG / 2 + kG / 4, 2 * kG},
      {{"--until", Rfc3339(first(0) - kSecond, -5)}, 0, 0},
  };
  int status = -1;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {names.stem, "dat"});
    SCOPED_TRACE(args[1]);
    const ToolResult r = Run(args, &status);
    ASSERT_EQ(status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(BytesOf(r.out), Bytes(data.begin() + c.from, data.begin() + c.to));
  }

  ToolResult r = Run({"--list", names.stem, "dat"}, &status);
  ASSERT_EQ(status, 0) << r.err;
  const std::string rfc = Rfc3339(first(2), 0);
  EXPECT_NE(r.out.find("first byte"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(rfc.substr(0, rfc.size() - 1) + ".000Z"), std::string::npos) << r.out;

  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"--since", "yesterday"},
                                             {"--until", Rfc3339(now, 0).substr(0, 19)},
                                             {"--since", "-1h", "--until", "-2h"}}) {
    std::vector<std::string> args = wrong;
    args.insert(args.end(), {names.stem, "dat"});
    r = Run(args, &status);
    EXPECT_EQ(status, 2) << wrong[1];
    EXPECT_EQ(mmf_test::Lines(r.err).size(), 1u) << r.err;
  }
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"--since", "-1h", "--offset", "5"}, {"--until", "now", "--follow"}}) {
    std::vector<std::string> args = wrong;
    args.insert(args.end(), {names.stem, "dat"});
    r = Run(args, &status);
    EXPECT_EQ(status, 2) << wrong[2];
  }

  std::filesystem::copy(MMF_VERSION2_FIXTURE, dir() / "v2");
  r = Run({"--since", "-1h", Path("v2/run"), "dat"}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mmfcat: " + Path("v2/run.dat.mmfrec") +
                       ": the record holds no times (format version 2)\n");
}

}  // namespace
