// The per-thread failure record: each failing service leaves its name, the
// system call that refused, errno and the file; a service that succeeds
// leaves the record alone, and the per-piece services allocate nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "MemMappedFileIO/platform/Failure.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "support/TestSupport.h"

// Allocations made by the calling thread while counting is on. The
// replacements pair malloc with free, which the compiler cannot see.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool t_countAllocations = false;
thread_local std::int64_t t_allocations = 0;
}  // namespace

namespace {
void* CountedAllocate(std::size_t size) noexcept {
  if (t_countAllocations) ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* CountedAllocateOrThrow(std::size_t size) {
  if (void* p = CountedAllocate(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return CountedAllocateOrThrow(size); }
void* operator new[](std::size_t size) { return CountedAllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace MemMappedFileIO::platform {
namespace {

using testing::FailSyscall;
using testing::ScopedSeam;
using testing::Syscall;
using testing::Syscalls;

constexpr std::int64_t kG = 65536;

class FailureRecordTest : public mmf_test::TempDirTest {
 protected:
  void SetUp() override {
    mmf_test::TempDirTest::SetUp();
    ClearLastFailureRecord();
  }
  HANDLE Create(const std::string& name, DWORD share = FILE_SHARE_READ) {
    return CreateFileW(Path16(name).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  static BOOL SetLength(HANDLE file, std::int64_t length) {
    LONG high = static_cast<LONG>(length >> 32);
    (void)SetFilePointer(file, static_cast<LONG>(length & 0xFFFFFFFF), &high, FILE_BEGIN);
    return SetEndOfFile(file);
  }
  static void ExpectRecord(const char* service, const char* call, int error,
                           const std::string& path) {
    const FailureRecord& r = LastFailureRecord();
    EXPECT_STREQ(r.service, service);
    EXPECT_STREQ(r.systemCall, call);
    // The call's id is the one the name was made from.
    if (call == nullptr) {
      EXPECT_EQ(r.call, Syscall::kCount);
    } else {
      EXPECT_STREQ(SyscallName(r.call), call);
    }
    EXPECT_EQ(r.error, error) << "errno " << r.error;
    EXPECT_EQ(r.path, path);
  }
  ScopedSeam seam_;
};

TEST_F(FailureRecordTest, CreationNamesTheCallThatRefused) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  EXPECT_EQ(Create("dir"), INVALID_HANDLE_VALUE);
  ExpectRecord("CreateFileW", "open", EISDIR, Path("dir"));

  EXPECT_EQ(Create("missing/f"), INVALID_HANDLE_VALUE);
  ExpectRecord("CreateFileW", "open", ENOENT, Path("missing/f"));

  HANDLE holder = Create("held");
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Create("held"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ExpectRecord("CreateFileW", "fcntl", EWOULDBLOCK, Path("held"));
  EXPECT_EQ(CloseHandle(holder), TRUE);

  const std::u16string bad = Path16("") + u"a\xD800";
  EXPECT_EQ(CreateFileW(bad.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  const FailureRecord& r = LastFailureRecord();
  EXPECT_STREQ(r.service, "CreateFileW");
  EXPECT_EQ(r.systemCall, nullptr);
  EXPECT_EQ(r.call, Syscall::kCount);
  EXPECT_EQ(r.error, EILSEQ);
}

int LowFileSizeLimit(int, struct rlimit* limit) {
  limit->rlim_cur = limit->rlim_max = 100000;
  return 0;
}

TEST_F(FailureRecordTest, RefusedGrowthNamesItsCause) {
  HANDLE f = Create("f");
  ASSERT_NE(f, INVALID_HANDLE_VALUE);

  FailSyscall(Syscall::kFallocate, ENOSPC);
  EXPECT_EQ(SetLength(f, kG), FALSE);
  ExpectRecord("SetEndOfFile", "fallocate", ENOSPC, Path("f"));

  // A length no file can have: the system refuses it.
  EXPECT_EQ(SetLength(f, INT64_MAX), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
  ExpectRecord("SetEndOfFile", "fallocate", EFBIG, Path("f"));

  // Past the file size limit the layer refuses before the system would
  // raise SIGXFSZ.
  Syscalls().getrlimit = LowFileSizeLimit;
  EXPECT_EQ(SetLength(f, 2 * kG), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
  EXPECT_EQ(LastFailureRecord().error, EFBIG);
  EXPECT_STREQ(LastFailureRecord().service, "SetEndOfFile");

  // A mapping object larger than the file grows it, and says so when it
  // cannot.
  testing::ClearFaults();
  FailSyscall(Syscall::kFallocate, EDQUOT);
  EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 3 * kG, nullptr), nullptr);
  ExpectRecord("CreateFileMappingW", "fallocate", EDQUOT, Path("f"));
  EXPECT_EQ(CloseHandle(f), TRUE);
}

TEST_F(FailureRecordTest, ViewsAndCutsNameTheirCause) {
  HANDLE f = Create("f");
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetLength(f, 2 * kG), TRUE);
  HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);

  FailSyscall(Syscall::kMmap, ENOMEM, 1, /*persistent=*/true);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, kG), nullptr);
  ExpectRecord("MapViewOfFile", "mmap", ENOMEM, Path("f"));
  testing::ClearFaults();

  // A cut under a live mapping is refused without a system call.
  EXPECT_EQ(SetLength(f, 10), FALSE);
  ExpectRecord("SetEndOfFile", nullptr, EBUSY, Path("f"));

  EXPECT_EQ(UnmapViewOfFile(&m), FALSE);
  ExpectRecord("UnmapViewOfFile", nullptr, EINVAL, "");
  EXPECT_EQ(CloseHandle(m), TRUE);
  EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), FALSE);
  ExpectRecord("CloseHandle", nullptr, EBADF, "");
  EXPECT_EQ(CloseHandle(f), TRUE);
}

// Success leaves the record of an earlier failure as it was, and the record
// is the calling thread's own.
TEST_F(FailureRecordTest, SuccessLeavesItAloneAndEachThreadHasItsOwn) {
  EXPECT_EQ(Create("missing/f"), INVALID_HANDLE_VALUE);
  HANDLE f = Create("f");
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetLength(f, kG), TRUE);
  EXPECT_EQ(CloseHandle(f), TRUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ExpectRecord("CreateFileW", "open", ENOENT, Path("missing/f"));

  std::string otherPath;
  int otherError = -1;
  std::thread([&] {
    otherError = LastFailureRecord().error;
    (void)SetEndOfFile(nullptr);
    otherPath = LastFailureRecord().service;
  }).join();
  EXPECT_EQ(otherError, 0);
  EXPECT_EQ(otherPath, "SetEndOfFile");
  ExpectRecord("CreateFileW", "open", ENOENT, Path("missing/f"));

  ClearLastFailureRecord();
  ExpectRecord(nullptr, nullptr, 0, "");
}

// The services of one piece, as the writer calls them, allocate nothing once
// the file is open.
TEST_F(FailureRecordTest, PieceServicesAllocateNothing) {
  HANDLE f = Create("f");
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_EQ(SetLength(f, 4 * kG), TRUE);
  HANDLE other = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(other, nullptr);  // holds the spare, so the pieces' mappings are their own
  EXPECT_EQ(CloseHandle(other), TRUE);
  t_allocations = 0;
  t_countAllocations = true;
  for (int i = 0; i < 8; ++i) {
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    void* v = MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, static_cast<DWORD>((i % 4) * kG), kG);
    static_cast<char*>(v)[0] = 'x';
    (void)UnmapViewOfFile(v);
    (void)CloseHandle(m);
    (void)SetLength(f, 4 * kG);
  }
  t_countAllocations = false;
  EXPECT_EQ(t_allocations, 0);
  EXPECT_EQ(CloseHandle(f), TRUE);
}

}  // namespace
}  // namespace MemMappedFileIO::platform
