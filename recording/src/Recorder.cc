// The recorder's state seen from outside, and Rotate. Its other concerns
// have units of their own in recorder/: the argument checks
// (OptionsCheck.cc), starting a recording (Create.cc), carrying one on
// (Continue.cc), the commit (Commit.cc), a rollover (Rollover.cc), the time
// index (TimeIndex.cc), the durability flushes (Durability.cc, Flushes.cc,
// Flusher.cc), the checksums (Checksummer.cc), the segments' files
// (Segments.cc), and the close with its one teardown (Close.cc).
#include "MemMappedFileIO/Recorder.h"

#include <new>

#include "recorder/Checksummer.h"
#include "recorder/Flusher.h"
#include "recorder/Internal.h"
#include "recorder/Segments.h"

namespace MemMappedFileIO::recording {

Recorder::Recorder() { m_Writer.emplace(0, 0); }

Recorder::~Recorder() { (void)Close(); }

std::int32_t Recorder::CurrentSegmentCounter() const { return m_Writer->CurrentSegmentCounter(); }

std::string Recorder::CurrentSegmentPath() const {
  const std::int32_t counter = CurrentSegmentCounter();
  return counter < 0 ? std::string() : SegmentPath(m_Names, counter);
}

const WriterFailure& Recorder::LastFailure() const { return m_Writer->LastFailure(); }

std::int64_t Recorder::WritePosition() const { return m_Writer->WritePosition(); }

std::int64_t Recorder::TotalAccepted() const { return m_Writer->TotalAccepted(); }

Result Recorder::Rotate() {
  m_Error = Error{};
  if (!m_Open) return Fail(Result::kNotOpen, 0, "", "the recorder is not open");
  try {
    m_Writer->OpenWriterW(m_Stem16.c_str(), m_Extension16.c_str(), m_Names.enumerateExtension);
  } catch (const std::bad_alloc&) {
    CommitPosition(0);
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  CommitPosition(0);
  return m_Error.result;
}

}  // namespace MemMappedFileIO::recording
