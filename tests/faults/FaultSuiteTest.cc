// Full disks, files that cannot be created and writers that take over names:
// each failure is reported with the append result the writer's rules give,
// nothing raises a signal, and every byte accepted before is on disk.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FaultTestUtil.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;
using fault_test::Concat;
using fault_test::kG;
using fault_test::kSkip;
using fault_test::RunChecksInChild;
using Bytes = std::vector<unsigned char>;

using mmf_test::kLarge;

struct Injected {
  pt::Syscall call;
  int error;
  int nth;
  bool persistent;
};

// One full-disk scenario: faults armed after `armAfter` appends (-1: before
// the open), the appends made, the result each must give, and the segments
// that Close must leave.
struct FullDiskCase {
  const char* name;
  std::int64_t limit;
  std::int64_t step;
  int armAfter;
  std::vector<Injected> faults;
  std::vector<std::int64_t> appends;
  std::vector<std::int64_t> results;
  std::vector<std::pair<std::string, std::int64_t>> segments;
};

using FullDiskParam = std::tuple<FullDiskCase, mmf_test::ViewPath>;

class FullDiskTest : public mmf_test::TempDirTest,
                     public ::testing::WithParamInterface<FullDiskParam> {};

TEST_P(FullDiskTest, FailsWithTheRightResultAndKeepsEveryAcceptedByte) {
  const FullDiskCase& c = std::get<0>(GetParam());
  ASSERT_EQ(c.appends.size(), c.results.size());
  pt::ScopedSeam seam;
  const mmf_test::ScopedViewPath path(std::get<1>(GetParam()));
  std::int64_t offered = 0;
  for (std::int64_t n : c.appends) offered += n;
  const Bytes stream = mmf_test::Pattern(static_cast<std::size_t>(offered), 7);
  const auto arm = [&] {
    for (const Injected& f : c.faults) pt::FailSyscall(f.call, f.error, f.nth, f.persistent);
  };
  const std::uint64_t faultsBefore = platform::ViewFaultsCaught();

  MemMapFileIO w(c.limit, c.step);
  if (c.armAfter < 0) arm();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  std::int64_t at = 0;
  std::int64_t accepted = 0;
  bool failed = false;
  for (std::size_t i = 0; i < c.appends.size(); ++i) {
    if (static_cast<int>(i) == c.armAfter) arm();
    const std::int64_t r = w.Append(stream.data() + at, c.appends[i]);
    EXPECT_EQ(r, c.results[i]) << "append #" << i << " of " << c.appends[i] << " bytes";
    if (r == 0 && !failed) accepted += c.appends[i];
    failed = failed || r != 0;
    at += c.appends[i];
  }
  if (static_cast<int>(c.appends.size()) == c.armAfter) arm();
  w.Close();
  pt::ClearFaults();

  // No fault reached a view: the refused growth was caught before mapping.
  EXPECT_EQ(platform::ViewFaultsCaught(), faultsBefore);
  std::vector<std::string> names, paths;
  for (const auto& [name, length] : c.segments) {
    names.push_back(name);
    paths.push_back(Path(name));
    EXPECT_EQ(mmf_test::FileLength(Path(name)), length) << name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(mmf_test::ListDir(dir()), names);
  // Close trimmed to exactly the bytes written: the accepted ones and those
  // of the failed append's pieces that went in before it failed.
  const Bytes onDisk = Concat(paths);
  ASSERT_GE(static_cast<std::int64_t>(onDisk.size()), accepted);
  EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), stream.begin()));

  // The same writer works again once the space is back.
  w.OpenWriterW(Path16("again").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(stream.data(), 1000), 0);
  w.Close();
  EXPECT_EQ(mmf_test::FileLength(Path("again.dat")), 1000);
}

using S = pt::Syscall;
const Injected kFallocateFull{S::kFallocate, ENOSPC, 1, true};

INSTANTIATE_TEST_SUITE_P(
    Faults, FullDiskTest,
    ::testing::Combine(
        ::testing::Values(
            // The first growth (at open) is refused: the segment stays empty, and
            // no mapping can be made over it.
            FullDiskCase{"FirstGrowth",
                         kLarge,
                         kG,
                         -1,
                         {{S::kFallocate, ENOSPC, 1, false}},
                         {1, kG, 3 * kG},
                         {-1, -1, -1},
                         {{"run.dat", 0}}},
            // A later growth is refused: the pieces within the real length go
            // in, the first beyond it fails with -2, and so does every later
            // append (the refused growth is not retried) until Close.
            FullDiskCase{"LaterGrowth",
                         kLarge,
                         kG,
                         0,
                         {kFallocateFull},
                         {40000, 40000, 10, 70000},
                         {0, -2, -2, -2},
                         {{"run.dat", kG}}},
            FullDiskCase{"LaterGrowthQuota",
                         kLarge,
                         kG,
                         0,
                         {{S::kFallocate, EDQUOT, 1, true}},
                         {40000, 40000, 10},
                         {0, -2, -2},
                         {{"run.dat", kG}}},
            FullDiskCase{"LaterGrowthOnce",
                         kLarge,
                         kG,
                         0,
                         {{S::kFallocate, ENOSPC, 1, false}},
                         {40000, 40000, 10},
                         {0, -2, -2},
                         {{"run.dat", kG}}},
            // One growth of several steps is refused as a whole.
            FullDiskCase{"MultiStepGrowth",
                         kLarge,
                         kG,
                         1,
                         {kFallocateFull},
                         {10, 300000, 1},
                         {0, -2, -2},
                         {{"run.dat", kG}}},
            // The growth of a segment that a rollover just created: the old one
            // is trimmed and complete, the new one stays empty.
            FullDiskCase{"GrowthAfterRollover",
                         kG,
                         kG,
                         1,
                         {kFallocateFull},
                         {100, 70000, 5},
                         {0, -1, -1},
                         {{"run.dat", 100}, {"run1.dat", 0}}},
            // A filesystem without fallocate: the zero-filling fallback runs out
            // of space at once, or after its first chunk (the file goes back to
            // its old length).
            FullDiskCase{"ZeroFillFallback",
                         kLarge,
                         kG,
                         0,
                         {{S::kFallocate, EOPNOTSUPP, 1, true}, {S::kPwrite, ENOSPC, 1, true}},
                         {40000, 40000},
                         {0, -2},
                         {{"run.dat", kG}}},
            FullDiskCase{"ZeroFillFallbackPartway",
                         kLarge,
                         2 * kG,
                         0,
                         {{S::kFallocate, EOPNOTSUPP, 1, true}, {S::kPwrite, ENOSPC, 2, true}},
                         {100000, 100000},
                         {0, -2},
                         {{"run.dat", 2 * kG}}},
            // The next segment cannot even be created at a rollover: -1 from
            // then on, no stray file.
            FullDiskCase{"CreateAtRollover",
                         kG,
                         kG,
                         1,
                         {{S::kOpen, ENOSPC, 1, true}},
                         {100, 70000, 5},
                         {0, -1, -1},
                         {{"run.dat", 100}}},
            // Space runs out at the rollover's growth after a full segment.
            FullDiskCase{"GrowthAfterFullSegment",
                         2 * kG,
                         kG,
                         2,
                         {kFallocateFull},
                         {kG, kG, 1, 1},
                         {0, 0, -1, -1},
                         {{"run.dat", 2 * kG}, {"run1.dat", 0}}}),
        ::testing::ValuesIn(mmf_test::kBothViewPaths)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).name) + "_" +
             mmf_test::ViewPathName(std::get<1>(param.param));
    });

// A real, small tmpfs, mounted in a private mount namespace of a child.
struct TmpfsCase {
  const char* name;
  const char* size;
  std::int64_t limit;
  std::int64_t step;
  std::int64_t appendSize;
};

class SmallTmpfsTest : public mmf_test::TempDirTest,
                       public ::testing::WithParamInterface<TmpfsCase> {};

// Mounts a tmpfs of `size` on `dir` for this process only; false if this
// machine does not permit it.
bool MountPrivateTmpfs(const std::string& dir, const char* size) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = std::string("size=") + size;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TEST_P(SmallTmpfsTest, DiskFullIsAnErrorAndNothingAcceptedIsLost) {
  const TmpfsCase c = GetParam();
  const std::string mnt = Path("mnt");
  ASSERT_TRUE(fs::create_directory(mnt));
  const auto result = RunChecksInChild([&] {
    if (!MountPrivateTmpfs(mnt, c.size)) return kSkip;
    const std::uint64_t faultsBefore = platform::ViewFaultsCaught();
    const Bytes stream = mmf_test::Pattern(8 << 20, 8);
    MemMapFileIO w(c.limit, c.step);
    w.OpenWriterW(mmf_test::ToU16(mnt + "/run").c_str(), u"dat", false);
    std::int64_t accepted = 0;
    std::int64_t firstFailure = 0;
    while (accepted + c.appendSize <= static_cast<std::int64_t>(stream.size())) {
      const std::int64_t r = w.Append(stream.data() + accepted, c.appendSize);
      if (r != 0) {
        firstFailure = r;
        break;
      }
      accepted += c.appendSize;
    }
    EXPECT_TRUE(firstFailure == kAppendMappingFailed || firstFailure == kAppendViewFailed)
        << "first failure " << firstFailure << " after " << accepted << " bytes";
    // The condition persists: later appends fail as well, and change nothing.
    const std::int64_t position = MemMapFileIOTestPeer::WritePosition(w);
    for (int i = 0; i < 3; ++i) {
      EXPECT_LT(w.Append(stream.data() + accepted, c.appendSize), 0);
      EXPECT_EQ(MemMapFileIOTestPeer::WritePosition(w), position);
    }
    w.Close();
    EXPECT_EQ(platform::ViewFaultsCaught(), faultsBefore);

    // The segments in order of creation, trimmed, hold the stream's prefix.
    std::vector<std::string> paths;
    for (int k = 0;; ++k) {
      const std::string p = mnt + "/run" + (k == 0 ? "" : std::to_string(k)) + ".dat";
      if (mmf_test::FileLength(p) < 0) break;
      paths.push_back(p);
    }
    EXPECT_EQ(mmf_test::ListDir(mnt).size(), paths.size());
    const Bytes onDisk = Concat(paths);
    EXPECT_GE(static_cast<std::int64_t>(onDisk.size()), accepted);
    EXPECT_LT(static_cast<std::int64_t>(onDisk.size()), accepted + c.appendSize);
    EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), stream.begin()));
    std::printf("%s: %lld bytes accepted, %lld on disk in %zu segments, failed with %lld\n", c.name,
                static_cast<long long>(accepted), static_cast<long long>(onDisk.size()),
                paths.size(), static_cast<long long>(firstFailure));
    return 0;
  });
  if (result.exited && result.exitCode == kSkip) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  EXPECT_CHILD_OK(result);
}

INSTANTIATE_TEST_SUITE_P(Faults, SmallTmpfsTest,
                         ::testing::Values(TmpfsCase{"FirstGrowth", "32k", kLarge, kG, 1000},
                                           TmpfsCase{"LaterGrowth", "256k", kLarge, kG, 10000},
                                           TmpfsCase{"LaterGrowthLargeSteps", "1m", kLarge, 3 * kG,
                                                     50000},
                                           TmpfsCase{"WithRollovers", "512k", 2 * kG, kG, 9000}),
                         [](const auto& param) { return std::string(param.param.name); });

// Files that cannot be created. Each setup prepares the directory and
// returns the stem to open.
struct UncreatableCase {
  const char* name;
  std::string (*setup)(const fs::path& dir);
};

std::string DirectoryOfThatName(const fs::path& dir) {
  fs::create_directory(dir / "run.dat");
  std::ofstream(dir / "run.dat" / "inside") << "kept";
  return (dir / "run").string();
}
std::string ParentIsAFile(const fs::path& dir) {
  std::ofstream(dir / "file") << "kept";
  return (dir / "file" / "run").string();
}
std::string FifoOfThatName(const fs::path& dir) {
  EXPECT_EQ(::mkfifo((dir / "run.dat").c_str(), 0600), 0);
  return (dir / "run").string();
}
std::string DanglingSymlink(const fs::path& dir) {
  fs::create_symlink(dir / "missing" / "target", dir / "run.dat");
  return (dir / "run").string();
}
std::string NameTooLong(const fs::path& dir) { return (dir / std::string(300, 'n')).string(); }

class UncreatableTest : public mmf_test::TempDirTest,
                        public ::testing::WithParamInterface<UncreatableCase> {};

// -1 on every append, no file left behind, Close back to Idle.
void ExpectEveryAppendFails(const std::u16string& stem) {
  const Bytes data = mmf_test::Pattern(3 * kG + 7, 9);
  MemMapFileIO w(kLarge, kG);
  w.OpenWriterW(stem.c_str(), u"dat", false);
  EXPECT_TRUE(MemMapFileIOTestPeer::IsOpen(w));
  for (std::int64_t n : {std::int64_t{1}, kG, 3 * kG + 7}) {
    EXPECT_EQ(w.Append(data.data(), n), kAppendMappingFailed) << n << " bytes";
  }
  EXPECT_EQ(w.Append(data.data(), 10, 3), kAppendMappingFailed);
  w.Close();
  EXPECT_FALSE(MemMapFileIOTestPeer::IsOpen(w));
  EXPECT_FALSE(MemMapFileIOTestPeer::HasSegment(w));
  EXPECT_EQ(MemMapFileIOTestPeer::Counter(w), 0);
  EXPECT_EQ(w.Append(data.data(), 10), 10);  // Idle hands the count back
}

TEST_P(UncreatableTest, EveryAppendFailsAndNoFileIsLeft) {
  const std::string stem = GetParam().setup(dir());
  const auto before = mmf_test::ListDir(dir());
  ExpectEveryAppendFails(mmf_test::ToU16(stem));
  EXPECT_EQ(mmf_test::ListDir(dir()), before);
  if (fs::is_directory(dir() / "run.dat")) {
    EXPECT_EQ(mmf_test::ReadFile((dir() / "run.dat" / "inside").string()),
              Bytes({'k', 'e', 'p', 't'}));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, UncreatableTest,
                         ::testing::Values(UncreatableCase{"DirectoryOfThatName",
                                                           DirectoryOfThatName},
                                           UncreatableCase{"ParentIsAFile", ParentIsAFile},
                                           UncreatableCase{"FifoOfThatName", FifoOfThatName},
                                           UncreatableCase{"DanglingSymlink", DanglingSymlink},
                                           UncreatableCase{"NameTooLong", NameTooLong}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(UncreatableTest, OutOfFileDescriptors) {
  // Everything that needs a descriptor or a member call of the fixture is
  // done before the table is full (the sanitizers' checks need one, too).
  const std::u16string stem = Path16("run");
  const std::string segment = Path("run.dat");
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    struct rlimit limit;
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 64;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fds;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);
    const int error = errno;
    ExpectEveryAppendFails(stem);
    // Descriptors free again: no file was left, and the next open succeeds.
    for (int i = 0; i < 4; ++i) {
      ::close(fds.back());
      fds.pop_back();
    }
    EXPECT_EQ(error, EMFILE);
    EXPECT_EQ(mmf_test::FileLength(segment), -1);
    MemMapFileIO w(kLarge, kG);
    w.OpenWriterW(stem.c_str(), u"dat", false);
    EXPECT_EQ(w.Append("abc", 3), 0);
    w.Close();
    EXPECT_EQ(mmf_test::FileLength(segment), 3);
    return 0;
  }));
}

// A rollover into a name that cannot be created: the segment before stays
// complete and trimmed, every later append fails with -1.
TEST_F(UncreatableTest, RolloverIntoADirectory) {
  fs::create_directory(dir() / "run1.dat");
  const Bytes data = mmf_test::Pattern(200000, 10);
  MemMapFileIO w(kG, kG);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(data.data(), 100), 0);
  EXPECT_EQ(w.Append(data.data() + 100, 70000), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data() + 100, 5), kAppendMappingFailed);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Bytes(data.begin(), data.begin() + 100));
  EXPECT_TRUE(fs::is_empty(dir() / "run1.dat"));
  EXPECT_EQ(mmf_test::ListDir(dir()), (std::vector<std::string>{"run.dat", "run1.dat"}));
}

// After the first writer closes, a second one on the same names succeeds:
// in this process, and in another process either way round.
class TakeOverTest : public mmf_test::TempDirTest {};

TEST_F(TakeOverTest, InSameProcessAfterClose) {
  const Bytes a = mmf_test::Pattern(100000, 11), b = mmf_test::Pattern(100000, 12);
  MemMapFileIO first(kLarge, kG), second(kLarge, kG);
  first.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(first.Append(a.data(), 50000), 0);
  second.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(second.Append(b.data(), 10), kAppendMappingFailed);
  EXPECT_EQ(first.Append(a.data() + 50000, 50000), 0);  // undisturbed
  first.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), a);
  second.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), a);  // the refused writer left it alone

  second.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(second.Append(b.data(), 100000), 0);
  second.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), b);
}

TEST_F(TakeOverTest, AcrossProcessesAfterClose) {
  const Bytes a = mmf_test::Pattern(100000, 13), b = mmf_test::Pattern(100000, 14);
  const auto writeInChild = [&](const Bytes& data, std::int64_t expected) {
    return RunChecksInChild([&] {
      MemMapFileIO w(kLarge, kG);
      w.OpenWriterW(Path16("run").c_str(), u"dat", false);
      EXPECT_EQ(w.Append(data.data(), static_cast<std::int64_t>(data.size())), expected);
      w.Close();
      return 0;
    });
  };
  {
    // This process holds the names: the child is refused; after Close a
    // child takes them.
    MemMapFileIO w(kLarge, kG);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    EXPECT_EQ(w.Append(a.data(), 100000), 0);
    EXPECT_CHILD_OK(writeInChild(b, kAppendMappingFailed));
    w.Close();
    EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), a);
    EXPECT_CHILD_OK(writeInChild(b, 0));
    EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), b);
  }
  // A child holds the names until told to close; this process is refused
  // until then and takes them afterwards.
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    MemMapFileIO w(kLarge, kG);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    const bool ok = w.Append(b.data(), 1000) == 0;
    char c = ok ? 'y' : 'n';
    (void)!::write(fromChild[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    w.Close();
    ::_exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(fromChild[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  MemMapFileIO w(kLarge, kG);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(a.data(), 10), kAppendMappingFailed);
  w.Close();
  ASSERT_EQ(::write(toChild[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Bytes(b.begin(), b.begin() + 1000));
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(a.data(), 100000), 0);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), a);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

}  // namespace
}  // namespace MemMappedFileIO
