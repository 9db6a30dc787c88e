#include "Segments.h"

#include <fcntl.h>

#include <new>
#include <utility>

#include "Internal.h"

namespace MemMappedFileIO::recording {

Recorder::Segments::Entry::~Entry() {
  platform::inheritance::Forget(parted);
  (void)file.Close();
}

Recorder::Segments::~Segments() = default;

void Recorder::Segments::Keep(std::int32_t counter, core::File file) noexcept {
  std::unique_ptr<Entry> entry(new (std::nothrow) Entry);
  if (entry == nullptr) return;  // without memory the segment is opened by name
  entry->counter = counter;
  entry->file = std::move(file);
  // In a forked child the descriptor is closed at once and forgotten here.
  entry->parted = platform::inheritance::KeepFromChildren(
      entry->file.fd(), nullptr, 0,
      [](void* kept) { (void)static_cast<Entry*>(kept)->file.Release(); }, entry.get());
  if (entry->parted == nullptr) return;  // a child would keep the lock: not kept
  for (auto& kept : m_Entries) {
    if (kept->counter == counter) {
      kept = std::move(entry);
      return;
    }
  }
  try {
    m_Entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
  }
}

void Recorder::Segments::SegmentStarted(std::int32_t counter, const core::File& file) noexcept {
  core::File copy;
  if (file.Duplicate(&copy).ok()) Keep(counter, std::move(copy));
}

void Recorder::Segments::SegmentFinished(std::int32_t counter, std::int64_t /*length*/,
                                         core::File file) noexcept {
  // Without the writer's own the copy made at the start stays.
  if (file.IsOpen()) Keep(counter, std::move(file));
}

const core::File* Recorder::Segments::Find(std::int32_t counter) const noexcept {
  for (const auto& entry : m_Entries) {
    if (entry->counter == counter && entry->file.IsOpen()) return &entry->file;
  }
  return nullptr;
}

core::Status Recorder::Segments::Open(std::int32_t counter, core::File* out) const {
  if (const core::File* held = Find(counter);
      held != nullptr && held->Reopen(O_RDONLY | O_NONBLOCK, out).ok()) {
    return {};
  }
  return recorder::OpenSegment(m_Names, counter, out);
}

void Recorder::Segments::Prune(std::int32_t current) noexcept {
  std::erase_if(m_Entries, [current](const auto& entry) { return entry->counter < current; });
}

}  // namespace MemMappedFileIO::recording
