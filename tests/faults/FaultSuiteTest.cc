// The writer against its environment: full disks (injected and real),
// files that cannot be created, writers that compete for or take over names,
// readers during writing, writers that die, and growth refused by a file
// size limit. Each failure is reported with the append result the writer's
// rules give, nothing raises a signal, and every byte accepted before is on
// disk.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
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
using Peer = MemMapFileIOTestPeer;

Bytes Prefix(const Bytes& v, std::size_t n) {
  return Bytes(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}
Bytes Concat2(const Bytes& x, const Bytes& y) { return mmf_test::Concat({x, y}); }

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
  std::u16string (*setup)(const fs::path& dir);
};

std::u16string Stem(const fs::path& path) { return mmf_test::ToU16(path.string()); }

std::u16string DirectoryOfThatName(const fs::path& dir) {
  fs::create_directory(dir / "run.dat");
  std::ofstream(dir / "run.dat" / "inside") << "kept";
  return Stem(dir / "run");
}
std::u16string ParentIsAFile(const fs::path& dir) {
  std::ofstream(dir / "file") << "kept";
  return Stem(dir / "file" / "run");
}
std::u16string FifoOfThatName(const fs::path& dir) {
  EXPECT_EQ(::mkfifo((dir / "run.dat").c_str(), 0600), 0);
  return Stem(dir / "run");
}
std::u16string DanglingSymlink(const fs::path& dir) {
  fs::create_symlink(dir / "missing" / "target", dir / "run.dat");
  return Stem(dir / "run");
}
std::u16string NameTooLong(const fs::path& dir) { return Stem(dir / std::string(300, 'n')); }
std::u16string MissingDirectory(const fs::path& dir) { return Stem(dir / "missing" / "run"); }
std::u16string InvalidUtf16Stem(const fs::path& dir) { return Stem(dir / "run") + u"\xD800"; }

class UncreatableTest : public mmf_test::TempDirTest,
                        public ::testing::WithParamInterface<UncreatableCase> {};

// -1 on every append, no file left behind, Close back to Idle.
void ExpectEveryAppendFails(const std::u16string& stem) {
  const Bytes data = mmf_test::Pattern(3 * kG + 7, 9);
  MemMapFileIO w(kLarge, kG);
  w.OpenWriterW(stem.c_str(), u"dat", false);
  EXPECT_TRUE(MemMapFileIOTestPeer::IsOpen(w));
  for (std::int64_t n : {std::int64_t{1}, kG, 3 * kG + 7, std::int64_t{1000}}) {
    EXPECT_EQ(w.Append(data.data(), n), kAppendMappingFailed) << n << " bytes";
  }
  EXPECT_EQ(w.Append(data.data(), 10, 3), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 1000, 2), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 0), 0);  // nothing to write is no failure
  w.Close();
  EXPECT_FALSE(MemMapFileIOTestPeer::IsOpen(w));
  EXPECT_FALSE(MemMapFileIOTestPeer::HasSegment(w));
  EXPECT_EQ(MemMapFileIOTestPeer::Counter(w), 0);
  EXPECT_EQ(w.Append(data.data(), 10), 10);  // Idle hands the count back
}

TEST_P(UncreatableTest, EveryAppendFailsAndNoFileIsLeft) {
  const std::u16string stem = GetParam().setup(dir());
  const auto before = mmf_test::ListDir(dir());
  ExpectEveryAppendFails(stem);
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
                                           UncreatableCase{"NameTooLong", NameTooLong},
                                           UncreatableCase{"MissingDirectory", MissingDirectory},
                                           UncreatableCase{"InvalidUtf16Stem", InvalidUtf16Stem}),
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

TEST_F(TakeOverTest, InSameProcessSecondWriterIsRefusedUntilTheFirstCloses) {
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

    // A refused writer, kept, is refused again while the holder writes on,
    // and takes the name once the holder has closed.
    MemMapFileIO kept(kLarge, 0);
    kept.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    EXPECT_EQ(kept.Append(c.data(), 10), kAppendMappingFailed);
    ASSERT_EQ(holder.Append(b.data(), 5000), 0);  // undisturbed
    holder.Close();
    EXPECT_EQ(mmf_test::ReadFile(name), mmf_test::Concat({a, b}));
    kept.Close();
    EXPECT_EQ(mmf_test::ReadFile(name), mmf_test::Concat({a, b}));  // left alone
    kept.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    ASSERT_EQ(kept.Append(c.data(), 700), 0);
    kept.Close();
    EXPECT_EQ(mmf_test::ReadFile(name), c);

    // Once the holder has closed, a new writer takes the name.
    MemMapFileIO next(kLarge, 0);
    next.OpenWriterW(Path16("run").c_str(), u"dat", enumerate);
    ASSERT_EQ(next.Append(c.data(), 700), 0);
    next.Close();
    EXPECT_EQ(mmf_test::ReadFile(name), c);
  }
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
    // The refused child disturbed nothing, and the holder writes on.
    EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 131072);
    EXPECT_EQ(Prefix(mmf_test::ReadFile(Path("run.dat")), 100000), a);
    EXPECT_EQ(w.Append(b.data(), 5000), 0);
    w.Close();
    EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Concat2(a, Prefix(b, 5000)));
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

// --- The writer against the real system -----------------------------------
// Competing and dying writers, readers during writing, and growth refused by
// a file size limit or a full file system, with and without fallocate.

class EnvironmentTest : public mmf_test::TempDirTest {
 protected:
  pt::ScopedSeam seam_;
};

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
    if (zeroFill) pt::FailSyscall(pt::Syscall::kFallocate, EOPNOTSUPP, 1, /*persistent=*/true);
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
    if (zeroFill) pt::FailSyscall(pt::Syscall::kFallocate, EOPNOTSUPP, 1, /*persistent=*/true);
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
