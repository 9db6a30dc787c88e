/*
 * Each pass loads the latest commit, flushes the finished segments from the front of the queue,
 * then the one the commit names, and last stores the durable mark and flushes the record. That
 * order keeps the mark from naming data that has not been flushed. The mutex covers the queue, the
 * flags and the pass counts, and is released during the flushes themselves. The remaining state
 * has no lock: it belongs to the thread, and to the appending thread once Stop has joined it.
 */
#include "Flusher.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "Flushes.h"

namespace MemMappedFileIO::recording {

using detail::Commit;
using detail::Durable;

namespace {

// The longest wait: one whose deadline the clock counts. A day is long
// enough, and flushes no less often than asked. (A constant of this unit,
// not of the class: a class's constant is a symbol of the library in some
// builds and not in others.)
constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);

}  // namespace

Recorder::Flusher::Flusher(Record* record, Names names, std::chrono::milliseconds interval,
                           std::int32_t counter, core::File file, core::Status opened)
    : m_Record(record),
      m_Names(std::move(names)),
      m_Interval(std::min(interval, kLongest)),
      m_FlushedNaming(record->flushedNaming) {
  // Queued before the thread exists, so that its first pass finds the segment. The thread comes
  // last because Run uses the other members at once.
  Started(counter, std::move(file), std::move(opened));
  m_Thread = std::thread([this] { Run(); });
}

void Recorder::Flusher::Started(std::int32_t counter, core::File file, core::Status opened) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Held.push_back(Held{counter, std::move(file), std::move(opened)});
  m_LastStarted = counter;
}

void Recorder::Flusher::Wake() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Wake = true;
  }
  m_Cv.notify_one();
}

void Recorder::Flusher::Stop() {
  // A second call, such as the destructor's after an explicit Stop, finds nothing to join.
  if (!m_Thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stop = true;
  }
  m_Cv.notify_one();
  m_PassEnded.notify_all();
  m_Thread.join();
}

void Recorder::Flusher::Restart() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stop = false;
    m_Wake = false;
  }
  m_Thread = std::thread([this] { Run(); });
}

void Recorder::Flusher::Finish(const Durable& end) {
  const auto last = static_cast<std::int32_t>(end.counter);
  // The bound is exclusive: with `end.counter` 4, segments up to and including 4 are flushed.
  FlushFinished(last + 1);
  MarkDurable(end);
}

void Recorder::Flusher::Run() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (!m_Stop) {
    m_Cv.wait_for(lock, m_Interval, [this] { return m_Stop || m_Wake; });
    if (m_Stop) break;
    // Cleared before the pass, so a wake that arrives during the flush starts another pass at
    // once.
    m_Wake = false;
    ++m_PassesBegun;
    lock.unlock();
    FlushOnce();
    lock.lock();
    ++m_PassesEnded;
    m_PassEnded.notify_all();
  }
}

std::uint64_t Recorder::Flusher::NextPass() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // A pass already under way may have loaded its commit too early for the caller. With 3 begun and
  // 2 ended this gives 4, not 3.
  return m_PassesBegun + 1;
}

bool Recorder::Flusher::WaitForPass(std::uint64_t pass) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_PassEnded.wait(lock, [&] { return m_PassesEnded >= pass || m_Stop; });
  return m_PassesEnded >= pass;
}

void Recorder::Flusher::Note(core::Status status, const std::string& path) {
  // The first failure sticks, which is what holds the mark for good.
  if (status.ok() || failed()) return;
  m_Failure = std::move(status);
  m_FailedPath = path;
}

void Recorder::Flusher::FlushFinished(std::int32_t counter) {
  for (;;) {
    Held held;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Held.empty() || m_Held.front().counter >= counter) return;
      held = std::move(m_Held.front());
      m_Held.pop_front();
    }
    const std::string path = SegmentPath(m_Names, held.counter);
    if (!held.opened.ok()) {
      Note(std::move(held.opened), path);
    } else {
      FlushWithDirectory(held.file, path);
    }
  }
}

void Recorder::Flusher::FlushWithDirectory(const core::File& segment, const std::string& path) {
  std::int64_t mayExist = 0;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Widened before the addition, which could overflow 32 bits at the highest counter.
    mayExist = std::int64_t{m_LastStarted} + 1;
  }
  bool recordFailed = false;
  core::Status s = recorder::FlushSegmentAndDirectory(segment, mayExist, m_Record->file,
                                                      &m_FlushedNaming, &recordFailed);
  Note(std::move(s), recordFailed ? RecordPath(m_Names) : path);
}

void Recorder::Flusher::MarkDurable(const Durable& d) {
  if (!failed()) {
    detail::StoreDurable(m_Record->file.page, ++m_Record->durableGeneration, d);
  }
  Note(recorder::FlushRecord(m_Record->file, &m_FlushedNaming), RecordPath(m_Names));
}

void Recorder::Flusher::FlushOnce() {
  Commit c;
  if (!detail::LoadCommit(m_Record->file.page, &c, nullptr) || c.counter < 0) return;
  const auto counter = static_cast<std::int32_t>(c.counter);
  FlushFinished(counter);
  Held* current = nullptr;
  {
    // The front stays in place until this thread pops it; the appending
    // thread only adds behind it.
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Appending to a deque leaves references to its elements valid, so the pointer outlives the
    // lock.
    if (!m_Held.empty() && m_Held.front().counter == counter) current = &m_Held.front();
  }
  const std::string path = SegmentPath(m_Names, counter);
  if (current == nullptr || !current->opened.ok()) {
    Note(current == nullptr ? core::Status::Failed(core::Syscall::kOpen, ENOENT, path)
                            : current->opened,
         path);
    return;
  }
  if (counter != m_Counter) {
    // A new segment: its directory entry too.
    m_Counter = counter;
    FlushWithDirectory(current->file, path);
  } else {
    // The directory entry was flushed on the first pass over this segment; later passes need only
    // its data.
    Note(current->file.DataSync(), path);
  }
  if (failed()) return;
  // Uses the commit loaded before the flush: if 4096 bytes were committed then and 8192 are now,
  // the mark says 4096 and the rest waits for the next pass.
  MarkDurable(Durable{c.counter, c.committed, c.total});
}

}  // namespace MemMappedFileIO::recording
