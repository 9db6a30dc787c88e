// Marshal: unmanaged copies of host strings, and its test seam.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MemMappedFileIO/host/Host.h"
#include "MemMappedFileIO/host/Testing.h"

namespace MemMappedFileIO::host {
namespace {

using testing::MarshalOp;

TEST(MarshalTest, CopiesNullTerminatedUtf16) {
  // The explicit count of 4 keeps the embedded null in the text; without it the literal would end
  // at "ab".
  const std::u16string text(u"ab\0c", 4);
  const IntPtr copy = Marshal::StringToHGlobalUni(String(text.data(), text.size()));
  ASSERT_NE(copy, IntPtr::Zero);
  const auto* chars = static_cast<const char16_t*>(copy.ToPointer());
  // Five units are compared: the four of the text and the terminator after them. A copy that
  // stopped at the embedded null would fail here.
  EXPECT_EQ(std::u16string(chars, 5), std::u16string(u"ab\0c\0", 5));
  Marshal::FreeHGlobal(copy);

  const IntPtr empty = Marshal::StringToHGlobalUni(String(u""));
  // An empty string still gets a block of its own, holding just the terminator, so its result
  // differs from that of a null string.
  ASSERT_NE(empty, IntPtr::Zero);
  EXPECT_EQ(static_cast<const char16_t*>(empty.ToPointer())[0], u'\0');
  Marshal::FreeHGlobal(empty);
}

TEST(MarshalTest, NullStringGivesZeroAndZeroFreesNothing) {
  const testing::ScopedMarshalSeam seam;
  // The count is compared with this starting value, not with zero, so blocks already outstanding
  // do not disturb the test.
  const std::int64_t before = testing::OutstandingHGlobals();
  EXPECT_EQ(Marshal::StringToHGlobalUni(String()), IntPtr::Zero);
  Marshal::FreeHGlobal(IntPtr::Zero);
  EXPECT_EQ(testing::OutstandingHGlobals(), before);
}

TEST(MarshalTest, FailedCopyRaisesAndAllocatesNothing) {
  const testing::ScopedMarshalSeam seam;
  const std::int64_t before = testing::OutstandingHGlobals();
  // The 2 counts calls from here: "one" succeeds, "two" raises and "three" succeeds again.
  testing::FailStringToHGlobalUni(2);
  testing::StartRecordingMarshal();
  const IntPtr first = Marshal::StringToHGlobalUni(String(u"one"));
  try {
    (void)Marshal::StringToHGlobalUni(String(u"two"));
    ADD_FAILURE() << "the second copy should raise";
  } catch (const OutOfMemoryException& e) {
    EXPECT_EQ(e.Message().View(), u"Insufficient memory to continue the execution of the program.");
  }
  // Only the block of "one" is outstanding; the failed call added nothing to the count.
  EXPECT_EQ(testing::OutstandingHGlobals(), before + 1);
  // The failure was for one call only.
  const IntPtr third = Marshal::StringToHGlobalUni(String(u"three"));
  // Freed in reverse order, so the recorded addresses show which call released which block.
  Marshal::FreeHGlobal(third);
  Marshal::FreeHGlobal(first);
  const auto calls = testing::StopRecordingMarshal();
  EXPECT_EQ(testing::OutstandingHGlobals(), before);

  // Three copies and two frees, in call order. The failed copy is recorded too, with its text but
  // a null address.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].op, MarshalOp::kStringToHGlobalUni);
  EXPECT_EQ(calls[0].text, u"one");
  EXPECT_EQ(calls[0].address, first.ToPointer());
  EXPECT_FALSE(calls[0].raised);
  EXPECT_EQ(calls[1].text, u"two");
  EXPECT_TRUE(calls[1].raised);
  EXPECT_EQ(calls[1].address, nullptr);
  EXPECT_EQ(calls[2].text, u"three");
  EXPECT_EQ(calls[3].op, MarshalOp::kFreeHGlobal);
  EXPECT_EQ(calls[3].address, third.ToPointer());
  EXPECT_EQ(calls[4].address, first.ToPointer());
}

}  // namespace
}  // namespace MemMappedFileIO::host
