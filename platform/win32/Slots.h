// The view slots: a fixed table in which each file that is served views
// keeps its window (see ViewCache.h), and the state of each slot.
//
// Only claiming a free slot is shared among threads (any file may claim
// one); everything else about a slot is done by its owning file's calls,
// which one thread makes at a time, without a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Handles.h"

namespace MemMappedFileIO::platform {

// What a slot holds. Only the transition out of kFree is shared among
// threads; every other one is made by the owning file's calls.
enum class SlotState : std::uint8_t {
  kFree,        // no owner
  kEmpty,       // owned, no window mapped
  kKept,        // owned, a window mapped, no view of it lent
  kLent,        // owned, a view inside the window is a live view of the caller
  kLentToDrop,  // lent; the window goes when the view is returned
  kOrphan,      // lent; the file handle is closed: window and slot go when returned
};

namespace views {
class Prefetcher;
}  // namespace views

// A file's window: an aligned stretch of address space (the reservation,
// PROT_NONE where no file is mapped) in which `window` maps `length` bytes
// of the file from `offset`, a multiple of the window size. Views of the
// writer's shape are served from it as addresses inside it. With prefetch
// the reservation holds two windows: the current one and the next, which a
// helper thread maps and faults in ahead of the writer.
struct ViewSlot {
  std::atomic<SlotState> state{SlotState::kFree};
  // The view lent out, or null. Read by every thread's Unmap scan.
  std::atomic<const void*> lent{nullptr};
  // The window's view epoch (see ViewEpoch.h): bumped by the owning file's
  // calls, and by the layer's events for every slot.
  std::atomic<std::uint64_t> epoch{0};
  // The rest belongs to the owning file's calls.
  FileObject* owner = nullptr;
  unsigned char* reserve = nullptr;         // `windows` window sizes, aligned, or null
  unsigned char* window = nullptr;          // the current window within it
  int windows = 1;                          // 2 with prefetch
  std::int64_t offset = 0;                  // file offset of the window (kKept, kLent*)
  std::size_t length = 0;                   // bytes of the file mapped at `window`
  std::size_t populated = 0;                // bytes from the window's start faulted in
  views::Prefetcher* prefetcher = nullptr;  // the helper, with prefetch
  bool prefetchAsked = false;               // a next window was asked of the helper
  bool nextLost = false;                    // the other window's address range is no longer ours
};

namespace views {

inline bool Lent(SlotState s) {
  return s == SlotState::kLent || s == SlotState::kLentToDrop || s == SlotState::kOrphan;
}

inline SlotState StateOf(const ViewSlot* slot) {
  return slot->state.load(std::memory_order_relaxed);
}
inline void SetState(ViewSlot* slot, SlotState s) {
  slot->state.store(s, std::memory_order_release);
}

// The slot of `file`, claimed if it has none (with its prefetch helper when
// the file asks for one); null when the file's handle is closed or the table
// is full.
ViewSlot* SlotOf(FileObject* file);

// The slots claimed so far: [0, SlotsUsed()) of the table.
int SlotsUsed();
ViewSlot* SlotAt(int i);

// The slot that lent this thread's last view: returning a view looks there
// first, so that it needs no scan of the table.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local ViewSlot* t_lastLender;

// Ends the standing of the slot's kept views (see ViewEpoch.h).
inline void BumpEpoch(ViewSlot* slot) { slot->epoch.fetch_add(1, std::memory_order_relaxed); }
// BumpEpoch for the slot of `file`, if it has one.
inline void BumpEpochOf(const FileObject* file) {
  if (file->slot != nullptr) BumpEpoch(file->slot);
}

// Waits for the slot's helper to be idle and forgets what it made.
void Quiesce(ViewSlot* slot);

// The window goes now, or (lent) when its view is returned.
void Retire(ViewSlot* slot);

// Gives the slot up: its reservation and helper go, and the slot is free.
void FreeSlot(ViewSlot* slot);

}  // namespace views
}  // namespace MemMappedFileIO::platform
