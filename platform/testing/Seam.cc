// The test seam's control: faults, counters and replaced entries of the
// platform layer's system call table.

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "../src/Syscalls.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"

namespace MemMappedFileIO::platform::testing {
namespace {

struct Fault {
  bool armed = false;
  bool persistent = false;
  std::uint64_t failAt = 0;  // call number (1-based) of the first failure
  int error = 0;
};

constexpr std::size_t kCalls = static_cast<std::size_t>(Syscall::kCount);

struct RandomFaults {
  bool armed = false;
  std::uint64_t state = 0;  // xorshift64 state, never 0 while armed
  std::uint32_t oneIn = 0;
  int error = 0;
  std::uint64_t calls = 0;
  std::uint64_t failed = 0;
};

struct Seam {
  std::mutex mutex;
  SyscallTable table = sys::kRealSyscalls;
  std::array<Fault, kCalls> faults{};
  std::array<std::uint64_t, kCalls> counts{};
  RandomFaults random;
};

Seam& TheSeam() {
  static Seam seam;
  return seam;
}

// Returns the errno to fail `call` with, or 0 to run it. Counts the call.
int Check(Syscall call) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  const auto i = static_cast<std::size_t>(call);
  const std::uint64_t n = ++seam.counts[i];
  RandomFaults& random = seam.random;
  if (random.armed && (random.calls >> i & 1u) != 0) {
    std::uint64_t x = random.state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    random.state = x;
    if (x % random.oneIn == 0) {
      ++random.failed;
      return random.error;
    }
  }
  Fault& fault = seam.faults[i];
  if (!fault.armed || n < fault.failAt) return 0;
  if (!fault.persistent) fault.armed = false;
  return fault.error;
}

const sys::Interposer& TheInterposer() {
  static const sys::Interposer interposer{Check, &TheSeam().table};
  return interposer;
}

// Installing or removing the seam ends every kept view's standing (see
// ViewEpoch.h): the next piece reaches the services, and through them the
// seam.
void Arm() {
  sys::g_interposer.store(&TheInterposer(), std::memory_order_release);
  BumpViewEpoch();
}

// Puts the real entries back where one was replaced. An unchanged table is
// not written: a background thread of the code under test (a flusher, a
// checksum thread) may be reading its entries right now, outside the lock.
void RestoreTable(Seam& seam) {
  if (std::memcmp(&seam.table, &sys::kRealSyscalls, sizeof seam.table) != 0) {
    seam.table = sys::kRealSyscalls;
  }
}

}  // namespace

SyscallTable& Syscalls() {
  // Replacing an entry only takes effect while the seam is armed.
  Arm();
  return TheSeam().table;
}

void ResetSyscalls() {
  std::lock_guard<std::mutex> lock(TheSeam().mutex);
  RestoreTable(TheSeam());
}

void FailSyscall(Syscall call, int error, int nth, bool persistent) {
  Seam& seam = TheSeam();
  {
    std::lock_guard<std::mutex> lock(seam.mutex);
    const auto i = static_cast<std::size_t>(call);
    Fault& fault = seam.faults[i];
    fault.armed = true;
    fault.persistent = persistent;
    fault.failAt = seam.counts[i] + static_cast<std::uint64_t>(nth < 1 ? 1 : nth);
    fault.error = error;
  }
  Arm();
}

void CountSyscalls() { Arm(); }

void FailRandomly(std::uint64_t seed, std::uint32_t oneIn, int error, std::uint64_t calls) {
  Seam& seam = TheSeam();
  {
    std::lock_guard<std::mutex> lock(seam.mutex);
    RandomFaults& random = seam.random;
    random.armed = oneIn > 0 && error != 0;
    random.state = seed * 0x9E3779B97F4A7C15ull + 1;
    if (random.state == 0) random.state = 1;
    random.oneIn = oneIn;
    random.error = error;
    random.calls = calls;
    random.failed = 0;
  }
  Arm();
}

std::uint64_t RandomFailures() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  return seam.random.failed;
}

void ClearFaults() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  sys::g_interposer.store(nullptr, std::memory_order_release);
  BumpViewEpoch();
  RestoreTable(seam);
  seam.faults = {};
  seam.counts = {};
  seam.random = {};
}

std::uint64_t SyscallCount(Syscall call) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mutex);
  return seam.counts[static_cast<std::size_t>(call)];
}

}  // namespace MemMappedFileIO::platform::testing
