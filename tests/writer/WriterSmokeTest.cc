/*
 * Sends one pattern through a small writer, then checks the segment lengths and that the joined
 * files equal the input.
 */
#include <gtest/gtest.h>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/TestSupport.h"

namespace MemMappedFileIO {
namespace {

class WriterSmokeTest : public mmf_test::TempDirTest {};

TEST_F(WriterSmokeTest, WritesTrimsAndRollsOver) {
  const auto data = mmf_test::Pattern(300000, 1);
  {
    MemMapFileIO w(65536, 65536);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);
    EXPECT_EQ(w.Append(data.data(), 100), 0);
    // Only 65436 of the 65536 bytes are left and another step would pass the limit, so run1.dat
    // takes the whole append.
    EXPECT_EQ(w.Append(data.data() + 100, 299900), 0);
    w.Close();
  }
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 100);
  EXPECT_EQ(mmf_test::FileLength(Path("run1.dat")), 299900);
  auto a = mmf_test::ReadFile(Path("run.dat"));
  auto b = mmf_test::ReadFile(Path("run1.dat"));
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(a, data);
}

}  // namespace
}  // namespace MemMappedFileIO
