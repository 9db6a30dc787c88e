// Test seam of the platform layer. Built into a test-only library
// (mmf_platform_testing), never into the shipped one.
//
// Every POSIX call the layer makes goes through one table of function
// pointers. Tests can
//   - make the Nth call of one kind fail with a chosen errno, once or from
//     then on (FailSyscall);
//   - replace a table entry to simulate behaviour that a fault alone cannot
//     (Syscalls(), restored by ResetSyscalls());
//   - trace the sequence of services the writer calls (StartCallTrace);
//   - model a power loss: what was flushed survives, the rest is dropped
//     (StartPowerLossModel).
// Arming the seam changes nothing else: the layer keeps its views and its
// length record as in production, and faults reach those paths (the length
// of a mapping object answered from the record counts as the fstat it
// spares, and fails as that fstat would). A test that
// wants one system call per service (every length asked of fstat, every view
// a real mmap and every unmap a munmap) switches the plain path on
// (UsePlainPath or ScopedPlainPath). The seam is process-wide and not meant
// to be driven from several threads at once. When nothing is armed its cost
// is one relaxed atomic load per call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/platform/Calls.h"
#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform::testing {

using platform::Syscall;
using platform::SyscallName;
using platform::SyscallTable;

// The table the layer calls through while the seam is armed. Entries may be
// replaced by tests; ResetSyscalls() restores the real ones.
SyscallTable& Syscalls();
void ResetSyscalls();

// From the nth call of `call` on (counted from this request, 1 = the next
// one), the call fails with `error` instead of running: once, or every time
// when `persistent`. A new request for the same call replaces the old one.
void FailSyscall(Syscall call, int error, int nth = 1, bool persistent = false);

// Seeded random faults: from now on each call of a kind in `calls` (a mask
// of 1 << Syscall) fails with `error` with a chance of one in `oneIn`, the
// choice drawn from a generator seeded with `seed`, so that a run repeats.
void FailRandomly(std::uint64_t seed, std::uint32_t oneIn, int error, std::uint64_t calls);

// How many calls FailRandomly has failed since it was armed.
std::uint64_t RandomFailures();

// Removes every injected fault and replaced table entry and resets the
// counters.
void ClearFaults();

// How many times `call` was made (or failed by injection) since the last
// ClearFaults(), while any fault or counting was armed.
std::uint64_t SyscallCount(Syscall call);

// Starts counting calls without injecting any fault.
void CountSyscalls();

// The plain path: no kept view and no length record. Off by default;
// ScopedSeam switches it off at its end. The switch applies to the files
// open at the time and to every file created while it is on (the seam marks
// each as the call-trace hook sees it created; the layer's own code reads no
// switch). Kept views and the record made before the switch are dropped or
// asked again as they are next used.
void UsePlainPath(bool on);
bool PlainPathInUse();

// The power-loss model (as a fault-injection file system keeps one): while
// it is on, the open, fsync, fdatasync, rename and unlink entries of the
// table run the real calls and note, for every regular file under
// `directory`, what stable storage holds of it:
//   - a flush of a file (fsync or fdatasync) makes its bytes and its length
//     at that moment its image (the bytes are read from the file then: they
//     reach it through shared mappings, which the seam does not see);
//   - a flush of a directory makes its names as they stand durable (a new
//     name, a rename, a removal);
//   - a file that was there before the model saw it is taken as flushed,
//     under its name, as it was when first seen.
// Lengths set by ftruncate or fallocate and bytes stored since the file's
// last flush are not in its image. The layer flushes by descriptor only
// (no msync or sync_file_range): a flush takes the whole file.
//
// StartPowerLossModel turns it on (false where `directory` cannot be
// resolved); CutPower takes the state a power loss leaves at that moment
// (from then on nothing becomes durable; the process may go on, and what
// it does is lost); RestoreAfterPowerLoss rewrites the files as the disk
// shows them after the loss and turns the model off:
//   - a name whose directory was never flushed since it was made or moved
//     there is removed (listed in `removed`), and a durable name that is
//     gone is back;
//   - every file under a durable name holds its image: cut to the flushed
//     length, or (kZerosPastTheFlushedLength) as long as at the cut with
//     zeros past the flushed bytes, as a file system whose length reached
//     the disk before the data shows it.
// Returns false where a file could not be rewritten or the power was not cut.
// CutPowerAtFlush(n) makes the power go just before the nth flush (fsync or
// fdatasync) from now on, which is lost with everything after it (0: never);
// FlushesSeen counts the flushes since the model started; PowerCut says
// whether the power went. ClearFaults turns the model off.
enum class PowerLossLeaves { kCutToTheFlushedLength, kZerosPastTheFlushedLength };
bool StartPowerLossModel(const std::string& directory);
void CutPower();
void CutPowerAtFlush(std::uint64_t nth);
std::uint64_t FlushesSeen();
bool PowerCut();
bool RestoreAfterPowerLoss(PowerLossLeaves leaves, std::vector<std::string>* removed = nullptr);

using platform::Service;
using platform::ServiceName;

// One service call as the layer saw it.
//   kCreateFileW:        name = the file name (UTF-8), arg1 = share mode,
//                        arg2 = creation disposition
//   kSetFilePointer:     arg1 = 64-bit distance, arg2 = move method
//   kSetEndOfFile:       arg1 = the new length asked for
//   kCreateFileMappingW: arg1 = the maximum size asked for (0: whole file)
//   kMapViewOfFile:      arg1 = 64-bit offset, arg2 = bytes to map
//   other services:      no arguments recorded
// `ok` is whether the service succeeded. `handle` is the handle (or view
// address) the call took or made, so tests can pair calls.
struct ServiceCall {
  Service service;
  std::int64_t arg1 = 0;
  std::int64_t arg2 = 0;
  bool ok = false;
  const void* handle = nullptr;
  std::string name;
};

// The trace of the service calls made from StartCallTrace on, handed out
// (and ended) by StopCallTrace.
void StartCallTrace();
std::vector<ServiceCall> StopCallTrace();

// Clears faults, switches the plain path off and stops the call trace at the end
// of a scope, so that a failed assertion cannot leak a fault into the next
// test.
class ScopedSeam {
 public:
  ScopedSeam() = default;
  ~ScopedSeam() {
    ClearFaults();
    UsePlainPath(false);
    (void)StopCallTrace();
  }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;
};

// Switches the plain path on (or off) for a scope.
class ScopedPlainPath {
 public:
  explicit ScopedPlainPath(bool on = true) : before_(PlainPathInUse()) { UsePlainPath(on); }
  ~ScopedPlainPath() { UsePlainPath(before_); }
  ScopedPlainPath(const ScopedPlainPath&) = delete;
  ScopedPlainPath& operator=(const ScopedPlainPath&) = delete;

 private:
  bool before_;
};

}  // namespace MemMappedFileIO::platform::testing
