// The end of a recorder: Close, a forked child's copy given up, and the
// one teardown both (and Open's failures) end with.
#include <string>
#include <vector>

#include "../Lifecycle.h"
#include "Checksummer.h"
#include "Flusher.h"
#include "Internal.h"
#include "Segments.h"

namespace MemMappedFileIO::recording {

using detail::Durable;
using recorder::kClosed;

namespace {

// Keeps the failure of `s` in `*error` and `*result`, unless an earlier
// one is kept: a failed segment flush is not hidden by a record flush
// that failed after it.
void KeepFirst(Error* error, Result* result, const core::Status& s, const std::string& path,
               const std::string& what) {
  if (*result == Result::kOk) *result = detail::SetError(error, Result::kIoError, s, path, what);
}

}  // namespace

Result Recorder::Close() {
  if (m_Inherited) Abandon();
  if (!m_Open) return Result::kOk;
  m_Error = Error{};
  if (m_Flusher) m_Flusher->Stop();
  Result result = CloseWriter();
  const bool nothingAppended = EndRunThatAppendedNothing();
  if (m_Counter >= 0 && !nothingAppended) WriteLastEntry(&result);
  // The last CRC is in the record before it says closed.
  m_Checksummer.reset();
  FinishFlushes(nothingAppended, &result);
  PublishCommit(kClosed);
  if (m_Options.durability != Durability::kNone) {
    if (core::Status s = m_Record->file.file.DataSync(); !s.ok()) {
      KeepFirst(&m_Error, &result, s, m_RecordPath, "cannot flush the record");
    }
  }
  // A failure the appends could not report (a flush or a table entry at a
  // rollover, a periodic flush) is the first cause, and Close reports it.
  if (m_DeferredError.result != Result::kOk) {
    m_Error = m_DeferredError;
    result = m_Error.result;
  }
  TearDown(Undo::kNothing, Resume{});
  return result;
}

Result Recorder::CloseWriter() {
  // The writer trims the last segment; its position and total stay.
  // Another process may have cut the segment below the bytes written into
  // it: the trim would then extend it back with zeros that a reader would
  // serve, so the cut is undone after the trim and reported.
  const std::string lastPath = CurrentSegmentPath();
  const std::int64_t written = m_Writer->WritePosition();
  const std::int64_t before = m_Counter >= 0 && written > 0 ? detail::FileSize(lastPath) : -1;
  // The last segment's entry is the close's own.
  m_Segments->Follow(nullptr);
  m_Writer->Close();
  m_Position = m_Writer->WritePosition();
  m_Total = WriterTotal();
  if (before < 0 || before >= written) return Result::kOk;
  const std::string what =
      "cut to " + std::to_string(before) +
      " bytes by another process while it was written: " + std::to_string(written - before) +
      " of the " + std::to_string(written) + " bytes committed in it are lost";
  const core::Status cut = detail::CutFile(lastPath, before);
  return cut.ok() ? Fail(Result::kMissingSegment, 0, lastPath, what)
                  : detail::SetError(&m_Error, Result::kMissingSegment, cut, lastPath, what);
}

void Recorder::WriteLastEntry(Result* result) {
  if (m_LastPointTime > 0) {
    if (core::Status s = detail::NoteLastByte(m_Record->file, m_Counter, LastAppendTime(m_Total));
        !s.ok()) {
      KeepFirst(&m_Error, result, s, m_RecordPath, "cannot write the segment table");
    }
  }
  // The recorder's own segment, live to it until now.
  if (const detail::LifeChange c =
          detail::CloseSegment(m_Record->file, m_Counter, SegmentLife{}, m_Position);
      !c.ok()) {
    KeepFirst(&m_Error, result, c.status, m_RecordPath, "cannot write the segment table");
  } else if (*result == Result::kOk) {
    // A segment cut by another process has no CRC: its bytes are not all
    // the recording's.
    QueueChecksum(m_Counter, m_Position);
  }
}

void Recorder::FinishFlushes(bool nothingAppended, Result* result) {
  if (m_Flusher) {
    // Every segment the flusher still holds, the last one trimmed now.
    if (m_Counter >= 0) m_Flusher->Finish(Durable{m_Counter, m_Position, m_Total});
    TakeFlusherFailure();
    m_Flusher.reset();
    m_Periodic = false;
  } else if (m_Options.durability != Durability::kNone && m_Counter >= 0 && !nothingAppended) {
    const Error first = m_Error;
    const Result flushed = FlushClosedSegment(m_Counter, m_Position, m_Total);
    if (*result == Result::kOk) {
      *result = flushed;
    } else {
      m_Error = first;
    }
  }
}

void Recorder::Abandon() {
  // The flusher's thread is the parent's: it does not run here and is never
  // joined (its few bytes stay allocated).
  (void)m_Flusher.release();
  // So is the checksum thread's: its object is kept where it stays
  // reachable, never destroyed here.
  if (m_Checksummer) {
    static std::vector<Checksummer*> abandoned;
    try {
      abandoned.push_back(m_Checksummer.get());
    } catch (const std::bad_alloc&) {
    }
    (void)m_Checksummer.release();
  }
  m_Periodic = false;
  // The record's descriptor was closed at the fork and its page replaced
  // by private zeros; the writer changes nothing of the parent's files in
  // a child; the segments' files kept were closed at the fork.
  TearDown(Undo::kNothing, Resume{});
  m_Inherited = false;
}

void Recorder::TearDown(Undo undo, const Resume& from) {
  if (m_Segments) m_Segments->Follow(nullptr);
  m_Writer->Close();
  if (m_Record) {
    if (undo == Undo::kRestoreRecord) StopContinuing(from);
    if (undo == Undo::kRemoveRecord) (void)core::Remove(m_RecordPath);
    core::KeepInChild(m_Record->parted);
    if (m_Inherited) {
      // Its number may be another file's by now: given up, not closed. The
      // page, private zeros here, is unmapped.
      (void)m_Record->file.file.Release();
    } else {
      detail::CloseRecord(&m_Record->file);
    }
    m_Record.reset();
  }
  m_Slots = nullptr;
  // The writer, whose segments are all closed by now, tells no one more.
  writer::SetSegmentObserver(*m_Writer, nullptr);
  m_Segments.reset();
  m_Open = false;
}

}  // namespace MemMappedFileIO::recording
