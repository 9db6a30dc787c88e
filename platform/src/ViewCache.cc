#include "ViewCache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "Syscalls.h"

namespace MemMappedFileIO::platform {

// What a slot holds. Only the transition out of kFree is shared among
// threads (any file may claim a free slot); every other one is made by the
// owning file's calls.
enum class SlotState : std::uint8_t {
  kFree,        // no owner
  kEmpty,       // owned, nothing mapped
  kKept,        // owned, the file's last view kept mapped
  kLent,        // owned, the mapping is a live view of the caller
  kLentToDrop,  // lent; unmapped when returned (it must not stay kept)
  kOrphan,      // lent; the file handle is closed: unmapped and freed when returned
};

struct ViewSlot {
  std::atomic<SlotState> state{SlotState::kFree};
  // The mapping, or null. Read by every thread's Unmap scan; cleared before
  // the mapping is unmapped, so that no slot ever shows an address the
  // kernel may already have handed to someone else.
  std::atomic<void*> base{nullptr};
  // The rest belongs to the owning file's calls.
  FileObject* owner = nullptr;
  std::size_t length = 0;
  std::int64_t offset = 0;
  int prot = 0;
};

namespace views {
namespace {

constexpr int kSlots = 64;
ViewSlot g_slots[kSlots];
std::atomic<int> g_slotsUsed{0};  // slots [0, g_slotsUsed) have been claimed

struct PlainView {
  void* base;
  std::size_t length;
  FileObject* file;  // holds one reference while the view is mapped
};

std::mutex g_plainMutex;
std::vector<PlainView> g_plain;  // live plain views; few at any time

bool Lent(SlotState s) {
  return s == SlotState::kLent || s == SlotState::kLentToDrop || s == SlotState::kOrphan;
}

SlotState StateOf(const ViewSlot* slot) { return slot->state.load(std::memory_order_relaxed); }
void SetState(ViewSlot* slot, SlotState s) { slot->state.store(s, std::memory_order_release); }

// Unmaps the slot's mapping. False when munmap refused; the mapping stays
// recorded then.
bool DropMapping(ViewSlot* slot) {
  void* base = slot->base.load(std::memory_order_relaxed);
  if (base == nullptr) return true;
  slot->base.store(nullptr, std::memory_order_release);
  if (sys::Munmap(base, slot->length) != 0) {
    slot->base.store(base, std::memory_order_release);
    return false;
  }
  return true;
}

void FreeSlot(ViewSlot* slot) {
  slot->base.store(nullptr, std::memory_order_release);
  slot->owner = nullptr;
  SetState(slot, SlotState::kFree);
}

// A free slot, now owned and empty; null when the table is full.
ViewSlot* ClaimSlot() {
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

// The kept mapping goes now, or (lent) when it is returned.
void Retire(ViewSlot* slot) {
  switch (StateOf(slot)) {
    case SlotState::kKept:
      // A refused munmap is tried again at the next change.
      if (DropMapping(slot)) SetState(slot, SlotState::kEmpty);
      break;
    case SlotState::kLent:
      SetState(slot, SlotState::kLentToDrop);
      break;
    default:
      break;
  }
}

// The slot of `file`, claimed if it has none; null when the file's handle is
// closed or the table is full.
ViewSlot* SlotOf(FileObject* file) {
  if (file->slot != nullptr) return file->slot;
  if (file->kind != Kind::kFile) return nullptr;
  ViewSlot* slot = ClaimSlot();
  if (slot == nullptr) return nullptr;
  slot->owner = file;
  file->slot = slot;
  return slot;
}

void* MapRange(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot,
               Status* status) {
  void* base = sys::Mmap(nullptr, bytes, prot, MAP_SHARED, file->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    *status = Status::FromErrno(Syscall::kMmap);
    return nullptr;
  }
  return base;
}

enum class Lend { kServed, kFailed, kNotCached };

// Serves the view from the file's slot, mapping (and prefaulting) it when
// the slot holds another range or none. kNotCached: the slot cannot serve
// now; the caller maps a plain view.
Lend LendView(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot, void** out,
              Status* status) {
  ViewSlot* slot = SlotOf(file);
  if (slot == nullptr) return Lend::kNotCached;
  const SlotState state = StateOf(slot);
  if (Lent(state)) return Lend::kNotCached;  // the caller holds two views at once
  if (state == SlotState::kKept) {
    if (static_cast<std::uint64_t>(slot->offset) == offset && slot->length == bytes &&
        slot->prot == prot) {
      SetState(slot, SlotState::kLent);  // the same range again: the common case
      Retain(file);                      // a lent view is a live view, as a plain one
      *out = slot->base.load(std::memory_order_relaxed);
      return Lend::kServed;
    }
    // Another range: the kept mapping goes first, so that never two are
    // mapped. Should munmap refuse, the old one stays kept and this view is
    // mapped plainly.
    if (!DropMapping(slot)) return Lend::kNotCached;
    SetState(slot, SlotState::kEmpty);
  }
  void* base = MapRange(file, offset, bytes, prot, status);
  if (base == nullptr) return Lend::kFailed;
#if defined(MADV_POPULATE_WRITE)
  // All pages of the view faulted in writable in one call rather than one
  // fault per page as the copy reaches it. Only views of up to one granule,
  // the writer's: a large view is left to fault in the pages it touches. A
  // hint only: a kernel without it (EINVAL) or a refusal leaves the pages to
  // fault in on demand.
  if ((prot & PROT_WRITE) != 0 && bytes <= Granularity()) {
    const int saved = errno;
    (void)sys::Madvise(base, bytes, MADV_POPULATE_WRITE);
    errno = saved;
  }
#endif
  slot->length = bytes;
  slot->offset = static_cast<std::int64_t>(offset);
  slot->prot = prot;
  slot->base.store(base, std::memory_order_release);
  SetState(slot, SlotState::kLent);
  Retain(file);
  *out = base;
  return Lend::kServed;
}

void* MapPlain(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot,
               Status* status) {
  void* base = MapRange(file, offset, bytes, prot, status);
  if (base == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_plainMutex);
    try {
      g_plain.push_back({base, bytes, file});
    } catch (const std::bad_alloc&) {
      (void)sys::Munmap(base, bytes);
      *status = Status::Refuse(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
      return nullptr;
    }
  }
  // The view keeps the file from being cut under it, also after its mapping
  // handle is closed.
  Retain(file);
  return base;
}

// Takes back a view lent from a slot: false when `base` is no lent slot
// view; otherwise *status is the outcome of the unmap.
bool ReturnLent(const void* base, Status* status) {
  const int used = g_slotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    ViewSlot* slot = &g_slots[i];
    if (slot->base.load(std::memory_order_acquire) != base) continue;
    // Only this file's calls can hold this address: the slot is ours.
    const SlotState state = StateOf(slot);
    if (!Lent(state)) return false;  // kept, but not a live view
    FileObject* owner = slot->owner;
    if (state == SlotState::kLent) {
      SetState(slot, SlotState::kKept);
    } else {
      if (!DropMapping(slot)) {
        *status = Status::FromErrno(Syscall::kMunmap);
        slot->base.store(nullptr, std::memory_order_release);  // abandoned
      }
      if (state == SlotState::kOrphan) {
        FreeSlot(slot);
      } else {
        SetState(slot, SlotState::kEmpty);
      }
    }
    Release(owner);  // the live view's reference; may free a closed file
    return true;
  }
  return false;
}

}  // namespace

DWORD Granularity() {
  static const DWORD granularity = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    const DWORD minimum = 65536;
    return page > static_cast<long>(minimum) ? static_cast<DWORD>(page) : minimum;
  }();
  return granularity;
}

void* Map(FileObject* file, std::uint64_t offset, std::size_t bytes, bool writable,
          Status* status) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  if (!sys::PlainPath()) {
    void* lent = nullptr;
    switch (LendView(file, offset, bytes, prot, &lent, status)) {
      case Lend::kServed:
        return lent;
      case Lend::kFailed:
        return nullptr;
      case Lend::kNotCached:
        break;
    }
  } else if (file->slot != nullptr) {
    // The kept view goes first, so that the file still holds one view at
    // most.
    Retire(file->slot);
  }
  return MapPlain(file, offset, bytes, prot, status);
}

Status Unmap(const void* base) {
  Status status;
  if (base != nullptr && ReturnLent(base, &status)) return status;
  PlainView view{nullptr, 0, nullptr};
  {
    std::lock_guard<std::mutex> lock(g_plainMutex);
    const auto it = std::find_if(g_plain.rbegin(), g_plain.rend(),
                                 [&](const PlainView& v) { return v.base == base; });
    if (it != g_plain.rend()) {
      view = *it;
      g_plain.erase(std::next(it).base());
    }
  }
  if (view.base == nullptr) return Status::Refuse(ERROR_INVALID_PARAMETER, EINVAL);
  if (sys::Munmap(view.base, view.length) != 0) status = Status::FromErrno(Syscall::kMunmap);
  Release(view.file);
  return status;
}

void DropPast(FileObject* file, std::int64_t end) {
  ViewSlot* slot = file->slot;
  if (slot == nullptr || StateOf(slot) != SlotState::kKept) return;
  if (slot->offset + static_cast<std::int64_t>(slot->length) <= end) return;  // still within
  // A mapping that munmap refuses is abandoned rather than kept: no kept
  // mapping may reach past the end of file.
  if (!DropMapping(slot)) slot->base.store(nullptr, std::memory_order_release);
  SetState(slot, SlotState::kEmpty);
}

void Detach(FileObject* file) {
  ViewSlot* slot = file->slot;
  if (slot == nullptr) return;
  file->slot = nullptr;
  if (Lent(StateOf(slot))) {
    SetState(slot, SlotState::kOrphan);
    return;
  }
  // A mapping the slot could not drop cannot stay without an owner: it is
  // abandoned to go with the process.
  (void)DropMapping(slot);
  FreeSlot(slot);
}

}  // namespace views
}  // namespace MemMappedFileIO::platform
