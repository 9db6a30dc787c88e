// A segment change, as the writer tells of it: the finished segment's
// table entry, its checksum and flush, and the next segment made known to
// the flusher and the checksum thread.
#include <algorithm>
#include <new>
#include <vector>

#include "../Lifecycle.h"
#include "Checksummer.h"
#include "Flusher.h"
#include "Internal.h"
#include "Segments.h"

namespace MemMappedFileIO::recording {

void Recorder::OnSegmentFinished(std::int32_t counter, std::int64_t length,
                                 std::int64_t appendTime) {
  if (counter != m_Counter) return;
  FinishSegment(length, appendTime);
  // The writer is on the next counter now, whether it can create it or not.
  m_Counter = counter + 1;
  m_CounterStarted = false;
  StartSegmentTimes();
}

void Recorder::OnSegmentStarted(std::int32_t counter, std::int64_t appendTime) {
  if (counter != m_Counter) {
    // The current segment could not be created, so no finish was told of
    // it: it holds no byte, and where the writer skipped a counter its
    // length cannot be told.
    FinishSegment(counter == m_Counter + 1 ? 0 : -1, appendTime);
    m_Counter = counter;
    StartSegmentTimes();
  }
  HandOverSegment(counter);
  m_CounterStarted = true;
}

void Recorder::FinishSegment(std::int64_t length, std::int64_t appendTime) {
  if (m_Counter < 0) return;
  const std::int64_t end = m_SegmentStart + std::max<std::int64_t>(length, 0);
  if (m_LastPointTime > 0) {
    // Its last byte came with the append that finished it (at appendTime),
    // unless the segment was full before it (m_Position is still the last
    // commit's, 0 for a segment started within the call).
    const std::int64_t last = appendTime > 0 && (length < 0 || m_Position < length)
                                  ? std::max(appendTime, m_LastPointTime)
                                  : LastAppendTime(end);
    if (core::Status s = detail::NoteLastByte(m_Record->file, m_Counter, last); !s.ok()) {
      Defer(detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                             "cannot write the segment table"));
    }
  }
  // The recorder's own segment, live to it until now.
  if (const detail::LifeChange c =
          detail::CloseSegment(m_Record->file, m_Counter, SegmentLife{}, length);
      !c.ok()) {
    Defer(detail::SetError(&m_Error, Result::kIoError, c.status, m_RecordPath,
                           "cannot write the segment table"));
  } else {
    QueueChecksum(m_Counter, length);
  }
  if (m_Options.durability == Durability::kSegment) {
    (void)FlushClosedSegment(m_Counter, length, end);
  }
  m_SegmentStart = end;
  m_Position = 0;
}

void Recorder::HandOverSegment(std::int32_t counter) {
  if (m_Checksummer) HandLiveToChecksummer(counter);
  if (m_Flusher) {
    // Before the record names the segment, so that the flusher holds it
    // when it sees it.
    core::File file;
    core::Status opened = m_Segments->Open(counter, &file);
    m_Flusher->Started(counter, std::move(file), std::move(opened));
  }
  m_Segments->Prune(counter);
}

void Recorder::NoteSegmentChange(std::int64_t appendTime) {
  m_SegmentNews = false;
  std::vector<Segments::News> news;
  if (!m_Segments->TakeNews(&news)) {
    // Without memory for the news the writer's counter tells where it is.
    news.clear();
    const std::int32_t counter = m_Writer->CurrentSegmentCounter();
    if (counter >= 0 && counter != m_Counter) news.push_back({false, counter, -1});
  }
  for (const Segments::News& n : news) {
    if (n.finished) {
      OnSegmentFinished(n.counter, n.length, appendTime);
    } else {
      OnSegmentStarted(n.counter, appendTime);
    }
  }
  if (m_CounterStarted) return;
  // The writer finished a segment and could not create the next: that one
  // is the current segment, which the threads find missing.
  HandOverSegment(m_Counter);
  m_CounterStarted = true;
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
