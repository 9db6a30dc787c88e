// The durability flushes of the appending thread: a finished segment's in
// the segment mode, Sync's, and the failures they keep for Close.
#include <algorithm>
#include <string>
#include <system_error>

#include "Flusher.h"
#include "Flushes.h"
#include "Internal.h"

namespace MemMappedFileIO::recording {

using detail::Durable;

namespace {

// The failure of a flush of the segment at `path` (or of the record at
// `recordPath` first, `recordFailed`), in `*error`.
Result FlushError(Error* error, const core::Status& s, bool recordFailed, const std::string& path,
                  const std::string& recordPath) {
  return recordFailed
             ? detail::SetError(error, Result::kIoError, s, recordPath, "cannot flush the record")
             : detail::SetError(error, Result::kIoError, s, path, "cannot flush the segment");
}

}  // namespace

void Recorder::Defer(Result result) {
  if (result != Result::kOk && m_DeferredError.result == Result::kOk) m_DeferredError = m_Error;
}

Result Recorder::HoldMark(Result failure) {
  m_MarkHeld = true;
  Defer(failure);
  return failure;
}

void Recorder::TakeFlusherFailure() {
  if (!m_Flusher->failed()) return;
  (void)HoldMark(detail::SetError(&m_Error, Result::kIoError, m_Flusher->failure(),
                                  m_Flusher->failedPath(), "a flush failed"));
}

Result Recorder::FlushClosedSegment(std::int32_t counter, std::int64_t length,
                                    std::int64_t totalAtEnd) {
  // Once a flush has failed, the durable mark stays where it was: the data
  // before it is not known to be on stable storage.
  const std::string path = SegmentPath(m_Names, counter);
  bool recordFailed = false;
  if (core::Status s = recorder::FlushSegmentAndDirectory(
          path, std::max<std::int64_t>(counter, m_Writer->CurrentSegmentCounter()), m_Record->file,
          &m_Record->flushedNaming, &recordFailed);
      !s.ok()) {
    return HoldMark(FlushError(&m_Error, s, recordFailed, path, m_RecordPath));
  }
  if (!m_MarkHeld) {
    detail::StoreDurable(m_Record->file.page, ++m_Record->durableGeneration,
                         Durable{counter, length, totalAtEnd});
  }
  if (core::Status s = recorder::FlushRecord(m_Record->file, &m_Record->flushedNaming); !s.ok()) {
    return HoldMark(FlushError(&m_Error, s, true, path, m_RecordPath));
  }
  return Result::kOk;
}

Result Recorder::Sync() {
  m_Error = Error{};
  if (!m_Open) return Fail(Result::kNotOpen, 0, "", "the recorder is not open");
  if (m_Inherited) return Result::kOk;
  if (m_Flusher) {
    SyncWithFlusher();
  } else if (m_Counter >= 0) {
    SyncSegments();
  }
  // A flush that failed before, here or at a rollover, holds the mark:
  // reported until the close reports it too.
  if (m_DeferredError.result != Result::kOk) {
    m_Error = m_DeferredError;
    return m_Error.result;
  }
  return Result::kOk;
}

void Recorder::SyncWithFlusher() {
  // The periodic flusher stores the durable mark too: its thread stops
  // for this flush, which is its own, and goes on from there.
  m_Flusher->Stop();
  m_Flusher->FlushNow();
  TakeFlusherFailure();
  try {
    m_Flusher->Restart();
  } catch (const std::system_error&) {
    // No thread: nothing is flushed until the next Sync or the close,
    // which reports it.
    Defer(Fail(Result::kNoMemory, 0, "", "cannot restart the periodic flusher"));
  }
  m_Unflushed = 0;
}

void Recorder::SyncSegments() {
  // Without a durable mode the finished segments were not flushed at
  // their rollover: the mark passes them only once they are.
  for (; m_Options.durability == Durability::kNone && !m_MarkHeld && m_SyncFrom < m_Counter;
       ++m_SyncFrom) {
    const std::string path = SegmentPath(m_Names, m_SyncFrom);
    bool recordFailed = false;
    if (core::Status s = recorder::FlushSegmentAndDirectory(
            path, m_Counter, m_Record->file, &m_Record->flushedNaming, &recordFailed);
        !s.ok()) {
      (void)HoldMark(FlushError(&m_Error, s, recordFailed, path, m_RecordPath));
    }
  }
  (void)FlushClosedSegment(m_Counter, m_Position, m_Total);
}

}  // namespace MemMappedFileIO::recording
