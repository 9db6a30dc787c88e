// The core's files, driven directly: the create modes against every kind of
// entry a name can hold, the length a File tracks, the Status a failing call
// builds, and faults of the call table reaching each step of a creation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO::core {
namespace {

namespace seam = platform::testing;

using Mode = CreateMode;

// What a name holds before the creation.
enum class Entry {
  kNothing,
  kRegular,       // a regular file of 5 bytes
  kTwoLinks,      // a regular file of 5 bytes with a second name
  kHeld,          // a regular file of 5 bytes another writer holds
  kLink,          // a link to a regular file of 5 bytes
  kDanglingLink,  // a link to nothing
  kFifo,
  kDirectory,
};

const char* EntryName(Entry e) {
  switch (e) {
    case Entry::kNothing:
      return "Nothing";
    case Entry::kRegular:
      return "Regular";
    case Entry::kTwoLinks:
      return "TwoLinks";
    case Entry::kHeld:
      return "Held";
    case Entry::kLink:
      return "Link";
    case Entry::kDanglingLink:
      return "DanglingLink";
    case Entry::kFifo:
      return "Fifo";
    case Entry::kDirectory:
      return "Directory";
  }
  return "?";
}

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kAlways:
      return "Always";
    case Mode::kNew:
      return "New";
    case Mode::kSoleOrNew:
      return "SoleOrNew";
  }
  return "?";
}

struct CreateCase {
  Mode mode;
  Entry entry;
  int error;     // 0: created or emptied
  Syscall call;  // the failing call; kCount for a refusal no call made
};

std::ostream& operator<<(std::ostream& os, const CreateCase& c) {
  return os << ModeName(c.mode) << "_" << EntryName(c.entry);
}

constexpr Syscall kNone = Syscall::kCount;

class CreateTest : public mmf_test::TempDirTest, public ::testing::WithParamInterface<CreateCase> {
 protected:
  // Puts `entry` at dir()/name; the holder's descriptor, if any, in held_.
  void Place(Entry entry, const std::string& name) {
    const std::string path = Path(name);
    const auto regular = [&](const std::string& at) { WriteFile(at, {1, 2, 3, 4, 5}); };
    switch (entry) {
      case Entry::kNothing:
        break;
      case Entry::kRegular:
        regular(name);
        break;
      case Entry::kTwoLinks:
        regular(name);
        ASSERT_EQ(::link(path.c_str(), Path("second-name").c_str()), 0);
        break;
      case Entry::kHeld:
        regular(name);
        held_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held_, 0);
        ASSERT_TRUE(mmf_test::TakeWriterLock(held_));
        break;
      case Entry::kLink:
        regular("target");
        ASSERT_EQ(::symlink(Path("target").c_str(), path.c_str()), 0);
        break;
      case Entry::kDanglingLink:
        ASSERT_EQ(::symlink(Path("nowhere").c_str(), path.c_str()), 0);
        break;
      case Entry::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
      case Entry::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        break;
    }
  }
  void TearDown() override {
    if (held_ >= 0) ::close(held_);
    mmf_test::TempDirTest::TearDown();
  }
  int held_ = -1;
};

// Every mode against every entry: what is made, what is refused, and that a
// refused name is left exactly as it was.
TEST_P(CreateTest, ModeDecidesWhatAnExistingEntryGets) {
  const CreateCase& c = GetParam();
  Place(c.entry, "f");
  struct stat before {};
  const bool existed = ::lstat(Path("f").c_str(), &before) == 0;

  File file;
  bool created = false;
  const Status s = File::Create(Path("f"), c.mode, Share::kExclusive, &file, &created);
  if (c.error == 0) {
    ASSERT_TRUE(s.ok()) << s.cause().Message();
    EXPECT_TRUE(file.IsOpen());
    EXPECT_GT(file.fd(), STDERR_FILENO);
    EXPECT_EQ(created, c.entry == Entry::kNothing);
    EXPECT_EQ(file.TrackedLength(), 0);
    std::int64_t length = -1;
    ASSERT_TRUE(file.Length(&length).ok());
    EXPECT_EQ(length, 0);
    // Locked with the writer's lock: another writer is refused.
    const int other = ::open(Path("f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(mmf_test::TakeWriterLock(other));
    ::close(other);
    return;
  }
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(created);
  EXPECT_EQ(s.error(), c.error) << s.cause().Message();
  EXPECT_EQ(s.call(), c.call) << s.cause().Message();
  EXPECT_EQ(s.path(), Path("f"));
  // Nothing changed: the entry is there (or not) as before, with its bytes.
  struct stat after {};
  ASSERT_EQ(::lstat(Path("f").c_str(), &after) == 0, existed);
  if (existed) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  if (c.entry == Entry::kLink) {
    EXPECT_EQ(mmf_test::FileLength(Path("target")), 5);
  }
  if (c.entry == Entry::kDanglingLink) {
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CreateTest,
    ::testing::Values(
        // Always: the writer's contract, an existing file emptied.
        CreateCase{Mode::kAlways, Entry::kNothing, 0, kNone},
        CreateCase{Mode::kAlways, Entry::kRegular, 0, kNone},
        CreateCase{Mode::kAlways, Entry::kTwoLinks, 0, kNone},
        CreateCase{Mode::kAlways, Entry::kHeld, EWOULDBLOCK, Syscall::kFcntl},
        CreateCase{Mode::kAlways, Entry::kLink, 0, kNone},
        // The writer's create never makes the target of a dangling link.
        CreateCase{Mode::kAlways, Entry::kDanglingLink, ENOENT, Syscall::kOpen},
        CreateCase{Mode::kAlways, Entry::kFifo, EINVAL, kNone},
        CreateCase{Mode::kAlways, Entry::kDirectory, EISDIR, Syscall::kOpen},
        // New: nothing that exists is taken.
        CreateCase{Mode::kNew, Entry::kNothing, 0, kNone},
        CreateCase{Mode::kNew, Entry::kRegular, EEXIST, kNone},
        CreateCase{Mode::kNew, Entry::kTwoLinks, EEXIST, kNone},
        CreateCase{Mode::kNew, Entry::kHeld, EWOULDBLOCK, Syscall::kFcntl},
        CreateCase{Mode::kNew, Entry::kLink, ELOOP, Syscall::kOpen},
        CreateCase{Mode::kNew, Entry::kDanglingLink, ELOOP, Syscall::kOpen},
        CreateCase{Mode::kNew, Entry::kFifo, EINVAL, kNone},
        CreateCase{Mode::kNew, Entry::kDirectory, EISDIR, Syscall::kOpen},
        // SoleOrNew: a regular file with one name, never through a link.
        CreateCase{Mode::kSoleOrNew, Entry::kNothing, 0, kNone},
        CreateCase{Mode::kSoleOrNew, Entry::kRegular, 0, kNone},
        CreateCase{Mode::kSoleOrNew, Entry::kTwoLinks, EMLINK, kNone},
        CreateCase{Mode::kSoleOrNew, Entry::kHeld, EWOULDBLOCK, Syscall::kFcntl},
        CreateCase{Mode::kSoleOrNew, Entry::kLink, ELOOP, Syscall::kOpen},
        CreateCase{Mode::kSoleOrNew, Entry::kDanglingLink, ELOOP, Syscall::kOpen},
        CreateCase{Mode::kSoleOrNew, Entry::kFifo, EINVAL, kNone},
        CreateCase{Mode::kSoleOrNew, Entry::kDirectory, EISDIR, Syscall::kOpen}),
    [](const ::testing::TestParamInfo<CreateCase>& param) {
      return std::string(ModeName(param.param.mode)) + "_" + EntryName(param.param.entry);
    });

class FileTest : public mmf_test::TempDirTest {
 protected:
  void TearDown() override {
    seam::ClearFaults();
    mmf_test::TempDirTest::TearDown();
  }
};

// Two writers that share writing both get the file; an exclusive one does
// not, and an exclusive holder keeps out a sharing one.
TEST_F(FileTest, SharedWritersAdmitEachOtherOnly) {
  File a;
  File b;
  File c;
  ASSERT_TRUE(File::Create(Path("f"), Mode::kAlways, Share::kWrite, &a).ok());
  ASSERT_TRUE(File::Create(Path("f"), Mode::kAlways, Share::kWrite, &b).ok());
  const Status refused = File::Create(Path("f"), Mode::kAlways, Share::kExclusive, &c);
  EXPECT_EQ(refused.error(), EWOULDBLOCK);
  EXPECT_EQ(refused.call(), Syscall::kFcntl);
}

std::atomic<int> g_fstats{0};
int CountedFstat(int fd, struct stat* st) {
  g_fstats.fetch_add(1, std::memory_order_relaxed);
  return ::fstat(fd, st);
}

// The File knows the length it gave the file: growth and cuts keep it
// without asking the kernel, a file it only opened has none until asked, and
// a failed change forgets it.
TEST_F(FileTest, TracksTheLengthItGivesTheFile) {
  File f;
  ASSERT_TRUE(File::Create(Path("f"), Mode::kNew, Share::kExclusive, &f).ok());
  seam::Syscalls().fstat = CountedFstat;
  g_fstats = 0;
  ASSERT_TRUE(f.Grow(0, 3 * 4096).ok());
  EXPECT_EQ(f.TrackedLength(), 3 * 4096);
  ASSERT_TRUE(f.Grow(4096, 4096).ok());  // within: the length stays
  EXPECT_EQ(f.TrackedLength(), 3 * 4096);
  ASSERT_TRUE(f.Cut(100).ok());
  EXPECT_EQ(f.TrackedLength(), 100);
  EXPECT_EQ(g_fstats.load(), 0);
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 100);

  seam::FailSyscall(Syscall::kFtruncate, EIO);
  EXPECT_FALSE(f.Cut(50).ok());
  EXPECT_EQ(f.TrackedLength(), -1);
  std::int64_t length = 0;
  ASSERT_TRUE(f.Length(&length).ok());
  EXPECT_EQ(length, 100);
  EXPECT_EQ(f.TrackedLength(), 100);

  seam::FailSyscall(Syscall::kFallocate, ENOSPC);
  const Status full = f.Grow(0, 8192);
  EXPECT_EQ(full.error(), ENOSPC);
  EXPECT_EQ(full.call(), Syscall::kFallocate);
  EXPECT_EQ(f.TrackedLength(), -1);

  File opened;
  ASSERT_TRUE(File::Open(Path("f"), O_RDONLY, &opened).ok());
  EXPECT_EQ(opened.TrackedLength(), -1);
}

// Without fallocate (EOPNOTSUPP) the growth is written as zeros, still for
// real: the file is as long as asked and reads back zeros.
TEST_F(FileTest, GrowthWithoutFallocateWritesZeros) {
  File f;
  ASSERT_TRUE(File::Create(Path("f"), Mode::kNew, Share::kExclusive, &f).ok());
  seam::FailSyscall(Syscall::kFallocate, EOPNOTSUPP);
  ASSERT_TRUE(f.Grow(0, 100000).ok());
  seam::ClearFaults();
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 100000);
  const auto bytes = mmf_test::ReadFile(Path("f"));
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 100000);
}

// A fault at each call of a creation is that call's Status, names the file,
// and leaves no file behind that was not there before, nor empties one that
// was.
TEST_F(FileTest, FaultAtEachStepOfACreationLeavesTheNameAsItWas) {
  const struct {
    Syscall call;
    int error;
    int nth;  // the how-manieth call of its kind fails
  } rows[] = {
      {Syscall::kOpen, EACCES, 1},  {Syscall::kFstat, EIO, 1},     {Syscall::kFcntl, EBADF, 1},
      {Syscall::kFcntl, ENOLCK, 2}, {Syscall::kFtruncate, EIO, 1},
  };
  for (const auto& row : rows) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(platform::SyscallName(row.call)) + " " + std::to_string(row.nth) +
                   (existing ? " existing" : " new"));
      std::filesystem::remove(Path("f"));
      if (existing) WriteFile("f", {9, 9, 9});
      seam::FailSyscall(row.call, row.error, row.nth);
      File f;
      const Status s = File::Create(Path("f"), Mode::kAlways, Share::kExclusive, &f);
      seam::ClearFaults();
      if (row.call == Syscall::kFtruncate && !existing) {
        ASSERT_TRUE(s.ok());  // a new file is not cut
        continue;
      }
      EXPECT_EQ(s.error(), row.error);
      EXPECT_EQ(s.call(), row.call);
      EXPECT_EQ(s.systemCall(), platform::SyscallName(row.call));
      EXPECT_EQ(s.path(), Path("f"));
      EXPECT_FALSE(f.IsOpen());
      if (existing) {
        EXPECT_EQ(mmf_test::FileLength(Path("f")), 3);
      } else {
        EXPECT_FALSE(std::filesystem::exists(Path("f")));
      }
    }
  }
}

// A call a signal interrupted is made again, at each step of a creation and
// of the file's later calls: the caller never sees EINTR.
TEST_F(FileTest, InterruptedCallsAreMadeAgain) {
  const struct {
    Syscall call;
    int nth;  // the how-manieth call of its kind is interrupted
    bool existing;
  } rows[] = {
      {Syscall::kOpen, 1, false},   // the exclusive open of a new name
      {Syscall::kOpen, 2, true},    // the open of the name that exists
      {Syscall::kFcntl, 2, false},  // the writer's lock
      {Syscall::kFsync, 1, false}, {Syscall::kFtruncate, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(platform::SyscallName(row.call)) + " " + std::to_string(row.nth) +
                 (row.existing ? " existing" : " new"));
    std::filesystem::remove(Path("f"));
    if (row.existing) WriteFile("f", {9, 9, 9});
    seam::FailSyscall(row.call, EINTR, row.nth);
    File f;
    bool created = false;
    const Status s = File::Create(Path("f"), Mode::kAlways, Share::kExclusive, &f, &created);
    EXPECT_TRUE(s.ok()) << s.cause().Message();
    EXPECT_EQ(created, !row.existing);
    EXPECT_TRUE(f.Sync().ok());
    seam::ClearFaults();
    EXPECT_EQ(mmf_test::FileLength(Path("f")), 0);
  }
}

// A Status is built where the call failed: its errno, the call's name and
// the path, whatever errno later calls leave; a failure without an errno is
// still a failure (EIO).
TEST(StatusTest, CarriesTheFailingCallItsErrnoAndThePath) {
  const Status failed = Status::Failed(Syscall::kPwrite, ENOSPC, "/data/run.dat");
  errno = 0;
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ENOSPC);
  EXPECT_EQ(failed.call(), Syscall::kPwrite);
  EXPECT_EQ(failed.systemCall(), "pwrite");
  EXPECT_EQ(failed.path(), "/data/run.dat");
  EXPECT_EQ(Status::Failed(Syscall::kFsync, 0).error(), EIO);

  const Status refused = Status::Refused(EEXIST, "x");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.call(), Syscall::kCount);
  EXPECT_TRUE(refused.systemCall().empty());
  EXPECT_EQ(refused.refusal(), Refusal::kNone);
  EXPECT_EQ(failed.refusal(), Refusal::kNone);

  // A refusal may name its reason beside the errno; the rest is as above.
  const Status inUse = Status::Refused(Refusal::kInUse, EBUSY, "y");
  EXPECT_EQ(inUse.refusal(), Refusal::kInUse);
  EXPECT_EQ(inUse.error(), EBUSY);
  EXPECT_EQ(inUse.call(), Syscall::kCount);
  EXPECT_EQ(inUse.path(), "y");

  const Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.call(), Syscall::kCount);
}

}  // namespace
}  // namespace MemMappedFileIO::core
