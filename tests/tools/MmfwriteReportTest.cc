// mmfwrite as a user runs it: what it reports: the JSON summary, the progress line on a terminal.
#include <fstream>
#include <nlohmann/json.hpp>

#include "MmfwriteTestSupport.h"
#include "Times.h"

namespace mmf_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// --- The JSON summary --------------------------------------------------------

// The JSON summary, read back with Python's parser.
TEST_F(MmfwriteTest, SummaryJson) {
  const std::string json = Path("summary.json");
  const ToolResult r = RunTool(
      Launch({"--generate", "2500000", "--max-size", "1M", "--summary-json", json, Stem(), "dat"}));
  ExpectExit(r, 0);
  const std::string script = Path("read.py");
  {
    std::ofstream py(script);
    py << "import json, sys\n"
          "d = json.load(open(sys.argv[1]))\n"
          "print(d['total_bytes'], d['segment_count'], d['exit_cause'], d['exit_status'],\n"
          "      d['bytes_per_second'] > 0, d['seconds'] > 0, d['max_size'], d['step'])\n"
          "for s in d['segments']:\n"
          "    print(s['path'], s['size'], s['removed'])\n"
          "for s in d['segments']:\n"
          "    print(s['first_time'], s['first_time_ns'], s['last_time'], s['last_time_ns'])\n";
  }
  const std::string out = Path("read.out");
  ASSERT_EQ(std::system(("python3 '" + script + "' '" + json + "' > '" + out + "'").c_str()), 0);
  const std::string prefix = (rec_ / "run").string();
  std::vector<std::string> expected = {
      "2500000 3 done 0 True True 1048576 1048576", prefix + ".dat 1048576 False",
      prefix + "1.dat 1048576 False", prefix + "2.dat 402848 False"};
  // Each segment's times, as the record holds them (None where unknown).
  namespace rec = MemMappedFileIO::recording;
  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(rec::Names{prefix, "dat", false}, &info), rec::Result::kOk);
  ASSERT_EQ(info.segmentFirstTimes.size(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    std::string line;
    for (const std::int64_t t : {info.segmentFirstTimes[c], info.segmentLastTimes[c]}) {
      if (!line.empty()) line += ' ';
      line += t > 0 ? mmfwrite::FormatTime(t, 9) + " " + std::to_string(t) : "None None";
    }
    expected.push_back(line);
  }
  EXPECT_THAT(LogLines(out), ElementsAreArray(expected));
}

// --- The progress line on a terminal --------------------------------------

// Redraws of the progress line in what a terminal showed: carriage
// returns that neither clear the line nor belong to the terminal's "\r\n".
std::size_t Redraws(const std::string& shown) {
  std::size_t redraws = 0;
  for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    if (shown.compare(at + 1, 3, "\x1b[K") != 0 && shown.compare(at + 1, 1, "\n") != 0) {
      ++redraws;
    }
  }
  return redraws;
}

// mmfwrite with standard error on a terminal and standard input from a
// pipe fed in 15 chunks of 100000 bytes; the first three each once the
// terminal shows one more redraw of the line (with --quiet, none comes).
ToolResult RunOnTerminal(ToolLaunch launch) {
  launch.stdinPipe = true;
  launch.stderrTerminal = true;
  const bool quiet =
      std::find(launch.args.begin(), launch.args.end(), "--quiet") != launch.args.end();
  ToolProcess tool(launch);
  const std::vector<unsigned char> chunk(100000, 0x5A);
  for (std::size_t i = 0; i < 15; ++i) {
    if (!tool.Feed(chunk.data(), chunk.size())) break;
    if (!quiet && i < 3) {
      EXPECT_TRUE(tool.WaitForErr([i](const std::string& shown) { return Redraws(shown) > i; }));
    }
  }
  return tool.Wait();
}

// The JSON summary has exactly the members mmfwrite(1) documents, in its
// order and of its types, and writes a name with control characters and
// letters beyond ASCII as mmfwrite always has (\u00XX, and the UTF-8 bytes).
TEST_F(MmfwriteTest, SummaryJsonFollowsItsManualPage) {
  using json = nlohmann::ordered_json;  // keeps the members in their order
  struct Member {
    const char* name;
    json::value_t type;  // number_unsigned stands for any integer
  };
  const std::vector<Member> top = {{"stem", json::value_t::string},
                                   {"extension", json::value_t::string},
                                   {"enumerate_extension", json::value_t::boolean},
                                   {"max_size", json::value_t::number_unsigned},
                                   {"step", json::value_t::number_unsigned},
                                   {"segments", json::value_t::array},
                                   {"segment_count", json::value_t::number_unsigned},
                                   {"total_bytes", json::value_t::number_unsigned},
                                   {"seconds", json::value_t::number_float},
                                   {"bytes_per_second", json::value_t::number_unsigned},
                                   {"on_close_failures", json::value_t::number_unsigned},
                                   {"exit_cause", json::value_t::string},
                                   {"message", json::value_t::string},
                                   {"exit_status", json::value_t::number_unsigned}};
  const std::vector<Member> segment = {{"path", json::value_t::string},
                                       {"size", json::value_t::number_unsigned},
                                       {"removed", json::value_t::boolean},
                                       {"first_time", json::value_t::string},
                                       {"first_time_ns", json::value_t::number_unsigned},
                                       {"last_time", json::value_t::string},
                                       {"last_time_ns", json::value_t::number_unsigned}};
  const auto matches = [](const json& value, json::value_t type) {
    if (type == json::value_t::number_unsigned) return value.is_number_integer();
    if (type == json::value_t::number_float) return value.is_number();
    return value.type() == type;
  };
  const auto expectMembers = [&](const json& object, const std::vector<Member>& members) {
    ASSERT_TRUE(object.is_object());
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    std::vector<std::string> documented;
    for (const Member& m : members) documented.emplace_back(m.name);
    EXPECT_THAT(names, ElementsAreArray(documented));
    for (const Member& m : members) {
      if (object.contains(m.name)) {
        EXPECT_TRUE(matches(object[m.name], m.type)) << m.name;
      }
    }
  };

  // The manual page's section names each member.
  const auto page = ReadFile(MMFWRITE_MANUAL);
  const std::string manual(page.begin(), page.end());
  const auto at = manual.find(".SH SUMMARY JSON");
  ASSERT_NE(at, std::string::npos) << "mmfwrite(1) has no SUMMARY JSON section";
  const std::string section = manual.substr(at, manual.find(".SH ", at + 1) - at);
  for (const auto* members : {&top, &segment}) {
    for (const Member& m : *members) {
      EXPECT_NE(section.find(m.name), std::string::npos) << m.name << " is not in mmfwrite(1)";
    }
  }

  // A stem with a tab, a control character and an e acute.
  const std::string stem = (rec_ / "r\t\x01\xC3\xA9").string();
  const std::string file = Path("summary.json");
  ExpectExit(RunTool(Launch({"--quiet", "--generate", "300000", "--max-size", "128K",
                             "--summary-json", file, stem, "dat"})),
             0);
  const auto bytes = mmf_test::ReadFile(file);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_NE(text.find("r\\u0009\\u0001\xC3\xA9\""), std::string::npos) << text;
  const json summary = json::parse(text, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << text;
  expectMembers(summary, top);
  ASSERT_EQ(summary["segments"].size(), 3u);
  EXPECT_EQ(summary["segment_count"], 3);
  for (const json& s : summary["segments"]) expectMembers(s, segment);
  EXPECT_EQ(summary["stem"], stem);
  EXPECT_EQ(summary["exit_cause"], "done");
}

TEST_F(MmfwriteTest, ProgressLineOnTerminal) {
  const ToolResult r = RunOnTerminal(Launch({"--max-size", "512K", Stem(), "dat"}));
  const std::string& shown = r.err;
  ExpectExit(r, 0);
  // Several redraws of one line, each with bytes, rate, segment and count.
  EXPECT_GE(Redraws(shown), 3u) << shown;
  EXPECT_THAT(shown, HasSubstr(" written  "));
  EXPECT_THAT(shown, HasSubstr("/s  segment run"));
  EXPECT_THAT(shown, HasSubstr(" segments, "));
  // The line is cleared before the summary, which ends the output.
  const std::size_t summary = shown.find("mmfwrite: 1500000 bytes");
  ASSERT_NE(summary, std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("\r\x1b[K", summary), summary - 4);
  EXPECT_EQ(shown.find("written  ", summary), std::string::npos);
  EXPECT_EQ(r.out, "");
}

// A known total (generated here; a regular file as input alike) adds the
// share done and the time left. --keep 1 bounds the disk it takes; SIGINT
// ends it once the terminal shows such a line.
TEST_F(MmfwriteTest, ProgressShowsShareAndTimeLeftWhenTheTotalIsKnown) {
  ToolLaunch launch =
      Launch({"--generate", "64G", "--max-size", "64M", "--keep", "1", Stem(), "dat"});
  launch.stderrTerminal = true;
  ToolProcess tool(launch);
  const ::testing::Matcher<const std::string&> line =
      ::testing::ContainsRegex("written  [^\r]*/s  [0-9]+\\.[0-9]%  [^\r]* left  segment run");
  EXPECT_TRUE(tool.WaitForErr([&](const std::string& shown) { return line.Matches(shown); }));
  tool.Signal(SIGINT);
  const ToolResult r = tool.Wait();
  ExpectExit(r, 128 + SIGINT);
  EXPECT_THAT(r.err, line);
}

TEST_F(MmfwriteTest, QuietShowsNoProgressOnTerminal) {
  const ToolResult r = RunOnTerminal(Launch({"--quiet", Stem(), "dat"}));
  ExpectExit(r, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FileLength((rec_ / "run.dat").string()), 1500000);
}

}  // namespace
}  // namespace mmf_test
