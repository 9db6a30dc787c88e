// The record page's slot pairs, read through their seqlock, and the
// header fields a new record takes from the system and the options.
#include <fcntl.h>

#include <algorithm>
#include <string>
#include <thread>

#include "Record.h"

namespace MemMappedFileIO::recording::detail {

// Copies the commit and durable slots out of a page that a live recorder may be storing into, and
// derives the boot id and time point count. When no slot loads whole, ReadInfo refuses the record
// for a commit but goes on with a default Durable.
bool LoadCommit(const RecordPage* page, Commit* out, std::uint64_t* generation) {
  return SeqlockLoad(page->commit, out, generation, [](CommitSlot& s, Commit* o) {
    // Acquire order keeps later reads, such as a seqlock's closing check, from moving ahead of
    // these.
    o->counter = Ref(s.counter).load(std::memory_order_acquire);
    o->committed = Ref(s.committed).load(std::memory_order_acquire);
    o->total = Ref(s.total).load(std::memory_order_acquire);
    o->state = Ref(s.state).load(std::memory_order_acquire);
  });
}

bool LoadDurable(const RecordPage* page, Durable* out, std::uint64_t* generation) {
  return SeqlockLoad(page->durable, out, generation, [](DurableSlot& s, Durable* o) {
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
  // Cut one short of the field, leaving room for a NUL.
  if (id.size() >= sizeof(RecordPage::bootId)) id.resize(sizeof(RecordPage::bootId) - 1);
  return id;
}

std::uint32_t TimePointsFor(std::int64_t maximumFileSize, std::int64_t growthStep) {
  if (maximumFileSize <= 0 || growthStep <= 0) return 1;
  // Rounds up without a sum that could overflow: 10 by steps of 4 gives 2 + 1 = 3.
  const std::int64_t steps = maximumFileSize / growthStep + (maximumFileSize % growthStep != 0);
  // Clamped before narrowing; HeaderRefusal rejects 0 or more than kMaxTimePoints.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(steps, 1, kMaxTimePoints));
}

}  // namespace MemMappedFileIO::recording::detail
