#include "ViewCache.h"

#include <sys/mman.h>

#include <algorithm>

#include "Lending.h"
#include "PlainViews.h"
#include "Prefetcher.h"
#include "Reservation.h"
#include "Slots.h"

namespace MemMappedFileIO::platform::views {

void* Map(FileObject* file, std::uint64_t offset, std::size_t bytes, bool writable,
          Status* status) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  if (!file->plain) {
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
  if (base != nullptr && ReturnLent(base)) return status;
  if (!UnmapPlain(base, &status)) return Status::Refused(EINVAL);
  return status;
}

void DropPast(FileObject* file, std::int64_t end) {
  BumpEpochOf(file);
  ViewSlot* slot = file->slot;
  if (slot == nullptr) return;
  if (slot->prefetcher != nullptr && slot->reserve != nullptr) {
    // The helper stops before the cut, and its window goes: it may reach
    // past the new end.
    Quiesce(slot);
    if (!slot->nextLost && !Unback(OtherWindow(slot), WindowSize())) slot->nextLost = true;
  }
  if (StateOf(slot) != SlotState::kKept) return;
  if (slot->offset + static_cast<std::int64_t>(slot->length) <= end) return;  // still within
  // No window may reach past the end of file: it keeps the whole pages
  // before the new end, or goes.
  const std::size_t page = core::Mapping::PageSize();
  const std::int64_t inFile = end - slot->offset;
  const std::size_t keep = inFile <= 0 ? 0 : static_cast<std::size_t>(inFile) & ~(page - 1);
  if (keep > 0 && Unback(slot->window + keep, slot->length - keep)) {
    slot->length = keep;
    slot->populated = std::min(slot->populated, keep);
    return;
  }
  DropWindow(slot);
  SetState(slot, SlotState::kEmpty);
}

void Detach(FileObject* file) {
  BumpEpochOf(file);
  ViewSlot* slot = file->slot;
  if (slot == nullptr) return;
  file->slot = nullptr;
  if (slot->prefetcher != nullptr) {
    // The helper ends before the file is closed.
    Quiesce(slot);
    slot->prefetcher->Stop();
    slot->prefetcher = nullptr;
  }
  if (Lent(StateOf(slot))) {
    SetState(slot, SlotState::kOrphan);
    return;
  }
  FreeSlot(slot);
}

}  // namespace MemMappedFileIO::platform::views
