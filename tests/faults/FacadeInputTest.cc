// Bad host input at MMFWriter: null strings, invalid UTF-16, embedded NULs,
// huge and negative counts, null data. Each gives a clear exception (or a
// normal return where nothing is wrong), nothing crashes, and the stream
// written before is intact afterwards.

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "FaultTestUtil.h"
#include "MemMappedFileIO/MMFWriter.h"
#include "MemMappedFileIO/host/Exception.h"
#include "MemMappedFileIO/host/String.h"

namespace MemMappedFileIO {
namespace {

using fault_test::kG;
using fault_test::RunChecksInChild;
using Bytes = std::vector<unsigned char>;

using mmf_test::kLarge;
constexpr char16_t kAllocationMessage[] = u"Internal memory Allocation Error !!! ";

enum class Raises { kNothing, kArgumentNull, kAllocationError };

// What a call raised.
struct Outcome {
  Raises raised = Raises::kNothing;
  std::u16string paramName;
  bool other = false;  // anything else: a failure
};

Outcome Call(const std::function<void()>& call) {
  Outcome o;
  try {
    call();
  } catch (const host::ArgumentNullException& e) {
    o.raised = Raises::kArgumentNull;
    o.paramName = std::u16string(e.ParamName().View());
  } catch (const host::Exception& e) {
    if (typeid(e) == typeid(host::Exception) && e.Message().View() == kAllocationMessage) {
      o.raised = Raises::kAllocationError;
    } else {
      o.other = true;
    }
  } catch (...) {
    o.other = true;
  }
  return o;
}

// A: the bytes appended before the bad call; B: those offered after it.
enum class Content { kA, kAB, kB };

struct InputCase {
  const char* name;
  // The bad call, on a writer open on <dir>/run.dat holding A.
  std::function<void(MMFWriter&, const std::u16string& dir)> call;
  Raises raises;
  const char16_t* paramName;                           // for kArgumentNull
  bool bAccepted;                                      // whether appending B afterwards succeeds
  std::vector<std::pair<std::string, Content>> files;  // after Close
};

std::u16string WithNul(std::u16string before, const std::u16string& after) {
  before.push_back(u'\0');
  return before + after;
}

const unsigned char kSome[16] = {1, 2, 3};
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

const InputCase kCases[] = {
    {"NullPath",
     [](MMFWriter& w, auto&) { w.Open(nullptr, u"dat", false); },
     Raises::kArgumentNull,
     u"AIFilepathWithoutExtension",
     true,
     {{"run.dat", Content::kAB}}},
    {"NullExtension",
     [](MMFWriter& w, auto& d) { w.Open(d + u"/x", nullptr, true); },
     Raises::kArgumentNull,
     u"AIFileExtension",
     true,
     {{"run.dat", Content::kAB}}},
    {"BothNull",
     [](MMFWriter& w, auto&) { w.Open(host::String(), host::String(), false); },
     Raises::kArgumentNull,
     u"AIFilepathWithoutExtension",
     true,
     {{"run.dat", Content::kAB}}},
    // A name no file can carry: Open reports nothing, as the writer's open
    // does; it finishes run.dat first, and every append after fails.
    {"UnpairedSurrogateInPath",
     [](MMFWriter& w, auto& d) { w.Open(d + u"/x" + char16_t(0xD800), u"dat", false); },
     Raises::kNothing,
     nullptr,
     false,
     {{"run.dat", Content::kA}}},
    {"UnpairedSurrogateInExtension",
     [](MMFWriter& w, auto& d) { w.Open(d + u"/x", std::u16string(1, char16_t(0xDC00)), false); },
     Raises::kNothing,
     nullptr,
     false,
     {{"run.dat", Content::kA}}},
    // The copy handed to the writer is null-terminated, so a name ends at
    // its first NUL: "run<NUL>evil" names run1.dat (the counter runs on),
    // "dat<NUL>x" the extension dat. Nothing is named after the NUL.
    {"NulInPath",
     [](MMFWriter& w, auto& d) {
       w.Open(host::String(WithNul(d + u"/run", u"evil")), u"dat", false);
     },
     Raises::kNothing,
     nullptr,
     true,
     {{"run.dat", Content::kA}, {"run1.dat", Content::kB}}},
    {"NulInExtension",
     [](MMFWriter& w, auto& d) { w.Open(d + u"/run", host::String(WithNul(u"dat", u"x")), false); },
     Raises::kNothing,
     nullptr,
     true,
     {{"run.dat", Content::kA}, {"run1.dat", Content::kB}}},
    {"NegativeCount",
     [](MMFWriter& w, auto&) { w.Append(kSome, -1); },
     Raises::kAllocationError,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"MostNegativeCount",
     [](MMFWriter& w, auto&) { w.Append(kSome, kMin); },
     Raises::kAllocationError,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"NullData",
     [](MMFWriter& w, auto&) { w.Append(nullptr, 10); },
     Raises::kAllocationError,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"NullDataHugeCount",
     [](MMFWriter& w, auto&) { w.Append(nullptr, kMax); },
     Raises::kAllocationError,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    // Nothing is read for a count of 0, whatever the address.
    {"NullDataNoBytes",
     [](MMFWriter& w, auto&) { w.Append(nullptr, 0); },
     Raises::kNothing,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"BogusAddressNoBytes",
     [](MMFWriter& w, auto&) { w.Append(host::IntPtr(reinterpret_cast<const void*>(8)), 0); },
     Raises::kNothing,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"RepeatNullData",
     [](MMFWriter& w, auto&) { w.TestAppend(nullptr, 10, 3); },
     Raises::kAllocationError,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"RepeatNegativeCount",
     [](MMFWriter& w, auto&) { w.TestAppend(kSome, kMin, 2); },
     Raises::kAllocationError,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
    {"RepeatNegativeRepeats",
     [](MMFWriter& w, auto&) { w.TestAppend(kSome, 16, std::numeric_limits<std::int32_t>::min()); },
     Raises::kNothing,
     nullptr,
     true,
     {{"run.dat", Content::kAB}}},
};

class FacadeInputTest : public mmf_test::TempDirTest,
                        public ::testing::WithParamInterface<InputCase> {};

TEST_P(FacadeInputTest, ClearOutcomeAndNothingLost) {
  const InputCase& c = GetParam();
  const Bytes a = mmf_test::Pattern(5000, 21), b = mmf_test::Pattern(3000, 22);
  const std::u16string d = mmf_test::ToU16(dir().string());
  {
    MMFWriter w(kLarge, kG);
    w.Open(d + u"/run", u"dat", false);
    w.Append(a.data(), static_cast<std::int64_t>(a.size()));

    const Outcome o = Call([&] { c.call(w, d); });
    EXPECT_FALSE(o.other);
    EXPECT_EQ(o.raised, c.raises);
    if (c.raises == Raises::kArgumentNull) {
      EXPECT_EQ(o.paramName, c.paramName);
    }

    const Outcome after = Call([&] { w.Append(b.data(), static_cast<std::int64_t>(b.size())); });
    EXPECT_FALSE(after.other);
    EXPECT_EQ(after.raised, c.bAccepted ? Raises::kNothing : Raises::kAllocationError);
    w.Close();
    w.Dispose();
  }
  std::vector<std::string> names;
  for (const auto& [name, content] : c.files) {
    names.push_back(name);
    Bytes want = content == Content::kB ? b : a;
    if (content == Content::kAB) want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(mmf_test::ReadFile(Path(name)), want) << name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(mmf_test::ListDir(dir()), names);
}

INSTANTIATE_TEST_SUITE_P(Faults, FacadeInputTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A huge count over bytes that exist (a terabyte of address space, reserved
// and never backed). The bytes that fit the segment's real length go in and
// the rest fails as a view that cannot be mapped. A growth the system refuses
// (here the process's file size limit, without touching the disk) is counted
// as made, so later appends fail too. A count near the 64-bit limit asks for
// a length that cannot even be expressed: no growth is made or counted, and
// the writer goes on after the bytes that went in.
TEST_F(FacadeInputTest, HugeCountOverReadableMemory) {
  const std::string segment = Path("run.dat");
  const std::u16string stem = Path16("run");
  EXPECT_CHILD_OK(RunChecksInChild([&] {
    struct rlimit limit;
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    limit.rlim_cur = 16 << 20;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // A terabyte where the address space has room; a ThreadSanitizer build
    // leaves less of it to the program, and there a smaller reservation
    // (still far past the file size limit) takes the same path.
    std::int64_t reserved = std::int64_t{1} << 40;
    void* zeros = MAP_FAILED;
    for (;; reserved /= 2) {
      zeros = ::mmap(nullptr, static_cast<std::size_t>(reserved), PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (zeros != MAP_FAILED || reserved <= (std::int64_t{1} << 36)) break;
    }
    EXPECT_NE(zeros, MAP_FAILED);
    if (zeros == MAP_FAILED) return 1;
    const Bytes a = mmf_test::Pattern(5000, 23);
    const struct {
      std::int64_t count;
      bool growthCounted;
    } cases[] = {{reserved, true}, {kMax - kG, false}, {kMax - 1, false}, {kMax, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.count);
      {
        MMFWriter w(kLarge, kG);
        w.Open(stem, u"dat", false);
        w.Append(a.data(), 5000);
        EXPECT_EQ(Call([&] { w.Append(zeros, c.count); }).raised, Raises::kAllocationError);
        EXPECT_EQ(Call([&] { w.Append(a.data(), 10); }).raised,
                  c.growthCounted ? Raises::kAllocationError : Raises::kNothing);
        w.Close();
      }
      // A, then the huge append's zeros up to the end of the real length,
      // then the ten bytes where the writer went on.
      Bytes want = a;
      want.resize(static_cast<std::size_t>(kG), 0);
      if (!c.growthCounted) want.insert(want.end(), a.begin(), a.begin() + 10);
      EXPECT_EQ(mmf_test::ReadFile(segment), want);
    }
    return 0;
  }));
}

}  // namespace
}  // namespace MemMappedFileIO
