// Carrying a recording on: Continue takes the record of a closed (or
// recovered) recording, checks that this run fits it, and starts the
// writer past its last segment.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../Lifecycle.h"
#include "Internal.h"

namespace MemMappedFileIO::recording {

using detail::Commit;
using detail::Durable;
using recorder::kClosed;
using recorder::kLive;

namespace {

// A hook mode as the refusals name it.
std::string HookName(HookMode mode, const std::string& pattern) {
  switch (mode) {
    case HookMode::kNone:
      return "none";
    case HookMode::kOnClose:
      return "on-close";
    case HookMode::kOutputPattern:
      return "output '" + pattern + "'";
    case HookMode::kZstd:
      return "zstd";
  }
  // Reached for a value that none of the cases names, so that a refusal can still print it.
  return "unknown";
}

}  // namespace

// Reads the record first and, by what it finds, starts a new recording, refuses, or carries the
// old one on, after a recovery where its last run died. The report says which way it went, and is
// reset at the start so that nothing of an earlier call stays in it.
Result Recorder::Continue(const Names& names, const RecorderOptions& options,
                          ContinueReport* reportOut) {
  ContinueReport local;
  ContinueReport& report = reportOut != nullptr ? *reportOut : local;
  report = ContinueReport{};
  // This comes before the check of m_Open: Abandon clears that flag, so a forked child can
  // continue a recording instead of being refused for the recorder it inherited.
  if (m_Inherited) Abandon();
  m_Error = Error{};
  if (m_Open) return Fail(Result::kBusy, 0, m_RecordPath, "the recorder is open already");
  if (Result r = CheckArguments(names, options); r != Result::kOk) return r;
  try {
    // The recording as it stands: a recorder that died left it live.
    RecordInfo info;
    const Result read = ReadRecord(names, &info, &m_Error);
    // A record of version 0 counts as none only while nobody holds it; a held one falls through to
    // the busy refusal below.
    if (read == Result::kNoRecord || (read == Result::kOk && info.version == 0 && !info.locked)) {
      report.started = true;
      const Result opened = Open(names, options);
      // Only a missing record gets this message. With a version 0 record in place, the error that
      // Open set is kept as it is.
      if (opened == Result::kExists && read == Result::kNoRecord) {
        m_Error.message = SegmentPath(names, 0) +
                          ": a segment of these names exists without a record, so where its "
                          "data ends is unknown: nothing to continue; replace it, or choose "
                          "other names";
      }
      return opened;
    }
    if (read != Result::kOk) return read;
    if (info.locked) return Fail(Result::kBusy, 0, m_RecordPath, "held by a live recorder");
    if (info.state == RecordState::kLive) {
      Error recoverError;
      // Recovery works by name and has to end before the record is opened below, since what
      // follows accepts a closed record only.
      if (const Result r = Recover(names, &report.recovery, &recoverError); r != Result::kOk) {
        m_Error = recoverError;
        m_Error.message = "cannot recover the run before: " + report.recovery.summary;
        return r;
      }
      report.recovered = true;
    }
    auto record = std::make_unique<Record>();
    if (Result r = detail::OpenRecord(m_RecordPath, names, true, true, &record->file, &m_Error);
        r != Result::kOk) {
      return r;
    }
    // The first reading is out of date by now: a recovery may have closed the record, or another
    // recorder may have taken it in between. All the checks that follow use this second one, made
    // through the record just opened.
    if (Result r = detail::ReadInfo(record->file, &info, &m_Error); r != Result::kOk) {
      detail::CloseRecord(&record->file);
      m_Error.path = m_RecordPath;
      m_Error.message = m_RecordPath + ": " + m_Error.message;
      return r;
    }
    return ContinueRecord(std::move(record), info, &report);
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
}

// The checks run from those that only read to ResumeFrom, which writes the table and the commit,
// so a refusal by the first two leaves the record untouched. CheckContinuable also has to pass
// before the counter is narrowed to 32 bits for CheckNothingPast.
Result Recorder::ContinueRecord(std::unique_ptr<Record> record, const RecordInfo& info,
                                ContinueReport* report) {
  Resume from;
  Result r = CheckContinuable(info);
  if (r == Result::kOk) r = CheckNothingPast(static_cast<std::int32_t>(info.counter));
  if (r == Result::kOk) r = ResumeFrom(*record, info, &from);
  if (r != Result::kOk) {
    // Until Start takes the record over, closing it is this method's task.
    detail::CloseRecord(&record->file);
    return r;
  }
  report->firstCounter = from.firstCounter;
  report->totalBefore = info.total;
  const Result started = Start(std::move(record), from);
  if (started == Result::kOk) {
    // The record speaks of this run: its durability mode, its system.
    detail::Ref(m_Record->file.page->durability)
        .store(static_cast<std::uint32_t>(m_Options.durability), std::memory_order_relaxed);
    const std::string boot = detail::BootId();
    // The field is cleared first, so that a shorter id leaves no tail of the one before it.
    std::memset(m_Record->file.page->bootId, 0, sizeof m_Record->file.page->bootId);
    std::memcpy(m_Record->file.page->bootId, boot.data(), boot.size());
  }
  return started;
}

Result Recorder::CheckContinuable(const RecordInfo& info) {
  if (info.state != RecordState::kClosed) {
    return Fail(Result::kBusy, 0, m_RecordPath,
                "a recorder started and died on the recording while it was continued");
  }
  if (info.version != detail::kVersion) {
    return Fail(Result::kBadRecord, 0, m_RecordPath,
                "record format version " + std::to_string(info.version) +
                    ": read and recovered as it is, but never continued (this recorder writes "
                    "version " +
                    std::to_string(detail::kVersion) + "); start a new recording");
  }
  // The record's sizes and hook are those of every segment it holds.
  const auto differs = [&](const std::string& what, const std::string& recorded,
                           const std::string& given) {
    return Fail(Result::kInvalidArgument, 0, m_RecordPath,
                "the recording's " + what + " is " + recorded + ", not " + given +
                    ": a recording keeps the one it was started with");
  };
  if (m_Options.maximumFileSize != info.maximumFileSize) {
    return differs("segment size limit", std::to_string(info.maximumFileSize) + " bytes",
                   std::to_string(m_Options.maximumFileSize));
  }
  // The record holds the step in bytes, so the option is turned into bytes with this system's
  // allocation granularity before the two are compared.
  const std::int64_t step = MemMapFileIO::GrowthStepFor(
      m_Options.fileSizeIncreaseSteps, MemMapFileIO::GetSystemAllocationGranularity());
  if (step != info.growthStep) {
    return differs("growth step", std::to_string(info.growthStep) + " bytes", std::to_string(step));
  }
  // The pattern has to match as well as the mode: going from output 'a' to output 'b' is refused.
  if (m_Options.hookMode != info.hookMode ||
      m_Options.hookOutputPattern != info.hookOutputPattern) {
    return differs("hook mode", HookName(info.hookMode, info.hookOutputPattern),
                   HookName(m_Options.hookMode, m_Options.hookOutputPattern));
  }
  // The highest last counter let through is 2147483645: this run's first segment is then
  // 2147483646, and the one after it, 2147483647, still fits 32 bits. Later casts of the counter
  // rely on this range.
  if (info.counter < 0 || info.counter > INT32_MAX - 2) {
    return Fail(Result::kBadRecord, 0, m_RecordPath,
                "the record's last segment counter " + std::to_string(info.counter) +
                    " leaves no counter for another segment");
  }
  return Result::kOk;
}

Result Recorder::CheckNothingPast(std::int32_t last) {
  // This run's segments are new files: nothing of the name set may lie
  // past the last segment (a stray file, or another recording's).
  const std::string next = SegmentPath(m_Names, last + 1);
  if (const std::string other = detail::ClaimedByAnother(m_Names, last + 1); !other.empty()) {
    return Fail(Result::kBusy, 0, next,
                "a segment name that the record " + other + " claims; not used");
  }
  std::vector<RecordingFile> files;
  Error listError;
  if (ListRecordingFiles(m_Names, &files, &listError) != Result::kOk) {
    m_Error = listError;
    return m_Error.result;
  }
  struct stat st;
  // The next name is looked up by itself as well as in the listing, and lstat also finds a
  // symbolic link whose target is gone. The listing covers the names further on: with last = 4, a
  // segment 7 stops the run although 5 and 6 are free.
  std::string past = core::LstatPath(next, &st).ok() ? next : std::string();
  for (const RecordingFile& f : files) {
    if (past.empty() && f.counter > last) past = f.path;
  }
  if (!past.empty()) {
    return Fail(Result::kIoError, EEXIST, past,
                "exists past the recording's last segment (" + SegmentPath(m_Names, last) +
                    "), where this run's segments go; left as it is, nothing continued");
  }
  return Result::kOk;
}

// Fills `from` with the point this run starts at, and makes the last segment's table entry and the
// commit agree before anything is built on them. With segment 4 last and 1000 bytes committed in
// it, the run starts at segment 5 and lastCommitted is 1000.
Result Recorder::ResumeFrom(const Record& record, const RecordInfo& info, Resume* from) {
  // The last segment's entry: its length, as the commit gives it.
  const auto last = static_cast<std::int32_t>(info.counter);
  from->firstCounter = last + 1;
  from->totalBase = info.total;
  from->lastCounter = last;
  from->lastCommitted = info.committed;
  // (The record is closed: its last segment is finished.)
  SegmentLife life;
  if (core::Status s = detail::ReadLife(record.file, last, false, &life); !s.ok()) {
    return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                            "cannot read the segment table");
  }
  // The table has no length for the segment, so the entry is completed from the commit. A refusal
  // of that change means a bad record, while a failed write is an I/O error.
  if (life.length == detail::kUnknownLength) {
    if (const detail::LifeChange c = detail::CloseSegment(record.file, last, life, info.committed);
        !c.ok()) {
      return c.refusal.empty() ? detail::SetError(&m_Error, Result::kIoError, c.status,
                                                  m_RecordPath, "cannot write the segment table")
                               : Fail(Result::kBadRecord, 0, m_RecordPath,
                                      "the last segment cannot be closed: " + c.refusal);
    }
  } else if (life.length != info.committed) {
    return Fail(
        Result::kBadRecord, 0, m_RecordPath,
        "the segment table gives the last segment " +
            std::to_string(life.Retired() ? detail::RemovedEntry(life.length) : life.length) +
            " bytes, its commit " + std::to_string(info.committed));
  }
  // A last segment that is still there but has no CRC is noted with its length, so that the start
  // can tell it from one summed already.
  if (!life.Retired() && !LifeOf(info, last).summed) {
    from->unchecked = last;
    from->uncheckedLength = info.committed;
  }

  // This comes last because it makes the record live again; a refusal above leaves its commit
  // closed.
  if (!ResumeCounters(record, info, from)) {
    return Fail(Result::kBadRecord, 0, m_RecordPath, "the record holds no whole commit");
  }
  return Result::kOk;
}

bool Recorder::ResumeCounters(const Record& record, const RecordInfo& info, Resume* from) {
  detail::RecordPage* page = record.file.page;
  const auto last = static_cast<std::int32_t>(info.counter);
  Commit commit;
  std::uint64_t generation = 0;
  if (!detail::LoadCommit(page, &commit, &generation)) return false;
  Durable durable;
  std::uint64_t durableGeneration = 0;
  if (detail::LoadDurable(page, &durable, &durableGeneration)) {
    // The generation is taken over whatever segment the mark names; only syncFrom needs a counter
    // from 0 to the last segment.
    from->durableGeneration = durableGeneration;
    // Without a durable mode, Sync flushes the segments from the one its
    // mark is in.
    if (durable.counter >= 0 && durable.counter <= last) {
      from->syncFrom = static_cast<std::int32_t>(durable.counter);
    }
  }
  from->largestAppend = page->largestAppend > 0 ? page->largestAppend : 0;
  // Live again at the last segment, all of its bytes committed: a crash
  // before this run's first segment holds a byte leaves a recording that
  // recovery closes as it was.
  detail::StoreCommit(page, generation + 1, Commit{last, info.committed, info.total, kLive});
  // The commit goes in twice so that both slots say live with the same counter, as the append path
  // expects. From generation 40 the two stores are 41 and 42, and 42 is handed on for the run to
  // count from.
  detail::StoreCommit(page, generation + 2, Commit{last, info.committed, info.total, kLive});
  from->generation = generation + 2;
  return true;
}

// Takes back the empty segment of a continued run. Close calls it once the writer is closed, and
// on true writes no table entry for the segment. If the run began at 5 after a segment 4 of 1000
// bytes, file 5 is removed and the closing commit names segment 4 with 1000 bytes again. A
// deferred error or any accepted byte keeps the segment.
bool Recorder::EndRunThatAppendedNothing() {
  if (m_RunFirst == 0 || m_Counter != m_RunFirst || m_Writer->TotalAccepted() != 0 ||
      m_DeferredError.result != Result::kOk) {
    return false;
  }
  // The writer has closed the segment, which this run made new.
  if (!core::Remove(SegmentPath(m_Names, m_Counter)).ok()) return false;
  // Changed only after the file is gone: if the removal fails, the counter still names the new
  // segment, and Close finishes it like any other.
  m_Counter = m_RunFirst - 1;
  m_Position = m_RunBeforeCommitted;
  return true;
}

// Undoes the live commit of ResumeCounters when the run could not start, giving the record back
// its closed state, last segment and total. TearDown calls it while the record is still open, as
// it writes into the mapped page.
void Recorder::StopContinuing(const Resume& from) {
  const Commit closed{from.lastCounter, from.lastCommitted, from.totalBase, kClosed};
  // The generations go on rising instead of returning to the old ones, and two stores replace the
  // live commit in both slots; one alone would leave a slot that still says live.
  detail::StoreCommit(m_Record->file.page, ++m_Generation, closed);
  detail::StoreCommit(m_Record->file.page, ++m_Generation, closed);
}

}  // namespace MemMappedFileIO::recording
