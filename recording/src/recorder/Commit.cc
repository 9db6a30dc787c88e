// Publishing the writer's position into the record: the append path's
// cases beside its inline one, and the largest append the record bounds a
// crash by.
#include "Flusher.h"
#include "Internal.h"

namespace MemMappedFileIO::recording {

using detail::Commit;
using recorder::kLive;

void Recorder::NoteLargestAppend(std::int64_t numberOfBytes) {
  m_LargestAppend = numberOfBytes;
  detail::Ref(m_Record->file.page->largestAppend).store(numberOfBytes, std::memory_order_release);
}

void Recorder::PublishCommit(std::uint32_t state) {
  // The header's inline fast path stores only seq, committed and total, so
  // both slots must hold the current counter and state: the same commit goes
  // into both, one after the other.
  const Commit commit{m_Counter, m_Position, m_Total, state};
  detail::StoreCommit(m_Record->file.page, ++m_Generation, commit);
  detail::StoreCommit(m_Record->file.page, ++m_Generation, commit);
}

std::int64_t Recorder::AfterAppend(std::int64_t result, std::int64_t numberOfBytes,
                                   std::int64_t total, std::int64_t position) {
  if (m_SegmentNews || result != 0) {
    // A rollover (or a failure), at this append's time: the segments the
    // writer finished go into the table, and the current one's bytes (from
    // 0 when it is new) came with this append.
    const std::int32_t counter = m_Counter;
    const std::int64_t before = m_Position;
    const std::int64_t now = core::WallClockNanoseconds();
    CommitPosition(now);
    if (m_Position > m_TimeMark) NoteTime(m_Counter == counter ? before : 0, m_Position, now);
    return result;
  }
  m_Position = position;
  m_Total = total;
  PublishCommit(kLive);
  if (position > m_TimeMark) NoteTime(position - numberOfBytes, position);
  if (m_Periodic) {
    m_Unflushed += numberOfBytes;
    if (m_Unflushed >= m_Options.flushBytes) {
      m_Unflushed = 0;
      m_Flusher->Wake();
    }
  }
  return result;
}

void Recorder::CommitPosition(std::int64_t appendTime) {
  if (m_SegmentNews) NoteSegmentChange(appendTime);
  m_Position = m_Writer->WritePosition();
  m_Total = WriterTotal();
  PublishCommit(kLive);
}

}  // namespace MemMappedFileIO::recording
