// The record page's slot pairs, read through their seqlock, and the
// header fields a new record takes from the system and the options.
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <thread>

#include "Record.h"

namespace MemMappedFileIO::recording::detail {

namespace {

template <typename Slot, typename Out, typename Copy>
bool LoadPair(const Slot (&slots)[2], Out* out, std::uint64_t* generation, Copy copy) {
  // Any slot whose seq is even and did not change while its fields were
  // read holds one whole update; the newer of two such is the latest. A
  // reader that found none (it lost a race with the writer on both slots,
  // or a first update is in progress) tries again.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t best = 0;
    Out bestOut{};
    bool moving = false;  // a slot is being written, or changed as it was read
    for (const Slot& constSlot : slots) {
      Slot& s = const_cast<Slot&>(constSlot);
      const std::uint64_t before = Ref(s.seq).load(std::memory_order_acquire);
      if (before % 2 != 0) moving = true;
      if (before == 0 || before % 2 != 0) continue;
      Out o{};
      // The fields are loaded with acquire order, so the second look at seq
      // comes after them.
      copy(s, &o);
      const std::uint64_t after = Ref(s.seq).load(std::memory_order_relaxed);
      if (after != before) moving = true;
      if (after == before && before > best) {
        best = before;
        bestOut = o;
      }
    }
    if (best != 0) {
      *out = bestOut;
      if (generation != nullptr) *generation = best / 2;
      return true;
    }
    // Neither slot was ever written (the durable pair of a recording that
    // flushed nothing): nothing to wait for.
    if (!moving) return false;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

bool LoadCommit(const RecordPage* page, Commit* out, std::uint64_t* generation) {
  return LoadPair(page->commit, out, generation, [](CommitSlot& s, Commit* o) {
    o->counter = Ref(s.counter).load(std::memory_order_acquire);
    o->committed = Ref(s.committed).load(std::memory_order_acquire);
    o->total = Ref(s.total).load(std::memory_order_acquire);
    o->state = Ref(s.state).load(std::memory_order_acquire);
  });
}

bool LoadDurable(const RecordPage* page, Durable* out, std::uint64_t* generation) {
  return LoadPair(page->durable, out, generation, [](DurableSlot& s, Durable* o) {
    o->counter = Ref(s.counter).load(std::memory_order_acquire);
    o->bytes = Ref(s.bytes).load(std::memory_order_acquire);
    o->total = Ref(s.total).load(std::memory_order_acquire);
  });
}

std::string BootId() {
  core::File file;
  if (!core::File::Open("/proc/sys/kernel/random/boot_id", O_RDONLY, &file).ok()) return {};
  char buf[64];
  std::size_t n = 0;
  if (!file.Read(buf, sizeof buf, &n).ok() || n == 0) return {};
  std::string id(buf, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\0')) id.pop_back();
  if (id.size() >= sizeof(RecordPage::bootId)) id.resize(sizeof(RecordPage::bootId) - 1);
  return id;
}

std::uint32_t TimePointsFor(std::int64_t maximumFileSize, std::int64_t growthStep) {
  if (maximumFileSize <= 0 || growthStep <= 0) return 1;
  const std::int64_t steps = maximumFileSize / growthStep + (maximumFileSize % growthStep != 0);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(steps, 1, kMaxTimePoints));
}

}  // namespace MemMappedFileIO::recording::detail
