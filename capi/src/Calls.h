// What every entry point of the C interface checks before it touches an
// object: that no other thread's call is running on it (the in-flight
// mark), and that a count or size argument is one.
#pragma once

#include <atomic>
#include <cstdint>

namespace MemMappedFileIO::capi {

// The handle a thread is in a call on, if any: one per thread that has
// called, listed (for CallMark's hand-over) from its first call until the
// thread ends.
struct CallSlot {
  std::atomic<const void*> entered{nullptr};
  CallSlot* previous = nullptr;  // the list, under its mutex
  CallSlot* next = nullptr;
};

// This thread's slot once it has one (a plain load of static thread-local
// storage, the library's own few bytes of it); ListSlot makes it.
extern constinit thread_local CallSlot* t_Slot __attribute__((tls_model("initial-exec")));
CallSlot& ListSlot() noexcept;
inline CallSlot& ThreadSlot() noexcept {
  CallSlot* slot = t_Slot;
  return slot != nullptr ? *slot : ListSlot();
}

// How the marks run: 1 without an interlocked instruction, the system
// having a process-wide barrier (core::ProcessWideBarrier); 2 with one;
// 0 until the first mark decides it, once for the process.
extern std::atomic<int> g_MarkMode;
int DecideMarkMode() noexcept;
inline bool BarrierMarks() noexcept {
  int mode = g_MarkMode.load(std::memory_order_relaxed);
  if (mode == 0) [[unlikely]]
    mode = DecideMarkMode();
  return mode == 1;
}

// The in-flight mark of one C handle: held for as long as a call runs on
// the object. A call that finds it held fails with MMF_IN_USE instead of
// running beside the other one, so two threads misusing one handle get an
// error, never a torn object; a release waits for it instead.
//
// The handle belongs to the thread that called it last (its owner). The
// owner's call marks its own slot and checks that it still owns the
// handle: plain stores and loads, no interlocked instruction. Another
// thread takes the handle over: it names itself the owner, runs a barrier
// on every thread of the process (so that the old owner either sees the
// change or has its mark seen), and refuses when a thread's slot shows a
// call on the handle. So a handle used from one thread at a time costs its
// calls nothing measurable, and a change of thread costs one barrier
// (a system call). Without the barrier, every call takes the mark with an
// atomic exchange.
class CallMark {
 public:
  // Takes the mark; false when another call holds it.
  [[gnu::always_inline]] bool TryEnter() noexcept {
    if (BarrierMarks()) [[likely]] {
      CallSlot& slot = ThreadSlot();
      slot.entered.store(this, std::memory_order_relaxed);
      // The store comes before the load in this thread's order; a thread
      // taking the handle over makes every thread's order visible with
      // its barrier.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (m_Owner.load(std::memory_order_relaxed) == &slot) [[likely]] {
        return true;
      }
      slot.entered.store(nullptr, std::memory_order_relaxed);
      return TakeOver(slot);
    }
    return !m_InCall.exchange(true, std::memory_order_acquire);
  }

  [[gnu::always_inline]] void Exit() noexcept {
    if (BarrierMarks()) [[likely]] {
      ThreadSlot().entered.store(nullptr, std::memory_order_release);
    } else {
      m_InCall.store(false, std::memory_order_release);
    }
  }

  // Takes the mark once the call holding it has ended: for the calls that
  // cannot report a refusal (close).
  void Enter() noexcept;

  // Takes the mark as Enter does and keeps every later call out, for the
  // release of the object.
  void EnterToRelease() noexcept;

 private:
  bool TakeOver(CallSlot& slot) noexcept;

  std::atomic<const CallSlot*> m_Owner{nullptr};
  std::atomic<bool> m_TakingOver{false};  // one take-over at a time
  std::atomic<bool> m_InCall{false};      // without the barrier
};

// The mark held for one call's scope, when it could be taken.
class InCall {
 public:
  [[gnu::always_inline]] explicit InCall(CallMark& mark) noexcept
      : m_Mark(mark), m_Entered(mark.TryEnter()) {}
  [[gnu::always_inline]] ~InCall() {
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
