// The core's mappings, driven directly: what a mapping reads, a fault-in of
// a range the file was cut below, and a guarded copy out of it and into it
// after the cut, which fail instead of raising SIGBUS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO::core {
namespace {

class MappingTest : public mmf_test::TempDirTest {};

TEST_F(MappingTest, ReadsTheFileAndFailsCleanlyOnceItIsCut) {
  const std::size_t page = Mapping::PageSize();
  ASSERT_GT(page, 0u);
  ASSERT_EQ(page & (page - 1), 0u);
  const std::vector<unsigned char> bytes = mmf_test::Pattern(4 * page, 8);
  WriteFile("in", bytes);
  File file;
  ASSERT_TRUE(File::Open(Path("in"), O_RDWR, &file).ok());
  EXPECT_EQ(RegularFileLength(file.fd()), static_cast<std::int64_t>(4 * page));

  Mapping mapping;
  ASSERT_TRUE(Mapping::Map(file.fd(), file.path(), static_cast<std::int64_t>(page), 3 * page,
                           /*writable=*/true, Mapping::Use::kSequentialRead, &mapping)
                  .ok());
  ASSERT_TRUE(mapping.Populate(0, 3 * page).ok());
  EXPECT_EQ(std::memcmp(mapping.data(), bytes.data() + page, 3 * page), 0);

  // Cut below the mapped range's second page.
  ASSERT_TRUE(file.Cut(static_cast<std::int64_t>(2 * page)).ok());
  EXPECT_TRUE(mapping.Populate(0, page / 2).ok());  // still within the file
  const Status cut = mapping.Populate(page, page);
  EXPECT_EQ(cut.error(), EFAULT);
  EXPECT_EQ(cut.call(), Syscall::kMadvise);
  EXPECT_EQ(cut.path(), Path("in"));

  auto* past = static_cast<unsigned char*>(mapping.data()) + page;
  std::vector<unsigned char> out(page);
  {
    const platform::GuardedSource guard(past, page);
    EXPECT_FALSE(platform::GuardedCopyToView(out.data(), past, page));
  }
  EXPECT_FALSE(platform::GuardedCopyToView(past, out.data(), page));

  mapping.Reset();
  EXPECT_FALSE(mapping.IsMapped());
  const Status bad = Mapping::Map(-1, "nothing", 0, page, false, Mapping::Use::kInPlace, &mapping);
  EXPECT_EQ(bad.error(), EBADF);
  EXPECT_EQ(bad.call(), Syscall::kMmap);
  EXPECT_FALSE(mapping.IsMapped());
}

TEST_F(MappingTest, RegularFileLengthRefusesOtherKinds) {
  File directory;
  ASSERT_TRUE(File::Open(dir().string(), O_RDONLY | O_DIRECTORY, &directory).ok());
  EXPECT_EQ(RegularFileLength(directory.fd()), -1);
  EXPECT_EQ(RegularFileLength(-1), -1);
}

}  // namespace
}  // namespace MemMappedFileIO::core
