// The host layer's test seam over Marshal. Linked into test programs only,
// never into the shipped library.
#include "MemMappedFileIO/host/Testing.h"

#include <mutex>
#include <utility>

#include "MarshalSeam.h"

namespace MemMappedFileIO::host::testing {

namespace {

class Seam final : public detail::MarshalSeam {
 public:
  // The seam, installed at its first use. Never destroyed: usable during
  // exit.
  static Seam& Instance() {
    static Seam* const seam = [] {
      auto* made = new Seam;
      detail::g_marshalSeam.store(made, std::memory_order_release);
      return made;
    }();
    return *seam;
  }

  bool FailCopy() override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_FailCountdown == 0) return false;
    return --m_FailCountdown == 0;
  }

  void Copied(const void* copy, std::u16string_view text, bool raised) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (copy != nullptr) ++m_Outstanding;
    if (m_Recording)
      m_Calls.push_back({MarshalOp::kStringToHGlobalUni, copy, std::u16string(text), raised});
  }

  void Freed(const void* copy) noexcept override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (copy != nullptr) --m_Outstanding;
    if (!m_Recording) return;
    try {
      m_Calls.push_back({MarshalOp::kFreeHGlobal, copy, {}, false});
    } catch (...) {
      // Recording is for tests only; a failed record must not stop the release.
    }
  }

  std::mutex m_Mutex;
  bool m_Recording = false;          // guarded by m_Mutex
  int m_FailCountdown = 0;           // guarded by m_Mutex; 0: no failure pending
  std::int64_t m_Outstanding = 0;    // guarded by m_Mutex
  std::vector<MarshalCall> m_Calls;  // guarded by m_Mutex
};

}  // namespace

void StartRecordingMarshal() {
  Seam& seam = Seam::Instance();
  std::lock_guard<std::mutex> lock(seam.m_Mutex);
  seam.m_Recording = true;
  seam.m_Calls.clear();
}

std::vector<MarshalCall> StopRecordingMarshal() {
  Seam& seam = Seam::Instance();
  std::lock_guard<std::mutex> lock(seam.m_Mutex);
  seam.m_Recording = false;
  return std::exchange(seam.m_Calls, {});
}

void FailStringToHGlobalUni(int nth) {
  Seam& seam = Seam::Instance();
  std::lock_guard<std::mutex> lock(seam.m_Mutex);
  seam.m_FailCountdown = nth > 0 ? nth : 1;
}

std::int64_t OutstandingHGlobals() {
  Seam& seam = Seam::Instance();
  std::lock_guard<std::mutex> lock(seam.m_Mutex);
  return seam.m_Outstanding;
}

ScopedMarshalSeam::ScopedMarshalSeam() { (void)Seam::Instance(); }

ScopedMarshalSeam::~ScopedMarshalSeam() {
  Seam& seam = Seam::Instance();
  std::lock_guard<std::mutex> lock(seam.m_Mutex);
  seam.m_Recording = false;
  seam.m_FailCountdown = 0;
  seam.m_Calls.clear();
}

}  // namespace MemMappedFileIO::host::testing
