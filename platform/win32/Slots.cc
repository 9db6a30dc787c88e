#include "Slots.h"

#include "Fork.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"
#include "Prefetcher.h"
#include "Reservation.h"

namespace MemMappedFileIO::platform::views {
namespace {

constexpr int kSlots = 64;
ViewSlot g_slots[kSlots];
std::atomic<int> g_slotsUsed{0};  // slots [0, g_slotsUsed) have been claimed

// In a forked child the views were not inherited (MADV_DONTFORK) and the
// helper threads do not exist: every slot starts afresh, its address ranges
// forgotten rather than unmapped (they may hold the child's own mappings by
// now).
void ForgetInChild() {
  for (ViewSlot& slot : g_slots) {
    BumpEpoch(&slot);
    slot.lent.store(nullptr, std::memory_order_relaxed);
    slot.owner = nullptr;
    slot.reserve = slot.window = nullptr;
    slot.length = slot.populated = 0;
    slot.prefetcher = nullptr;
    slot.prefetchAsked = slot.nextLost = false;
    slot.state.store(SlotState::kFree, std::memory_order_relaxed);
  }
  t_lastLender = nullptr;
}

constexpr fork::Handlers kForkHandlers{nullptr, nullptr, ForgetInChild};

// A free slot, now owned and empty; null when the table is full.
ViewSlot* ClaimSlot() {
  static const bool guarded = fork::Join(fork::Stage::kSlots, &kForkHandlers);
  (void)guarded;  // without it a child's slots still point at the parent's windows
  for (int i = 0; i < kSlots; ++i) {
    SlotState expected = SlotState::kFree;
    if (g_slots[i].state.load(std::memory_order_relaxed) == SlotState::kFree &&
        g_slots[i].state.compare_exchange_strong(expected, SlotState::kEmpty,
                                                 std::memory_order_acq_rel)) {
      int used = g_slotsUsed.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !g_slotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      }
      return &g_slots[i];
    }
  }
  return nullptr;
}

}  // namespace

constinit thread_local ViewSlot* t_lastLender = nullptr;

int SlotsUsed() { return g_slotsUsed.load(std::memory_order_acquire); }

ViewSlot* SlotAt(int i) { return &g_slots[i]; }

}  // namespace MemMappedFileIO::platform::views

namespace MemMappedFileIO::platform {

constinit const std::atomic<std::uint64_t> kNoKeptView{0};

void BumpViewEpochs() noexcept {
  const int used = views::SlotsUsed();
  for (int i = 0; i < used; ++i) views::BumpEpoch(views::SlotAt(i));
}

}  // namespace MemMappedFileIO::platform

namespace MemMappedFileIO::platform::views {

ViewSlot* SlotOf(FileObject* file) {
  if (file->slot != nullptr) return file->slot;
  if (file->kind != Kind::kFile) return nullptr;
  ViewSlot* slot = ClaimSlot();
  if (slot == nullptr) return nullptr;
  slot->owner = file;
  slot->windows = 1;
  if (file->prefetch) {
    slot->prefetcher = Prefetcher::Start(file->file.fd());
    if (slot->prefetcher != nullptr) slot->windows = 2;
  }
  file->slot = slot;
  return slot;
}

void Quiesce(ViewSlot* slot) {
  if (slot->prefetcher == nullptr || !slot->prefetchAsked) return;
  const Prefetcher::Outcome o = slot->prefetcher->Take();
  slot->prefetchAsked = false;
  if (o.failed) slot->nextLost = true;  // a failed fixed mapping may have left a hole
}

void Retire(ViewSlot* slot) {
  switch (StateOf(slot)) {
    case SlotState::kKept:
      DropWindow(slot);
      SetState(slot, SlotState::kEmpty);
      break;
    case SlotState::kLent:
      SetState(slot, SlotState::kLentToDrop);
      break;
    default:
      break;
  }
}

void FreeSlot(ViewSlot* slot) {
  Unreserve(slot);
  if (slot->prefetcher != nullptr) {
    slot->prefetcher->Stop();
    slot->prefetcher = nullptr;
  }
  slot->lent.store(nullptr, std::memory_order_release);
  slot->owner = nullptr;
  SetState(slot, SlotState::kFree);
}

}  // namespace MemMappedFileIO::platform::views
