// Platform calls failing under the writer, through the platform's test seam:
// segment creation, growth, mapping object and view. Each failure must give
// the documented append result and lose no byte copied before it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "support/TestSupport.h"
#include "support/WriterTestSupport.h"

namespace MemMappedFileIO {
namespace {

using mmf_test::kGranule;
using platform::testing::ClearFaults;
using platform::testing::FailSyscall;
using platform::testing::ScopedSeam;
using platform::testing::StartCallTrace;
using platform::testing::StopCallTrace;
using platform::testing::Syscall;
using platform::testing::SyscallCount;
using platform::testing::Syscalls;
using Peer = MemMapFileIOTestPeer;
using Trace = std::vector<std::string>;

using mmf_test::kLarge;

std::vector<unsigned char> Slice(const std::vector<unsigned char>& v, std::size_t from,
                                 std::size_t to) {
  return std::vector<unsigned char>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                    v.begin() + static_cast<std::ptrdiff_t>(to));
}

class FaultTest : public mmf_test::TempDirTest {
 protected:
  ScopedSeam seam_;
};

// --- Segment creation ------------------------------------------------------

struct CreationFault {
  const char* label;
  Syscall call;
  int error;
  bool fileExists;  // a file of the segment's name is there before the open
  int nth = 1;      // the call of its kind that fails first
};

std::ostream& operator<<(std::ostream& os, const CreationFault& c) { return os << c.label; }

using CreationParam = std::tuple<CreationFault, mmf_test::ViewPath>;

class CreationFaultTest : public FaultTest, public ::testing::WithParamInterface<CreationParam> {};

TEST_P(CreationFaultTest, AppendsFailAtTheMappingAndNothingIsLeftBehind) {
  const CreationFault& c = std::get<0>(GetParam());
  const mmf_test::ScopedViewPath path(std::get<1>(GetParam()));
  const auto before = mmf_test::Pattern(3000, 7);
  if (c.fileExists) WriteFile("run.dat", before);
  const auto data = mmf_test::Pattern(1000, 1);

  MemMapFileIO w(kLarge, 0);
  FailSyscall(c.call, c.error, c.nth, /*persistent=*/true);
  StartCallTrace();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(w.Append(data.data(), 1000), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 1000), kAppendMappingFailed);
  EXPECT_EQ(w.Append(data.data(), 1000, 3), kAppendMappingFailed);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), (Trace{"create run.dat failed", "extend 65536 failed",
                                                     "nomapping", "nomapping", "nomapping"}));
  EXPECT_EQ(Peer::Counter(w), 1);  // the attempt counts
  EXPECT_TRUE(writer::CurrentSegmentCreationFailed(w));
  if (c.fileExists) {
    EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), before) << "existing file was disturbed";
  } else {
    EXPECT_TRUE(mmf_test::ListDir(dir()).empty()) << "failed creation left a file";
  }

  w.Close();
  EXPECT_FALSE(Peer::IsOpen(w));
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_FALSE(writer::CurrentSegmentCreationFailed(w));

  // With the fault gone the same writer works again from the first name.
  ClearFaults();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 1000), 0);
  EXPECT_FALSE(writer::CurrentSegmentCreationFailed(w));
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CreationFaultTest,
    ::testing::Combine(
        ::testing::Values(
            CreationFault{"OpenDenied", Syscall::kOpen, EACCES, false},
            CreationFault{"OpenDeniedOverExistingFile", Syscall::kOpen, EACCES, true},
            CreationFault{"FstatFails", Syscall::kFstat, EIO, false},
            CreationFault{"FcntlFails", Syscall::kFcntl, EINVAL, false},
            // The lock is the fcntl after F_SETFL.
            CreationFault{"LockFails", Syscall::kFcntl, ENOLCK, false, 2},
            CreationFault{"LockFailsOverExistingFile", Syscall::kFcntl, ENOLCK, true, 2},
            CreationFault{"EmptyingExistingFileFails", Syscall::kFtruncate, EIO, true}),
        ::testing::ValuesIn(mmf_test::kBothViewPaths)),
    mmf_test::CaseAndPathName<CreationParam>);

// --- Growth ------------------------------------------------------------------

TEST_F(FaultTest, FirstGrowthRefusedLeavesAnEmptySegmentThatCannotBeMapped) {
  const auto data = mmf_test::Pattern(100, 1);
  MemMapFileIO w(kLarge, 0);
  FailSyscall(Syscall::kFallocate, ENOSPC, 1, /*persistent=*/true);
  StartCallTrace();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 0);
  EXPECT_EQ(w.Append(data.data(), 100), kAppendMappingFailed);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (Trace{"create run.dat", "extend 65536 failed", "nomapping"}));
  // A failure of the created segment is not one of its creation.
  EXPECT_NE(w.LastFailure().error, 0);
  EXPECT_FALSE(writer::CurrentSegmentCreationFailed(w));
  // The writer counts the step as reserved and does not retry it.
  ClearFaults();
  EXPECT_EQ(w.Append(data.data(), 100), kAppendMappingFailed);
  w.Close();
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 0);
  EXPECT_EQ(Peer::Counter(w), 0);
}

TEST_F(FaultTest, LaterGrowthRefusedFailsAtTheFirstPieceBeyondTheRealLength) {
  const auto data = mmf_test::Pattern(65526 + 30 + 100, 1);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 65526), 0);

  FailSyscall(Syscall::kFallocate, ENOSPC, 1, /*persistent=*/true);
  StartCallTrace();
  // 10 bytes still fit the real length; the piece after them does not.
  EXPECT_EQ(w.Append(data.data() + 65526, 30), kAppendViewFailed);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (Trace{"extend 65536 failed", "piece 0", "noview 65536"}));
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);
  EXPECT_EQ(Peer::WritePosition(w), 65536);

  // Every later append fails at the same place, even once space is back:
  // the writer counts the step as reserved.
  StartCallTrace();
  EXPECT_EQ(w.Append(data.data() + 65556, 100), kAppendViewFailed);
  ClearFaults();
  EXPECT_EQ(w.Append(data.data() + 65556, 100), kAppendViewFailed);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), (Trace{"noview 65536", "noview 65536"}));
  EXPECT_EQ(Peer::WritePosition(w), 65536);

  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Slice(data, 0, 65536));
}

// The growth of a segment made by a rollover is refused: the new segment
// stays empty, so the append fails at its mapping; the full segment before it
// is complete.
TEST_F(FaultTest, GrowthRefusedAfterRolloverFailsAtTheMapping) {
  const auto data = mmf_test::Pattern(100000, 1);
  MemMapFileIO w(0, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  FailSyscall(Syscall::kFallocate, ENOSPC, 1, /*persistent=*/true);
  StartCallTrace();
  EXPECT_EQ(w.Append(data.data(), 100000), kAppendMappingFailed);
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()),
            (Trace{"piece 0", "setlen 65536", "setlen 65536", "close", "create run1.dat",
                   "extend 65536 failed", "nomapping"}));
  EXPECT_EQ(mmf_test::FileLength(Path("run1.dat")), 0);
  ClearFaults();
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Slice(data, 0, 65536));
  EXPECT_EQ(mmf_test::FileLength(Path("run1.dat")), 0);
}

// A growth that the system refuses after lengthening the file part of the
// way (as ext4 can) must not leave the partial length behind.
int PartlyGrowingFallocate(int fd, int mode, off_t offset, off_t length) {
  (void)::fallocate(fd, mode, offset, length / 2);
  errno = ENOSPC;
  return -1;
}

TEST_F(FaultTest, PartlyAppliedGrowthIsUndone) {
  const auto data = mmf_test::Pattern(131072 + 100, 1);
  MemMapFileIO w(kLarge, 131072);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 131072), 0);  // fills the first step exactly

  Syscalls().fallocate = PartlyGrowingFallocate;
  EXPECT_EQ(w.Append(data.data() + 131072, 100), kAppendViewFailed);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 131072) << "partial growth was kept";
  ClearFaults();
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), Slice(data, 0, 131072));
}

TEST_F(FaultTest, ZeroFillStandsInWhereFallocateIsNotSupported) {
  const auto data = mmf_test::Pattern(200000, 5);
  MemMapFileIO w(kLarge, 0);
  FailSyscall(Syscall::kFallocate, EOPNOTSUPP, 1, /*persistent=*/true);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);
  EXPECT_GE(mmf_test::AllocatedBytes(Path("run.dat")), 65536);
  ASSERT_EQ(w.Append(data.data(), 100), 0);
  ASSERT_EQ(w.Append(data.data() + 100, 199900), 0);  // grows by three steps
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 262144);
  EXPECT_GE(mmf_test::AllocatedBytes(Path("run.dat")), 262144) << "growth left a sparse hole";
  EXPECT_GE(SyscallCount(Syscall::kPwrite), 4u);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

TEST_F(FaultTest, ZeroFillThatRunsOutOfSpaceRestoresTheLength) {
  const auto data = mmf_test::Pattern(65536 + 100, 5);
  MemMapFileIO w(kLarge, 196608);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 65536), 0);
  ASSERT_EQ(w.Append(data.data(), 65536), 0);
  ASSERT_EQ(w.Append(data.data(), 65536), 0);  // the step is full
  FailSyscall(Syscall::kFallocate, EOPNOTSUPP, 1, /*persistent=*/true);
  FailSyscall(Syscall::kPwrite, ENOSPC, 2);  // the second 64 KiB of zeros
  EXPECT_EQ(w.Append(data.data() + 65536, 100), kAppendViewFailed);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 196608) << "partial zero fill was kept";
  ClearFaults();
  w.Close();
  const auto granule = Slice(data, 0, 65536);
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), mmf_test::Concat({granule, granule, granule}));
}

// --- Mapping object and view ----------------------------------------------------

// The width of the view cache's windows (2 MiB with 4 KiB pages): a kept
// window serves every granule inside it without a system call, and the
// view of the first granule past it moves the window.
constexpr std::int64_t kWindow = std::int64_t{2} << 20;

// One append of four pieces, the nth of which fails. The append is laid so
// that its nth piece is the first one past a window: on the kept path the
// pieces before it are served from the window, which that piece must move
// (two mmaps: the window's old pages given back, then the file mapped
// there); on the plain path every piece maps its own view. A mapping
// object asks its length of fstat on the plain path, and of the record on
// the kept one, which the seam fails in the place of the fstat it spares.
struct PieceFault {
  const char* label;
  Syscall call;  // fstat is the mapping object's length query, mmap the view
  int error;
  int nth;  // the piece whose mapping object or view fails
  std::int64_t result;
  bool persistent = false;
  // mmap only: which mmap of the kept window's move fails (1: giving the old
  // pages back, 2: mapping the file).
  int keptMmap = 1;
};

std::ostream& operator<<(std::ostream& os, const PieceFault& c) { return os << c.label; }

using PieceParam = std::tuple<PieceFault, mmf_test::ViewPath>;

class PieceFaultTest : public FaultTest, public ::testing::WithParamInterface<PieceParam> {};

// A step of 64 granules, so that neither the first part of the data nor the
// 200,000-byte append needs growth, and every fstat or mmap during the
// append belongs to one piece.
TEST_P(PieceFaultTest, PiecesBeforeTheFailureStayAndTheNextAppendGoesOn) {
  const PieceFault& c = std::get<0>(GetParam());
  const mmf_test::ViewPath viewPath = std::get<1>(GetParam());
  const mmf_test::ScopedViewPath path(viewPath);
  const std::int64_t step = 2 * kWindow;
  const std::int64_t start = kWindow - (c.nth - 1) * kGranule;
  const auto data = mmf_test::Pattern(static_cast<std::size_t>(start) + 200000, 2);
  MemMapFileIO w(kLarge, step);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), start), 0);

  const int nth =
      c.call == Syscall::kMmap && viewPath == mmf_test::ViewPath::kKept ? c.keptMmap : c.nth;
  FailSyscall(c.call, c.error, nth, c.persistent);
  StartCallTrace();
  EXPECT_EQ(w.Append(data.data() + start, 200000), c.result);
  Trace expected;
  for (int i = 0; i < c.nth - 1; ++i) {
    expected.push_back("piece " + std::to_string(start + i * kGranule));
  }
  const std::int64_t failedAt = start + (c.nth - 1) * kGranule;
  expected.push_back(c.call == Syscall::kFstat ? "nomapping"
                                               : "noview " + std::to_string(failedAt));
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), expected);
  // The failed call was the last of its kind in the append: the one the row
  // aims at.
  EXPECT_EQ(SyscallCount(c.call), static_cast<std::uint64_t>(nth));
  ClearFaults();
  EXPECT_EQ(Peer::WritePosition(w), failedAt);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), step);

  // The rest goes in with the next append.
  ASSERT_EQ(w.Append(data.data() + failedAt, static_cast<std::int64_t>(data.size()) - failedAt), 0);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

const PieceFault kPieceFaults[] = {
    {.label = "MappingFailsAtFirstPiece",
     .call = Syscall::kFstat,
     .error = EIO,
     .nth = 1,
     .result = kAppendMappingFailed},
    {.label = "MappingFailsAtSecondPiece",
     .call = Syscall::kFstat,
     .error = EIO,
     .nth = 2,
     .result = kAppendMappingFailed},
    {.label = "ViewFailsAtFirstPiece",
     .call = Syscall::kMmap,
     .error = ENOMEM,
     .nth = 1,
     .result = kAppendViewFailed,
     .persistent = true},
    {.label = "ViewFailsAtThirdPiece",
     .call = Syscall::kMmap,
     .error = ENOMEM,
     .nth = 3,
     .result = kAppendViewFailed,
     .keptMmap = 1},
    {.label = "ViewFailsAtLastPiece",
     .call = Syscall::kMmap,
     .error = EAGAIN,
     .nth = 4,
     .result = kAppendViewFailed,
     .keptMmap = 2},
};

INSTANTIATE_TEST_SUITE_P(Faults, PieceFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kPieceFaults),
                                            ::testing::ValuesIn(mmf_test::kBothViewPaths)),
                         mmf_test::CaseAndPathName<PieceParam>);

// On the plain path, so that each block maps its view anew and the second
// one's can fail.
TEST_F(FaultTest, RepeatFormStopsAtTheFirstFailure) {
  const platform::testing::ScopedPlainPath plain;
  const auto block = mmf_test::Pattern(100, 3);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  FailSyscall(Syscall::kMmap, ENOMEM, 2);
  StartCallTrace();
  EXPECT_EQ(w.Append(block.data(), 100, 3), kAppendViewFailed);
  // The second block finds less than a granule of reserve and grows first.
  EXPECT_EQ(mmf_test::Trace(StopCallTrace()), (Trace{"piece 0", "extend 65536", "noview 0"}));
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), block);
}

TEST_F(FaultTest, RefusedTrimAtCloseStillReturnsTheWriterToIdle) {
  const auto data = mmf_test::Pattern(100, 3);
  MemMapFileIO w(kLarge, 0);
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 100), 0);
  FailSyscall(Syscall::kFtruncate, EIO, 1, /*persistent=*/true);
  w.Close();
  EXPECT_FALSE(Peer::IsOpen(w));
  EXPECT_EQ(Peer::Counter(w), 0);
  EXPECT_EQ(mmf_test::FileLength(Path("run.dat")), 65536);  // the trim did not happen
  EXPECT_TRUE(mmf_test::CanLockExclusively(Path("run.dat")));
  ClearFaults();
  w.OpenWriterW(Path16("run").c_str(), u"dat", false);
  ASSERT_EQ(w.Append(data.data(), 100), 0);
  w.Close();
  EXPECT_EQ(mmf_test::ReadFile(Path("run.dat")), data);
}

}  // namespace
}  // namespace MemMappedFileIO
