// Host strings and exceptions.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "MemMappedFileIO/host/Host.h"

namespace MemMappedFileIO::host {
namespace {

TEST(HostStringTest, NullIsDistinctFromEmpty) {
  // The typed variable goes through the conversion from a character pointer, a different route
  // from the nullptr literal used below.
  const char16_t* none = nullptr;
  const String fromNullPointer = none;
  const String fromNullUtf8 = static_cast<const char*>(nullptr);
  const String empty = u"";
  EXPECT_TRUE(String().IsNull());
  EXPECT_TRUE(String(nullptr).IsNull());
  EXPECT_TRUE(fromNullPointer.IsNull());
  EXPECT_TRUE(fromNullUtf8.IsNull());
  EXPECT_EQ(fromNullPointer.Data(), nullptr);
  EXPECT_FALSE(empty.IsNull());
  EXPECT_NE(empty.Data(), nullptr);
  EXPECT_EQ(empty.Length(), 0u);
  EXPECT_NE(String(), empty);
  // Only a null pointer makes a null string; an empty std::string has a value and so becomes the
  // empty string.
  EXPECT_EQ(String(std::string()), empty);
}

TEST(HostStringTest, KeepsUtf16AsGiven) {
  // Both this string and the host string below are built with a length, so the null in the middle
  // counts as a character.
  const std::u16string withNull(u"a\0b", 3);
  const String counted(withNull.data(), withNull.size());
  EXPECT_EQ(counted.Length(), 3u);
  EXPECT_EQ(counted.View(), withNull);
  // An unpaired surrogate is kept, and shown as U+FFFD in UTF-8.
  const std::u16string lone = {u'x', char16_t(0xD800), u'y'};
  const String broken(lone);
  EXPECT_EQ(broken.View(), lone);
  // Only the conversion is lossy: the lone D800 becomes the three bytes EF BF BD, while the UTF-16
  // view above still returns it unchanged.
  EXPECT_EQ(broken.ToUtf8(), "x\xEF\xBF\xBDy");
}

TEST(HostStringTest, DecodesUtf8) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // Each case is checked in both directions. For the pair, the bytes decode to U+1F600; less
  // 0x10000 that is 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200 give
  // DE00.
  const Case cases[] = {
      {"/data/run", u"/data/run"},
      {"gr\xC3\xBC\xC3\x9F", u"gr\u00FC\u00DF"},                                 // 2-byte forms
      {"\xE2\x82\xAC", u"\u20AC"},                                               // 3-byte form
      {"\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},  // pair
      {"", u""},
  };
  for (const Case& c : cases) {
    const String s = c.utf8;
    EXPECT_EQ(s.View(), c.utf16) << c.utf8;
    EXPECT_EQ(s.ToUtf8(), c.utf8);
  }
}

TEST(HostStringTest, RejectsMalformedUtf8) {
  // Malformed input raises instead of being replaced. The overlong forms would decode to 0x2F, ED
  // A0 80 to D800 and F4 90 80 80 to 0x110000. An unpaired surrogate is thus accepted from UTF-16
  // but not from UTF-8.
  const std::string cases[] = {
      "\x80",              // stray continuation byte
      "\xC3",              // truncated
      "\xE2\x82",          // truncated
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",              // not a lead byte
      "ab\xC3(",           // bad continuation
  };
  for (const std::string& bad : cases) {
    // The cast makes this an expression; a bare String(bad); would declare a new variable named
    // bad and convert nothing. PrintToString escapes the bytes that are not printable.
    EXPECT_THROW((void)String(bad), ArgumentException) << testing::PrintToString(bad);
  }
}

TEST(HostExceptionTest, MessageAsGivenAndWhatInUtf8) {
  const Exception e(u"Stra\u00DFe !!! ");
  EXPECT_EQ(e.Message().View(), u"Stra\u00DFe !!! ");
  // The literal is split because a hex escape takes every hex digit that follows, so the "e" would
  // otherwise join \x9F.
  EXPECT_STREQ(e.what(),
               "Stra\xC3\x9F"
               "e !!! ");
  const Exception copy = e;  // copies share the message
  EXPECT_EQ(copy.Message(), e.Message());
  // A null message stays null in Message(), yet what() still returns a usable empty C string.
  EXPECT_STREQ(Exception(String()).what(), "");
  EXPECT_TRUE(Exception(String()).Message().IsNull());

  try {
    throw Exception(u"seen by plain C++");
  } catch (const std::exception& caught) {
    EXPECT_STREQ(caught.what(), "seen by plain C++");
  }
}

TEST(HostExceptionTest, ArgumentNullNamesTheParameter) {
  try {
    throw ArgumentNullException(u"AIFileExtension");
  } catch (const Exception& caught) {
    // typeid on the reference gives the dynamic type, so this proves that catching by the base
    // class kept the thrown object whole. It must hold before the dynamic_cast below, which would
    // throw on a mismatch.
    ASSERT_EQ(typeid(caught), typeid(ArgumentNullException));
    EXPECT_EQ(caught.Message().View(), u"Value cannot be null. (Parameter 'AIFileExtension')");
    EXPECT_EQ(dynamic_cast<const ArgumentException&>(caught).ParamName().View(),
              u"AIFileExtension");
  }
}

TEST(HostIntPtrTest, CarriesTheAddress) {
  int value = 7;
  const IntPtr p(&value);
  EXPECT_EQ(p.ToPointer(), &value);
  EXPECT_EQ(IntPtr(static_cast<const int*>(&value)).ToPointer(), &value);
  EXPECT_EQ(IntPtr::Zero.ToPointer(), nullptr);
  EXPECT_EQ(IntPtr(nullptr), IntPtr::Zero);
  EXPECT_NE(p, IntPtr::Zero);
}

}  // namespace
}  // namespace MemMappedFileIO::host
