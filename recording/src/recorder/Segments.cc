#include "Segments.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "Internal.h"
#include "MemMappedFileIO/core/System.h"

namespace MemMappedFileIO::recording {

Recorder::Segments::Entry::~Entry() {
  core::KeepInChild(parted);
  (void)file.Close();
}

Recorder::Segments::~Segments() = default;

namespace {

// The files kept may take a quarter of the descriptors the process may
// open now (the limit may change: asked at each new segment).
std::size_t KeepLimit() {
  const std::int64_t limit = core::OpenFileLimit();
  if (limit < 0) return 64;
  if (limit > (std::int64_t{1} << 20)) return std::size_t{1} << 18;
  return static_cast<std::size_t>(limit / 4);
}

}  // namespace

void Recorder::Segments::Decide(std::int32_t counter) noexcept {
  if (m_NewOnly || counter < 0) return;
  try {
    if (core::IsSoleRegularEntry(SegmentPath(m_Names, counter)) &&
        detail::ClaimedByAnother(m_Names, counter).empty()) {
      m_Replaceable.push_back(counter);
    }
  } catch (...) {
    // Without memory to tell, the file must be new.
  }
}

core::CreateMode Recorder::Segments::CreateModeOf(std::int32_t counter) noexcept {
  return std::find(m_Replaceable.begin(), m_Replaceable.end(), counter) != m_Replaceable.end()
             ? core::CreateMode::kSoleOrNew
             : core::CreateMode::kNew;
}

void Recorder::Segments::Keep(std::int32_t counter, core::File file) noexcept {
  std::unique_ptr<Entry> entry(new (std::nothrow) Entry);
  if (entry == nullptr) return;  // without memory the segment is opened by name
  entry->counter = counter;
  entry->file = std::move(file);
  // In a forked child the descriptor is closed at once and forgotten here.
  entry->parted = core::GiveUpInChild(
      {.fd = entry->file.fd(),
       .hook = [](void* kept) { (void)static_cast<Entry*>(kept)->file.Release(); },
       .arg = entry.get()});
  if (entry->parted == nullptr) return;  // a child would keep the lock: not kept
  for (auto& kept : m_Entries) {
    if (kept->counter == counter) {
      kept = std::move(entry);
      return;
    }
  }
  if (m_Entries.size() >= KeepLimit()) return;  // made, and not kept
  try {
    m_Entries.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
  }
}

void Recorder::Segments::SegmentStarted(std::int32_t counter, const core::File& file) noexcept {
  std::erase_if(m_Replaceable, [counter](std::int32_t c) { return c <= counter; });
  if (counter < INT32_MAX) Decide(counter + 1);
  core::File copy;
  if (file.Duplicate(&copy).ok()) Keep(counter, std::move(copy));
  Note(News{false, counter, -1});
}

void Recorder::Segments::SegmentFinished(std::int32_t counter, std::int64_t length,
                                         core::File file) noexcept {
  // Without the writer's own the copy made at the start stays.
  if (file.IsOpen()) Keep(counter, std::move(file));
  Note(News{true, counter, length});
}

void Recorder::Segments::Follow(Recorder* recorder) noexcept {
  m_Follower = recorder;
  m_News.clear();
  m_NewsLost = false;
  try {
    m_News.reserve(8);  // a rollover brings two
  } catch (const std::bad_alloc&) {
  }
}

void Recorder::Segments::Note(const News& news) noexcept {
  if (m_Follower == nullptr) return;
  m_Follower->m_SegmentNews = true;
  try {
    m_News.push_back(news);
  } catch (const std::bad_alloc&) {
    m_NewsLost = true;
  }
}

bool Recorder::Segments::TakeNews(std::vector<News>* out) noexcept {
  out->clear();
  std::swap(*out, m_News);
  const bool complete = !m_NewsLost;
  m_NewsLost = false;
  return complete;
}

const core::File* Recorder::Segments::Find(std::int32_t counter) const noexcept {
  for (const auto& entry : m_Entries) {
    if (entry->counter == counter && entry->file.IsOpen()) return &entry->file;
  }
  return nullptr;
}

core::Status Recorder::Segments::Open(std::int32_t counter, core::File* out) const {
  // A description of its own, not the kept descriptor nor a copy of it:
  // the threads keep theirs past Prune, which may close the kept one, and
  // a copy would carry the writer's lock into every forked child (only the
  // kept descriptors are closed there).
  if (const core::File* held = Find(counter);
      held != nullptr && held->Reopen(O_RDONLY | O_NONBLOCK, out).ok()) {
    return {};
  }
  return recorder::OpenSegment(m_Names, counter, out);
}

void Recorder::Segments::Prune(std::int32_t current) noexcept {
  std::erase_if(m_Entries, [current](const auto& entry) {
    struct stat st;
    return entry->counter < current && entry->file.Stat(&st).ok() && st.st_nlink == 0;
  });
}

}  // namespace MemMappedFileIO::recording
