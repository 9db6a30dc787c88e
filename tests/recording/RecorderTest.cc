// The recorder and its commit record: contents after each step, the manifest
// after a clean close, the lock over the whole recording, the record's name,
// and readers that never see a torn update.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

class RecorderTest : public RecordingTest {};

TEST_F(RecorderTest, RecordFollowsEveryAppendAndRolloverAndBecomesTheManifest) {
  // Both passes share one directory without clashing, as the modes differ in their segment names
  // and in their record names.
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate);
    const Names names = N(enumerate);
    const auto data = Pattern(static_cast<std::size_t>(10 * kG), 7);
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(3 * kG, kG)), Result::kOk) << r.LastError().message;
    RecordInfo info = Info(names);
    EXPECT_EQ(info.state, RecordState::kLive);
    EXPECT_TRUE(info.locked);
    EXPECT_EQ(info.counter, 0);
    EXPECT_EQ(info.committed, 0);
    EXPECT_EQ(info.enumerateExtension, enumerate);
    EXPECT_EQ(info.maximumFileSize, 3 * kG);
    EXPECT_EQ(info.growthStep, kG);

    std::int64_t at = 0;
    // The sizes mix small appends with ones at or above the growth step and up to the whole 3 * kG
    // maximum. They add up to 7 * kG + 106, and the 10 bytes after the rotation still fit in the
    // 10 * kG pattern.
    for (const std::int64_t n : {std::int64_t{100}, kG, 2 * kG + 5, std::int64_t{1}, 3 * kG, kG}) {
      ASSERT_EQ(r.Append(data.data() + at, n), 0);
      at += n;
      info = Info(names);
      EXPECT_EQ(info.counter, r.CurrentSegmentCounter());
      EXPECT_EQ(info.committed, r.WritePosition());
      EXPECT_EQ(info.total, at);
      // The segments before the current one hold the rest, and the table
      // knows their lengths.
      std::int64_t before = 0;
      for (std::int32_t c = 0; c < info.counter; ++c) {
        // Stops before the indexing below could run past a table that is shorter than the counter
        // claims.
        ASSERT_LT(static_cast<std::size_t>(c), info.segmentLengths.size());
        // A finished segment's file is exactly as long as its entry. The current segment is left
        // out, since its file may have been grown beyond the committed bytes.
        EXPECT_EQ(info.segmentLengths[c], mmf_test::FileLength(rec::SegmentPath(names, c)));
        before += info.segmentLengths[c];
      }
      EXPECT_EQ(before + info.committed, info.total);
    }
    ASSERT_GT(r.CurrentSegmentCounter(), 1);
    // Rotating starts an empty segment, so committed drops to 0. The 10 bytes appended next are
    // then all that the last segment holds, which is why committed must read 10 after Close.
    EXPECT_EQ(r.Rotate(), Result::kOk);
    EXPECT_EQ(Info(names).committed, 0);
    ASSERT_EQ(r.Append(data.data() + at, 10), 0);
    at += 10;
    const std::int32_t last = r.CurrentSegmentCounter();
    ASSERT_EQ(r.Close(), Result::kOk);

    info = Info(names);
    EXPECT_EQ(info.state, RecordState::kClosed);
    EXPECT_FALSE(info.locked);
    EXPECT_EQ(info.counter, last);
    EXPECT_EQ(info.total, at);
    EXPECT_EQ(info.committed, 10);
    const auto all = Concatenate(names, last);
    EXPECT_EQ(all, std::vector<unsigned char>(data.begin(), data.begin() + at));
  }
}

TEST_F(RecorderTest, SecondRecorderIsRefusedWhicheverSegmentTheFirstIsOn) {
  const Names names = N();
  const auto data = Pattern(static_cast<std::size_t>(4 * kG), 3);
  Recorder first;
  ASSERT_EQ(first.Open(names, Options(kG, kG)), Result::kOk);
  ASSERT_EQ(first.Append(data.data(), 3 * kG), 0);
  ASSERT_GE(first.CurrentSegmentCounter(), 1);  // run.dat is finished

  Recorder second;
  EXPECT_EQ(second.Open(names, Options(kG, kG)), Result::kBusy);
  EXPECT_NE(second.LastError().message.find("live recorder"), std::string::npos)
      << second.LastError().message;
  EXPECT_EQ(first.Open(names, Options(kG, kG)), Result::kBusy);  // open already
  // In another process too.
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    Recorder other;
    return other.Open(names, Options(kG, kG)) == Result::kBusy ? 0 : 1;
  });
  EXPECT_TRUE(child.exited && child.exitCode == 0);
  // The first's finished segments are untouched.
  EXPECT_EQ(mmf_test::ReadFile(rec::SegmentPath(names, 0)),
            std::vector<unsigned char>(data.begin(), data.begin() + kG));
  ASSERT_EQ(first.Close(), Result::kOk);
  // Closed, the recording is no longer held: a new one is refused (it
  // exists), a replacement is not.
  EXPECT_EQ(second.Open(names, Options(kG, kG)), Result::kExists);
  EXPECT_EQ(second.Replace(names, Options(kG, kG)), Result::kOk);
}

// One recorder goes through all the failures, so each refused Open must leave it fit for the next,
// and the directory is checked once at the end for leftovers of any of them.
TEST_F(RecorderTest, OpenFailuresAreReportedAndLeaveNothing) {
  Recorder r;
  EXPECT_EQ(r.Open(Names{Path("missing/run"), "dat", false}), Result::kIoError);
  EXPECT_NE(r.LastError().message.find("No such file"), std::string::npos) << r.LastError().message;
  EXPECT_EQ(r.Open(Names{Path("run"), "d\xff", false}), Result::kInvalidArgument);
  // Names that would make a hidden file (dir/.dat) or one ending in a full
  // stop (run.).
  for (const Names& names : {Names{Path("sub") + "/", "dat", false}, Names{"", "dat", false},
                             Names{Path("run"), "", false}, Names{Path("run"), "", true}}) {
    // The directory sub does not exist either, yet the result is kInvalidArgument and not
    // kIoError: the name is judged before the file system is.
    EXPECT_EQ(r.Open(names), Result::kInvalidArgument) << names.stem << "|" << names.extension;
  }
  rec::RecorderOptions periodic;
  periodic.durability = rec::Durability::kPeriodic;
  periodic.flushInterval = std::chrono::milliseconds(0);
  EXPECT_EQ(r.Open(N(), periodic), Result::kInvalidArgument);
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.Append("x", 1), 1);  // as a writer that is not open
  EXPECT_EQ(r.Rotate(), Result::kNotOpen);
  // Closing a recorder that is not open succeeds, so callers need not check first.
  EXPECT_EQ(r.Close(), Result::kOk);
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

// The record must differ from segment names of its own stem and extension, in both modes. For stem
// run.dat and extension mmfrec, segment 0 is run.dat.mmfrec, while the record is
// run.dat.mmfrec.mmfrec.
TEST_F(RecorderTest, RecordNameIsNoSegmentNameInEitherMode) {
  struct Case {
    const char* stem;
    const char* ext;
  };
  const Case cases[] = {{"run", "dat"},        {"run", ""},   {"r1", "1"},
                        {"run.dat", "mmfrec"}, {"x", "dat#"}, {"", "dat"}};
  for (const Case& c : cases) {
    for (const bool recordMode : {false, true}) {
      const Names names{Path(c.stem), c.ext, recordMode};
      const std::string record = rec::RecordPath(names);
      for (const bool segmentMode : {false, true}) {
        const Names other{names.stem, names.extension, segmentMode};
        // Counter 0 adds no number in the plain mode, 9 and 10 straddle a change in digit count,
        // and INT32_MAX is the largest value the type holds.
        for (const std::int32_t counter : {0, 1, 9, 10, 123, INT32_MAX}) {
          EXPECT_NE(record, rec::SegmentPath(other, counter))
              << c.stem << " " << c.ext << " " << counter;
        }
      }
    }
  }
  EXPECT_EQ(rec::RecordPath(Names{"/d/run", "dat", false}), "/d/run.dat.mmfrec");
  EXPECT_EQ(rec::RecordPath(Names{"/d/run", "dat", true}), "/d/run.dat#.mmfrec");
}

TEST_F(RecorderTest, ListsAndRemovesTheNameSetInCounterOrder) {
  const Names names = N();
  for (const char* f : {"run.dat", "run2.dat", "run10.dat", "run02.dat", "run0.dat", "run.dat1",
                        "runx.dat", "run.dat.mmfrec", "other.dat"}) {
    WriteFile(f, {1, 2, 3});
  }
  std::vector<rec::RecordingFile> files;
  ASSERT_EQ(rec::ListRecordingFiles(names, &files), Result::kOk);
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.path.substr(dir().string().size() + 1));
  EXPECT_EQ(got, (std::vector<std::string>{"run.dat.mmfrec", "run.dat", "run2.dat", "run10.dat"}));

  const Names enumerated = N(true);
  ASSERT_EQ(rec::ListRecordingFiles(enumerated, &files), Result::kOk);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].counter, 1);

  Recorder live;
  ASSERT_EQ(live.Replace(N(), Options(kG, kG)), Result::kOk);
  EXPECT_EQ(rec::RemoveRecordingFiles(names), Result::kBusy);
  ASSERT_EQ(live.Close(), Result::kOk);
  ASSERT_EQ(rec::RemoveRecordingFiles(names), Result::kOk);
  EXPECT_EQ(mmf_test::ListDir(dir()), (std::vector<std::string>{"other.dat", "run.dat1", "run0.dat",
                                                                "run02.dat", "runx.dat"}));
}

// Every entry of `dir` with what it holds, as its length and a hash of its
// bytes; a link also as its target.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> entries;
  for (const std::string& name : mmf_test::ListDir(dir)) {
    const fs::path path = dir / name;
    const std::vector<unsigned char> bytes = mmf_test::ReadFile(path.string());
    std::string held =
        std::to_string(bytes.size()) + " bytes, hash " +
        std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
    if (fs::is_symlink(path)) held = "-> " + fs::read_symlink(path).string() + ": " + held;
    entries[name] = std::move(held);
  }
  return entries;
}

std::string Held(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(bytes));
}

// Open starts a new recording only: over a recording of the names, or a
// regular file at its first segment's name, it is refused with a line that names
// the other two ways, and every byte stays; an empty record (a recorder
// stopped inside Open) holds nothing and is taken over.
TEST_F(RecorderTest, OpenNeverStartsOverAnEarlierRecording) {
  namespace fs = std::filesystem;
  const Names names = N();
  const auto data = Pattern(static_cast<std::size_t>(5 * kG + 3), 11);
  const auto record = [&](const Names& n) {
    Recorder r;
    ASSERT_EQ(r.Open(n, Options(kG, kG)), Result::kOk) << r.LastError().message;
    ASSERT_EQ(r.Append(data.data(), 5 * kG + 3), 0);
    ASSERT_EQ(r.Close(), Result::kOk);
  };
  struct Case {
    const char* label;
    std::function<void()> make;
    const char* refusedPath;  // the file the refusal names
  };
  const std::vector<Case> cases = {
      {"ClosedRecording", [&] { record(names); }, "run.dat.mmfrec"},
      {"RecorderDied",
       [&] {
         const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
           Recorder r;
           if (r.Open(names, Options(kG, kG)) != Result::kOk) return 2;
           if (r.Append(data.data(), 3 * kG) != 0) return 3;
           ::_exit(0);
         });
         ASSERT_TRUE(child.exited && child.exitCode == 0);
       },
       "run.dat.mmfrec"},
      // A hook moved every segment away: the record alone is the recording.
      {"RecordAlone",
       [&] {
         record(names);
         for (std::int32_t c = 0; c <= 5; ++c) fs::remove(rec::SegmentPath(names, c));
       },
       "run.dat.mmfrec"},
      {"SegmentZeroAlone",
       [&] {
         WriteFile("run.dat", {1, 2, 3});
       },
       "run.dat"},
      {"SegmentZeroAndEmptyRecord",
       [&] {
         WriteFile("run.dat", {1, 2, 3});
         WriteFile("run.dat.mmfrec", {});
       },
       "run.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.make();
    const auto before = Snapshot(dir());
    Recorder again;
    EXPECT_EQ(again.Open(names, Options(kG, kG)), Result::kExists);
    const std::string& message = again.LastError().message;
    EXPECT_EQ(again.LastError().path, Path(c.refusedPath));
    EXPECT_NE(message.find("continue it or replace it"), std::string::npos) << message;
    EXPECT_FALSE(again.IsOpen());
    EXPECT_EQ(Snapshot(dir()), before);
  }

  // An empty record alone holds nothing recorded: a new recording takes it.
  fs::remove_all(dir());
  fs::create_directories(dir());
  WriteFile("run.dat.mmfrec", {});
  Recorder fresh;
  EXPECT_EQ(fresh.Open(names, Options(kG, kG)), Result::kOk) << fresh.LastError().message;
  ASSERT_EQ(fresh.Close(), Result::kOk);

  // Continue carries a refused recording on after its last byte.
  fs::remove_all(dir());
  fs::create_directories(dir());
  record(names);
  Recorder more;
  ASSERT_EQ(more.Open(names, Options(kG, kG)), Result::kExists);
  ASSERT_EQ(more.Continue(names, Options(kG, kG)), Result::kOk) << more.LastError().message;
  ASSERT_EQ(more.Append("tail", 4), 0);
  ASSERT_EQ(more.Close(), Result::kOk);
  rec::Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  std::vector<unsigned char> expected(data.begin(), data.end());
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(ReadAll(&reader), expected);
  // Without a record there is nothing to continue: segment 0 stays.
  WriteFile("lone.dat", {7, 8});
  const Names lone{Path("lone"), "dat", false};
  EXPECT_EQ(more.Continue(lone, Options(kG, kG)), Result::kExists);
  EXPECT_NE(more.LastError().message.find("nothing to continue"), std::string::npos)
      << more.LastError().message;
  EXPECT_EQ(mmf_test::ReadFile(Path("lone.dat")), (std::vector<unsigned char>{7, 8}));
  EXPECT_EQ(mmf_test::FileLength(rec::RecordPath(lone)), -1);
}

// Replace removes the recording's own files and nothing else (a file of
// another name, another recording's segment among its names, a link and
// what it points to stay), then starts afresh; it removes nothing while the
// recording is live or for arguments Open would refuse.
TEST_F(RecorderTest, ReplaceRemovesOnlyTheRecordingsOwnFiles) {
  namespace fs = std::filesystem;
  const Names names = N();
  const auto data = Pattern(static_cast<std::size_t>(3 * kG), 12);
  {
    Recorder r;
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), 2 * kG + 9), 0);  // run.dat, run1.dat, run2.dat
    ASSERT_EQ(r.Close(), Result::kOk);
    // run5.dat: counter 5 of run by its name, but run5's own first segment.
    Recorder other;
    ASSERT_EQ(other.Open(Names{Path("run5"), "dat", false}, Options(kG, kG)), Result::kOk);
    ASSERT_EQ(other.Append("other", 5), 0);
    ASSERT_EQ(other.Close(), Result::kOk);
  }
  WriteFile("run.txt", {1});
  WriteFile("victim", {2, 3});
  fs::create_symlink(Path("victim"), Path("run7.dat"));

  Recorder live;
  ASSERT_EQ(live.Continue(names, Options(kG, kG)), Result::kOk);
  const auto held = Snapshot(dir());
  Recorder r;
  EXPECT_EQ(r.Replace(names, Options(kG, kG)), Result::kBusy);
  EXPECT_EQ(Snapshot(dir()), held);
  ASSERT_EQ(live.Close(), Result::kOk);  // appended nothing: the recording as it was
  const auto before = Snapshot(dir());
  rec::RecorderOptions unknownMode = Options(kG, kG);
  unknownMode.durability = static_cast<rec::Durability>(9);
  EXPECT_EQ(r.Replace(names, unknownMode), Result::kInvalidArgument);
  EXPECT_EQ(Snapshot(dir()), before);

  ASSERT_EQ(r.Replace(names, Options(kG, kG)), Result::kOk) << r.LastError().message;
  ASSERT_EQ(r.Append("new", 3), 0);
  ASSERT_EQ(r.Close(), Result::kOk);
  auto after = before;
  for (const char* gone : {"run.dat.mmfrec", "run.dat", "run1.dat", "run2.dat"}) after.erase(gone);
  after["run.dat.mmfrec"] = Snapshot(dir()).at("run.dat.mmfrec");
  after["run.dat"] = Held("new");
  EXPECT_EQ(Snapshot(dir()), after);
  rec::Reader reader;
  ASSERT_EQ(reader.Open(names), Result::kOk) << reader.LastError().message;
  EXPECT_EQ(ReadAll(&reader), (std::vector<unsigned char>{'n', 'e', 'w'}));
  EXPECT_EQ(Info(names).total, 3);
}

// A reader thread checks every record it reads against the invariants a
// torn update would break, while the recorder appends and rolls over.
TEST_F(RecorderTest, ReadersNeverSeeATornCommit) {
  const Names names = N();
  Recorder r;
  ASSERT_EQ(r.Open(names, Options(2 * kG, kG)), Result::kOk);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  // Started only after Open has succeeded, because a record that cannot be read counts as bad.
  std::thread reader([&] {
    std::int64_t lastTotal = 0;
    while (!done.load()) {
      RecordInfo info;
      if (rec::ReadRecord(names, &info) != Result::kOk) {
        ++bad;
        continue;
      }
      ++reads;
      // Every update keeps total = whole earlier segments + committed, and
      // each update sees a total no smaller than the one before.
      std::int64_t before = 0;
      // The table covers finished segments only. Had a rollover reset committed to 0 before a 2 *
      // kG segment entered the table, this sum would fall 2 * kG short of total.
      for (const std::int64_t len : info.segmentLengths) before += len;
      if (before + info.committed != info.total || info.total < lastTotal ||
          info.committed > 2 * kG) {
        ++bad;
      }
      lastTotal = info.total;
    }
  });
  const auto data = Pattern(4096, 1);
  // Sizes cycle from 1 to 4096, about 40 MB in all, so commits of many sizes and many rollovers
  // happen while the reader polls.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(r.Append(data.data(), 1 + i % 4096), 0);
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without at least one successful read, a bad count of 0 would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(r.CurrentSegmentCounter(), 100);
}

}  // namespace
