// What a forked child gives up at the core's request: a descriptor closed
// at once, a shared mapped range replaced by private zero pages whose
// stores never reach the parent's file, and a hook run in the child; a
// request ended before the fork gives up nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Fork.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO::core {
namespace {

class ForkTest : public mmf_test::TempDirTest {};

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What the child found, one bit per fault; 0 when all is as asked.
enum ChildFault : int {
  kKeptTheDescriptor = 1,
  kLostTheEndedOnesDescriptor = 2,
  kRangeNotZero = 4,
  kHookNotRun = 8,
  kHookRanTwiceOrForEnded = 16,
};

TEST_F(ForkTest, ChildClosesTheDescriptorZeroesTheRangeAndRunsTheHook) {
  const std::size_t page = Mapping::PageSize();
  const std::vector<unsigned char> bytes = mmf_test::Pattern(page, 3);
  WriteFile("given", bytes);
  WriteFile("kept", bytes);
  File given;
  File kept;
  ASSERT_TRUE(File::Open(Path("given"), O_RDWR, &given).ok());
  ASSERT_TRUE(File::Open(Path("kept"), O_RDWR, &kept).ok());
  Mapping mapping;
  ASSERT_TRUE(Mapping::Map(given.fd(), given.path(), 0, page, /*writable=*/true,
                           Mapping::Use::kInPlace, &mapping)
                  .ok());

  static int hookRuns = 0;
  static int endedHookRuns = 0;
  hookRuns = 0;
  endedHookRuns = 0;
  ChildRelease* release = GiveUpInChild({.fd = given.fd(),
                                         .range = mapping.data(),
                                         .length = page,
                                         .hook = [](void* runs) { ++*static_cast<int*>(runs); },
                                         .arg = &hookRuns});
  ASSERT_NE(release, nullptr);
  ChildRelease* ended = GiveUpInChild({.fd = kept.fd(),
                                       .hook = [](void* runs) { ++*static_cast<int*>(runs); },
                                       .arg = &endedHookRuns});
  ASSERT_NE(ended, nullptr);
  KeepInChild(ended);
  KeepInChild(nullptr);  // allowed, changes nothing

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int faults = 0;
    if (IsOpen(given.fd())) faults |= kKeptTheDescriptor;
    if (!IsOpen(kept.fd())) faults |= kLostTheEndedOnesDescriptor;
    auto* range = static_cast<unsigned char*>(mapping.data());
    for (std::size_t i = 0; i < page; ++i) {
      if (range[i] != 0) {
        faults |= kRangeNotZero;
        break;
      }
    }
    std::memset(range, 0xA5, page);  // must stay the child's own
    if (hookRuns == 0) faults |= kHookNotRun;
    if (hookRuns > 1 || endedHookRuns != 0) faults |= kHookRanTwiceOrForEnded;
    ::_exit(faults);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "faults the child found (bits of ChildFault)";

  // The parent keeps all of it, and its file has none of the child's stores.
  EXPECT_EQ(hookRuns, 0);
  EXPECT_TRUE(IsOpen(given.fd()));
  EXPECT_EQ(std::memcmp(mapping.data(), bytes.data(), page), 0);
  KeepInChild(release);
  mapping.Reset();
  EXPECT_EQ(mmf_test::ReadFile(Path("given")), bytes);
}

}  // namespace
}  // namespace MemMappedFileIO::core
