// What every entry point of the C interface checks before it touches an
// object: that no other thread's call is running on it (the in-flight
// mark), and that a count or size argument is one.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace MemMappedFileIO::capi {

// The in-flight mark of one C handle: set for as long as a call runs on the
// object. A call that finds it set fails with MMF_IN_USE instead of running
// beside the other one, so two threads misusing one handle get an error,
// never a torn object; a release waits for it instead. The cost in correct
// use is one uncontended atomic exchange per call.
class CallMark {
 public:
  // Sets the mark; false when another call holds it.
  bool TryEnter() noexcept { return !m_InCall.exchange(true, std::memory_order_acquire); }
  // Sets the mark once the call holding it has ended: for the calls that
  // cannot report a refusal (close, destroy).
  void Enter() noexcept {
    while (!TryEnter()) std::this_thread::yield();
  }
  void Exit() noexcept { m_InCall.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_InCall{false};
};

// The mark held for one call's scope, when it could be taken.
class InCall {
 public:
  explicit InCall(CallMark& mark) noexcept : m_Mark(mark), m_Entered(mark.TryEnter()) {}
  ~InCall() {
    if (m_Entered) m_Mark.Exit();
  }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

  // False: another thread's call is in flight; the caller returns MMF_IN_USE.
  explicit operator bool() const noexcept { return m_Entered; }

 private:
  CallMark& m_Mark;
  const bool m_Entered;
};

// The mark taken as CallMark::Enter does, for the call's scope.
class InCallAfterWait {
 public:
  explicit InCallAfterWait(CallMark& mark) noexcept : m_Mark(mark) { m_Mark.Enter(); }
  ~InCallAfterWait() { m_Mark.Exit(); }
  InCallAfterWait(const InCallAfterWait&) = delete;
  InCallAfterWait& operator=(const InCallAfterWait&) = delete;

 private:
  CallMark& m_Mark;
};

// Whether a count or size argument is one: 0 or more. Every such argument of
// the C interface is checked here, and MMF_INVALID_ARGUMENT returned for one
// that is not (a negative count handed back would read as another code).
constexpr bool IsCount(std::int64_t n) noexcept { return n >= 0; }

}  // namespace MemMappedFileIO::capi
