// A writer and the processes around it: a forked child that uses, closes or
// simply keeps its parent's writer changes none of the parent's files and
// holds none of its names; views and descriptors are not handed to
// children; a process with its standard descriptors closed keeps them out
// of its segments.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FaultTestUtil.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using fault_test::kG;
using fault_test::RunChecksInChild;
using Bytes = std::vector<unsigned char>;
using mmf_test::kLarge;

// The descriptors of this process open on `path`.
std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

// Whether this process maps any part of `path`.
bool Maps(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

// A forked child, started and then held until Go() or Wait().
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int ready[2];
    EXPECT_EQ(::pipe(toChild_), 0);
    EXPECT_EQ(::pipe(ready), 0);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toChild_[1]);
      ::close(ready[0]);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);    // up, past the fork handlers
      (void)!::read(toChild_[0], &c, 1);  // wait for the go
      const int code = body();
      std::fflush(nullptr);
      std::exit(::testing::Test::HasFailure() ? 1 : code);  // exit(), as a program would
    }
    ::close(toChild_[0]);
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~Child() {
    if (pid_ > 0) (void)Wait();
  }
  void Go() {
    const char c = 'g';
    EXPECT_EQ(::write(toChild_[1], &c, 1), 1);
  }
  // Lets the child go and waits for it; true when it ended with 0.
  bool Wait() {
    if (toChild_[1] >= 0) {
      Go();
      ::close(toChild_[1]);
      toChild_[1] = -1;
    }
    int status = 0;
    const bool ok =
        ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  int toChild_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class ProcessTest : public mmf_test::TempDirTest {};

// A forked child appends to, closes and destroys (at exit) its copy of the
// parent's writer while the parent goes on: the child's appends fail, its
// close trims nothing, and every byte the parent appended, before and after,
// stays in place.
TEST_F(ProcessTest, ForkedChildNeverChangesTheParentsSegment) {
  const Bytes data = mmf_test::Pattern(400000, 21);
  // A step of four granules: no growth is due for the child's first append.
  auto w = std::make_unique<MemMapFileIO>(kLarge, 4 * kG);
  w->OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w->Append(data.data(), 100000), 0);

  Child child([&] {
    // Within the granule the parent wrote last, too: the child has no view
    // of it, and its mapping is refused as the parent's file.
    EXPECT_EQ(w->Append(data.data(), 1000), kAppendMappingFailed)
        << "the child's append was accepted";
    EXPECT_LT(w->Append(data.data(), 3 * kG), 0);
    w->Close();
    w.reset();  // and the destructor
    return 0;
  });
  ASSERT_EQ(w->Append(data.data() + 100000, 200000), 0);  // grows past the child's count
  EXPECT_TRUE(child.Wait()) << "the child's checks failed";
  ASSERT_EQ(w->Append(data.data() + 300000, 100000), 0);
  w->Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

// A child that lives on without exec does not keep the parent's names: once
// the parent's writer closes, a new writer takes them.
TEST_F(ProcessTest, ChildThatLivesOnHoldsNoLock) {
  const Bytes data = mmf_test::Pattern(100000, 22);
  MemMapFileIO w(kLarge, kG);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 50000), 0);
  Child child([] { return 0; });  // waits for its go meanwhile
  ASSERT_EQ(w.Append(data.data() + 50000, 50000), 0);
  w.Close();
  EXPECT_TRUE(mmf_test::CanLockExclusively(Path("run.dat"))) << "the child holds the lock";
  MemMapFileIO next(kLarge, kG);
  next.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(next.Append(data.data(), 10), 0);
  next.Close();
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 10);
  EXPECT_TRUE(child.Wait());
}

// A child sees neither the parent's views nor its descriptors; the parent's
// descriptors are close-on-exec for children that exec.
TEST_F(ProcessTest, ViewsAndDescriptorsAreNotInherited) {
  const Bytes data = mmf_test::Pattern(3 * kG, 23);
  const std::string segment = Path("run.dat");
  MemMapFileIO w(kLarge, kG);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 3 * kG), 0);
  ASSERT_TRUE(Maps(segment)) << "no view kept to check";
  const std::vector<int> fds = DescriptorsOn(segment);
  ASSERT_FALSE(fds.empty());
  for (const int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  Child child([&] {
    EXPECT_FALSE(Maps(segment)) << "the child inherited a view";
    EXPECT_TRUE(DescriptorsOn(segment).empty()) << "the child kept a descriptor";
    return 0;
  });
  EXPECT_TRUE(child.Wait());
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(segment), data);
}

// With standard input, output and error closed the segment still gets a
// descriptor above them, so that output written to them does not reach it.
TEST_F(ProcessTest, SegmentsNeverTakeTheStandardDescriptors) {
  const Bytes data = mmf_test::Pattern(70000, 24);
  const std::u16string stem = Path16("run");
  const std::string segment = Path("run.dat");
  const auto result = RunChecksInChild([&] {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    MemMapFileIO w(kLarge, kG);
    w.OpenWriterW(stem.c_str(), u"dat", false);
    const std::vector<int> fds = DescriptorsOn(segment);
    int low = 0;
    for (const int fd : fds) low += fd <= 2 ? 1 : 0;
    // What a daemon's stray output would do; fails harmlessly when fd 2 is
    // not open.
    (void)!::write(2, "stray output", 12);
    const bool appended = w.Append(data.data(), 70000) == 0;
    w.Close();
    // The standard descriptors are closed here: the verdict is the exit code.
    if (fds.empty()) return 10;
    if (low != 0) return 11;
    if (!appended) return 12;
    return 0;
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 0) << "10: no segment descriptor, 11: one below 3, 12: append failed";
  EXPECT_EQ(mmf_test::ReadFile(segment), data);
}

}  // namespace
}  // namespace MemMappedFileIO
