/*
 * Reserves window-aligned address space as inaccessible anonymous mappings and takes it away
 * again. A slot's windows lie in such a reservation, and file pages are mapped over it. Unreserve
 * and AbandonReservation both bump the slot's epoch and call Quiesce before they unmap anything or
 * clear its pointers. Where munmap refuses they fall back on Unback, which lets go of the file
 * pages and keeps only the address range.
 */
#include "Reservation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "Syscalls.h"

namespace MemMappedFileIO::platform::views {

DWORD Granularity() {
  static const DWORD granularity = [] {
    const std::size_t page = core::Mapping::PageSize();
    const DWORD minimum = 65536;
    return page > minimum ? static_cast<DWORD>(page) : minimum;
  }();
  return granularity;
}

std::size_t WindowSize() {
  static const std::size_t size = std::max<std::size_t>(std::size_t{2} << 20, Granularity());
  return size;
}

std::size_t RoundUpToPage(std::size_t bytes, std::size_t cap) {
  const std::size_t page = core::Mapping::PageSize();
  // With 4,096-byte pages, 5,000 becomes 8,192, but a cap of 6,000 yields 6,000. The mask needs a
  // page size that is a power of two.
  return std::min(cap, (bytes + page - 1) & ~(page - 1));
}

unsigned char* Reserve(int count) {
  const std::size_t w = WindowSize();
  const std::size_t want = static_cast<std::size_t>(count) * w;
  void* raw =
      sys::Mmap(nullptr, want + w, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  // The extra window guarantees an aligned start. With 2 MiB windows and a count of 2, 6 MiB
  // mapped at 0x7f0000123000 start at 0x7f0000200000 after trimming: 0xDD000 bytes go from the
  // head and 0x123000 from the tail.
  const std::uintptr_t aligned = (begin + w - 1) & ~(static_cast<std::uintptr_t>(w) - 1);
  // The unaligned head and tail go back; refusals leave them reserved, which
  // costs address space only.
  if (aligned > begin) (void)sys::Munmap(raw, aligned - begin);
  const std::uintptr_t tail = aligned + want;
  if (begin + want + w > tail) {
    (void)sys::Munmap(reinterpret_cast<void*>(tail), begin + want + w - tail);
  }
  return reinterpret_cast<unsigned char*>(aligned);
}

bool Unback(unsigned char* at, std::size_t bytes) {
  // mmap rejects a zero length, so an empty range counts as done.
  if (bytes == 0) return true;
  return sys::Mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0) != MAP_FAILED;
}

void Advise(void* at, std::size_t bytes, int advice) {
  const int saved = errno;
  (void)sys::Madvise(at, bytes, advice);
  errno = saved;
}

void NotInherited(void* at, std::size_t bytes) { Advise(at, bytes, MADV_DONTFORK); }

unsigned char* OtherWindow(const ViewSlot* slot) {
  return slot->window == slot->reserve ? slot->reserve + WindowSize() : slot->reserve;
}

void Unreserve(ViewSlot* slot) {
  BumpEpoch(slot);
  Quiesce(slot);
  if (slot->reserve != nullptr) {
    // With nextLost set, the other window's range is left untouched and only the current window is
    // unmapped.
    const bool both = slot->windows == 2 && !slot->nextLost;
    // Should munmap refuse, the file pages at least go (a mapping holds the
    // file open, and with it the lock); the address space stays reserved.
    if (sys::Munmap(both ? slot->reserve : slot->window,
                    static_cast<std::size_t>(both ? 2 : 1) * WindowSize()) != 0) {
      (void)Unback(slot->window, slot->length);
      if (both) (void)Unback(OtherWindow(slot), WindowSize());
    }
  }
  slot->reserve = slot->window = nullptr;
  slot->nextLost = false;
  slot->length = 0;
}

void DropWindow(ViewSlot* slot) {
  Unreserve(slot);
  slot->populated = 0;
}

void AbandonReservation(ViewSlot* slot) {
  BumpEpoch(slot);
  Quiesce(slot);
  // The current window's range is not touched, as unmapping it could hit a foreign mapping. Unlike
  // Unreserve, this keeps the slot's length.
  if (slot->windows == 2 && !slot->nextLost && sys::Munmap(OtherWindow(slot), WindowSize()) != 0) {
    (void)Unback(OtherWindow(slot), WindowSize());
  }
  slot->reserve = slot->window = nullptr;
  slot->nextLost = false;
}

}  // namespace MemMappedFileIO::platform::views
