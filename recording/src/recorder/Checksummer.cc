#include "Checksummer.h"

#include <algorithm>
#include <utility>

#include "../Lifecycle.h"
#include "Internal.h"

namespace MemMappedFileIO::recording {

Recorder::Checksummer::Checksummer(const detail::RecordFile* record, Names names)
    : m_Record(record), m_Names(std::move(names)) {
  m_Thread = std::thread([this] { Run(); });
}

void Recorder::Checksummer::Add(std::int32_t counter, std::int64_t length, core::File file) {
  {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Space.wait(lock, [this] { return m_Queue.size() < kMaxPending; });
    m_Queue.push_back(Pending{counter, length, std::move(file)});
  }
  m_Cv.notify_one();
}

void Recorder::Checksummer::Live(std::int32_t counter, core::File file) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_NextLiveCounter = counter;
  m_NextLiveFile = std::move(file);
}

std::int64_t Recorder::Checksummer::SeenTotal(std::int64_t* at) const {
  const std::int64_t total = m_SeenTotal.load(std::memory_order_acquire);
  *at = m_SeenAt.load(std::memory_order_relaxed);
  return total;
}

void Recorder::Checksummer::Finish() {
  if (!m_Thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stop = true;
  }
  m_Cv.notify_one();
  m_Thread.join();
}

void Recorder::Checksummer::Run() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  // Looks at the commit every kLiveFastest while the recording grows, so
  // that little of the live segment is left to sum when it is finished
  // (and Close waits for that); less often, down to kLiveSlowest, while
  // it does not.
  auto interval = kLiveFastest;
  for (;;) {
    m_Cv.wait_for(lock, interval, [this] { return m_Stop || !m_Queue.empty(); });
    if (m_Queue.empty()) {
      if (m_Stop) {
        // Stopped with nothing left.
        m_Ended = true;
        m_SumEnded.notify_all();
        return;
      }
      lock.unlock();
      interval = SumLive() ? kLiveFastest : std::min(interval * 2, kLiveSlowest);
      lock.lock();
      continue;
    }
    Pending p = std::move(m_Queue.front());
    m_Queue.pop_front();
    lock.unlock();
    m_Space.notify_one();
    const std::int32_t counter = p.counter;
    Sum(std::move(p));
    lock.lock();
    m_Summed = std::max(m_Summed, counter);
    m_SumEnded.notify_all();
  }
}

bool Recorder::Checksummer::WaitForSum(std::int32_t counter) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_SumEnded.wait(lock, [&] { return m_Summed >= counter || m_Ended; });
  return m_Summed >= counter;
}

void Recorder::Checksummer::Sum(Pending p) {
  std::uint32_t crc = 0;
  std::int64_t from = 0;
  if (p.counter == m_LiveCounter && m_LiveOffset <= p.length) {
    crc = m_LiveCrc;  // the bytes summed while it was live
    from = m_LiveOffset;
  }
  if (p.counter >= m_LiveCounter) ForgetLive();
  // Its life as the record holds it now: retention may have retired it
  // while it was summed (its CRC then counts for nothing).
  SegmentLife life;
  if (detail::ChecksumFile(p.file, p.length, &crc, from).ok() &&
      detail::ReadLife(*m_Record, p.counter, false, &life).ok()) {
    (void)detail::SumSegment(*m_Record, p.counter, life, crc);
  }
  (void)p.file.Close();
}

bool Recorder::Checksummer::SumLive() {
  detail::Commit c;
  if (!detail::LoadCommit(m_Record->page, &c, nullptr) || c.counter < 0 || c.counter > INT32_MAX) {
    return false;
  }
  const bool moved = c.total != m_SeenTotal.load(std::memory_order_relaxed);
  if (moved) {
    m_SeenAt.store(core::WallClockNanoseconds(), std::memory_order_relaxed);
    m_SeenTotal.store(c.total, std::memory_order_release);
  }
  const auto counter = static_cast<std::int32_t>(c.counter);
  if (counter != m_LiveCounter) {
    ForgetLive();
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      // A commit read before the recorder moved on names a segment that is
      // finished by now (summed, or its sum queued): none is made live.
      if (counter < m_NextLiveCounter || counter <= m_Summed) return moved;
      if (m_NextLiveCounter == counter) m_LiveFile = std::move(m_NextLiveFile);
    }
    if (!m_LiveFile.IsOpen() && !recorder::OpenSegment(m_Names, counter, &m_LiveFile).ok()) {
      return moved;
    }
    m_LiveCounter = counter;
  }
  if (c.committed <= m_LiveOffset) return moved;
  std::uint32_t crc = m_LiveCrc;
  if (detail::ChecksumFile(m_LiveFile, c.committed, &crc, m_LiveOffset).ok()) {
    m_LiveCrc = crc;
    m_LiveOffset = c.committed;
  } else {
    ForgetLive();
  }
  return moved;
}

void Recorder::Checksummer::ForgetLive() {
  (void)m_LiveFile.Close();
  m_LiveCounter = -1;
  m_LiveOffset = 0;
  m_LiveCrc = 0;
}

}  // namespace MemMappedFileIO::recording
