// The core's checks of what a path names: a regular file with exactly one
// name (the one a recording may cut, replace or remove as its own), and
// the last component of a path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "MemMappedFileIO/core/File.h"
#include "support/TestSupport.h"

namespace mmf_test {
namespace {

namespace core = MemMappedFileIO::core;
namespace fs = std::filesystem;

class SoleRegularTest : public TempDirTest {};

// Each kind of entry at dir()/"it": only a regular file of one name is
// sole, and a link to one is not (not followed), while the plain regular
// file check follows it.
TEST_F(SoleRegularTest, OnlyARegularFileOfOneNameItself) {
  const struct {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    bool sole;
    bool regularThroughLinks;
  } cases[] = {
      {"regular file", [](const fs::path& d) { std::ofstream(d / "it") << "x"; }, true, true},
      {"hard-linked file",
       [](const fs::path& d) {
         std::ofstream(d / "it") << "x";
         fs::create_hard_link(d / "it", d / "other");
       },
       false, true},
      {"link to a regular file",
       [](const fs::path& d) {
         std::ofstream(d / "target") << "x";
         fs::create_symlink(d / "target", d / "it");
       },
       false, true},
      {"directory", [](const fs::path& d) { fs::create_directory(d / "it"); }, false, false},
      {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "it").c_str(), 0600), 0); }, false,
       false},
      {"nothing", [](const fs::path&) {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path d = dir() / c.what;
    fs::create_directory(d);
    c.make(d);
    const std::string it = (d / "it").string();
    EXPECT_EQ(core::IsSoleRegularEntry(it), c.sole);
    EXPECT_EQ(core::IsRegularFile(it), c.regularThroughLinks);
    struct stat st {};
    if (core::LstatPath(it, &st).ok()) {
      EXPECT_EQ(core::IsSoleRegular(st), c.sole);
    }
  }
}

// A file whose second name goes is sole again: the check is of the file
// as it is now.
TEST_F(SoleRegularTest, FollowsTheLinkCountAsItChanges) {
  WriteFile("it", {1, 2, 3});
  fs::create_hard_link(dir() / "it", dir() / "other");
  EXPECT_FALSE(core::IsSoleRegularEntry(Path("it")));
  fs::remove(dir() / "other");
  EXPECT_TRUE(core::IsSoleRegularEntry(Path("it")));
}

TEST(BaseNameTest, LastComponent) {
  EXPECT_EQ(core::BaseName("/data/run1.dat"), "run1.dat");
  EXPECT_EQ(core::BaseName("rec/run.dat"), "run.dat");
  EXPECT_EQ(core::BaseName("run.dat"), "run.dat");
  EXPECT_EQ(core::BaseName("/run.dat"), "run.dat");
  EXPECT_EQ(core::BaseName("rec/"), "");
  EXPECT_EQ(core::BaseName(""), "");
}

}  // namespace
}  // namespace mmf_test
