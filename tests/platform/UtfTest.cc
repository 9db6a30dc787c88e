// The library's UTF-8/UTF-16 unit against utfcpp, an independent
// implementation: on seeded random text, valid and not, both accept and
// refuse the same inputs and agree on every conversion.

#include <gtest/gtest.h>
#include <utf8.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

#include "MemMappedFileIO/common/Utf.h"

namespace MemMappedFileIO::common {
namespace {

// utfcpp's verdict: the converted text, or false when it refuses.
bool OracleToUtf16(const std::string& in, std::u16string* out) {
  out->clear();
  try {
    utf8::utf8to16(in.begin(), in.end(), std::back_inserter(*out));
  } catch (const utf8::exception&) {
    return false;
  }
  return true;
}

bool OracleToUtf8(const std::u16string& in, std::string* out) {
  out->clear();
  try {
    utf8::utf16to8(in.begin(), in.end(), std::back_inserter(*out));
  } catch (const utf8::exception&) {
    return false;
  }
  return true;
}

// Units biased towards the interesting ranges: ASCII, two and three byte
// forms, surrogates of both halves, and the top of the plane.
char16_t RandomUnit(std::mt19937& rng) {
  switch (rng() % 6) {
    case 0:
      return static_cast<char16_t>(1 + rng() % 0x7F);
    case 1:
      return static_cast<char16_t>(0x80 + rng() % 0x780);
    case 2:
      return static_cast<char16_t>(0xD800 + rng() % 0x400);
    case 3:
      return static_cast<char16_t>(0xDC00 + rng() % 0x400);
    case 4:
      return static_cast<char16_t>(0xE000 + rng() % 0x2000);
    default:
      return static_cast<char16_t>(1 + rng() % 0xFFFF);
  }
}

TEST(UtfTest, Utf16ToUtf8AgreesWithTheOracle) {
  std::mt19937 rng(16);
  for (int run = 0; run < 20000; ++run) {
    std::u16string in(rng() % 12, u'a');
    for (auto& u : in) u = RandomUnit(rng);
    std::string ours, theirs;
    const bool ok = Utf16ToUtf8(in, &ours);
    ASSERT_EQ(ok, OracleToUtf8(in, &theirs)) << "run " << run;
    if (ok) {
      ASSERT_EQ(ours, theirs) << "run " << run;
      ASSERT_EQ(Utf16ToUtf8Lossy(in), theirs);
    }
    const std::u16string terminated = in.substr(0, in.find(u'\0'));
    ASSERT_EQ(IsWellFormedUtf16(terminated.c_str()), OracleToUtf8(terminated, &theirs));
  }
}

TEST(UtfTest, Utf8ToUtf16AgreesWithTheOracle) {
  std::mt19937 rng(8);
  for (int run = 0; run < 20000; ++run) {
    std::string in;
    if (run % 2 == 0) {
      // Valid text, then maybe one byte changed, dropped or added.
      std::u16string text(rng() % 10, u'a');
      for (auto& u : text) u = RandomUnit(rng);
      if (!OracleToUtf8(text, &in)) in = "x";
      if (!in.empty() && rng() % 2 == 0) {
        in[rng() % in.size()] = static_cast<char>(rng());
      } else if (!in.empty() && rng() % 2 == 0) {
        in.pop_back();
      }
    } else {
      in.resize(rng() % 10);
      for (auto& c : in) c = static_cast<char>(0x80 + rng() % 0x80);
    }
    std::u16string ours, theirs;
    const bool ok = Utf8ToUtf16(in, &ours);
    ASSERT_EQ(ok, OracleToUtf16(in, &theirs)) << "run " << run;
    if (ok) {
      ASSERT_EQ(ours, theirs) << "run " << run;
    }
  }
}

TEST(UtfTest, LossyFormReplacesOnlyUnpairedSurrogates) {
  const std::u16string in = {
      u'a', char16_t(0xD800), u'b', char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDC00)};
  EXPECT_EQ(Utf16ToUtf8Lossy(in),
            "a\xEF\xBF\xBD"
            "b\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace MemMappedFileIO::common
