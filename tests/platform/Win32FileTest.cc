// The Win32-style file and mapping services on POSIX: the results and
// errors the writer and its users rely on, and the hazards the layer guards
// against (SIGBUS through a view past the end of file, a FIFO that blocks,
// a half-applied growth).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/platform/Failure.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO::platform {
namespace {

using mmf_test::kGranule;
using testing::ClearFaults;
using testing::FailSyscall;
using testing::ScopedSeam;
using testing::Syscall;
using testing::SyscallCount;
using testing::Syscalls;

// Common fixture for the tests below. Create and SetLength prepare a file through the layer under
// test, while lengths and contents are mostly checked through mmf_test helpers, so a wrong answer
// from the layer cannot confirm itself.
class Win32FileTest : public mmf_test::TempDirTest {
 protected:
  // Asks for CREATE_ALWAYS, so a file that already has this name is emptied when the call
  // succeeds. The caller closes the handle; on failure it gets INVALID_HANDLE_VALUE and can still
  // read the last error.
  HANDLE Create(const std::string& name) {
    const std::u16string path = Path16(name);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Sets the file's length through the layer: FILE_BEGIN, then SetEndOfFile.
  static bool SetLength(HANDLE file, std::int64_t length) {
    // The length is split as Win32 wants it: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    // Going through uint32_t keeps exactly the low 32 bits.
    LONG high = static_cast<LONG>(length >> 32);
    const auto low = static_cast<LONG>(static_cast<std::uint32_t>(length));
    // INVALID_SET_FILE_POINTER is also the low half of valid positions such as 0xFFFFFFFF, so the
    // return value alone proves nothing. The last error decides, which works only because a
    // successful move sets it to ERROR_SUCCESS; SeekTest checks that.
    if (SetFilePointer(file, low, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != ERROR_SUCCESS) {
      return false;
    }
    // The length is taken from the file pointer, so the move above has to come first. When this
    // returns false, callers read the reason with GetLastError.
    return SetEndOfFile(file) == TRUE;
  }
  // The file pointer, read with a zero move from the current position.
  static std::int64_t Pointer(HANDLE file) {
    LONG high = 0;
    const DWORD low = SetFilePointer(file, 0, &high, FILE_CURRENT);
    // Both halves are joined as unsigned values, so a set top bit is not spread by sign extension.
    // For example, high 1 and low 10 give 4294967306, which is 4 GiB + 10.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(high)) << 32) |
                                     low);
  }
  // As a member it outlives the test body, even when an ASSERT returns early.
  // InterruptedGrowthIsRetried arms a fault and leaves the clean-up to the fixture.
  ScopedSeam seam_;
};

TEST(SystemInfo, GranularityIsSixtyFourKibibytesAndWholePages) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  EXPECT_EQ(info.dwAllocationGranularity, 65536u);
  // An ASSERT, because the next line divides by this value. Granules must be whole pages since
  // mmap takes only page-aligned offsets; with 4096-byte pages a granule is 16 of them.
  ASSERT_GT(info.dwPageSize, 0u);
  EXPECT_EQ(info.dwAllocationGranularity % info.dwPageSize, 0u);
}

// --- SetFilePointer --------------------------------------------------------------

struct SeekCase {
  // Also used as the test's name, so labels must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* label;
  std::int64_t start;     // pointer before the move
  std::int64_t distance;  // split into low and high halves, or low only
  // When false, a null pointer is passed for the high half and only the low 32 bits of the
  // distance reach the call, so the distance must fit a signed 32-bit value.
  bool withHigh;
  DWORD method;
  // Also selects the checks: ERROR_SUCCESS means the returned halves are compared with the
  // position, anything else that INVALID_SET_FILE_POINTER came back.
  DWORD error;            // last error after the call
  std::int64_t position;  // pointer after the call (unchanged on failure)
};

// Lets GoogleTest print a failing parameter by its label instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const SeekCase& c) { return os << c.label; }

class SeekTest : public Win32FileTest, public ::testing::WithParamInterface<SeekCase> {};

// The file is 100 bytes long.
TEST_P(SeekTest, MovesByTheFullDistanceOrFailsWithoutMoving) {
  const SeekCase& c = GetParam();
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The 100 bytes are what the FILE_END cases count from: -50 lands on 50, and -101 would land on
  // -1 and is refused. This also leaves the pointer at 100, hence the move to the start position
  // next.
  ASSERT_TRUE(SetLength(file, 100));
  {
    LONG high = static_cast<LONG>(c.start >> 32);
    (void)SetFilePointer(file, static_cast<LONG>(static_cast<std::uint32_t>(c.start)), &high,
                         FILE_BEGIN);
  }
  ASSERT_EQ(Pointer(file), c.start);

  // Splits the two's complement bits. A distance of -20 becomes high 0xFFFFFFFF and low
  // 0xFFFFFFEC, so the halves mean -20 only when taken together or when the low one is read as
  // signed.
  const auto bits = static_cast<std::uint64_t>(c.distance);
  LONG high = static_cast<LONG>(static_cast<std::uint32_t>(bits >> 32));
  const auto low = static_cast<LONG>(static_cast<std::uint32_t>(bits));
  // A stale error is planted so that the success cases prove the call itself sets ERROR_SUCCESS.
  // SetLength depends on that to tell position 0xFFFFFFFF from a failure.
  SetLastError(ERROR_GEN_FAILURE);
  const DWORD result = SetFilePointer(file, low, c.withHigh ? &high : nullptr, c.method);
  EXPECT_EQ(GetLastError(), c.error);
  if (c.error == ERROR_SUCCESS) {
    // Only the low half is returned: 8 GiB + 100 comes back as 100, and the 2 is delivered through
    // the high half, which is both input and output.
    EXPECT_EQ(result, static_cast<DWORD>(static_cast<std::uint64_t>(c.position)));
    if (c.withHigh) {
      EXPECT_EQ(high, static_cast<LONG>(c.position >> 32));
    }
  } else {
    EXPECT_EQ(result, INVALID_SET_FILE_POINTER);
  }
  // Failure cases list their start as the position, so this also catches a refused move that
  // shifted the pointer. Successful moves far past the end must leave the length at 100, as only
  // SetEndOfFile may change it.
  EXPECT_EQ(Pointer(file), c.position);
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 100) << "a move changed the length";
  EXPECT_EQ(CloseHandle(file), TRUE);
}

// 64-bit, so that multiples such as 5 * kGiB (5368709120) are not computed in a 32-bit int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its low half is 0 and its high half 0x80000000, so a layer that dropped the high half would take
// it for a harmless move to 0.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The cases sit on the borders of the arithmetic. From 4 GiB + 10, a move of -20 has to borrow
// from the high half. From 7, a move of kMax exceeds 64 bits and must give
// ERROR_INVALID_PARAMETER, not wrap to a negative position. Method 3 is one past FILE_END.
INSTANTIATE_TEST_SUITE_P(
    Seeks, SeekTest,
    ::testing::Values(
        SeekCase{"BeginPastFourGiB", 0, 5 * kGiB, true, FILE_BEGIN, ERROR_SUCCESS, 5 * kGiB},
        // 0xFFFFFFFF is a valid position whose low half looks like the error value.
        SeekCase{"LowHalfAllOnes", 0, 0xFFFFFFFFll, true, FILE_BEGIN, ERROR_SUCCESS, 0xFFFFFFFFll},
        SeekCase{"CurrentBackAcrossFourGiB", 4 * kGiB + 10, -20, true, FILE_CURRENT, ERROR_SUCCESS,
                 4 * kGiB - 10},
        SeekCase{"EndBack", 7, -50, true, FILE_END, ERROR_SUCCESS, 50},
        SeekCase{"EndForwardPastFourGiB", 0, 8 * kGiB, true, FILE_END, ERROR_SUCCESS,
                 8 * kGiB + 100},
        SeekCase{"BeginNegative", 7, -1, true, FILE_BEGIN, ERROR_NEGATIVE_SEEK, 7},
        SeekCase{"EndBeforeStart", 7, -101, true, FILE_END, ERROR_NEGATIVE_SEEK, 7},
        SeekCase{"BeginSmallest", 7, kMin, true, FILE_BEGIN, ERROR_NEGATIVE_SEEK, 7},
        SeekCase{"CurrentOverflow", 7, kMax, true, FILE_CURRENT, ERROR_INVALID_PARAMETER, 7},
        SeekCase{"BadMethod", 7, 0, true, 3, ERROR_INVALID_PARAMETER, 7},
        // Without the high half the low half is a signed 32-bit distance.
        SeekCase{"LowOnlyForward", 0, 0x7FFFFFFF, false, FILE_BEGIN, ERROR_SUCCESS, 0x7FFFFFFF},
        SeekCase{"LowOnlyEndBack", 0, -50, false, FILE_END, ERROR_SUCCESS, 50},
        SeekCase{"LowOnlyNegative", 7, -1, false, FILE_BEGIN, ERROR_NEGATIVE_SEEK, 7}),
    [](const ::testing::TestParamInfo<SeekCase>& param) { return param.param.label; });

TEST_F(Win32FileTest, FileServicesRejectPseudoHandles) {
  // The cast gives both list elements the type HANDLE; a bare nullptr would keep the braced list
  // from having one element type.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    LONG high = 0;
    EXPECT_EQ(SetFilePointer(bad, 10, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetEndOfFile(bad), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The call before left ERROR_INVALID_HANDLE behind, so without this reset the check would pass
    // even if CloseHandle set no error.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CloseHandle(bad), FALSE);  // and harmless
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Failure is a null handle here, unlike CreateFileW's INVALID_HANDLE_VALUE. On Win32,
    // INVALID_HANDLE_VALUE asks for a mapping backed by the paging file; this layer refuses it as
    // a bad handle.
    EXPECT_EQ(CreateFileMappingW(bad, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(MapViewOfFile(bad, FILE_MAP_ALL_ACCESS, 0, 0, 65536), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // The layer still works after all that.
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

// --- SetEndOfFile -------------------------------------------------------------------

TEST_F(Win32FileTest, SetEndOfFileGrowsWithRealAllocationAndShrinks) {
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLength(file, 200000));
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 200000);
  // At least, not exactly, because space is allocated in whole blocks. The blocks must exist up
  // front: storing through a mapping into a hole on a full disk raises SIGBUS instead of returning
  // an error.
  EXPECT_GE(mmf_test::AllocatedBytes(Path("f")), 200000) << "growth left a sparse hole";
  ASSERT_TRUE(SetLength(file, 10));
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 10);
  ASSERT_TRUE(SetLength(file, 10));  // no change
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 10);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

TEST_F(Win32FileTest, InterruptedGrowthIsRetried) {
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // One call fails with EINTR and the next goes through. The count of 2 below is therefore the
  // interrupted call plus a single retry.
  FailSyscall(Syscall::kFallocate, EINTR, 1);
  ASSERT_TRUE(SetLength(file, 65536));
  EXPECT_EQ(SyscallCount(Syscall::kFallocate), 2u);
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 65536);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

// Stands in for a fallocate that does half its work and then fails. With mode 0, offset 65536 and
// length 65536 it would extend the file to 98304 before reporting ENOSPC.
int PartlyGrowingFallocate(int fd, int mode, off_t offset, off_t length) {
  (void)::fallocate(fd, mode, offset, length / 2);
  // Set after the real call, which may change errno itself.
  errno = ENOSPC;
  return -1;
}

TEST_F(Win32FileTest, RefusedGrowthKeepsTheOldLength) {
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLength(file, 65536));

  // First the plain refusal, where the file is never touched; the replaced fallocate further down
  // then covers a refusal that has already changed the length and must be undone.
  FailSyscall(Syscall::kFallocate, ENOSPC, 1);
  EXPECT_FALSE(SetLength(file, 131072));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 65536);

  Syscalls().fallocate = PartlyGrowingFallocate;
  EXPECT_FALSE(SetLength(file, 131072));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 65536) << "partial growth was kept";
  ClearFaults();
  EXPECT_EQ(CloseHandle(file), TRUE);
}

// --- CreateFileMappingW and MapViewOfFile --------------------------------------------

TEST_F(Win32FileTest, MappingNeedsAFileWithContent) {
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A size of 0, 0 means the whole file, and a file just created has no bytes to map. Any content
  // is enough: the 100 bytes set below are far less than a granule.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);

  ASSERT_TRUE(SetLength(file, 100));
  // Named mappings are refused, although the same request without a name succeeds on the next
  // line.
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, u"name"), nullptr);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // A mapping handle is not a file handle.
  EXPECT_EQ(CreateFileMappingW(mapping, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetEndOfFile(mapping), FALSE);
  // The reverse mix-up: a file handle where a mapping handle belongs. Both kinds share the HANDLE
  // type, so only a check at run time can tell them apart.
  EXPECT_EQ(MapViewOfFile(file, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(CloseHandle(mapping), TRUE);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

struct ViewCase {
  const char* label;
  // Counted from the start of the mapping and passed as two 32-bit halves; it must be a multiple
  // of the 65536-byte granularity.
  std::uint64_t offset;
  // Zero asks for everything from the offset to the end of the mapping.
  SIZE_T bytes;
  DWORD error;  // ERROR_SUCCESS: the view is mapped
};

std::ostream& operator<<(std::ostream& os, const ViewCase& c) { return os << c.label; }

class ViewTest : public Win32FileTest, public ::testing::WithParamInterface<ViewCase> {};

// The file and its mapping are one granule and 100 bytes long; the file is
// grown afterwards, which the mapping does not follow.
TEST_P(ViewTest, ViewsStayAlignedAndWithinTheMapping) {
  const ViewCase& c = GetParam();
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLength(file, kGranule + 100));
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // Growing under a live mapping is allowed, while cutting is not (see ShrinkUnderViewTest). The
  // mapping keeps the 65636 bytes it was created with, so a bounds check against the file's
  // present length would wrongly accept the cases past it.
  ASSERT_TRUE(SetLength(file, 4 * kGranule));

  SetLastError(ERROR_GEN_FAILURE);
  // Both halves of the offset count. For 1 << 32 they are 1 and 0; if the high one were ignored,
  // the request would look like the valid view at offset 0.
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(c.offset >> 32),
                             static_cast<DWORD>(c.offset), c.bytes);
  if (c.error == ERROR_SUCCESS) {
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Writes through the view reach the file.
    std::memset(view, 0x5A, 100);
    EXPECT_EQ(UnmapViewOfFile(view), TRUE);
    const auto content = mmf_test::ReadFile(Path("f"));
    // The first and last of the 100 bytes written, looked up at the view's offset in the file:
    // 65536 and 65635 for the second granule. A view mapped at the wrong offset would miss them.
    EXPECT_EQ(content[static_cast<std::size_t>(c.offset)], 0x5A);
    EXPECT_EQ(content[static_cast<std::size_t>(c.offset) + 99], 0x5A);
  } else {
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(CloseHandle(mapping), TRUE);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

// The mapping ends at 65636, so 100 bytes from 65536 just fit and 101 do not. Offset 4096 would
// satisfy mmap where pages have that size, yet is refused because Win32 requires granule
// alignment.
INSTANTIATE_TEST_SUITE_P(
    Views, ViewTest,
    ::testing::Values(
        ViewCase{"FirstGranule", 0, 65536, ERROR_SUCCESS},
        ViewCase{"ToTheEndOfTheMapping", 65536, 0, ERROR_SUCCESS},
        ViewCase{"ExactlyTheTail", 65536, 100, ERROR_SUCCESS},
        ViewCase{"PageAlignedOnly", 4096, 4096, ERROR_MAPPED_ALIGNMENT},
        ViewCase{"Unaligned", 1, 100, ERROR_MAPPED_ALIGNMENT},
        // Within the grown file but past the mapping: on Linux a write there
        // through a longer view would be SIGBUS once the file shrinks.
        ViewCase{"GranulePastTheMapping", 65536, 65536, ERROR_ACCESS_DENIED},
        ViewCase{"OneBytePastTheMapping", 65536, 101, ERROR_ACCESS_DENIED},
        ViewCase{"OffsetAtTheEnd", 131072, 100, ERROR_ACCESS_DENIED},
        ViewCase{"OffsetPastFourGiB", std::uint64_t{1} << 32, 65536, ERROR_ACCESS_DENIED},
        ViewCase{"HugeLength", 0, std::numeric_limits<SIZE_T>::max(), ERROR_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<ViewCase>& param) { return param.param.label; });

TEST_F(Win32FileTest, UnmapTakesOnlyLiveViews) {
  HANDLE file = Create("f");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLength(file, kGranule));
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kGranule);
  ASSERT_NE(view, nullptr);
  // munmap would accept a page-aligned address inside the view and remove part of it, so the layer
  // has to insist on the exact base address. The refused call must leave the view whole for the
  // real unmap below.
  EXPECT_EQ(UnmapViewOfFile(static_cast<char*>(view) + 4096), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(UnmapViewOfFile(nullptr), FALSE);
  EXPECT_EQ(UnmapViewOfFile(view), TRUE);
  // munmap reports success for a range that is no longer mapped, so this result has to come from
  // the layer's own knowledge of which views are live.
  EXPECT_EQ(UnmapViewOfFile(view), FALSE);  // already gone
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CloseHandle(mapping), TRUE);
  EXPECT_EQ(CloseHandle(file), TRUE);
}

// Shrinking a file under a live mapping or view would leave view pages past
// the end of file, where a write is SIGBUS. As on Win32, the length cannot
// be cut while a mapping or a view of the file is alive. Run in a child, so
// that a SIGBUS fails the test instead of killing the suite.
struct ShrinkCase {
  const char* label;
  bool closeMappingFirst;  // only the view is left
};

std::ostream& operator<<(std::ostream& os, const ShrinkCase& c) { return os << c.label; }

class ShrinkUnderViewTest : public Win32FileTest,
                            public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkUnderViewTest, LengthCannotBeCutUnderAMappedView) {
  const ShrinkCase& c = GetParam();
  // Each step returns its own code, from 2 to 13, because the parent sees only how the child
  // ended; the code tells which step failed, and 0 means all passed.
  const auto child = mmf_test::RunInChild([&] {
    HANDLE file = Create("f");
    if (file == INVALID_HANDLE_VALUE || !SetLength(file, 2 * kGranule)) return 2;
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) return 3;
    // The second granule of two, so a cut to 100 bytes would leave the whole view past the end of
    // the file.
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 65536, kGranule);
    if (view == nullptr) return 4;
    // With the mapping handle gone, the view alone must still keep the file from being cut.
    if (c.closeMappingFirst && CloseHandle(mapping) != TRUE) return 5;
    if (SetLength(file, 100)) return 6;  // refused
    if (GetLastError() != ERROR_USER_MAPPED_FILE) return 7;
    if (mmf_test::FileLength(Path("f")) != 2 * kGranule) return 8;
    // Touches the view's whole length after the refused cut. If the file had been shortened after
    // all, this store would raise SIGBUS and end the child.
    std::memset(view, 0x5A, kGranule);  // the view is still backed by the file
    if (UnmapViewOfFile(view) != TRUE) return 9;
    if (!c.closeMappingFirst && CloseHandle(mapping) != TRUE) return 10;
    // The same request that was refused above; it succeeds only now that both the view and the
    // mapping are gone, whichever was released first.
    if (!SetLength(file, 100)) return 11;  // nothing mapped any more
    if (mmf_test::FileLength(Path("f")) != 100) return 12;
    return CloseHandle(file) == TRUE ? 0 : 13;
  });
  ASSERT_TRUE(child.exited) << "child died by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Shrinks, ShrinkUnderViewTest,
                         ::testing::Values(ShrinkCase{"MappingAndViewAlive", false},
                                           ShrinkCase{"OnlyTheViewAlive", true}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& param) {
                           return param.param.label;
                         });

// --- CreateFileW -------------------------------------------------------------------

TEST_F(Win32FileTest, HeldFileIsRefusedUntilHandleAndMappingsAreClosed) {
  const auto data = mmf_test::Pattern(5000, 1);
  HANDLE holder = Create("f");
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetLength(holder, kGranule));
  HANDLE mapping = CreateFileMappingW(holder, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kGranule);
  ASSERT_NE(view, nullptr);
  std::memcpy(view, data.data(), data.size());
  // Unmapped before the attempts below, so that only the file handle and the mapping hold the
  // file; each is then shown to be enough by itself or with the other.
  EXPECT_EQ(UnmapViewOfFile(view), TRUE);

  // The request would empty the file, so the refusal has to come before any truncation.
  // FILE_SHARE_READ does not help, as the second caller also wants to write.
  EXPECT_EQ(Create("f"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The file handle goes first; the mapping still holds the file.
  EXPECT_EQ(CloseHandle(holder), TRUE);
  EXPECT_EQ(Create("f"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  auto content = mmf_test::ReadFile(Path("f"));
  ASSERT_EQ(content.size(), static_cast<std::size_t>(kGranule));
  // Only the first 5000 bytes were written through the view, so the rest of the granule is dropped
  // before comparing.
  content.resize(data.size());
  EXPECT_EQ(content, data) << "a refused writer disturbed the holder's file";

  EXPECT_EQ(CloseHandle(mapping), TRUE);
  HANDLE next = Create("f");
  ASSERT_NE(next, INVALID_HANDLE_VALUE);
  // Length 0 shows that the request was carried out in full this time: CREATE_ALWAYS emptied the
  // file that the refused attempts had left alone.
  EXPECT_EQ(mmf_test::FileLength(Path("f")), 0);
  EXPECT_EQ(CloseHandle(next), TRUE);
}

TEST_F(Win32FileTest, UnsupportedRequestsFailWithoutAFile) {
  const std::u16string path = Path16("f");
  // No file of this name exists, yet the error is ERROR_NOT_SUPPORTED and not one about a missing
  // file: the disposition itself is what gets refused.
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An empty path is told apart from a null one: ERROR_PATH_NOT_FOUND here,
  // ERROR_INVALID_PARAMETER there.
  EXPECT_EQ(CreateFileW(u"", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
}

struct NameCase {
  const char* label;
  std::u16string suffix;  // appended to the directory path
  std::string created;    // the UTF-8 name made, or empty when refused
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.label; }

class NameTest : public Win32FileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameTest, Utf16NamesBecomeUtf8OrAreRefused) {
  const NameCase& c = GetParam();
  const std::u16string path = Path16("") + c.suffix;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (c.created.empty()) {
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    EXPECT_TRUE(mmf_test::ListDir(dir()).empty());
  } else {
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The listing must hold exactly this one name, byte for byte, so neither a differently
    // converted name nor a stray extra file gets through.
    EXPECT_EQ(mmf_test::ListDir(dir()), std::vector<std::string>{c.created});
    EXPECT_EQ(CloseHandle(file), TRUE);
  }
}

// The UTF-8 entry the writer's segment engine creates its segments by
// gives what CreateFileW gives for the same name in UTF-16: the handle, the
// last error, the failure record and the trace (a name that is not well
// formed is passed as what its conversion made of it, as the engine holds
// it).
TEST_P(NameTest, Utf8EntryGivesWhatTheUtf16EntryGives) {
  const NameCase& c = GetParam();
  const std::u16string path = Path16("") + c.suffix;
  std::string utf8;
  // The text is kept even when the result is false, because the UTF-8 entry takes both the
  // converted name and the flag that says whether to trust it.
  const bool wellFormed = common::Utf16ToUtf8(path, &utf8);
  struct Outcome {
    bool created;
    DWORD error;
    FailureRecord record;
    std::vector<std::string> listed;
    std::size_t traced;
    std::string tracedName;
    bool tracedOk;
  };
  const auto run = [&](bool throughUtf8) {
    ScopedSeam seam;
    // Without this, the second run could show the failure record left by the first, and the two
    // would compare equal for the wrong reason.
    ClearLastFailureRecord();
    testing::StartCallTrace();
    HANDLE file = throughUtf8
                      ? CreateFileUtf8(utf8, wellFormed, GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ, CREATE_ALWAYS)
                      : CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Braced initializers are evaluated from left to right, so the last error and the failure
    // record are read straight after the call, before stopping the trace or listing the directory
    // can disturb them.
    Outcome outcome{
        file != INVALID_HANDLE_VALUE, GetLastError(), LastFailureRecord(), {}, 0, {}, false};
    const auto trace = testing::StopCallTrace();
    outcome.traced = trace.size();
    if (!trace.empty()) {
      outcome.tracedName = trace[0].name;
      outcome.tracedOk = trace[0].ok;
      EXPECT_EQ(trace[0].service, testing::Service::kCreateFileW);
    }
    outcome.listed = mmf_test::ListDir(dir());
    if (outcome.created) {
      EXPECT_EQ(CloseHandle(file), TRUE);
    }
    // Empties the directory so that the second run also creates its file from nothing and lists
    // only its own result.
    for (const auto& name : outcome.listed) std::filesystem::remove(Path(name));
    return outcome;
  };
  const Outcome wide = run(false);
  const Outcome narrow = run(true);
  EXPECT_EQ(narrow.created, wide.created);
  // Ties the comparison to the expected outcome; otherwise two entries that were wrong in the same
  // way would pass.
  EXPECT_EQ(narrow.created, !c.created.empty());
  EXPECT_EQ(narrow.error, wide.error);
  EXPECT_EQ(narrow.record.error, wide.record.error);
  EXPECT_EQ(narrow.record.path, wide.record.path);
  // A null pointer is treated as an empty string, and the text is compared, not the addresses.
  EXPECT_STREQ(narrow.record.service != nullptr ? narrow.record.service : "",
               wide.record.service != nullptr ? wide.record.service : "");
  EXPECT_STREQ(narrow.record.systemCall != nullptr ? narrow.record.systemCall : "",
               wide.record.systemCall != nullptr ? wide.record.systemCall : "");
  EXPECT_EQ(narrow.listed, wide.listed);
  // Exactly one traced call for each run, refused names included.
  EXPECT_EQ(narrow.traced, 1u);
  EXPECT_EQ(narrow.traced, wide.traced);
  EXPECT_EQ(narrow.tracedName, wide.tracedName);
  EXPECT_EQ(narrow.tracedOk, wide.tracedOk);
}

// The pair D83D DE00 is U+1F600, in UTF-8 F0 9F 98 80; either half alone, or both swapped, has no
// UTF-8 form and is refused. Some literals are split in two because a hex escape takes every hex
// digit that follows, so an "a" or "b" directly after it would become part of the number.
INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Values(NameCase{"LoneHighSurrogateAtEnd", u"a\xD800", ""},
                      NameCase{"HighSurrogateWithoutLow",
                               u"\xD83D"
                               u"a",
                               ""},
                      NameCase{"LoneLowSurrogate",
                               u"a\xDC00"
                               u"b",
                               ""},
                      NameCase{"SwappedPair", u"\xDE00\xD83D", ""},
                      NameCase{"SurrogatePair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                      NameCase{"TwoAndThreeByteForms", u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return param.param.label; });

// A FIFO or a directory where the segment should go: refused at once, and
// left as it was. Run in a child with an alarm, so that a blocking open fails
// the test instead of hanging it.
TEST_F(Win32FileTest, FifoOrDirectoryOfThatNameFailsWithoutBlocking) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  const auto child = mmf_test::RunInChild([&] {
    ::alarm(20);
    int code = 0;
    for (const char* name : {"fifo", "dir"}) {
      // Codes 1 and 2 mean that the FIFO or the directory was opened; 11 and 12 mean that it was
      // refused with the wrong error.
      ++code;
      if (Create(name) != INVALID_HANDLE_VALUE) return code;
      if (GetLastError() != ERROR_ACCESS_DENIED) return 10 + code;
    }
    return 0;
  });
  // If an open blocks, the alarm's default action kills the child, which shows up here as a signal
  // and not as an exit code.
  ASSERT_TRUE(child.exited) << "child died by signal " << child.signal;
  EXPECT_EQ(child.exitCode, 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat(Path("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace MemMappedFileIO::platform
