// The platform layer serves a file's views from one aligned window of the
// file that it keeps mapped between MapViewOfFile/UnmapViewOfFile pairs.
// These tests pin down what that may and may not change: the bytes on disk,
// the one-window-per-file limit, no mapping past the end of file (after a
// trim or before a growth), the release at close, the plain path the call
// counts rely on, and faults in the kept windows' own branches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/platform/Failure.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using namespace platform;
namespace seam = platform::testing;

constexpr std::int64_t kG = 65536;
constexpr std::int64_t kWindow = std::int64_t{2} << 20;
const std::int64_t kPage = ::sysconf(_SC_PAGESIZE);

// Mappings of files whose path starts with `prefix`, from /proc/self/maps.
struct Mappings {
  int count = 0;
  std::int64_t bytes = 0;
};

Mappings MappingsOf(const std::string& prefix) {
  Mappings m;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos || line.compare(slash, prefix.size(), prefix) != 0) continue;
    unsigned long long from = 0;
    unsigned long long to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) == 2) {
      ++m.count;
      m.bytes += static_cast<std::int64_t>(to - from);
    }
  }
  return m;
}

class ViewCacheTest : public mmf_test::TempDirTest {
 protected:
  // A file of `length` bytes made by the layer.
  HANDLE MakeFile(const std::string& name, std::int64_t length) {
    HANDLE f = CreateFileW(Path16(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    SetLength(f, length);
    return f;
  }
  static void SetLength(HANDLE f, std::int64_t length) {
    LONG high = static_cast<LONG>(length >> 32);
    (void)SetFilePointer(f, static_cast<LONG>(length & 0xFFFFFFFF), &high, FILE_BEGIN);
    ASSERT_EQ(SetEndOfFile(f), TRUE);
  }
  // Maps granule `index` of `f` through a fresh mapping object, as the
  // writer does; the mapping object is closed at once (the view outlives it).
  static unsigned char* MapGranule(HANDLE f, std::int64_t index) {
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (m == nullptr) return nullptr;
    const auto offset = static_cast<std::uint64_t>(index * kG);
    void* v = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                            static_cast<DWORD>(offset), static_cast<SIZE_T>(kG));
    EXPECT_EQ(CloseHandle(m), TRUE);
    return static_cast<unsigned char*>(v);
  }

  seam::ScopedSeam seam_;
};

// Small appends that cross granules, growth steps and segments, in a seeded
// random stream: the segments hold exactly the stream.
TEST_F(ViewCacheTest, SmallAndMixedAppendsLandExactly) {
  const auto data = mmf_test::Pattern(3 * 1024 * 1024, 7);
  std::uint32_t rng = 12345;
  const auto next = [&] { return rng = rng * 1664525u + 1013904223u; };
  std::vector<std::int64_t> sizes;
  for (std::int64_t done = 0; done < static_cast<std::int64_t>(data.size());) {
    const std::uint32_t r = next();
    std::int64_t n = (r % 8 == 0) ? (r >> 8) % (3 * kG) + 1 : (r >> 8) % 300 + 1;
    n = std::min<std::int64_t>(n, static_cast<std::int64_t>(data.size()) - done);
    sizes.push_back(n);
    done += n;
  }
  {
    MemMapFileIO w(/*maximumFileSize=*/1'000'000, /*fileSizeIncreaseSteps=*/2 * kG);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    std::int64_t at = 0;
    for (std::int64_t n : sizes) {
      ASSERT_EQ(w.Append(data.data() + at, n), 0) << "at " << at;
      at += n;
    }
    w.Close();
  }
  std::vector<unsigned char> joined;
  int segments = 0;
  for (;; ++segments) {
    const std::string file =
        Path(segments == 0 ? "run.dat" : "run" + std::to_string(segments) + ".dat");
    if (mmf_test::FileLength(file) < 0) break;
    const auto part = mmf_test::ReadFile(file);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_GT(segments, 3);
  EXPECT_EQ(joined, data);
  EXPECT_EQ(MappingsOf(dir().string() + "/").count, 0);
}

// Between appends a writer holds at most one window of its segment mapped
// (2 MiB at most, and never past the segment's length), and none after
// Close, whatever it wrote.
TEST_F(ViewCacheTest, AtMostOneWindowWithinTheFileAndNoneAfterClose) {
  const auto data = mmf_test::Pattern(5 * kG, 3);
  const std::string prefix = dir().string() + "/";
  for (const std::int64_t limit : {4 * kG, std::int64_t{64} << 20}) {
    MemMapFileIO w(/*maximumFileSize=*/limit, /*fileSizeIncreaseSteps=*/kG);
    w.OpenWriterW(Path16("run").c_str(), u"dat", false);
    for (std::int64_t n : {std::int64_t{1}, std::int64_t{100}, kG, 3 * kG + 5, std::int64_t{16}}) {
      for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(w.Append(data.data(), n), 0);
        const Mappings m = MappingsOf(prefix);
        const std::u16string name = w.CurrentSegmentName();
        const std::string segment(name.begin(), name.end());
        EXPECT_LE(m.count, 1) << "after an append of " << n;
        EXPECT_LE(m.bytes, kWindow) << "after an append of " << n;
        EXPECT_LE(m.bytes, mmf_test::FileLength(segment)) << "after an append of " << n;
      }
    }
    w.Close();
    EXPECT_EQ(MappingsOf(prefix).count, 0);
  }
}

// The same granule mapped again is the same pages: bytes written through the
// first view are there, and the file sees them.
TEST_F(ViewCacheTest, SameGranuleAgainKeepsItsBytes) {
  HANDLE f = MakeFile("a.bin", 2 * kG);
  unsigned char* v = MapGranule(f, 0);
  ASSERT_NE(v, nullptr);
  std::memcpy(v + 10, "hello", 5);
  ASSERT_EQ(UnmapViewOfFile(v), TRUE);
  unsigned char* again = MapGranule(f, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::memcmp(again + 10, "hello", 5), 0);
  ASSERT_EQ(UnmapViewOfFile(again), TRUE);
  // An unmapped view is no longer a live view, kept or not.
  EXPECT_EQ(UnmapViewOfFile(again), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(CloseHandle(f), TRUE);
  const auto bytes = mmf_test::ReadFile(Path("a.bin"));
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(2 * kG));
  EXPECT_EQ(std::memcmp(bytes.data() + 10, "hello", 5), 0);
}

// A view's window maps the file from the window's start up to the end of
// file (the views of one window then need no system call), is extended in
// place as the file grows, moves on to the next window, is clipped when the
// file is cut below its end and goes when the handle is closed.
TEST_F(ViewCacheTest, WindowFollowsTheFileLengthAndGoesOnTrimAndClose) {
  const std::string path = Path("b.bin");
  HANDLE f = MakeFile("b.bin", 3 * kG);
  for (std::int64_t g : {0, 1, 2, 1}) {
    unsigned char* v = MapGranule(f, g);
    ASSERT_NE(v, nullptr);
    v[0] = static_cast<unsigned char>('0' + g);
    ASSERT_EQ(UnmapViewOfFile(v), TRUE);
    const Mappings m = MappingsOf(path);
    EXPECT_EQ(m.count, 1) << "granule " << g;
    EXPECT_EQ(m.bytes, 3 * kG) << "granule " << g;
  }
  // Grown: the next view extends the window in place.
  SetLength(f, 5 * kG);
  unsigned char* v4 = MapGranule(f, 4);
  ASSERT_NE(v4, nullptr);
  ASSERT_EQ(UnmapViewOfFile(v4), TRUE);
  EXPECT_EQ(MappingsOf(path).bytes, 5 * kG);
  // The next window replaces this one.
  SetLength(f, kWindow + 2 * kG);
  unsigned char* next = MapGranule(f, kWindow / kG + 1);
  ASSERT_NE(next, nullptr);
  next[0] = 'n';
  ASSERT_EQ(UnmapViewOfFile(next), TRUE);
  EXPECT_EQ(MappingsOf(path).count, 1);
  EXPECT_EQ(MappingsOf(path).bytes, 2 * kG);
  // Cut to within the window: the whole pages before the new end stay.
  SetLength(f, kWindow + kG + 100);
  EXPECT_EQ(MappingsOf(path).bytes, kG);
  // Cut below the window: it goes.
  SetLength(f, kG + 100);
  EXPECT_EQ(MappingsOf(path).count, 0);
  unsigned char* v = MapGranule(f, 0);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(UnmapViewOfFile(v), TRUE);
  // Mapped up to the end of file, the page that holds it included.
  EXPECT_EQ(MappingsOf(path).bytes, kG + kPage);
  SetLength(f, kG);
  EXPECT_EQ(MappingsOf(path).bytes, kG);
  // Granule 1 is now past the end of file: no view of it.
  EXPECT_EQ(MapGranule(f, 1), nullptr);
  ASSERT_EQ(CloseHandle(f), TRUE);
  EXPECT_EQ(MappingsOf(path).count, 0);
  const auto bytes = mmf_test::ReadFile(path);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kG));
  EXPECT_EQ(bytes[0], '0');
}

// A view served from the kept mapping is a live view like any other: the
// file cannot be cut under it. Once it is unmapped, the kept pages are the
// layer's own and give way to the cut.
TEST_F(ViewCacheTest, ServedViewBlocksTheCutKeptViewDoesNot) {
  const std::string path = Path("e.bin");
  HANDLE f = MakeFile("e.bin", 2 * kG);
  unsigned char* v = MapGranule(f, 1);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(UnmapViewOfFile(v), TRUE);
  unsigned char* again = MapGranule(f, 1);  // served from the kept mapping
  ASSERT_EQ(again, v);
  LONG high = 0;
  (void)SetFilePointer(f, 100, &high, FILE_BEGIN);
  EXPECT_EQ(SetEndOfFile(f), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_USER_MAPPED_FILE);
  EXPECT_EQ(mmf_test::FileLength(path), 2 * kG);
  again[0] = 'k';  // still mapped and writable
  ASSERT_EQ(UnmapViewOfFile(again), TRUE);
  EXPECT_EQ(SetEndOfFile(f), TRUE);
  EXPECT_EQ(mmf_test::FileLength(path), 100);
  EXPECT_EQ(MappingsOf(path).count, 0);
  ASSERT_EQ(CloseHandle(f), TRUE);
}

// Two views of one file at once: the second is a plain view of its own;
// both work and both unmap. A view lent when the handle is closed stays
// usable until it is unmapped, and then goes.
TEST_F(ViewCacheTest, SecondViewAndViewOutlivingTheHandle) {
  const std::string path = Path("c.bin");
  HANDLE f = MakeFile("c.bin", 2 * kG);
  // Two mapping objects at once are two handles.
  HANDLE m1 = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  HANDLE m2 = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(m2, nullptr);
  EXPECT_NE(m1, m2);
  EXPECT_EQ(CloseHandle(m1), TRUE);
  EXPECT_EQ(CloseHandle(m2), TRUE);
  EXPECT_EQ(CloseHandle(m1), FALSE);  // closed handles stay refused
  unsigned char* first = MapGranule(f, 0);
  unsigned char* second = MapGranule(f, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  first[0] = 'a';
  second[0] = 'b';
  EXPECT_EQ(UnmapViewOfFile(second), TRUE);
  ASSERT_EQ(CloseHandle(f), TRUE);
  first[1] = 'c';  // still a live view
  EXPECT_EQ(UnmapViewOfFile(first), TRUE);
  EXPECT_EQ(MappingsOf(path).count, 0);
  const auto bytes = mmf_test::ReadFile(path);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(2 * kG));
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], 'c');
  EXPECT_EQ(bytes[kG], 'b');
}

// On the plain path every view is a real mmap and every unmap a munmap, so
// counted and injected faults mean one call each, also right after views
// were kept.
TEST_F(ViewCacheTest, PlainPathSeesEveryMapAndCanFailIt) {
  const auto data = mmf_test::Pattern(4 * kG, 5);
  MemMapFileIO w(/*maximumFileSize=*/std::int64_t{1} << 40, /*fileSizeIncreaseSteps=*/8 * kG);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 100), 0);  // a view is kept now

  seam::UsePlainPath(true);
  seam::FailSyscall(seam::Syscall::kMmap, ENOMEM);
  EXPECT_EQ(w.Append(data.data() + 100, 100), kAppendViewFailed);
  seam::ClearFaults();

  seam::CountSyscalls();
  ASSERT_EQ(w.Append(data.data() + 100, 2 * kG), 0);  // 3 pieces
  EXPECT_EQ(seam::SyscallCount(seam::Syscall::kMmap), 3u);
  EXPECT_EQ(seam::SyscallCount(seam::Syscall::kMunmap), 3u);
  seam::ClearFaults();
  seam::UsePlainPath(false);

  ASSERT_EQ(w.Append(data.data() + 100 + 2 * kG, 50), 0);
  w.Close();
  const auto bytes = mmf_test::ReadFile(Path("run.dat"));
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(100 + 2 * kG + 50));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));
}

// Arming the seam leaves the kept window in place: appends within it make no
// system call at all, and a refused mmap when the window must follow the
// file's growth fails that piece only; the next append maps it again.
TEST_F(ViewCacheTest, FaultsReachTheKeptWindow) {
  const auto data = mmf_test::Pattern(3 * kG, 6);
  MemMapFileIO w(/*maximumFileSize=*/std::int64_t{1} << 40, /*fileSizeIncreaseSteps=*/kG);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 100), 0);  // the window is mapped now
  seam::CountSyscalls();
  for (int i = 1; i < 10; ++i) ASSERT_EQ(w.Append(data.data() + i * 100, 100), 0);
  EXPECT_EQ(seam::SyscallCount(seam::Syscall::kMmap), 0u) << "the kept window was not reused";
  EXPECT_EQ(seam::SyscallCount(seam::Syscall::kMunmap), 0u);

  seam::FailSyscall(seam::Syscall::kMmap, ENOMEM, 1, /*persistent=*/true);
  EXPECT_EQ(w.Append(data.data() + 1000, kG), kAppendViewFailed);  // granule 0 fits, 1 fails
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 2 * kG);
  EXPECT_EQ(MemMapFileIOTestPeer::WritePosition(w), kG);
  seam::ClearFaults();
  ASSERT_EQ(w.Append(data.data() + kG, 2 * kG), 0);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
  EXPECT_EQ(MappingsOf(dir().string() + "/").count, 0);
}

// A second view while the kept one is lent out is a plain view; its refused
// mmap fails that view only, and the lent one stays usable.
TEST_F(ViewCacheTest, MmapRefusedWhileAKeptViewIsServed) {
  const std::string path = Path("s.bin");
  HANDLE f = MakeFile("s.bin", 2 * kG);
  unsigned char* first = MapGranule(f, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(UnmapViewOfFile(first), TRUE);
  unsigned char* served = MapGranule(f, 0);
  ASSERT_EQ(served, first) << "not served from the kept view";
  seam::FailSyscall(seam::Syscall::kMmap, ENOMEM);
  EXPECT_EQ(MapGranule(f, 1), nullptr);
  EXPECT_STREQ(LastFailureRecord().service, "MapViewOfFile");
  EXPECT_STREQ(LastFailureRecord().systemCall, "mmap");
  EXPECT_EQ(LastFailureRecord().error, ENOMEM);
  served[0] = 's';
  ASSERT_EQ(UnmapViewOfFile(served), TRUE);
  unsigned char* second = MapGranule(f, 1);  // fine again
  ASSERT_NE(second, nullptr);
  second[0] = 't';
  ASSERT_EQ(UnmapViewOfFile(second), TRUE);
  ASSERT_EQ(CloseHandle(f), TRUE);
  EXPECT_EQ(MappingsOf(path).count, 0);
  const auto bytes = mmf_test::ReadFile(path);
  EXPECT_EQ(bytes[0], 's');
  EXPECT_EQ(bytes[kG], 't');
}

// A kept view that munmap refuses to drop, when another granule is wanted:
// the new view is made plainly beside it and works; the bytes land.
TEST_F(ViewCacheTest, MunmapRefusedWhenTheKeptViewGivesWay) {
  const std::string path = Path("m.bin");
  HANDLE f = MakeFile("m.bin", 2 * kG);
  unsigned char* v = MapGranule(f, 0);
  ASSERT_NE(v, nullptr);
  v[0] = 'a';
  ASSERT_EQ(UnmapViewOfFile(v), TRUE);  // kept
  seam::FailSyscall(seam::Syscall::kMunmap, EINVAL);
  unsigned char* other = MapGranule(f, 1);
  ASSERT_NE(other, nullptr);
  other[0] = 'b';
  ASSERT_EQ(UnmapViewOfFile(other), TRUE);
  seam::ClearFaults();
  ASSERT_EQ(CloseHandle(f), TRUE);
  EXPECT_EQ(MappingsOf(path).count, 0);
  const auto bytes = mmf_test::ReadFile(path);
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[kG], 'b');
}

// A lent view returned after its file handle was closed must be unmapped;
// when munmap refuses, the view ends all the same and lets go of the file,
// so its lock goes and the name can be taken again.
TEST_F(ViewCacheTest, FailedReturnOfAKeptViewStillReleasesTheFile) {
  for (const mmf_test::ViewPath p : mmf_test::kBothViewPaths) {
    SCOPED_TRACE(mmf_test::ViewPathName(p));
    const mmf_test::ScopedViewPath viewPath(p);
    HANDLE f = MakeFile("r.bin", 2 * kG);
    unsigned char* v = MapGranule(f, 0);
    ASSERT_NE(v, nullptr);
    v[0] = 'r';
    ASSERT_EQ(CloseHandle(f), TRUE);
    EXPECT_FALSE(mmf_test::CanLockExclusively(Path("r.bin"))) << "the live view holds it";
    seam::FailSyscall(seam::Syscall::kMunmap, EINVAL);
    (void)UnmapViewOfFile(v);  // the plain path reports the refusal; a window is the layer's own
    seam::ClearFaults();
    EXPECT_TRUE(mmf_test::CanLockExclusively(Path("r.bin"))) << "the file is still held";
    EXPECT_EQ(UnmapViewOfFile(v), FALSE) << "the view ended with the failed return";
    EXPECT_EQ(mmf_test::ReadFile(Path("r.bin"))[0], 'r');
  }
}

// Every munmap refused while a writer appends, on either path: no byte is
// lost, and Close still trims the segment and frees its name.
TEST_F(ViewCacheTest, MunmapRefusedLosesNothingAndCloseStillTrims) {
  const auto data = mmf_test::Pattern(5 * kG + 123, 8);
  for (const mmf_test::ViewPath p : mmf_test::kBothViewPaths) {
    SCOPED_TRACE(mmf_test::ViewPathName(p));
    const mmf_test::ScopedViewPath viewPath(p);
    const std::string name = std::string("u") + mmf_test::ViewPathName(p);
    MemMapFileIO w(/*maximumFileSize=*/std::int64_t{1} << 40, /*fileSizeIncreaseSteps=*/kG);
    w.OpenWriterW(Path16(name).c_str(), u"dat", false);
    seam::FailSyscall(seam::Syscall::kMunmap, EINVAL, 1, /*persistent=*/true);
    std::int64_t at = 0;
    for (const std::int64_t n : {std::int64_t{100}, 2 * kG, std::int64_t{7}, 3 * kG + 16}) {
      ASSERT_EQ(w.Append(data.data() + at, n), 0);
      at += n;
    }
    w.Close();
    seam::ClearFaults();
    EXPECT_EQ(mmf_test::ReadFile(Path(name + ".dat")), data);
    EXPECT_TRUE(mmf_test::CanLockExclusively(Path(name + ".dat")));
  }
}

// More files open at once than the slot table holds: the files without a
// slot get plain views, faults reach them too, and every file gets its
// bytes.
TEST_F(ViewCacheTest, MoreFilesThanSlots) {
  constexpr int kFiles = 80;
  const auto data = mmf_test::Pattern(3 * kG, 9);
  std::vector<std::unique_ptr<MemMapFileIO>> writers;
  for (int i = 0; i < kFiles; ++i) {
    writers.push_back(std::make_unique<MemMapFileIO>(std::int64_t{1} << 40, kG));
    writers.back()->OpenWriterW(Path16("f" + std::to_string(i)).c_str(), u"dat", false);
  }
  const int victim = kFiles - 1;  // opened after the table was full
  std::vector<std::int64_t> written(kFiles, 0);
  for (const std::int64_t n : {std::int64_t{1000}, kG, std::int64_t{5}, kG + 999}) {
    for (int i = 0; i < kFiles; ++i) {
      if (i == victim && n == kG) seam::FailSyscall(seam::Syscall::kMmap, ENOMEM);
      const std::int64_t r = writers[i]->Append(data.data() + written[i], n);
      if (i == victim && n == kG) {
        EXPECT_EQ(r, kAppendViewFailed);
        written[i] = MemMapFileIOTestPeer::WritePosition(*writers[i]);
        seam::ClearFaults();
      } else {
        ASSERT_EQ(r, 0) << "file " << i;
        written[i] += n;
      }
    }
    EXPECT_LE(MappingsOf(dir().string() + "/").count, kFiles);
  }
  for (auto& w : writers) w->Close();
  for (int i = 0; i < kFiles; ++i) {
    const auto bytes = mmf_test::ReadFile(Path("f" + std::to_string(i) + ".dat"));
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), written[i]) << "file " << i;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin())) << "file " << i;
  }
  EXPECT_EQ(MappingsOf(dir().string() + "/").count, 0);
}

// A writer's kept granule is its own: another writer's growth, rollovers,
// opens and closes in the same process leave it standing, so its next small
// piece still makes no service call. The trace of each case ends with a
// marker call made after the other writer's event: nothing may follow it.
TEST_F(ViewCacheTest, OtherWritersFileEventsLeaveAKeptGranuleStanding) {
  const auto data = mmf_test::Pattern(3 * kG, 4);
  MemMapFileIO other(/*maximumFileSize=*/2 * kG, /*fileSizeIncreaseSteps=*/kG);
  const struct {
    const char* label;
    std::function<void()> run;
  } events[] = {
      {"growth", [&] { ASSERT_EQ(other.Append(data.data(), kG + 1), 0); }},
      {"rollovers", [&] { ASSERT_EQ(other.Append(data.data(), 3 * kG), 0); }},
      {"close", [&] { other.Close(); }},
      {"open", [&] { other.OpenWriterW(Path16("other").c_str(), u"dat", false); }},
      {"reopen", [&] { other.OpenWriterW(Path16("again").c_str(), u"dat", true); }},
  };
  MemMapFileIO mine(std::int64_t{1} << 40, /*fileSizeIncreaseSteps=*/4 * kG);
  mine.OpenWriterW(Path16("mine").c_str(), u"dat", false);
  other.OpenWriterW(Path16("other").c_str(), u"dat", false);
  std::int64_t written = 0;
  for (const auto& event : events) {
    seam::StartCallTrace();                                // ends every kept view's standing
    ASSERT_EQ(mine.Append(data.data() + written, 16), 0);  // keeps its granule again
    written += 16;
    event.run();
    (void)CloseHandle(nullptr);  // the marker
    ASSERT_EQ(mine.Append(data.data() + written, 16), 0);
    written += 16;
    const std::vector<seam::ServiceCall> calls = seam::StopCallTrace();
    ASSERT_FALSE(calls.empty()) << event.label;
    EXPECT_EQ(mmf_test::Trace(calls).front(), "piece 0") << event.label;
    EXPECT_EQ(calls.back().service, seam::Service::kCloseHandle) << event.label;
    EXPECT_EQ(calls.back().handle, nullptr) << event.label;
  }
  mine.Close();
  other.Close();
  const auto bytes = mmf_test::ReadFile(Path("mine.dat"));
  ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), written);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));
}

// The layer keeps the length it gave a file: growth, a FILE_END move, a
// rollover's trim and the close's ask the kernel for none; only a creation
// asks once what kind of file it opened. The plain path still asks for
// every length.
std::atomic<int> g_realFstats{0};
int CountedFstat(int fd, struct stat* st) {
  g_realFstats.fetch_add(1, std::memory_order_relaxed);
  return ::fstat(fd, st);
}

TEST_F(ViewCacheTest, LengthChangesAskTheKernelForNoLength) {
  const auto data = mmf_test::Pattern(8 * kG, 6);
  for (const mmf_test::ViewPath path : mmf_test::kBothViewPaths) {
    SCOPED_TRACE(mmf_test::ViewPathName(path));
    const mmf_test::ScopedViewPath plain(path);
    MemMapFileIO w(/*maximumFileSize=*/4 * kG, /*fileSizeIncreaseSteps=*/kG);
    const std::string stem = std::string("len-") + mmf_test::ViewPathName(path);
    w.OpenWriterW(Path16(stem).c_str(), u"dat", false);
    seam::Syscalls().fstat = CountedFstat;
    g_realFstats = 0;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(w.Append(data.data() + i * kG, kG), 0);
    HANDLE f = MakeFile(stem + ".extra", 3 * kG);
    ASSERT_NE(SetFilePointer(f, -kG, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    ASSERT_EQ(SetEndOfFile(f), TRUE);
    ASSERT_EQ(CloseHandle(f), TRUE);
    w.Close();
    const int asked = g_realFstats.exchange(0);
    seam::ResetSyscalls();
    constexpr int kCreations = 2;  // the rollover's segment and the extra file
    if (path == mmf_test::ViewPath::kKept) {
      EXPECT_EQ(asked, kCreations);
    } else {
      EXPECT_GT(asked, kCreations + 8);
    }
    EXPECT_EQ(mmf_test::FileLength(Path(stem + ".dat")), 4 * kG);
    EXPECT_EQ(mmf_test::FileLength(Path(stem + "1.dat")), 4 * kG);
    EXPECT_EQ(mmf_test::FileLength(Path(stem + ".extra")), 2 * kG);
  }
}

// Writers on different files in different threads share the slot table.
TEST_F(ViewCacheTest, WritersOnManyThreads) {
  constexpr int kThreads = 8;
  const auto data = mmf_test::Pattern(600 * 1000, 11);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      MemMapFileIO w(/*maximumFileSize=*/300 * 1000, /*fileSizeIncreaseSteps=*/kG);
      w.OpenWriterW(Path16("t" + std::to_string(t)).c_str(), u"dat", true);
      const std::int64_t step = 37 + 11 * t;
      for (std::int64_t at = 0; at < static_cast<std::int64_t>(data.size()); at += step) {
        const std::int64_t n =
            std::min<std::int64_t>(step, static_cast<std::int64_t>(data.size()) - at);
        if (w.Append(data.data() + at, n) != 0) return;
      }
      w.Close();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<unsigned char> joined;
    for (int s = 0;; ++s) {
      const std::string file = Path("t" + std::to_string(t) + ".dat" + std::to_string(s));
      if (mmf_test::FileLength(file) < 0) break;
      const auto part = mmf_test::ReadFile(file);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, data) << "thread " << t;
  }
  EXPECT_EQ(MappingsOf(dir().string() + "/").count, 0);
}

// --- Prefetch ----------------------------------------------------------------

// Turns prefetch on for the files opened in one test.
class PrefetchTest : public ViewCacheTest {
 protected:
  void SetUp() override {
    ViewCacheTest::SetUp();
    // A sanitizer runtime starts a thread of its own with the first thread
    // the program makes: let it do so before threads are counted.
    std::thread([] {}).join();
    MemMapFileIO::SetDefaultPrefetch(true);
  }
  void TearDown() override {
    MemMapFileIO::SetDefaultPrefetch(false);
    ViewCacheTest::TearDown();
  }
};

int Threads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Every mapping of a file under `prefix` ends within the file (whole pages,
// the one holding the end of file included); returns their total.
std::int64_t CheckMappingsWithinFiles(const std::string& prefix) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::int64_t total = 0;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos || line.compare(slash, prefix.size(), prefix) != 0) continue;
    unsigned long long from = 0, to = 0, offset = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %llx", &from, &to, &offset) != 3) continue;
    const std::int64_t length = mmf_test::FileLength(line.substr(slash));
    const std::int64_t end = static_cast<std::int64_t>(offset + (to - from));
    EXPECT_LE(end, (length + kPage - 1) / kPage * kPage) << line;
    total += static_cast<std::int64_t>(to - from);
  }
  return total;
}

// With prefetch the stream lands exactly as without, over growth steps below,
// at and above the window size and rollovers; no file is ever mapped past
// its length, at most two windows per file are mapped, and once the writer
// is closed its helper thread is gone with its mappings.
TEST_F(PrefetchTest, KeepsEveryByteWithinTheFileAndEndsWithTheWriter) {
  const std::string prefix = dir().string() + "/";
  const int threadsBefore = Threads();
  const auto data = mmf_test::Pattern(7 << 20, 21);
  for (const std::int64_t step : {kG, std::int64_t{1} << 20, std::int64_t{3} << 20}) {
    const std::string stem = "s" + std::to_string(step);
    MemMapFileIO w(/*maximumFileSize=*/3 << 20, step);
    w.OpenWriterW(Path16(stem).c_str(), u"dat", true);
    std::uint32_t seed = 7;
    std::size_t at = 0;
    while (at < data.size()) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t sizes[] = {16, 100, 4096, 65536, 300000, 1 << 20};
      const std::size_t n = std::min(sizes[(seed >> 8) % 6], data.size() - at);
      ASSERT_EQ(w.Append(data.data() + at, static_cast<std::int64_t>(n)), 0);
      at += n;
      EXPECT_LE(CheckMappingsWithinFiles(prefix), 2 * kWindow);
    }
    EXPECT_LE(Threads(), threadsBefore + 1);
    w.Close();
    EXPECT_EQ(MappingsOf(prefix).count, 0);
    std::vector<unsigned char> joined;
    for (int i = 0;; ++i) {
      const std::string file = Path(stem + ".dat" + std::to_string(i));
      if (mmf_test::FileLength(file) < 0) break;
      const auto part = mmf_test::ReadFile(file);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(joined == data) << "step " << step;
  }
  EXPECT_EQ(Threads(), threadsBefore);
}

// The helper blocks every signal the application could send, so that
// asynchronous signals stay with the application's threads.
TEST_F(PrefetchTest, HelperBlocksAsynchronousSignals) {
  const auto data = mmf_test::Pattern(6 << 20, 22);
  const auto tasks = [] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> before = tasks();
  MemMapFileIO w(mmf_test::kLarge, 16 << 20);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), static_cast<std::int64_t>(data.size())), 0);
  int helpers = 0;
  for (const std::string& task : tasks()) {
    if (std::find(before.begin(), before.end(), task) != before.end()) continue;
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE}) {
        EXPECT_NE(blocked & (1ull << (sig - 1)), 0u) << "signal " << sig;
      }
      ++helpers;
    }
  }
  EXPECT_EQ(helpers, 1);
  w.Close();
  EXPECT_EQ(tasks().size(), before.size());
}

// A mapping the helper cannot make (here every mmap off the test's thread
// fails, through the test seam) comes back on the writer's thread as a view
// that could not be mapped, at the append that needs that window, with its
// cause; the writer then maps the window itself and nothing is lost.
pid_t g_writerThread = 0;
void* MmapFailingOffTheWriterThread(void* addr, size_t length, int prot, int flags, int fd,
                                    off_t offset) {
  if (::gettid() != g_writerThread) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(addr, length, prot, flags, fd, offset);
}

TEST_F(PrefetchTest, HelperFailureIsAFailedViewOnTheWritersThread) {
  const auto data = mmf_test::Pattern(5 << 20, 24);
  g_writerThread = ::gettid();
  seam::Syscalls().mmap = MmapFailingOffTheWriterThread;
  MemMapFileIO w(mmf_test::kLarge, 8 << 20);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  const std::int64_t window = kWindow;
  ASSERT_EQ(w.Append(data.data(), window), 0);  // the helper is asked for the next window
  EXPECT_EQ(w.Append(data.data() + window, 100), kAppendViewFailed);
  EXPECT_EQ(w.WritePosition(), window);
  EXPECT_EQ(w.LastFailure().systemCall, "mmap");
  EXPECT_EQ(w.LastFailure().error, ENOMEM);
  const auto rest = static_cast<std::int64_t>(data.size()) - window;
  ASSERT_EQ(w.Append(data.data() + window, rest), 0);
  w.Close();
  seam::ClearFaults();
  EXPECT_TRUE(mmf_test::ReadFile(Path("run.dat")) == data);
}

// The setting is the writer's: a writer that turns it on gets a helper for
// its segment, one that keeps the default (off) gets none; the default is
// what new writers start with.
TEST_F(ViewCacheTest, PrefetchIsPerWriterAndOffByDefault) {
  std::thread([] {}).join();  // a sanitizer's own thread starts here, not below
  const int before = Threads();
  const auto data = mmf_test::Pattern(3 << 20, 25);
  MemMapFileIO with(mmf_test::kLarge, 8 << 20);
  MemMapFileIO without(mmf_test::kLarge, 8 << 20);
  EXPECT_FALSE(without.Prefetch());
  with.SetPrefetch(true);
  with.OpenWriterW(Path16("with").c_str(), u"dat", false);
  without.OpenWriterW(Path16("without").c_str(), u"dat", false);
  ASSERT_EQ(with.Append(data.data(), static_cast<std::int64_t>(data.size())), 0);
  ASSERT_EQ(without.Append(data.data(), static_cast<std::int64_t>(data.size())), 0);
  EXPECT_EQ(Threads(), before + 1);
  with.Close();
  without.Close();
  EXPECT_EQ(Threads(), before);
  MemMapFileIO::SetDefaultPrefetch(true);
  EXPECT_TRUE(MemMapFileIO(mmf_test::kLarge, kG).Prefetch());
  MemMapFileIO::SetDefaultPrefetch(false);
  EXPECT_FALSE(MemMapFileIO(mmf_test::kLarge, kG).Prefetch());
}

// After fork() the child has no helper, also when the fork comes while the
// helper is at work, and the parent's writer goes on.
TEST_F(PrefetchTest, ForkedChildHasNoHelperAndTheParentGoesOn) {
  const auto data = mmf_test::Pattern(16 << 20, 23);
  MemMapFileIO w(mmf_test::kLarge, 4 << 20);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  std::size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(w.Append(data.data() + at, 2 << 20), 0);
    at += 2 << 20;
    const pid_t child = ::fork();
    if (child == 0) ::_exit(Threads() == 1 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  w.Close();
  EXPECT_TRUE(mmf_test::ReadFile(Path("run.dat")) == data);
}

}  // namespace
}  // namespace MemMappedFileIO
