// Opening, closing, reopening and destroying a writer, and the counter.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using mmf_test::kGranule;
using platform::testing::ScopedSeam;
using platform::testing::StartCallTrace;
using platform::testing::StopCallTrace;
using Peer = MemMapFileIOTestPeer;
using Trace = std::vector<std::string>;

using mmf_test::kLarge;

class LifecycleTest : public mmf_test::TempDirTest {
 protected:
  ScopedSeam seam_;
};

TEST_F(LifecycleTest, OpenThenCloseLeavesOneEmptySegmentUnderTheFirstName) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const std::string name = enumerate ? "run.dat0" : "run.dat";
    MemMapFileIO w(kLarge, 0);
    StartCallTrace();
    w.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    EXPECT_EQ(mmf_test::FileLength(Path(name)), kGranule);
    EXPECT_EQ(Peer::Counter(w), 1);
    w.Close();
    EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
              (Trace{"create " + name, "extend 65536", "setlen 0", "close"}));
    EXPECT_EQ(mmf_test::ListDir(dir()), std::vector<std::string>{name});
    EXPECT_EQ(mmf_test::FileLength(Path(name)), 0);
    EXPECT_EQ(Peer::Counter(w), 0);
    EXPECT_TRUE(mmf_test::CanLockExclusively(Path(name))) << "segment still held after Close";
    std::filesystem::remove(Path(name));
  }
}

// The writer's lock denies a second writer only: a reader that takes flock
// locks of its own (as .NET's FileStream does, shared for FileShare.Read,
// exclusive for FileShare.None) opens and reads a live segment.
TEST_F(LifecycleTest, ReadersTakingFlockLocksReadALiveSegmentAndASecondWriterIsRefused) {
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append("live bytes", 10), 0);
  for (const int operation : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
    const int fd = ::open(Path("run.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, operation | LOCK_NB), 0) << "the writer's lock refuses a reader";
    char got[10] = {};
    EXPECT_EQ(::pread(fd, got, sizeof got, 0), 10);
    EXPECT_EQ(std::string(got, sizeof got), "live bytes");
    ::close(fd);
  }
  EXPECT_FALSE(mmf_test::CanLockExclusively(Path("run.dat")));
  MemMapFileIO second(kLarge, 0);
  second.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(second.LastFailure().error, EWOULDBLOCK);
  EXPECT_NE(second.LastFailure().Message().find("held by another writer"), std::string::npos)
      << second.LastFailure().Message();
  EXPECT_EQ(w.Append("!", 1), 0);
  w.Close();
  const std::string written = "live bytes!";
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")),
            std::vector<unsigned char>(written.begin(), written.end()));
}

TEST_F(LifecycleTest, CloseWhenIdleTouchesNothing) {
  MemMapFileIO w(kLarge, 0);
  StartCallTrace();
  w.Close();  // never opened
  w.Close();
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());

  // A second Close after a real one changes nothing either.
  const auto data = mmf_test::Pattern(1000, 1);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 1000), 0);
  w.Close();
  StartCallTrace();
  w.Close();
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

TEST_F(LifecycleTest, ReopenStartsAgainAtTheFirstNameAndEmptiesIt) {
  const auto stale = mmf_test::Pattern(5000, 9);
  WriteFile("run.dat", stale);  // a leftover from an earlier run
  const auto first = mmf_test::Pattern(70000, 1);
  const auto second = mmf_test::Pattern(300, 2);

  MemMapFileIO w(65536, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  // The leftover is emptied before the first step is reserved: zeros only.
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), std::vector<unsigned char>(65536, 0));
  ASSERT_EQ(w.Append(first.data(), 70000), 0);  // rolls over into run1.dat
  w.Close();
  ASSERT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);
  ASSERT_EQ(mmf_test::FileLength(Path("run1.dat")), 70000 - 65536);

  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(Peer::Counter(w), 1);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), std::vector<unsigned char>(65536, 0));
  ASSERT_EQ(w.Append(second.data(), 300), 0);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), second);
  // The later segment of the earlier open is left as it was.
  EXPECT_EQ(mmf_test::ReadFile(Path("run1.dat")),
            std::vector<unsigned char>(first.begin() + 65536, first.end()));
}

TEST_F(LifecycleTest, DestructionTrimsAndClosesLikeClose) {
  const auto data = mmf_test::Pattern(200000, 4);
  {
    MemMapFileIO w(kLarge, 0);
    w.OpenWriterW(Path16("run").c_str(), u"dat", true);
    ASSERT_EQ(w.Append(data.data(), 200000), 0);
    EXPECT_EQ(mmf_test::FileLength(Path("run.dat0")), 262144);
    StartCallTrace();
  }
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), (Trace{"setlen 200000", "close"}));
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat0")), data);
  EXPECT_TRUE(mmf_test::CanLockExclusively(Path("run.dat0")));
}

TEST_F(LifecycleTest, OpenOnAnOpenWriterFinishesTheSegmentAndContinuesTheCounter) {
  const auto a = mmf_test::Pattern(100, 1);
  const auto b = mmf_test::Pattern(50, 2);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(a.data(), 100), 0);

  StartCallTrace();
  w.OpenWriterW(Path16("other").c_str(), u"bin", false);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (Trace{"setlen 100", "close", "create other1.bin", "extend 65536"}));
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), a);
  EXPECT_TRUE(mmf_test::CanLockExclusively(Path("run.dat"))) << "old segment not closed";
  EXPECT_EQ(Peer::Counter(w), 2);
  EXPECT_EQ(mmf_test::FileLength(Path("other1.bin")), kGranule);

  ASSERT_EQ(w.Append(b.data(), 50), 0);
  w.Close();
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_EQ(mmf_test::ReadFile(Path("other1.bin")), b);
  EXPECT_EQ(mmf_test::ListDir(dir()), (std::vector<std::string>{"other1.bin", "run.dat"}));
}

TEST_F(LifecycleTest, NullNamesLeaveTheWriterAsItWas) {
  const auto a = mmf_test::Pattern(100, 1);
  const auto b = mmf_test::Pattern(100, 2);
  MemMapFileIO w(kLarge, 0);

  // Idle: still idle, no file.
  StartCallTrace();
  w.OpenWriterW(nullptr, u"dat", false);
  w.OpenWriterW(Path16("run").c_str(), nullptr, false);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
  EXPECT_FALSE(Peer::IsOpen(w));
  EXPECT_EQ(w.Append(a.data(), 100), 100);
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());

  // Open: the same segment, the same counter, the same names and mode.
  w.OpenWriterW(Path16("run").c_str(), u"dat", true);
  ASSERT_EQ(w.Append(a.data(), 100), 0);
  StartCallTrace();
  w.OpenWriterW(nullptr, nullptr, false);
  w.OpenWriterW(Path16("x").c_str(), nullptr, false);
  w.OpenWriterW(nullptr, u"x", false);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
  EXPECT_TRUE(Peer::IsOpen(w));
  EXPECT_EQ(Peer::Counter(w), 1);
  ASSERT_EQ(w.Append(b.data(), 100), 0);
  w.Close();
  EXPECT_EQ(mmf_test::ListDir(dir()), std::vector<std::string>{"run.dat0"});
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat0")), mmf_test::Concat({a, b}));
}

// At the counter's maximum no further segment is created: the creation is
// refused and behaves as one that failed.
TEST_F(LifecycleTest, CounterAtItsMaximumRefusesCreation) {
  const auto data = mmf_test::Pattern(1000, 1);
  MemMapFileIO w(kLarge, 0);
  Peer::SetCounter(w, std::numeric_limits<std::int32_t>::max());
  StartCallTrace();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_TRUE(Peer::IsOpen(w));
  EXPECT_EQ(w.Append(data.data(), 1000), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 1000), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 1000, 2), kAppendMappingFailed);
  const Trace trace = mmf_test::Trace(StopCallTrace());
  for (const auto& call : trace) EXPECT_EQ(call.rfind("create", 0), std::string::npos) << call;
  EXPECT_EQ(Peer::Counter(w), std::numeric_limits<std::int32_t>::max());
  // No name was tried: nothing under it was refused.
  EXPECT_FALSE(writer::CurrentSegmentCreationFailed(w));
  w.Close();
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_FALSE(Peer::IsOpen(w));
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

TEST_F(LifecycleTest, RolloverIntoTheMaximumCounterFailsAfterTheLastSegment) {
  const auto data = mmf_test::Pattern(100000, 1);
  MemMapFileIO w(0, 0);
  Peer::SetCounter(w, std::numeric_limits<std::int32_t>::max() - 1);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::FileLength(Path("run2147483646.dat")), kGranule);
  // The first piece fills the segment; the rollover before the second
  // cannot name a new segment.
  EXPECT_EQ(w.Append(data.data(), 100000), kAppendMappingFailed);
  EXPECT_EQ(Peer::Counter(w), std::numeric_limits<std::int32_t>::max());
  w.Close();
  EXPECT_EQ(mmf_test::ListDir(dir()), std::vector<std::string>{"run2147483646.dat"});
  EXPECT_EQ(mmf_test::ReadFile(Path("run2147483646.dat")),
            std::vector<unsigned char>(data.begin(), data.begin() + 65536));
}

// A closed writer may be told the counter of its next first segment; the
// open then names it so, the rollovers run on from it, and Close starts the
// names again at 0. The calls it makes are an open's own.
TEST_F(LifecycleTest, NextSegmentCounterNamesTheFirstSegmentOfTheNextOpen) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const auto name = [enumerate](const std::string& counter) {
      return enumerate ? "run.dat" + counter : "run" + counter + ".dat";
    };
    const auto data = mmf_test::Pattern(70000, 3);
    MemMapFileIO w(kGranule, 0);
    ASSERT_TRUE(w.SetNextSegmentCounter(7));
    EXPECT_EQ(Peer::Counter(w), 7);
    StartCallTrace();
    w.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    EXPECT_EQ(w.CurrentSegmentCounter(), 7);
    ASSERT_EQ(w.Append(data.data(), 70000), 0);  // rolls over into counter 8
    w.Close();
    EXPECT_EQ(
        mmf_test::Trace(StopCallTrace()),
        (Trace{"create " + name("7"), "extend 65536", "piece 0", "setlen 65536", "setlen 65536",
               "close", "create " + name("8"), "extend 65536", "piece 0", "setlen 4464", "close"}));
    EXPECT_EQ(w.TotalAccepted(), 70000);
    EXPECT_EQ(Peer::Counter(w), 0);
    EXPECT_EQ(mmf_test::ReadFile(Path(name("7"))),
              std::vector<unsigned char>(data.begin(), data.begin() + 65536));
    EXPECT_EQ(mmf_test::ReadFile(Path(name("8"))),
              std::vector<unsigned char>(data.begin() + 65536, data.end()));

    // Set and then closed without an open: Close resets it as always.
    ASSERT_TRUE(w.SetNextSegmentCounter(3));
    w.Close();
    w.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    EXPECT_EQ(w.CurrentSegmentCounter(), 0);
    w.Close();
    for (const auto& f : mmf_test::ListDir(dir())) std::filesystem::remove(Path(f));
  }
}

// Refused on an open writer and for a counter that names no segment: the
// writer, its counter and the disk stay as they were.
TEST_F(LifecycleTest, NextSegmentCounterRefusals) {
  struct Case {
    const char* label;
    bool open;
    std::int32_t counter;
  };
  const Case cases[] = {
      {"WhileOpen", true, 4},
      {"Negative", false, -1},
      {"Lowest", false, std::numeric_limits<std::int32_t>::min()},
      {"Largest", false, std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemMapFileIO w(kLarge, 0);
    if (c.open) w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    const std::int32_t before = Peer::Counter(w);
    StartCallTrace();
    EXPECT_FALSE(w.SetNextSegmentCounter(c.counter));
    EXPECT_EQ(mmf_test::Trace(StopCallTrace()), Trace{});
    EXPECT_EQ(Peer::Counter(w), before);
    EXPECT_EQ(w.IsOpen(), c.open);
    w.Close();
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    EXPECT_EQ(w.CurrentSegmentCounter(), 0);
    w.Close();
    EXPECT_EQ(mmf_test::ListDir(dir()), std::vector<std::string>{"run.dat"});
    std::filesystem::remove(Path("run.dat"));
  }
  // The largest counter that names a segment is taken.
  MemMapFileIO w(kLarge, 0);
  ASSERT_TRUE(w.SetNextSegmentCounter(std::numeric_limits<std::int32_t>::max() - 1));
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::FileLength(Path("run2147483646.dat")), kGranule);
  w.Close();
}

// The accessors follow the segment the writer is on, the bytes written in
// it and the total, through rollovers, a reopen on an open writer and Close.
TEST_F(LifecycleTest, AccessorsFollowSegmentsAndTotals) {
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const std::u16string stem = Path16("run");
    MemMapFileIO w(2 * kGranule, kGranule);
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.CurrentSegmentCounter(), -1);
    EXPECT_EQ(w.CurrentSegmentName(), u"");

    w.OpenWriterW(stem.c_str(), u"dat", enumerate);
    EXPECT_TRUE(w.IsOpen());
    EXPECT_EQ(w.CurrentSegmentCounter(), 0);
    EXPECT_EQ(w.CurrentSegmentName(), stem + (enumerate ? u".dat0" : u".dat"));

    const std::vector<unsigned char> block = mmf_test::Pattern(kGranule + 10, 1);
    ASSERT_EQ(w.Append(block.data(), static_cast<std::int64_t>(block.size())), 0);
    ASSERT_EQ(w.Append(block.data(), static_cast<std::int64_t>(block.size())), 0);
    // The second block passed into the next segment at the limit.
    EXPECT_EQ(w.CurrentSegmentCounter(), 1);
    EXPECT_EQ(w.CurrentSegmentName(), stem + (enumerate ? u".dat1" : u"1.dat"));
    EXPECT_EQ(w.TotalAccepted(), 2 * static_cast<std::int64_t>(block.size()));
    // The first segment was trimmed at the rollover; the rest is in this one.
    const std::int64_t first = mmf_test::FileLength(Path(enumerate ? "run.dat0" : "run.dat"));
    EXPECT_GT(first, 0);
    EXPECT_EQ(w.WritePosition(), w.TotalAccepted() - first);

    // Reopening an open writer runs the counter on and keeps the total.
    w.OpenWriterW(stem.c_str(), u"dat", enumerate);
    EXPECT_EQ(w.CurrentSegmentCounter(), 2);
    EXPECT_EQ(w.WritePosition(), 0);
    EXPECT_EQ(w.TotalAccepted(), 2 * static_cast<std::int64_t>(block.size()));

    w.Close();
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.CurrentSegmentCounter(), -1);
    EXPECT_EQ(w.TotalAccepted(), 2 * static_cast<std::int64_t>(block.size()));
    // An open from the closed state starts the total again.
    w.OpenWriterW(stem.c_str(), u"dat", enumerate);
    EXPECT_EQ(w.TotalAccepted(), 0);
    w.Close();
    for (const auto& f : mmf_test::ListDir(dir())) std::filesystem::remove(Path(f));
  }
}

}  // namespace
}  // namespace MemMappedFileIO

namespace MemMappedFileIO {
namespace {

// Records what a writer tells its segment observer, and keeps the files it
// is handed.
class RecordingObserver final : public writer::SegmentObserver {
 public:
  struct Event {
    bool started;
    std::int32_t counter;
    std::int64_t length;  // finished only
    std::string path;
  };
  core::CreateMode CreateModeOf(std::int32_t /*counter*/) noexcept override { return mode; }
  void SegmentStarted(std::int32_t counter, const core::File& file) noexcept override {
    events.push_back({true, counter, -1, file.path()});
  }
  void SegmentFinished(std::int32_t counter, std::int64_t length,
                       core::File file) noexcept override {
    events.push_back({false, counter, length, file.path()});
    files.push_back(std::move(file));
  }
  core::CreateMode mode = core::CreateMode::kAlways;
  std::vector<Event> events;
  std::vector<core::File> files;
};

// The observer hears of each segment's start and finish, in order, with the
// length trimmed to, and is handed the finished segment's descriptor with
// the writer's lock: another writer of that name is refused while the
// observer keeps it. The writer's results and bytes stay those of a writer
// without an observer.
TEST_F(LifecycleTest, ObserverIsToldOfEachSegmentAndKeepsItsFile) {
  const auto data = mmf_test::Pattern(static_cast<std::size_t>(5 * kGranule), 12);
  RecordingObserver observer;
  MemMapFileIO w(2 * kGranule, kGranule);
  writer::SetSegmentObserver(w, &observer);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(w.Append(data.data() + i * kGranule, kGranule), 0);
  w.Close();

  ASSERT_EQ(observer.events.size(), 6u);
  const std::int64_t lengths[] = {2 * kGranule, 2 * kGranule, kGranule};
  for (std::int32_t k = 0; k < 3; ++k) {
    const auto& started = observer.events[2 * k];
    const auto& finished = observer.events[2 * k + 1];
    const std::string path = Path(k == 0 ? "run.dat" : "run" + std::to_string(k) + ".dat");
    EXPECT_TRUE(started.started);
    EXPECT_EQ(started.counter, k);
    EXPECT_EQ(started.path, path);
    EXPECT_FALSE(finished.started);
    EXPECT_EQ(finished.counter, k);
    EXPECT_EQ(finished.length, lengths[k]);
    EXPECT_EQ(finished.path, path);
    ASSERT_TRUE(observer.files[static_cast<std::size_t>(k)].IsOpen());
    EXPECT_EQ(mmf_test::FileLength(path), lengths[k]);
  }
  const auto bytes = mmf_test::ReadFile(Path("run.dat"));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));

  // Held by the observer: a writer of the same name is refused and the
  // segment keeps its bytes; once let go, it may be written again.
  MemMapFileIO other(kLarge, kGranule);
  other.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(other.Append(data.data(), 1), kAppendMappingFailed);
  EXPECT_EQ(other.LastFailure().Message(),
            Path("run.dat") + ": held by another writer (CreateFileW: fcntl)");
  EXPECT_TRUE(writer::CurrentSegmentCreationFailed(other));
  other.Close();
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 2 * kGranule);
  observer.files.clear();
  other.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(other.Append(data.data(), 1), 0);
  other.Close();
}

// The observer chooses how each segment is created: kAlways empties what
// is there as the writer's contract says, kNew leaves any file of the name
// alone, kSoleOrNew empties only a regular file with no other name. A
// refused creation is the append's failure, and the file keeps its bytes.
TEST_F(LifecycleTest, ObserverChoosesHowEachSegmentIsCreated) {
  struct Case {
    const char* what;
    core::CreateMode mode;
    bool existing;    // a file of the name is there, holding 5 bytes
    bool secondLink;  // ... and has another name
    bool created;     // the writer writes the segment
  };
  const Case cases[] = {
      {"AlwaysEmptiesAFile", core::CreateMode::kAlways, true, false, true},
      {"AlwaysEmptiesALinkedFile", core::CreateMode::kAlways, true, true, true},
      {"NewMakesAFile", core::CreateMode::kNew, false, false, true},
      {"NewLeavesAFileAlone", core::CreateMode::kNew, true, false, false},
      {"SoleOrNewEmptiesASoleFile", core::CreateMode::kSoleOrNew, true, false, true},
      {"SoleOrNewLeavesALinkedFileAlone", core::CreateMode::kSoleOrNew, true, true, false},
  };
  const std::vector<unsigned char> old(5, 9);
  const auto data = mmf_test::Pattern(1000, 13);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : mmf_test::ListDir(dir())) std::filesystem::remove(Path(f));
    if (c.existing) WriteFile("run.dat", old);
    if (c.secondLink) {
      ASSERT_EQ(::link(Path("run.dat").c_str(), Path("other").c_str()), 0);
    }
    RecordingObserver observer;
    observer.mode = c.mode;
    MemMapFileIO w(kLarge, kGranule);
    writer::SetSegmentObserver(w, &observer);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    const std::int64_t rc = w.Append(data.data(), 1000);
    w.Close();
    if (c.created) {
      EXPECT_EQ(rc, 0) << w.LastFailure().Message();
      EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
    } else {
      EXPECT_EQ(rc, kAppendMappingFailed);
      EXPECT_NE(w.LastFailure().Message().find(Path("run.dat") + ": "), std::string::npos)
          << w.LastFailure().Message();
      EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), old);
      EXPECT_TRUE(observer.events.empty());
    }
  }
}

}  // namespace
}  // namespace MemMappedFileIO
