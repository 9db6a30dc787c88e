// A recording touches only files it made: names it shares with another
// recording (stems that differ by trailing digits), links and other files
// planted in a shared directory, a bare writer opened on its names, and a
// forked child of the recording process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MemMappedFileIO/MMFWriter.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/host/String.h"
#include "MemMappedFileIO/mmf.h"
#include "MemMappedFileIO/mmf_recording.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "RecordingTestSupport.h"

namespace {

using namespace recording_test;

constexpr uid_t kNobody = 65534;

::testing::AssertionResult SameBytes(const std::vector<unsigned char>& got,
                                     const std::vector<unsigned char>& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected, first difference at " << at;
}

class OwnershipTest : public RecordingTest {
 protected:
  // Records `bytes` bytes into kG segments under `names` and closes.
  std::vector<unsigned char> Record(const Names& names, std::int64_t bytes, std::uint32_t seed) {
    const auto data = mmf_test::Pattern(static_cast<std::size_t>(bytes), seed);
    Recorder r;
    EXPECT_EQ(r.Open(names, Options(kG, kG)), Result::kOk) << r.LastError().message;
    // One segment per append of kG.
    for (std::int64_t at = 0; at < bytes; at += kG) {
      EXPECT_EQ(r.Append(data.data() + at, std::min<std::int64_t>(kG, bytes - at)), 0);
    }
    EXPECT_EQ(r.Close(), Result::kOk);
    return data;
  }
};

// --- Names shared by stems that differ by trailing digits -------------------

// run2.dat is the first segment of run2 and counter 2 of run. With both
// recordings live, run's rollover onto run2.dat must fail instead of
// emptying it, and run2 must read back its own bytes.
TEST_F(OwnershipTest, RolloverNeverTakesAnotherRecordingsSegment) {
  const auto two = mmf_test::Pattern(static_cast<std::size_t>(2 * kG), 21);
  Recorder run2;
  ASSERT_EQ(run2.Open(N("run2"), Options(kG, kG)), Result::kOk);
  ASSERT_EQ(run2.Append(two.data(), 2 * kG), 0);
  ASSERT_EQ(run2.CurrentSegmentCounter(), 1);  // run2.dat is finished

  const auto one = mmf_test::Pattern(static_cast<std::size_t>(4 * kG), 22);
  Recorder run;
  ASSERT_EQ(run.Open(N("run"), Options(kG, kG)), Result::kOk);
  EXPECT_EQ(run.Append(one.data(), 2 * kG), 0);  // run.dat, run1.dat
  EXPECT_NE(run.Append(one.data() + 2 * kG, kG), 0) << "rolled over onto run2.dat";
  EXPECT_NE(run.LastFailure().path.find("run2.dat"), std::string::npos)
      << run.LastFailure().Message();
  ASSERT_EQ(run.Close(), Result::kOk);
  ASSERT_EQ(run2.Close(), Result::kOk);
  EXPECT_TRUE(SameBytes(mmf_test::ReadFile(Path("run2.dat")),
                        std::vector<unsigned char>(two.begin(), two.begin() + kG)));
  EXPECT_TRUE(SameBytes(ReadBack(N("run2")), two));
}

// A closed recording's record claims its segments: a recorder on a stem
// whose first segment is one of them is refused, and the file stays.
TEST_F(OwnershipTest, OpenRefusesANameAnotherRecordClaims) {
  const auto data = Record(N("run"), 4 * kG, 23);  // run.dat .. run3.dat
  Recorder r;
  EXPECT_EQ(r.Open(N("run2"), Options(kG, kG)), Result::kBusy);
  EXPECT_NE(r.LastError().message.find("run.dat.mmfrec"), std::string::npos)
      << r.LastError().message;
  EXPECT_FALSE(r.IsOpen());
  EXPECT_TRUE(SameBytes(mmf_test::ReadFile(Path("run2.dat")),
                        std::vector<unsigned char>(data.begin() + 2 * kG, data.begin() + 3 * kG)));
  EXPECT_FALSE(fs::exists(Path("run2.dat.mmfrec")));
  EXPECT_TRUE(SameBytes(ReadBack(N("run")), data));
}

// Listing and removing run's name set leaves the files run2's record
// claims (run2.dat, run21.dat), although their names fit run's set.
TEST_F(OwnershipTest, ListingAndRemovalLeaveAnotherRecordingsFiles) {
  const auto two = Record(N("run2"), 2 * kG, 24);  // run2.dat, run21.dat
  Record(N("run"), 2 * kG, 25);                    // run.dat, run1.dat
  std::vector<rec::RecordingFile> files;
  ASSERT_EQ(rec::ListRecordingFiles(N("run"), &files), Result::kOk);
  std::vector<std::string> listed;
  for (const auto& f : files) listed.push_back(fs::path(f.path).filename().string());
  EXPECT_EQ(listed, (std::vector<std::string>{"run.dat.mmfrec", "run.dat", "run1.dat"}));

  ASSERT_EQ(rec::RemoveRecordingFiles(N("run")), Result::kOk);
  EXPECT_EQ(mmf_test::ListDir(dir()),
            (std::vector<std::string>{"run2.dat", "run2.dat.mmfrec", "run21.dat"}));
  EXPECT_TRUE(SameBytes(ReadBack(N("run2")), two));
}

// --- Links and other files planted in a shared directory --------------------

// What is planted, and when.
enum class Plant {
  kDanglingRecordLink,  // run.dat.mmfrec -> a name that does not exist
  kRecordLink,          // run.dat.mmfrec -> the victim
  kFirstSegmentLink,    // run.dat -> the victim, before Open
  kRolloverLink,        // run3.dat -> the victim, while run1.dat is written
  kRecoverLink,         // a crashed recording's run.dat replaced by the link
};

struct PlantCase {
  const char* what;
  Plant plant;
};

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.what; }

// Each case runs as root and as nobody, in a world-writable sticky
// directory, against a victim file the recording user may write.
class PlantedLinkTest : public OwnershipTest,
                        public ::testing::WithParamInterface<std::tuple<PlantCase, bool>> {
 protected:
  // The case's body in a child, as `uid`; its exit code says what failed
  // (0 passed).
  static int RunCase(const fs::path& shared, Plant plant) {
    const std::string victim = (shared / "victim").string();
    const std::string absent = (shared / "absent").string();
    const std::vector<unsigned char> precious(100000, 0x5A);
    {
      const int fd = ::open(victim.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::write(fd, precious.data(), precious.size()) != 100000) return 10;
      ::close(fd);
    }
    const Names names{(shared / "run").string(), "dat", false};
    const auto data = mmf_test::Pattern(static_cast<std::size_t>(4 * kG), 26);
    const auto victimIntact = [&] {
      std::error_code ec;
      return fs::file_size(victim, ec) == precious.size() && !ec;
    };
    switch (plant) {
      case Plant::kDanglingRecordLink:
      case Plant::kRecordLink: {
        const std::string target = plant == Plant::kRecordLink ? victim : absent;
        if (::symlink(target.c_str(), rec::RecordPath(names).c_str()) != 0) return 11;
        Recorder r;
        if (r.Open(names, Options(kG, kG)) == Result::kOk) return 12;
        if (fs::exists(absent)) return 13;
        break;
      }
      case Plant::kFirstSegmentLink: {
        if (::symlink(victim.c_str(), rec::SegmentPath(names, 0).c_str()) != 0) return 11;
        Recorder r;
        if (r.Open(names, Options(kG, kG)) == Result::kOk && r.Append(data.data(), 100) == 0) {
          return 12;
        }
        (void)r.Close();
        break;
      }
      case Plant::kRolloverLink: {
        Recorder r;
        if (r.Open(names, Options(kG, kG)) != Result::kOk) return 11;
        if (r.Append(data.data(), kG + 100) != 0 || r.CurrentSegmentCounter() != 1) return 12;
        if (::symlink(victim.c_str(), rec::SegmentPath(names, 3).c_str()) != 0) return 13;
        // Block by block: one append fills at most two segments.
        bool refused = false;
        for (std::int64_t at = kG + 100; at < 4 * kG && !refused; at += kG / 2) {
          refused = r.Append(data.data() + at, std::min<std::int64_t>(kG / 2, 4 * kG - at)) != 0;
        }
        if (!refused || r.CurrentSegmentCounter() != 3) return 14;
        if (r.Close() != Result::kOk) return 15;
        break;
      }
      case Plant::kRecoverLink: {
        // A recorder that dies without closing leaves a live record.
        const mmf_test::ChildResult crashed = mmf_test::RunInChild([&] {
          auto* r = new Recorder;
          if (r->Open(names, Options(kG, kG)) != Result::kOk) return 1;
          if (r->Append(data.data(), 1000) != 0) return 2;
          ::_exit(0);
        });
        if (!crashed.exited || crashed.exitCode != 0) return 11;
        const std::string first = rec::SegmentPath(names, 0);
        if (::unlink(first.c_str()) != 0 || ::symlink(victim.c_str(), first.c_str()) != 0) {
          return 12;
        }
        rec::RecoveryReport report;
        if (rec::Recover(names, &report) == Result::kOk && report.bytesCut > 0) return 13;
        break;
      }
    }
    if (!victimIntact()) return 20;
    return 0;
  }
};

TEST_P(PlantedLinkTest, VictimIsNeverCreatedOrCut) {
  const auto& [c, asNobody] = GetParam();
  if (asNobody && ::geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  const fs::path shared = dir() / "shared";
  fs::create_directory(shared);
  // The test directory is private; nobody needs to pass it and to write in
  // the shared one, which is world-writable and sticky like /tmp.
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    if (asNobody && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                     ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      return 99;
    }
    return RunCase(shared, c.plant);
  });
  ASSERT_TRUE(child.exited) << "died by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0) << c.what << (asNobody ? " as nobody" : " as root") << " (step "
                               << child.exitCode << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLinkTest,
    ::testing::Combine(::testing::Values(PlantCase{"DanglingRecordLink",
                                                   Plant::kDanglingRecordLink},
                                         PlantCase{"RecordLink", Plant::kRecordLink},
                                         PlantCase{"FirstSegmentLink", Plant::kFirstSegmentLink},
                                         PlantCase{"RolloverLink", Plant::kRolloverLink},
                                         PlantCase{"RecoverLink", Plant::kRecoverLink}),
                       ::testing::Bool()),
    [](const auto& p) {
      return std::string(std::get<0>(p.param).what) + (std::get<1>(p.param) ? "AsNobody" : "");
    });

// A FIFO in place of the record is named for what it is.
TEST_F(OwnershipTest, FifoRecordIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(rec::RecordPath(N("run")).c_str(), 0600), 0);
  rec::RecordInfo info;
  rec::Error error;
  EXPECT_EQ(rec::ReadRecord(N("run"), &info, &error), Result::kBadRecord);
  EXPECT_NE(error.message.find("not a regular file"), std::string::npos) << error.message;
  EXPECT_EQ(error.message.find("too short"), std::string::npos) << error.message;
}

// A write-back error fails the segment's flush first and the record's
// after it: the message names the segment.
TEST_F(OwnershipTest, FailedFlushNamesTheSegmentNotTheRecord) {
  namespace seam = MemMappedFileIO::platform::testing;
  for (const rec::Durability mode : {rec::Durability::kSegment, rec::Durability::kPeriodic}) {
    const Names names = N(mode == rec::Durability::kSegment ? "seg" : "per");
    rec::RecorderOptions o = Options(kG, kG);
    o.durability = mode;
    Recorder r;
    ASSERT_EQ(r.Open(names, o), Result::kOk) << r.LastError().message;
    const auto data = mmf_test::Pattern(1000, 30);
    ASSERT_EQ(r.Append(data.data(), 1000), 0);
    seam::ScopedSeam scope;
    seam::FailSyscall(seam::Syscall::kFsync, EIO, 1, /*persistent=*/true);
    seam::FailSyscall(seam::Syscall::kFdatasync, EIO, 1, /*persistent=*/true);
    EXPECT_EQ(r.Close(), Result::kIoError);
    EXPECT_EQ(r.LastError().path, rec::SegmentPath(names, 0)) << r.LastError().message;
    EXPECT_EQ(r.LastError().message.rfind(rec::SegmentPath(names, 0), 0), 0u)
        << r.LastError().message;
  }
}

// --- A bare writer on a live recording's names ------------------------------

// The ways to a bare writer; each opens `stem`.dat and appends 1,000 bytes,
// returning the append's result and the cause it reports.
struct BareWriter {
  const char* what;
  std::int64_t (*open)(const std::string& stem, std::string* cause);
};

std::int64_t OpenNative(const std::string& stem, std::string* cause) {
  MemMappedFileIO::MemMapFileIO w(1 << 20, 1 << 16);
  w.OpenWriterW(mmf_test::ToU16(stem).c_str(), u"dat", false);
  const std::vector<unsigned char> bytes(1000, 7);
  const std::int64_t rc = w.Append(bytes.data(), 1000);
  *cause = w.LastFailure().Message();
  w.Close();
  return rc;
}

std::int64_t OpenC(const std::string& stem, std::string* cause) {
  mmf_writer* w = mmf_create(1 << 20, 1 << 16);
  if (w == nullptr || mmf_open_utf8(w, stem.c_str(), "dat", 0) != MMF_OPEN_OK) return 1;
  const std::vector<unsigned char> bytes(1000, 7);
  const std::int64_t rc = mmf_append(w, bytes.data(), 1000);
  char why[512] = {};
  mmf_last_error_message(w, why, sizeof why);
  *cause = why;
  mmf_destroy(w);
  return rc;
}

std::int64_t OpenFacade(const std::string& stem, std::string* cause) {
  namespace host = MemMappedFileIO::host;
  MemMappedFileIO::MMFWriter w(1 << 20, 1 << 16);
  w.Open(host::String(mmf_test::ToU16(stem)), host::String(u"dat"), false);
  std::vector<unsigned char> bytes(1000, 7);
  try {
    w.Append(host::IntPtr(bytes.data()), 1000);
  } catch (const host::Exception& e) {
    const auto* io = dynamic_cast<const host::IOException*>(e.InnerException());
    *cause = io != nullptr ? io->what() : e.what();
    w.Close();
    return -1;
  }
  w.Close();
  return 0;
}

void PrintTo(const BareWriter& w, std::ostream* os) { *os << w.what; }

class BareWriterTest : public OwnershipTest,
                       public ::testing::WithParamInterface<std::tuple<BareWriter, bool>> {};

// Runs `attempt` here, or in a forked child of this process, and expects it
// to return 0; `what` names the writer in the message.
template <typename Attempt>
void ExpectZeroHereOrInChild(bool inChild, const Attempt& attempt, const char* what) {
  if (inChild) {
    const mmf_test::ChildResult child = mmf_test::RunInChild(attempt);
    ASSERT_TRUE(child.exited) << "died by signal " << child.signal;
    EXPECT_EQ(child.exitCode, 0) << what;
  } else {
    EXPECT_EQ(attempt(), 0) << what;
  }
}

// The recording is on run1.dat; run.dat is finished. A bare writer on the
// stem, in this process or another, fails as on a segment another writer
// holds, and run.dat keeps every byte. After Close the names are free.
TEST_P(BareWriterTest, FinishedSegmentsAreHeldWhileTheRecordingIsLive) {
  const auto& [writer, inChild] = GetParam();
  const auto data = mmf_test::Pattern(static_cast<std::size_t>(2 * kG), 27);
  Recorder r;
  ASSERT_EQ(r.Open(N("run"), Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), kG + 1000), 0);
  ASSERT_EQ(r.CurrentSegmentCounter(), 1);

  const auto attempt = [&] {
    std::string cause;
    const std::int64_t rc = writer.open(Path("run"), &cause);
    if (rc == 0) return 1;
    if (cause.find("held by another writer") == std::string::npos) return 2;
    return 0;
  };
  ExpectZeroHereOrInChild(inChild, attempt, writer.what);
  EXPECT_TRUE(SameBytes(mmf_test::ReadFile(Path("run.dat")),
                        std::vector<unsigned char>(data.begin(), data.begin() + kG)));
  ASSERT_EQ(r.Append(data.data() + kG + 1000, kG - 1000), 0);
  ASSERT_EQ(r.Close(), Result::kOk);
  EXPECT_TRUE(SameBytes(ReadBack(N("run")), data));

  // Closed, the recording holds nothing: the writer's own rules apply.
  std::string cause;
  EXPECT_EQ(writer.open(Path("run"), &cause), 0) << cause;
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 1000);
}

// A bare writer in the recording's process, or in a forked child of it, on
// the name the recording's next segment will take, creates its file as its
// own contract says: a file found there is emptied and written. The
// recording then refuses to roll over onto a file it did not make, which
// keeps the bare writer's bytes.
TEST_P(BareWriterTest, WriterOnTheNextSegmentsNameKeepsItsContract) {
  const auto& [writer, inChild] = GetParam();
  const auto data = mmf_test::Pattern(static_cast<std::size_t>(2 * kG), 29);
  Recorder r;
  ASSERT_EQ(r.Open(N("run"), Options(kG, kG)), Result::kOk);
  ASSERT_EQ(r.Append(data.data(), 1000), 0);  // on run.dat
  WriteFile("run1.dat", std::vector<unsigned char>(5000, 1));

  const auto attempt = [&] {
    std::string cause;
    if (writer.open(Path("run1"), &cause) == 0) return 0;
    std::fprintf(stderr, "%s\n", cause.c_str());
    return 1;
  };
  ExpectZeroHereOrInChild(inChild, attempt, writer.what);
  const std::vector<unsigned char> written(1000, 7);
  EXPECT_TRUE(SameBytes(mmf_test::ReadFile(Path("run1.dat")), written));

  EXPECT_NE(r.Append(data.data() + 1000, kG), 0) << "rolled over onto the bare writer's file";
  EXPECT_NE(r.LastFailure().path.find("run1.dat"), std::string::npos) << r.LastFailure().Message();
  ASSERT_EQ(r.Close(), Result::kOk);
  EXPECT_TRUE(SameBytes(mmf_test::ReadFile(Path("run1.dat")), written));
}

INSTANTIATE_TEST_SUITE_P(Cases, BareWriterTest,
                         ::testing::Combine(::testing::Values(BareWriter{"Native", OpenNative},
                                                              BareWriter{"C", OpenC},
                                                              BareWriter{"Facade", OpenFacade}),
                                            ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).what) +
                                  (std::get<1>(p.param) ? "InAnotherProcess" : "");
                         });

// The holds never run a long recording out of descriptors: with 64 the
// process may open, 200 segments are recorded and flushed one by one (each
// flush opens the segment and its directory), and the first is still held.
TEST_F(OwnershipTest, HoldsLeaveTheWriterEnoughDescriptors) {
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    const struct rlimit few = {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 10;
    const auto data = mmf_test::Pattern(static_cast<std::size_t>(200 * kG), 31);
    rec::RecorderOptions o = Options(kG, kG);
    o.durability = rec::Durability::kSegment;
    Recorder r;
    if (r.Open(N("run"), o) != Result::kOk) return 11;
    for (std::int64_t at = 0; at < 200 * kG; at += kG) {
      if (r.Append(data.data() + at, kG) != 0) return 12;
    }
    std::string cause;
    if (OpenNative(Path("run"), &cause) == 0) return 13;
    if (r.Close() != Result::kOk) {
      std::fprintf(stderr, "%s\n", r.LastError().message.c_str());
      return 14;
    }
    return ReadBack(N("run")) == data ? 0 : 15;
  });
  ASSERT_TRUE(child.exited) << "died by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0) << "step " << child.exitCode;
}

// --- A forked child of the recording process --------------------------------

// What the child does with the parent's recorder.
enum class ChildEnd { kClose, kDestroyC, kExit };

struct ForkCase {
  const char* what;
  ChildEnd end;
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.what; }

class ForkedChildTest : public OwnershipTest, public ::testing::WithParamInterface<ForkCase> {};

// The child closes, destroys or exits; the parent's record stays live and
// locked, and the parent goes on recording to the end.
TEST_P(ForkedChildTest, ChildLeavesTheParentsRecordAlone) {
  const ForkCase& c = GetParam();
  const Names names = N("run");
  const auto data = mmf_test::Pattern(static_cast<std::size_t>(3 * kG), 28);
  mmf_recorder* cr = nullptr;
  static Recorder* atExit = nullptr;
  Recorder r;
  if (c.end == ChildEnd::kDestroyC) {
    cr = mmf_recorder_create();
    mmf_recorder_options o;
    mmf_recorder_options_init(&o);
    o.maximum_file_size = kG;
    o.file_size_increase_steps = kG;
    ASSERT_EQ(mmf_recorder_open(cr, names.stem.c_str(), "dat", 0, &o), MMF_REC_OK);
    ASSERT_EQ(mmf_recorder_append(cr, data.data(), kG + 500), 0);
  } else {
    ASSERT_EQ(r.Open(names, Options(kG, kG)), Result::kOk);
    ASSERT_EQ(r.Append(data.data(), kG + 500), 0);
  }
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    switch (c.end) {
      case ChildEnd::kClose:
        (void)r.Close();
        return 0;
      case ChildEnd::kDestroyC:
        mmf_recorder_destroy(cr);
        return 0;
      case ChildEnd::kExit:
        // exit() runs the handlers a program registered, here one that
        // closes the recorder as a program's cleanup would.
        atExit = &r;
        std::atexit([] { (void)atExit->Close(); });
        std::exit(0);
    }
    return 1;
  });
  ASSERT_TRUE(child.exited && child.exitCode == 0) << "signal " << child.signal;

  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  EXPECT_EQ(info.state, rec::RecordState::kLive);
  EXPECT_TRUE(info.locked);
  EXPECT_EQ(info.total, kG + 500);
  if (c.end == ChildEnd::kDestroyC) {
    EXPECT_EQ(mmf_recorder_append(cr, data.data() + kG + 500, 2 * kG - 500), 0);
    EXPECT_EQ(mmf_recorder_close(cr), MMF_REC_OK);
    mmf_recorder_destroy(cr);
  } else {
    EXPECT_EQ(r.Append(data.data() + kG + 500, 2 * kG - 500), 0);
    EXPECT_EQ(r.Close(), Result::kOk);
  }
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  EXPECT_EQ(info.state, rec::RecordState::kClosed);
  EXPECT_EQ(info.total, 3 * kG);
  EXPECT_TRUE(SameBytes(ReadBack(names), data));
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkedChildTest,
                         ::testing::Values(ForkCase{"Close", ChildEnd::kClose},
                                           ForkCase{"DestroyC", ChildEnd::kDestroyC},
                                           ForkCase{"Exit", ChildEnd::kExit}),
                         [](const auto& p) { return std::string(p.param.what); });

// A child that outlives a killed recorder holds none of its locks: the
// recording can be recovered, and its segments taken by a writer, while
// the child still runs.
TEST_F(OwnershipTest, ChildOutlivingAKilledRecorderHoldsNoLock) {
  const Names names = N("run");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t recorder = ::fork();
  ASSERT_GE(recorder, 0);
  if (recorder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    Recorder r;
    const auto data = mmf_test::Pattern(static_cast<std::size_t>(kG + 500), 29);
    if (r.Open(names, Options(kG, kG)) != Result::kOk || r.Append(data.data(), kG + 500) != 0) {
      ::_exit(1);
    }
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // Says it is ready only here, where fork has returned in it: its fork
      // handlers have closed the record's descriptor it was given. Then
      // waits for the test to let it go: the pipe ends when the test closes
      // it.
      char c = 'y';
      (void)::write(ready[1], &c, 1);
      ::close(ready[1]);
      while (::read(release[0], &c, 1) < 0) {
      }
      ::_exit(0);
    }
    if (grandchild < 0) {
      const char c = 'n';
      (void)::write(ready[1], &c, 1);
    }
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  ::kill(recorder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(recorder, &status, 0), recorder);

  rec::RecordInfo info;
  ASSERT_EQ(rec::ReadRecord(names, &info), Result::kOk);
  EXPECT_FALSE(info.locked) << "the child holds the record's lock";
  rec::RecoveryReport report;
  EXPECT_EQ(rec::Recover(names, &report), Result::kOk) << report.summary;
  std::string cause;
  EXPECT_EQ(OpenNative(Path("run"), &cause), 0) << "run.dat still held: " << cause;
  ::close(release[1]);  // the grandchild ends; init reaps it
}

}  // namespace
