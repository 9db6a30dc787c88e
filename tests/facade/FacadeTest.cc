// MMFWriter: the failure table, normal returns, dispose, the constructor's
// allocation and the data path.
#include <errno.h>
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "FacadeTestSupport.h"
#include "MemMappedFileIO/MemMapFileIO.h"

namespace MemMappedFileIO::facade_test {
namespace {

using platform::testing::FailSyscall;
using platform::testing::Syscall;

// Pins down what a caller of MMFWriter can observe: the text of raised exceptions and the names,
// lengths and bytes of the files left behind. Two tests run tables of small lambdas against a
// fresh writer per row, and the others play one scenario each. Capture turns a raised
// host::Exception into a value to compare, while hooks and injected system call faults produce
// failures that are hard to provoke. File lengths serve as evidence of release, since an open
// segment has whole steps of 65536 bytes and a released one just the bytes written.
constexpr std::int64_t kLimit = 1LL << 30;
constexpr std::int64_t kStep = 65536;

// Makes the constructor's allocation yield no storage.
void NoStorage() {
  // Null instead of an exception leaves the object without a writer. The hook stays in force until
  // the hooks are reset, so it must be set before the writer is constructed.
  facade::testing::Hooks().allocate = [](std::size_t) -> void* { return nullptr; };
}

// Each row brings a fresh writer into a state and makes one call, which must raise exactly
// host::Exception with the given text. Where the writer still exists it is then used again, to
// show that the failure did no lasting harm.
TEST_F(FacadeTest, EachFailureRaisesItsExactMessage) {
  const auto data = mmf_test::Pattern(100, 1);
  const void* bytes = data.data();
  const host::String run = Stem("run");
  const host::String missing = Stem("no-such-dir/run");
  using Step = std::function<void(MMFWriter&)>;
  const Step nothing = [](MMFWriter&) {};
  const Step open = [&](MMFWriter& w) { w.Open(run, u"dat", false); };
  struct Case {
    const char* name;
    bool noStorage;
    Step before;  // brings the writer into the state of the case
    Step call;    // must raise `message`
    const char16_t* message;
    // A length of 0 means that Open created the segment and the release cut it from 65536 to
    // nothing, because the failing call wrote no bytes.
    std::int64_t runDatLength;  // afterwards; -1: no file
  };
  // The rows also fix which error wins. On a writer that was never opened, 100 bytes raise
  // kBlockError but -5 bytes raise kAllocationError, so a bad count takes precedence over the
  // missing segment.
  const Case cases[] = {
      {"no storage: Open", true, nothing, open, kNoWriter, -1},
      {"no storage: Close", true, nothing, [](MMFWriter& w) { w.Close(); }, kNoWriter, -1},
      {"no storage: Append", true, nothing, [&](MMFWriter& w) { w.Append(bytes, 100); }, kNoWriter,
       -1},
      {"no storage: TestAppend", true, nothing, [&](MMFWriter& w) { w.TestAppend(bytes, 100, 1); },
       kNoWriter, -1},
      {"disposed: Open", false, [](MMFWriter& w) { w.Dispose(); }, open, kNoWriter, -1},
      {"disposed: Close", false, [](MMFWriter& w) { w.Dispose(); }, [](MMFWriter& w) { w.Close(); },
       kNoWriter, -1},
      {"disposed: Append", false, [](MMFWriter& w) { w.Dispose(); },
       [&](MMFWriter& w) { w.Append(bytes, 100); }, kNoWriter, -1},
      {"disposed: TestAppend", false, [](MMFWriter& w) { w.Dispose(); },
       [&](MMFWriter& w) { w.TestAppend(bytes, 100, 2); }, kNoWriter, -1},
      {"never opened: Append", false, nothing, [&](MMFWriter& w) { w.Append(bytes, 100); },
       kBlockError, -1},
      {"never opened: TestAppend", false, nothing,
       [&](MMFWriter& w) { w.TestAppend(bytes, 100, 3); }, kBlockError, -1},
      {"closed: Append", false,
       [&](MMFWriter& w) {
         w.Open(run, u"dat", false);
         w.Close();
       },
       [&](MMFWriter& w) { w.Append(bytes, 100); }, kBlockError, 0},
      {"never opened: negative count", false, nothing, [&](MMFWriter& w) { w.Append(bytes, -5); },
       kAllocationError, -1},
      {"open: negative count", false, open, [&](MMFWriter& w) { w.Append(bytes, -5); },
       kAllocationError, 0},
      {"open: TestAppend negative count", false, open,
       [&](MMFWriter& w) { w.TestAppend(bytes, -5, 2); }, kAllocationError, 0},
      {"open: null data", false, open, [](MMFWriter& w) { w.Append(nullptr, 10); },
       kAllocationError, 0},
      {"open: TestAppend null data", false, open,
       [](MMFWriter& w) { w.TestAppend(host::IntPtr::Zero, 10, 2); }, kAllocationError, 0},
      {"segment not created: Append", false, [&](MMFWriter& w) { w.Open(missing, u"dat", false); },
       [&](MMFWriter& w) { w.Append(bytes, 100); }, kAllocationError, -1},
      {"segment not created: TestAppend", false,
       [&](MMFWriter& w) { w.Open(missing, u"dat", false); },
       [&](MMFWriter& w) { w.TestAppend(bytes, 100, 2); }, kAllocationError, -1},
      {"view not mapped: Append", false,
       [&](MMFWriter& w) {
         w.Open(run, u"dat", false);
         // Armed after Open, so the segment exists and it is the append's mapping that fails.
         // Being persistent, the fault also defeats a retry, and it lasts until ClearFaults.
         FailSyscall(Syscall::kMmap, ENOMEM, 1, /*persistent=*/true);
       },
       [&](MMFWriter& w) { w.Append(bytes, 100); }, kAllocationError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the null allocation of an earlier row before the next writer is constructed.
    facade::testing::ResetHooks();
    if (c.noStorage) NoStorage();
    {
      MMFWriter w(kLimit, kStep);
      c.before(w);
      const Raised r = Capture([&] { c.call(w); });
      platform::testing::ClearFaults();  // the writer works again from here
      EXPECT_TRUE(r.raised);
      EXPECT_TRUE(r.plainException);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.what, Utf8(c.message));
      // The view makes this a comparison of text, not of pointers. Rows with kNoWriter are left
      // out because they have no writer that could be opened again.
      if (std::u16string_view(c.message) != kNoWriter) {
        // The failure left the writer in place: it closes, opens and
        // writes again.
        w.Close();
        w.Open(Stem("again"), u"dat", false);
        w.Append(bytes, 10);
        w.Close();
        EXPECT_EQ(mmf_test::FileLength(Path("again.dat")), 10);
      }
    }
    // Read after the scope has ended, when the writer is destroyed and the segment has its final
    // length.
    EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), c.runDatLength);
    // A leftover run.dat would break the later rows that expect -1. Removing a file that does not
    // exist is no error here.
    std::filesystem::remove(Path("run.dat"));
    std::filesystem::remove(Path("again.dat"));
  }
}

// Code that knows only the standard library can catch the host's exception by its std::exception
// base and read the message as narrow text.
TEST_F(FacadeTest, PlainCppCallersCatchStdException) {
  MMFWriter w(kLimit, kStep);
  w.Dispose();
  try {
    w.Close();
    ADD_FAILURE() << "Close after Dispose must raise";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unexpected internal Error");
  }
}

TEST_F(FacadeTest, CallsThatReturnNormally) {
  const auto block = mmf_test::Pattern(100, 2);
  const void* bytes = block.data();
  std::vector<unsigned char> thrice;
  // The block three times over, 300 bytes, as the repeated append must leave it.
  for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), block.begin(), block.end());
  struct Case {
    const char* name;
    std::function<void(MMFWriter&)> call;
    std::vector<unsigned char> content;  // of run.dat afterwards
  };
  // A repeat count of -3 counts as nothing to do, whereas a negative byte count raises, as the
  // failure table shows.
  const Case cases[] = {
      {"Append of 0 bytes", [&](MMFWriter& w) { w.Append(bytes, 0); }, {}},
      {"Append of 0 bytes from null", [](MMFWriter& w) { w.Append(nullptr, 0); }, {}},
      {"TestAppend with count 0", [&](MMFWriter& w) { w.TestAppend(bytes, 100, 0); }, {}},
      {"TestAppend with count -3", [&](MMFWriter& w) { w.TestAppend(bytes, 100, -3); }, {}},
      {"TestAppend of 0 bytes", [&](MMFWriter& w) { w.TestAppend(bytes, 0, 3); }, {}},
      {"Append of 100 bytes", [&](MMFWriter& w) { w.Append(bytes, 100); }, block},
      {"TestAppend 3 times", [&](MMFWriter& w) { w.TestAppend(bytes, 100, 3); }, thrice},
      {"Close twice",
       [](MMFWriter& w) {
         w.Close();
         w.Close();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      MMFWriter w(kLimit, kStep);
      w.Open(Stem("run"), u"dat", false);
      EXPECT_FALSE(Capture([&] { c.call(w); }).raised);
      w.Close();
    }
    // run.dat is not removed between rows. The last row expects an empty file after one that left
    // 300 bytes, so Open must also discard old content.
    EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), c.content);
  }
  // Before Open: a count of 0 and a repeat count of 0 raise nothing either.
  MMFWriter idle(kLimit, kStep);
  // The same calls with 100 bytes to write would raise kBlockError here.
  EXPECT_FALSE(Capture([&] { idle.TestAppend(bytes, 100, 0); }).raised);
  EXPECT_FALSE(Capture([&] { idle.Append(bytes, 0); }).raised);
  EXPECT_FALSE(Capture([&] { idle.Close(); }).raised);
}

TEST_F(FacadeTest, StreamsThroughTheWriterUnchanged) {
  // Small limit: the stream rolls over; enumerate-extension names.
  const auto data = mmf_test::Pattern(300000, 3);
  {
    // Limit and step are equal, so the first segment reaches the limit with a single growth step.
    MMFWriter w(65536, 65536);
    w.Open(Stem("run"), u"dat", true);
    EXPECT_EQ(mmf_test::FileLength(Path("run.dat0")), 65536);
    w.Append(data.data(), 100);
    // 100 + 299900 bytes exceed the limit of 65536, so the writer rolls over first. The block is
    // not split: run.dat0 keeps its 100 bytes and run.dat1 takes all 299900, although that is more
    // than the limit.
    w.Append(data.data() + 100, 299900);
    w.Close();
  }
  EXPECT_EQ(mmf_test::ListDir(dir()), (std::vector<std::string>{"run.dat0", "run.dat1"}));
  auto all = mmf_test::ReadFile(Path("run.dat0"));
  const auto second = mmf_test::ReadFile(Path("run.dat1"));
  EXPECT_EQ(all.size(), 100u);
  // Joined in order, the two segments must give back the 300000 bytes, with nothing lost or
  // repeated at the rollover.
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(all, data);
}

TEST_F(FacadeTest, GranularityNeedsNoObject) {
  EXPECT_EQ(MMFWriter::GetSystemAllocationGranularity(), 65536);
  EXPECT_EQ(MMFWriter::GetSystemAllocationGranularity(),
            MemMapFileIO::GetSystemAllocationGranularity());
  // The query must answer even through an object that never got a writer and has been disposed.
  NoStorage();
  MMFWriter w(kLimit, kStep);
  w.Dispose();
  EXPECT_EQ(w.GetSystemAllocationGranularity(), 65536);
}

TEST_F(FacadeTest, DisposeReleasesOnceAndScopeExitReleasesToo) {
  const auto data = mmf_test::Pattern(1000, 4);
  MMFWriter w(kLimit, kStep);
  w.Open(Stem("run"), u"dat", false);
  w.Append(data.data(), 1000);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);
  w.Dispose();
  // The explicit Dispose trims the file at once, from 65536 to 1000, while w is still in scope.
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 1000);
  EXPECT_FALSE(Capture([&] { w.Dispose(); }).raised);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);

  // Stack semantics: leaving the scope trims the segment as Dispose would.
  {
    MMFWriter scoped(kLimit, kStep);
    scoped.Open(Stem("scoped"), u"dat", false);
    scoped.Append(data.data(), 10);
    EXPECT_EQ(mmf_test::FileLength(Path("scoped.dat")), 65536);
  }
  EXPECT_EQ(mmf_test::FileLength(Path("scoped.dat")), 10);
}

// One object is released by its destructor and the other by Dispose; without an Open, neither may
// leave a file.
TEST_F(FacadeTest, DisposingAnUnopenedObjectTouchesNoFile) {
  { MMFWriter w(kLimit, kStep); }
  MMFWriter w(kLimit, kStep);
  w.Dispose();
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

TEST_F(FacadeTest, NoStorageMeansNoWriterAndNoException) {
  int allocations = 0;
  int deallocations = 0;
  auto& hooks = facade::testing::Hooks();
  hooks.allocate = [&](std::size_t size) -> void* {
    ++allocations;
    EXPECT_EQ(size, sizeof(MemMapFileIO));
    return nullptr;
  };
  hooks.deallocate = [&](void*) { ++deallocations; };
  {
    // The optional lets construction run inside EXPECT_NO_THROW while the object lives on for the
    // calls below.
    std::optional<MMFWriter> w;
    EXPECT_NO_THROW(w.emplace(kLimit, kStep));
    EXPECT_EQ(Capture([&] { w->Open(Stem("run"), u"dat", false); }).message, kNoWriter);
    EXPECT_NO_THROW(w->Dispose());
  }
  EXPECT_EQ(allocations, 1);
  // Counted after both Dispose and the destructor have run: null storage must never be handed
  // back.
  EXPECT_EQ(deallocations, 0);
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

// An exception type the facade knows nothing about.
struct Foreign {
  int token;
};

TEST_F(FacadeTest, ConstructorPassesForeignExceptionsThrough) {
  auto& hooks = facade::testing::Hooks();
  // From the allocation: nothing was obtained, nothing is released.
  int deallocations = 0;
  hooks.deallocate = [&](void* storage) {
    ++deallocations;
    ::operator delete(storage);
  };
  hooks.allocate = [](std::size_t) -> void* { throw Foreign{41}; };
  try {
    MMFWriter w(kLimit, kStep);
    ADD_FAILURE() << "the constructor must raise";
  } catch (const Foreign& e) {
    EXPECT_EQ(e.token, 41);
  }
  EXPECT_EQ(deallocations, 0);
  hooks.allocate = [](std::size_t) -> void* { throw std::bad_alloc(); };
  EXPECT_THROW({ MMFWriter w(kLimit, kStep); }, std::bad_alloc);

  // From the writer's construction: the storage is released, unconstructed.
  void* obtained = nullptr;
  // Remembers the address, so that the deallocate hook can check that it gets the same storage
  // back.
  hooks.allocate = [&](std::size_t size) { return obtained = ::operator new(size); };
  hooks.deallocate = [&](void* storage) {
    EXPECT_EQ(storage, obtained);
    ++deallocations;
    ::operator delete(storage);
  };
  // Stands in for the writer's construction, checks that limit and step arrive in that order, and
  // then fails.
  hooks.construct = [](void*, std::int64_t maximum, std::int64_t step) -> MemMapFileIO* {
    EXPECT_EQ(maximum, kLimit);
    EXPECT_EQ(step, kStep);
    throw Foreign{42};
  };
  // No destructor of a half-built MMFWriter runs, so the storage must be released while the
  // exception is on its way out.
  try {
    MMFWriter w(kLimit, kStep);
    ADD_FAILURE() << "the constructor must raise";
  } catch (const Foreign& e) {
    EXPECT_EQ(e.token, 42);
  }
  // The counter runs on from the first part, where it stayed at 0, so this is the single release
  // of the obtained storage.
  EXPECT_EQ(deallocations, 1);
}

TEST_F(FacadeTest, InvalidUtf16PathFailsCleanly) {
  const std::string stem = Path("run");
  // Runs in a child process so that a crash shows up as a signal instead of ending the test
  // program. The verdict travels back as the exit code, 0 for success.
  const mmf_test::ChildResult child = mmf_test::RunInChild([&] {
    std::u16string path = mmf_test::ToU16(stem);
    path += char16_t(0xD800);  // unpaired surrogate: no file can carry the name
    MMFWriter w(kLimit, kStep);
    // Open raises nothing for the impossible name; the failure shows only at the first append.
    w.Open(host::String(path), u"dat", false);
    const auto data = mmf_test::Pattern(100, 5);
    const Raised r = Capture([&] { w.Append(data.data(), 100); });
    w.Close();
    return r.raised && r.message == kAllocationError ? 0 : 1;
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

}  // namespace
}  // namespace MemMappedFileIO::facade_test
