// The writer against the real system: a missing directory, competing
// writers in this process and in another, readers during writing, and
// growth refused by a file size limit or by a full file system.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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
using platform::testing::FailSyscall;
using platform::testing::ScopedSeam;
using platform::testing::Syscall;
using Peer = MemMapFileIOTestPeer;

using mmf_test::kLarge;
constexpr int kSkip = 77;  // exit code of a child that cannot set up its case

std::vector<unsigned char> Prefix(const std::vector<unsigned char>& v, std::size_t n) {
  return std::vector<unsigned char>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

class EnvironmentTest : public mmf_test::TempDirTest {
 protected:
  ScopedSeam seam_;
};

struct Uncreatable {
  const char* label;
  std::u16string stem;              // appended to the test directory's path
  std::vector<std::string> before;  // directories made first
};

std::ostream& operator<<(std::ostream& os, const Uncreatable& c) { return os << c.label; }

class UncreatableSegmentTest : public EnvironmentTest,
                               public ::testing::WithParamInterface<Uncreatable> {};

// The segment cannot be created: every append fails at the mapping, no file
// appears, and Close returns the writer to Idle.
TEST_P(UncreatableSegmentTest, EveryAppendFailsAndNothingIsLeft) {
  const Uncreatable& c = GetParam();
  for (const auto& d : c.before) ASSERT_EQ(::mkdir(Path(d).c_str(), 0755), 0);
  const auto listed = mmf_test::ListDir(dir());
  const auto data = mmf_test::Pattern(1000, 1);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW((Path16("") + c.stem).c_str(), u"dat", false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Append(data.data(), 1000), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 1000, 2), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 0), 0);
  w.Close();
  EXPECT_FALSE(Peer::IsOpen(w));
  EXPECT_FALSE(Peer::HasSegment(w));
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_EQ(mmf_test::ListDir(dir()), listed);
  for (const auto& d : c.before) EXPECT_TRUE(mmf_test::ListDir(dir() / d).empty());
  EXPECT_EQ(w.Append(data.data(), 1000), 1000);  // idle again
}

INSTANTIATE_TEST_SUITE_P(Cases, UncreatableSegmentTest,
                         ::testing::Values(Uncreatable{"MissingDirectory", u"missing/run", {}},
                                           Uncreatable{"InvalidUtf16Stem", u"run\xD800", {}},
                                           Uncreatable{"DirectoryOfThatName", u"run", {"run.dat"}}),
                         [](const ::testing::TestParamInfo<Uncreatable>& param) {
                           return param.param.label;
                         });

// A rollover into a name that another writer holds: the new segment cannot
// be created, the append fails at the mapping, the full segment before stays
// complete and the holder's file is not touched.
TEST_F(EnvironmentTest, RolloverIntoAHeldNameFailsWithoutDisturbingTheHolder) {
  const auto a = mmf_test::Pattern(65536 + 100, 1);
  const auto b = mmf_test::Pattern(300, 2);
  MemMapFileIO holder(kLarge, 0);
  holder.OpenWriterW(Path16("run1").c_str(), u"dat", false);  // holds run1.dat
  ASSERT_EQ(holder.Append(b.data(), 300), 0);

  MemMapFileIO w(0, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(a.data(), 65536 + 100), kAppendMappingFailed);
  EXPECT_EQ(w.Append(a.data(), 10), kAppendMappingFailed);
  EXPECT_EQ(Peer::Counter(w), 2);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Prefix(a, 65536));
  EXPECT_EQ(mmf_test::FileLength(Path("run1.dat")), 65536);
  holder.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run1.dat")), b);
}

TEST_F(EnvironmentTest, SecondWriterInThisProcessIsRefusedAndDisturbsNothing) {
  const auto a = mmf_test::Pattern(100000, 1);
  const auto b = mmf_test::Pattern(5000, 2);
  const auto c = mmf_test::Pattern(700, 3);
  for (const bool enumerate : {false, true}) {
    SCOPED_TRACE(enumerate ? "enumerated" : "plain");
    const std::string name = Path(enumerate ? "run.dat0" : "run.dat");
    MemMapFileIO holder(kLarge, 0);
    holder.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    ASSERT_EQ(holder.Append(a.data(), 100000), 0);

    {
      MemMapFileIO second(kLarge, 0);
      second.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
      EXPECT_EQ(second.Append(c.data(), 700), kAppendMappingFailed);
      EXPECT_EQ(second.Append(c.data(), 700), kAppendMappingFailed);
      EXPECT_EQ(mmf_test::FileLength(name), 131072);
      second.Close();
    }  // and destroyed
    EXPECT_EQ(mmf_test::FileLength(name), 131072);
    EXPECT_EQ(Prefix(mmf_test::ReadFile(name), 100000), a);

    ASSERT_EQ(holder.Append(b.data(), 5000), 0);
    holder.Close();
    EXPECT_EQ(mmf_test::ReadFile(name), mmf_test::Concat({a, b}));

    // Once the holder has closed, a new writer takes the name.
    MemMapFileIO next(kLarge, 0);
    next.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    ASSERT_EQ(next.Append(c.data(), 700), 0);
    next.Close();
    EXPECT_EQ(mmf_test::ReadFile(name), c);
  }
}

TEST_F(EnvironmentTest, SecondWriterInAChildProcessIsRefusedAndDisturbsNothing) {
  const auto a = mmf_test::Pattern(100000, 1);
  const auto b = mmf_test::Pattern(5000, 2);
  const auto c = mmf_test::Pattern(700, 3);
  const std::u16string stem = Path16("run");
  const std::string name = Path("run.dat");

  MemMapFileIO holder(kLarge, 0);
  holder.OpenWriterW(stem.c_str(), u"dat", false);
  ASSERT_EQ(holder.Append(a.data(), 100000), 0);

  const auto refused = mmf_test::RunInChild([&] {
    MemMapFileIO second(kLarge, 0);
    second.OpenWriterW(stem.c_str(), u"dat", false);
    const std::int64_t result = second.Append(c.data(), 700);
    second.Close();
    return result == kAppendMappingFailed ? 0 : 1;
  });
  ASSERT_TRUE(refused.exited) << "child died by signal " << refused.signal;
  EXPECT_EQ(refused.exitCode, 0) << "the child's writer was not refused";
  EXPECT_EQ(mmf_test::FileLength(name), 131072);
  EXPECT_EQ(Prefix(mmf_test::ReadFile(name), 100000), a);

  ASSERT_EQ(holder.Append(b.data(), 5000), 0);
  holder.Close();
  EXPECT_EQ(mmf_test::ReadFile(name), mmf_test::Concat({a, b}));

  const auto taken = mmf_test::RunInChild([&] {
    MemMapFileIO next(kLarge, 0);
    next.OpenWriterW(stem.c_str(), u"dat", false);
    const std::int64_t result = next.Append(c.data(), 700);
    next.Close();
    return result == 0 ? 0 : 1;
  });
  ASSERT_TRUE(taken.exited) << "child died by signal " << taken.signal;
  EXPECT_EQ(taken.exitCode, 0);
  EXPECT_EQ(mmf_test::ReadFile(name), c);
}

// A reader sees the segment at its allocated length: the bytes appended so
// far, then zeros up to the end of the reserve. A reader that opened the file
// before the writer emptied it keeps working and sees the same.
TEST_F(EnvironmentTest, ReaderDuringWritingSeesThePrefixThenZeros) {
  const std::string name = Path("run.dat");
  {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const auto junk = mmf_test::Pattern(300000, 9);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  const int early = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(early, 0);
  const auto readEarly = [&] {
    struct stat st;
    EXPECT_EQ(::fstat(early, &st), 0);
    std::vector<unsigned char> out(static_cast<std::size_t>(st.st_size));
    EXPECT_EQ(::pread(early, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  };

  const auto data = mmf_test::Pattern(150000, 1);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  std::size_t written = 0;
  for (const std::size_t n : {1000, 64536, 30000, 54464}) {
    ASSERT_EQ(w.Append(data.data() + written, static_cast<std::int64_t>(n)), 0);
    written += n;
    SCOPED_TRACE(std::to_string(written) + " bytes written");
    auto expected = Prefix(data, written);
    const auto length = static_cast<std::size_t>(mmf_test::FileLength(name));
    ASSERT_GE(length, written);
    expected.resize(length, 0);
    EXPECT_EQ(mmf_test::ReadFile(name), expected);
    EXPECT_EQ(readEarly(), expected);
  }
  w.Close();
  EXPECT_EQ(readEarly(), Prefix(data, written));
  ::close(early);
}

// A writer that dies mid-stream leaves its segment at the allocated length:
// the bytes appended before, then zeros; its lock dies with it, so the next
// writer can take the name.
TEST_F(EnvironmentTest, KilledWriterLeavesPrefixThenZerosAndFreesTheName) {
  const auto data = mmf_test::Pattern(100000, 1);
  const std::u16string stem = Path16("run");
  const auto child = mmf_test::RunInChild([&] {
    MemMapFileIO w(kLarge, 0);
    w.OpenWriterW(stem.c_str(), u"dat", false);
    if (w.Append(data.data(), 100000) != 0) return 1;
    std::raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(child.signal, SIGKILL) << "exit code " << child.exitCode;
  auto expected = data;
  expected.resize(131072, 0);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), expected);

  MemMapFileIO next(kLarge, 0);
  next.OpenWriterW(stem.c_str(), u"dat", false);
  ASSERT_EQ(next.Append(data.data(), 10), 0);
  next.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Prefix(data, 10));
}

// A growth step no file system can hold: the first growth is refused, so
// the empty segment fails every append at the mapping.
TEST_F(EnvironmentTest, StepTooLargeForAnyFileSystemFailsAtTheMapping) {
  const auto data = mmf_test::Pattern(100, 1);
  MemMapFileIO w(0, std::numeric_limits<std::int64_t>::max());
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 0);
  EXPECT_EQ(w.Append(data.data(), 100), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 100), kAppendMappingFailed);
  w.Close();
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 0);
  EXPECT_EQ(Peer::Counter(w), 0);
}

// --- Growth refused by the system ------------------------------------------------

class RefusedGrowthTest : public EnvironmentTest, public ::testing::WithParamInterface<bool> {};

// With a file size limit of 200,000 bytes the segment can grow to 196,608;
// the growth to 262,144 is refused without SIGXFSZ, with or without the
// zero-filling growth (which would write past the limit).
TEST_P(RefusedGrowthTest, FileSizeLimitRefusesGrowthWithoutSignal) {
  const bool zeroFill = GetParam();
  const auto data = mmf_test::Pattern(4 * 65536, 1);
  const std::u16string stem = Path16("run");
  const auto child = mmf_test::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    limit.rlim_cur = 200000;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kSkip;
    if (zeroFill) FailSyscall(Syscall::kFallocate, EOPNOTSUPP, 1, /*persistent=*/true);
    MemMapFileIO w(kLarge, 0);
    w.OpenWriterW(stem.c_str(), u"dat", false);
    for (int i = 0; i < 3; ++i) {
      if (w.Append(data.data() + i * 65536, 65536) != 0) return 10 + i;
    }
    if (w.Append(data.data() + 3 * 65536, 65536) != kAppendViewFailed) return 20;
    if (w.Append(data.data() + 3 * 65536, 1) != kAppendViewFailed) return 21;
    w.Close();
    return 0;
  });
  ASSERT_FALSE(child.signal == SIGXFSZ) << "the file size limit killed the writer";
  ASSERT_TRUE(child.exited) << "child died by signal " << child.signal;
  if (child.exitCode == kSkip) GTEST_SKIP() << "cannot lower RLIMIT_FSIZE here";
  ASSERT_EQ(child.exitCode, 0);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Prefix(data, 196608));
}

// A small tmpfs fills up: the growth that does not fit is refused, the
// append fails at its first piece beyond the real length, and Close trims
// the segment to exactly the bytes written. Runs in a child with a mount
// namespace of its own, so the mount never outlives it.
TEST_P(RefusedGrowthTest, FullFileSystemRefusesGrowth) {
  const bool zeroFill = GetParam();
  const std::string mnt = Path("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const std::u16string stem = mmf_test::ToU16(mnt + "/run");
  const std::string name = mnt + "/run.dat";
  const auto data = mmf_test::Pattern(64 * 65536, 1);

  const auto child = mmf_test::RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return kSkip;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) return kSkip;
    if (zeroFill) FailSyscall(Syscall::kFallocate, EOPNOTSUPP, 1, /*persistent=*/true);
    MemMapFileIO w(kLarge, 0);
    w.OpenWriterW(stem.c_str(), u"dat", false);
    std::int64_t written = 0;
    std::int64_t result = 0;
    while (written < 64 * 65536) {
      result = w.Append(data.data() + written, 65536);
      if (result != 0) break;
      written += 65536;
    }
    if (result != kAppendViewFailed) return 10;  // the file system never filled up
    if (written == 0) return 11;
    if (mmf_test::FileLength(name) != written) return 12;  // no partial growth kept
    w.Close();
    if (mmf_test::FileLength(name) != written) return 13;
    const auto content = mmf_test::ReadFile(name);
    if (content != Prefix(data, static_cast<std::size_t>(written))) return 14;
    return 0;
  });
  ASSERT_TRUE(child.exited) << "child died by signal " << child.signal;
  if (child.exitCode == kSkip) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_TRUE(mmf_test::ListDir(mnt).empty()) << "the child's mount leaked out";
}

INSTANTIATE_TEST_SUITE_P(Growth, RefusedGrowthTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "ZeroFill" : "Fallocate";
                         });

}  // namespace
}  // namespace MemMappedFileIO
