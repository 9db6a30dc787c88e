#include "MemMappedFileIO/host/Marshal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "MemMappedFileIO/host/Exception.h"
#include "MemMappedFileIO/host/Testing.h"

namespace MemMappedFileIO::host {

namespace {

// The test seam's state. `armed` is set while recording or while a failure
// is pending, so that the untested path costs one relaxed load.
struct Seam {
  std::atomic<bool> armed{false};
  std::atomic<std::int64_t> outstanding{0};
  std::mutex mu;
  bool recording = false;                   // guarded by mu
  int failCountdown = 0;                    // guarded by mu; 0: no failure pending
  std::vector<testing::MarshalCall> calls;  // guarded by mu
};

Seam& TheSeam() {
  static Seam* seam = new Seam;  // never destroyed: usable during exit
  return *seam;
}

void UpdateArmed(Seam& seam) {
  seam.armed.store(seam.recording || seam.failCountdown > 0, std::memory_order_relaxed);
}

// Whether this copy is to fail (consumes the pending failure).
bool ShouldFail(Seam& seam) {
  if (!seam.armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(seam.mu);
  if (seam.failCountdown == 0) return false;
  const bool fail = --seam.failCountdown == 0;
  UpdateArmed(seam);
  return fail;
}

void Record(Seam& seam, testing::MarshalOp op, const void* address, std::u16string_view text,
            bool raised) {
  if (!seam.armed.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(seam.mu);
  if (!seam.recording) return;
  seam.calls.push_back({op, address, std::u16string(text), raised});
}

}  // namespace

IntPtr Marshal::StringToHGlobalUni(const String& text) {
  Seam& seam = TheSeam();
  if (text.IsNull()) {
    Record(seam, testing::MarshalOp::kStringToHGlobalUni, nullptr, {}, false);
    return IntPtr::Zero;
  }
  const std::size_t units = text.Length() + 1;  // cannot overflow: the text exists
  void* copy = ShouldFail(seam) ? nullptr : std::malloc(units * sizeof(char16_t));
  if (copy == nullptr) {
    Record(seam, testing::MarshalOp::kStringToHGlobalUni, nullptr, text.View(), true);
    throw OutOfMemoryException();
  }
  auto* chars = static_cast<char16_t*>(copy);
  if (text.Length() > 0) std::memcpy(chars, text.Data(), text.Length() * sizeof(char16_t));
  chars[text.Length()] = u'\0';
  seam.outstanding.fetch_add(1, std::memory_order_relaxed);
  Record(seam, testing::MarshalOp::kStringToHGlobalUni, copy, text.View(), false);
  return IntPtr(copy);
}

void Marshal::FreeHGlobal(IntPtr hglobal) noexcept {
  Seam& seam = TheSeam();
  void* copy = hglobal.ToPointer();
  if (copy != nullptr) seam.outstanding.fetch_sub(1, std::memory_order_relaxed);
  try {
    Record(seam, testing::MarshalOp::kFreeHGlobal, copy, {}, false);
  } catch (...) {
    // Recording is for tests only; a failed record must not stop the release.
  }
  std::free(copy);
}

namespace testing {

void StartRecordingMarshal() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mu);
  seam.recording = true;
  seam.calls.clear();
  UpdateArmed(seam);
}

std::vector<MarshalCall> StopRecordingMarshal() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mu);
  seam.recording = false;
  UpdateArmed(seam);
  return std::exchange(seam.calls, {});
}

void FailStringToHGlobalUni(int nth) {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mu);
  seam.failCountdown = nth > 0 ? nth : 1;
  UpdateArmed(seam);
}

std::int64_t OutstandingHGlobals() { return TheSeam().outstanding.load(std::memory_order_relaxed); }

ScopedMarshalSeam::~ScopedMarshalSeam() {
  Seam& seam = TheSeam();
  std::lock_guard<std::mutex> lock(seam.mu);
  seam.recording = false;
  seam.failCountdown = 0;
  seam.calls.clear();
  UpdateArmed(seam);
}

}  // namespace testing

}  // namespace MemMappedFileIO::host
