#include "Calls.h"

#include <mutex>
#include <thread>
#include <type_traits>

#include "MemMappedFileIO/core/System.h"

namespace MemMappedFileIO::capi {

namespace {

// The list of every thread's slot. Constant-initialised and never
// destroyed (a thread may end, and leave the list, after the static objects
// are gone); listing a thread allocates nothing.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex g_SlotsMutex;
CallSlot* g_Slots = nullptr;  // under SlotsMutex

// A slot on the list for the thread's lifetime.
struct ListedSlot {
  ListedSlot() {
    const std::lock_guard<std::mutex> lock(g_SlotsMutex);
    slot.next = g_Slots;
    if (g_Slots != nullptr) g_Slots->previous = &slot;
    g_Slots = &slot;
  }
  ~ListedSlot() {
    const std::lock_guard<std::mutex> lock(g_SlotsMutex);
    if (slot.previous != nullptr) {
      slot.previous->next = slot.next;
    } else {
      g_Slots = slot.next;
    }
    if (slot.next != nullptr) slot.next->previous = slot.previous;
  }
  ListedSlot(const ListedSlot&) = delete;
  ListedSlot& operator=(const ListedSlot&) = delete;

  CallSlot slot;
};

// No owner: the mark of an object being released.
CallSlot g_Nobody;

// Whether a thread other than the one of `self` is in a call on `mark`.
bool OtherThreadInCall(const CallSlot& self, const void* mark) {
  const std::lock_guard<std::mutex> lock(g_SlotsMutex);
  for (const CallSlot* s = g_Slots; s != nullptr; s = s->next) {
    if (s != &self && s->entered.load(std::memory_order_acquire) == mark) return true;
  }
  return false;
}

}  // namespace

constinit thread_local CallSlot* t_Slot = nullptr;
std::atomic<int> g_MarkMode{0};

CallSlot& ListSlot() noexcept {
  // Listed from the thread's first call on, and off the list when it ends.
  static thread_local ListedSlot listed;
  t_Slot = &listed.slot;
  return listed.slot;
}

int DecideMarkMode() noexcept {
  static const int mode = core::ProcessWideBarrier() ? 1 : 2;
  g_MarkMode.store(mode, std::memory_order_relaxed);
  return mode;
}

bool CallMark::TakeOver(CallSlot& slot) noexcept {
  if (m_TakingOver.exchange(true, std::memory_order_acquire)) return false;
  const CallSlot* before = m_Owner.load(std::memory_order_relaxed);
  bool entered = false;
  if (before != &g_Nobody) {
    m_Owner.store(&slot, std::memory_order_relaxed);
    // No owner yet: no call has run on the object, none can be running.
    // Otherwise the old owner's call either saw the change (and left) or
    // shows in its slot once the barrier has run.
    if (before == nullptr || core::ProcessWideBarrier()) {
      entered = !OtherThreadInCall(slot, this);
    }
    if (entered) {
      slot.entered.store(this, std::memory_order_relaxed);
    } else {
      // The old owner keeps the object: its call, still running, must not
      // meet this thread's next one on the fast path.
      m_Owner.store(before, std::memory_order_relaxed);
    }
  }
  m_TakingOver.store(false, std::memory_order_release);
  return entered;
}

void CallMark::Enter() noexcept {
  while (!TryEnter()) std::this_thread::yield();
}

void CallMark::EnterToRelease() noexcept {
  Enter();
  if (!BarrierMarks()) return;  // the mark stays held
  // Every later take-over finds no owner to take over from.
  while (m_TakingOver.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  m_Owner.store(&g_Nobody, std::memory_order_relaxed);
  m_TakingOver.store(false, std::memory_order_release);
  Exit();
}

}  // namespace MemMappedFileIO::capi
