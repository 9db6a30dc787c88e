// A segment change: the finished segment's table entry, its checksum and
// flush, and the next segment made known to the flusher.
#include <new>

#include "../Lifecycle.h"
#include "Checksummer.h"
#include "Flusher.h"
#include "Internal.h"
#include "Segments.h"

namespace MemMappedFileIO::recording {

void Recorder::NoteSegmentChange(std::int64_t appendTime) {
  const std::int32_t counter = m_Writer->CurrentSegmentCounter();
  if (counter == m_Counter || counter < 0) return;
  // The segment m_Counter is finished (trimmed and closed by the writer):
  // its last-byte time and length go into the table before the record
  // names its successor.
  const std::int64_t start = WriterTotal() - m_Writer->WritePosition();
  const std::int64_t length = counter == m_Counter + 1 ? start - m_SegmentStart : -1;
  if (m_Counter >= 0 && m_LastPointTime > 0) {
    // Its last byte came with the append that moved on (at appendTime),
    // unless the segment was full before it (m_Position is still the last
    // commit's).
    const std::int64_t last = appendTime > 0 && (length < 0 || m_Position < length)
                                  ? std::max(appendTime, m_LastPointTime)
                                  : LastAppendTime(start);
    if (core::Status s = detail::NoteLastByte(m_Record->file, m_Counter, last); !s.ok()) {
      Defer(detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                             "cannot write the segment table"));
    }
  }
  if (m_Counter >= 0) {
    // The recorder's own segment, live to it until now; -1 where the
    // writer skipped a counter and its length cannot be told.
    if (const detail::LifeChange c =
            detail::CloseSegment(m_Record->file, m_Counter, SegmentLife{}, length);
        !c.ok()) {
      Defer(detail::SetError(&m_Error, Result::kIoError, c.status, m_RecordPath,
                             "cannot write the segment table"));
    } else {
      QueueChecksum(m_Counter, length);
    }
    if (m_Options.durability == Durability::kSegment) {
      (void)FlushClosedSegment(m_Counter, length, start);
    }
  }
  if (m_Checksummer) HandLiveToChecksummer(counter);
  if (m_Flusher) {
    // Before the record names the segment, so that the flusher holds it
    // when it sees it.
    core::File file;
    core::Status opened = m_Segments->Open(counter, &file);
    m_Flusher->Started(counter, std::move(file), std::move(opened));
  }
  m_SegmentStart = start;
  m_Counter = counter;
  StartSegmentTimes();
  m_Segments->Prune(counter);
}

void Recorder::HandLiveToChecksummer(std::int32_t counter) {
  core::File file;
  if (!m_Segments->Open(counter, &file).ok()) return;  // the thread opens it itself
  try {
    m_Checksummer->Live(counter, std::move(file));
  } catch (...) {
    // A lock that cannot be taken: the thread opens the segment itself.
  }
}

void Recorder::QueueChecksum(std::int32_t counter, std::int64_t length) {
  if (!m_Checksummer || length < 0) return;
  core::File file;
  if (m_Segments->Open(counter, &file).ok()) {
    try {
      m_Checksummer->Add(counter, length, std::move(file));
    } catch (const std::bad_alloc&) {
      // Without memory the segment stays unchecked.
    }
  }
}

}  // namespace MemMappedFileIO::recording
