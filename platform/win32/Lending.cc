#include "Lending.h"

#include <sys/mman.h>

#include <algorithm>

#include "Length.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "Prefetcher.h"
#include "Reservation.h"
#include "Slots.h"
#include "Syscalls.h"

namespace MemMappedFileIO::platform::views {
namespace {

// With prefetch: asks the helper for the window after the current one at
// `start`, as far as the file's length `known` reaches into it.
void AskForNext(ViewSlot* slot, std::uint64_t start, std::int64_t known) {
  if (slot->prefetcher == nullptr || slot->prefetchAsked || slot->nextLost) return;
  const std::size_t w = WindowSize();
  const std::uint64_t next = start + w;
  if (known <= static_cast<std::int64_t>(next)) return;  // the file ends before it
  const std::size_t length = RoundUpToPage(static_cast<std::size_t>(std::min<std::uint64_t>(
                                               static_cast<std::uint64_t>(known) - next, w)),
                                           w);
  slot->prefetcher->Ask(OtherWindow(slot), static_cast<std::int64_t>(next), length);
  slot->prefetchAsked = true;
}

// Makes the window of `slot` map [start, start + length) of the file, where
// start is a multiple of the window size: extends the mapped part when the
// window already maps the beginning of that range, else maps it afresh over
// the reservation. On failure the window is dropped.
bool MapWindow(FileObject* file, ViewSlot* slot, std::int64_t start, std::size_t length,
               Status* status) {
  BumpEpoch(slot);
  const bool extend = StateOf(slot) == SlotState::kKept && slot->offset == start &&
                      slot->length > 0 && slot->length < length;
  const std::size_t from = extend ? slot->length : 0;
  // The file pages mapped before go back to reserved address space first,
  // while the range is surely ours: whichever way the fixed mapping below
  // fails, no page of the file stays mapped (a mapping holds the file open,
  // and with it the lock).
  if (!extend && slot->length > 0 && !Unback(slot->window, slot->length)) {
    *status = Status::Failed(Syscall::kMmap, errno);
    (void)sys::Munmap(slot->window, slot->length);
    AbandonReservation(slot);
    slot->length = 0;
    return false;
  }
  void* at = sys::Mmap(slot->window + from, length - from, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, file->file.fd(), static_cast<off_t>(start + from));
  if (at == MAP_FAILED) {
    *status = Status::Failed(Syscall::kMmap, errno);
    // A failed fixed mapping may have unmapped what was there: the
    // reservation is no longer known to be ours. The part an extension left
    // alone still is, and lets go of the file.
    if (extend && sys::Munmap(slot->window, from) != 0) (void)Unback(slot->window, from);
    AbandonReservation(slot);
    slot->length = 0;
    return false;
  }
  NotInherited(at, length - from);
#if defined(MADV_HUGEPAGE)
  // Large folios for the file's pages where the filesystem offers them
  // (ext4 faults a window in a few steps instead of page by page).
  Advise(at, length - from, MADV_HUGEPAGE);
#endif
  if (!extend) slot->populated = 0;
  slot->offset = start;
  slot->length = length;
  // A new mapping: the guard looks at this thread's signal mask again.
  RecheckThreadSignalMask();
  return true;
}

// Takes back the view lent from `slot` if it is `base`; false otherwise.
bool ReturnTo(ViewSlot* slot, const void* base) {
  if (slot->lent.load(std::memory_order_acquire) != base) return false;
  // Only this file's calls can hold this address: the slot is ours.
  const SlotState state = StateOf(slot);
  if (!Lent(state)) return false;
  FileObject* owner = slot->owner;
  slot->lent.store(nullptr, std::memory_order_release);
  if (state == SlotState::kLent) {
    SetState(slot, SlotState::kKept);
  } else if (state == SlotState::kOrphan) {
    FreeSlot(slot);
  } else {
    DropWindow(slot);
    SetState(slot, SlotState::kEmpty);
  }
  Release(owner);  // the live view's reference; may free a closed file
  return true;
}

}  // namespace

// The window cannot serve a view that is not the writer's shape, or when
// one is lent already.

Lend LendView(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot, void** out,
              Status* status) {
  if ((prot & PROT_WRITE) == 0) return Lend::kNotCached;
  const std::size_t w = WindowSize();
  const std::uint64_t start = offset & ~static_cast<std::uint64_t>(w - 1);
  if (offset + bytes > start + w) return Lend::kNotCached;  // crosses a window
  ViewSlot* slot = SlotOf(file);
  if (slot == nullptr) return Lend::kNotCached;
  const SlotState state = StateOf(slot);
  if (Lent(state)) return Lend::kNotCached;  // the caller holds two views at once
  const std::size_t end = static_cast<std::size_t>(offset - start) + bytes;
  if (state != SlotState::kKept || static_cast<std::uint64_t>(slot->offset) != start ||
      slot->length < end) {
    if (slot->reserve == nullptr) {
      slot->reserve = Reserve(slot->windows);
      if (slot->reserve == nullptr) return Lend::kNotCached;
      slot->window = slot->reserve;
      slot->length = 0;
      slot->populated = 0;
    }
    const bool moving =
        state != SlotState::kKept || static_cast<std::uint64_t>(slot->offset) != start;
    if (moving && slot->prefetchAsked) {
      // The helper's window, if it is the one needed now: taken without a
      // system call on this thread.
      const Prefetcher::Outcome o = slot->prefetcher->Take();
      slot->prefetchAsked = false;
      if (o.failed) {
        slot->nextLost = true;  // a failed fixed mapping may have left a hole
        if (static_cast<std::uint64_t>(o.offset) == start) {
          *status = o.status;
          return Lend::kFailed;
        }
      } else if (o.ready && static_cast<std::uint64_t>(o.offset) == start) {
        // The window left behind is the one the helper maps over next.
        BumpEpoch(slot);
        slot->window = OtherWindow(slot);
        slot->offset = o.offset;
        slot->length = o.length;
        slot->populated = o.length;
        SetState(slot, SlotState::kKept);
        RecheckThreadSignalMask();  // a new mapping for this thread's copies
      }
    }
    // The window reaches as far into the file as its real length allows,
    // and never past it: a page past the end of file is SIGBUS. The view
    // itself lies within the length the mapping object saw.
    Status lengthStatus;
    const std::int64_t known = length::Known(file, &lengthStatus);
    if (StateOf(slot) != SlotState::kKept || static_cast<std::uint64_t>(slot->offset) != start ||
        slot->length < end) {
      std::size_t length = end;
      if (known > static_cast<std::int64_t>(start)) {
        const auto inFile = static_cast<std::uint64_t>(known) - start;
        length = static_cast<std::size_t>(std::clamp<std::uint64_t>(inFile, end, w));
      }
      // Whole pages (the tail of a last page that the file ends in reads as
      // zeros and is not SIGBUS), so that the window can be extended in
      // place.
      length = RoundUpToPage(length, w);
      if (!MapWindow(file, slot, static_cast<std::int64_t>(start), length, status)) {
        SetState(slot, SlotState::kEmpty);
        return Lend::kFailed;
      }
      SetState(slot, SlotState::kKept);
    }
    AskForNext(slot, start, known);
  }
  unsigned char* view = slot->window + (offset - start);
#if defined(MADV_POPULATE_WRITE)
  // The pages of the window not handed out before, faulted in writable in
  // one call for the whole mapped window rather than one per view (or one
  // fault per page as the copy reaches them): consecutive appends fill every
  // granule of the window.
  if (end > slot->populated) {
    const std::size_t from = std::max(slot->populated, static_cast<std::size_t>(offset - start));
    Advise(slot->window + from, slot->length - from, MADV_POPULATE_WRITE);
    slot->populated = slot->length;
  }
#endif
  SetState(slot, SlotState::kLent);
  slot->lent.store(view, std::memory_order_release);
  Retain(file);  // a lent view is a live view, as a plain one
  t_lastLender = slot;
  *out = view;
  return Lend::kServed;
}

bool KeptInWindow(const void* view, std::size_t bytes) {
  // The view just returned came from the slot that lent this thread's last
  // view, if from any: a plain view lies in no kept window (both were mapped
  // at once).
  const ViewSlot* slot = t_lastLender;
  if (slot == nullptr || StateOf(slot) != SlotState::kKept || slot->owner == nullptr ||
      slot->owner->plain) {
    return false;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(view);
  const auto window = reinterpret_cast<std::uintptr_t>(slot->window);
  return at >= window && at - window <= slot->length && bytes <= slot->length - (at - window);
}

bool ReturnLent(const void* base) {
  if (ViewSlot* hint = t_lastLender; hint != nullptr && ReturnTo(hint, base)) return true;
  const int used = SlotsUsed();
  for (int i = 0; i < used; ++i) {
    if (ReturnTo(SlotAt(i), base)) return true;
  }
  return false;
}

}  // namespace MemMappedFileIO::platform::views

namespace MemMappedFileIO::platform {

bool KeptView(const void* view, std::size_t bytes, const std::atomic<std::uint64_t>** word,
              std::uint64_t* epoch) noexcept {
  if (!views::KeptInWindow(view, bytes)) return false;
  // The slot that lent the view: KeptInWindow found the view in it.
  const ViewSlot* slot = views::t_lastLender;
  *word = &slot->epoch;
  *epoch = slot->epoch.load(std::memory_order_relaxed);
  return true;
}

}  // namespace MemMappedFileIO::platform
