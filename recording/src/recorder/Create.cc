// Starting a recording: Open and Replace make a fresh record, and Start
// (Continue's too) takes a record and opens the writer on its names.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "Checksummer.h"
#include "Flusher.h"
#include "Internal.h"
#include "Segments.h"

namespace MemMappedFileIO::recording {

using detail::Commit;
using recorder::kLive;

namespace {

// The page of a fresh record of `names` with `options`: live at segment 0,
// nothing committed.
detail::RecordPage NewRecordPage(const Names& names, const RecorderOptions& options) {
  detail::RecordPage header{};
  std::memcpy(header.magic, detail::kMagic, sizeof header.magic);
  header.version = detail::kVersion;
  header.headerSize = static_cast<std::uint32_t>(detail::kHeaderSize);
  header.flags = (names.enumerateExtension ? detail::kFlagEnumerate : 0) |
                 detail::kFlagLargestAppend | (options.checksums ? detail::kFlagChecksums : 0);
  header.largestAppend = 0;
  header.durability = static_cast<std::uint32_t>(options.durability);
  header.maximumFileSize = options.maximumFileSize;
  header.growthStep = MemMapFileIO::GrowthStepFor(options.fileSizeIncreaseSteps,
                                                  MemMapFileIO::GetSystemAllocationGranularity());
  header.tableOffset = detail::kHeaderSize;
  header.timePoints = detail::TimePointsFor(header.maximumFileSize, header.growthStep);
  header.entrySize = static_cast<std::uint32_t>(detail::EntrySizeWithPoints(header.timePoints));
  header.hookMode = static_cast<std::uint32_t>(options.hookMode);
  std::memcpy(header.outputPattern, options.hookOutputPattern.data(),
              options.hookOutputPattern.size());
  const std::string boot = detail::BootId();
  std::memcpy(header.bootId, boot.data(), boot.size());
  // The writer opened from the closed state starts at segment 0.
  detail::StoreCommit(&header, 1, Commit{0, 0, 0, kLive});
  return header;
}

}  // namespace

Result Recorder::Open(const Names& names, const RecorderOptions& options) {
  if (Result r = CheckNewRecording(names, options); r != Result::kOk) return r;
  return Create();
}

Result Recorder::Replace(const Names& names, const RecorderOptions& options) {
  // Nothing is removed for a call Open would refuse anyway.
  if (Result r = CheckNewRecording(names, options); r != Result::kOk) return r;
  try {
    if (Result r = RemoveRecordingFiles(names, &m_Error); r != Result::kOk) {
      m_Error.message = "cannot remove the earlier recording: " + m_Error.message;
      return r;
    }
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  return Create();
}

Result Recorder::Create() {
  try {
    const detail::RecordPage header = NewRecordPage(m_Names, m_Options);
    auto record = std::make_unique<Record>();
    if (Result r = detail::CreateRecord(m_RecordPath, header, SegmentPath(m_Names, 0),
                                        &record->file, &m_Error);
        r != Result::kOk) {
      return r;
    }
    return Start(std::move(record), Resume{});
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
}

Result Recorder::Start(std::unique_ptr<Record> record, const Resume& from) {
  // A new recording's record holds nothing of anyone's yet; a continued
  // one goes back to how the run before left it.
  const Undo undo = from.firstCounter > 0 ? Undo::kRestoreRecord : Undo::kRemoveRecord;
  try {
    if (Result r = AttachRecord(std::move(record), from, undo); r != Result::kOk) return r;
    OpenWriter(from);
  } catch (const std::bad_alloc&) {
    TearDown(undo, from);
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  if (from.firstCounter > 0 && m_Writer->LastFailure().error != 0) {
    return RefuseFirstSegment(from);
  }
  StartState(from);
  return StartThreads(from);
}

Result Recorder::AttachRecord(std::unique_ptr<Record> record, const Resume& from, Undo undo) {
  m_Generation = from.generation;
  m_Slots = record->file.page->commit;
  m_Record = std::move(record);
  m_Record->durableGeneration = from.durableGeneration;
  // In a forked child the recorder learns that its state is the parent's.
  const auto inChild = [](void* self) {
    auto* recorder = static_cast<Recorder*>(self);
    recorder->m_Inherited = recorder->m_Open;
    recorder->m_Open = false;
  };
  m_Record->parted = core::GiveUpInChild({.fd = m_Record->file.file.fd(),
                                          .range = m_Record->file.page,
                                          .length = static_cast<std::size_t>(detail::kHeaderSize),
                                          .hook = inChild,
                                          .arg = this});
  // Without it a forked child would keep the record's descriptor and its
  // shared page, and its appends would reach the parent's record.
  if (m_Record->parted == nullptr) throw std::bad_alloc();
  if (m_Options.durability == Durability::kNone) return Result::kOk;
  core::Status s = detail::SyncFileAndDirectory(m_Record->file.file);
  if (!s.ok()) {
    TearDown(undo, from);
    return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath, "cannot flush the record");
  }
  Commit c;
  m_Record->flushedNaming = detail::LoadCommit(m_Record->file.page, &c, nullptr) ? c.counter : -1;
  return Result::kOk;
}

void Recorder::OpenWriter(const Resume& from) {
  const bool continuing = from.firstCounter > 0;
  // A recording that carries on makes every segment of this run new: the
  // names past its last segment are none of its own yet.
  m_Segments = std::make_unique<Segments>(m_Names, continuing);
  m_Segments->Decide(from.firstCounter);
  if (from.firstCounter < INT32_MAX) m_Segments->Decide(from.firstCounter + 1);
  m_Writer.emplace(m_Options.maximumFileSize, m_Options.fileSizeIncreaseSteps);
  writer::SetSegmentObserver(*m_Writer, m_Segments.get());
  if (m_Options.prefetch) m_Writer->SetPrefetch(*m_Options.prefetch);
  if (continuing && !m_Writer->SetNextSegmentCounter(from.firstCounter)) {
    throw std::bad_alloc();  // not reached: Continue checked the counter
  }
  m_Writer->OpenWriterW(m_Stem16.c_str(), m_Extension16.c_str(), m_Names.enumerateExtension);
}

Result Recorder::RefuseFirstSegment(const Resume& from) {
  // The run's first segment could not be made (or given its first step):
  // the recording stays as it was, closed at its last segment.
  const WriterFailure cause = m_Writer->LastFailure();
  const bool created = m_Segments->Find(from.firstCounter) != nullptr;
  m_Writer->Close();
  if (created) (void)core::Remove(SegmentPath(m_Names, from.firstCounter));
  TearDown(Undo::kRestoreRecord, from);
  Error error;
  static_cast<Cause&>(error) = cause;
  error.result = Result::kIoError;
  error.message = "cannot create the first segment of this run: " + cause.Message();
  m_Error = std::move(error);
  return m_Error.result;
}

void Recorder::StartState(const Resume& from) {
  m_Open = true;
  m_TotalBase = from.totalBase;
  m_RunFirst = from.firstCounter;
  m_RunBeforeCommitted = from.lastCommitted;
  m_Counter = m_Writer->CurrentSegmentCounter();
  m_Position = m_Writer->WritePosition();
  m_Total = WriterTotal();
  m_SegmentStart = from.totalBase;
  StartTimeIndex();
  m_Unflushed = 0;
  m_LargestAppend = from.largestAppend;
  PublishCommit(kLive);
  m_DeferredError = Error{};
  m_MarkHeld = false;
  m_SyncFrom = from.syncFrom;
  m_SegmentNews = false;
  m_CounterStarted = true;
  // From here on the writer's news of its segments drive the rollovers.
  m_Segments->Follow(this);
}

Result Recorder::StartThreads(const Resume& from) {
  if (m_Options.checksums) {
    try {
      m_Checksummer = std::make_unique<Checksummer>(&m_Record->file, m_Names);
    } catch (...) {
      (void)Close();
      return Fail(Result::kNoMemory, 0, "", "cannot start the checksum thread");
    }
    // The last segment of the run before, finished without its CRC (a
    // recovered one, or one whose sum did not end), is summed now as any
    // finished segment.
    if (from.unchecked >= 0) QueueChecksum(from.unchecked, from.uncheckedLength);
    if (m_Counter >= 0) HandLiveToChecksummer(m_Counter);
  }
  if (m_Options.durability == Durability::kPeriodic) {
    try {
      core::File file;
      core::Status opened = m_Segments->Open(m_Counter, &file);
      m_Flusher = std::make_unique<Flusher>(m_Record.get(), m_Names, m_Options.flushInterval,
                                            m_Counter, std::move(file), std::move(opened));
      m_Periodic = true;
    } catch (...) {
      (void)Close();
      return Fail(Result::kNoMemory, 0, "", "cannot start the flusher");
    }
  }
  return Result::kOk;
}

}  // namespace MemMappedFileIO::recording
