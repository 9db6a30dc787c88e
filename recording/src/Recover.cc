// Recovery of a recording whose recorder died without closing.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Lifecycle.h"
#include "MemMappedFileIO/Recording.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

using detail::SetError;

namespace {

// Opens a segment for trimming and takes the writer's lock on it, so that a
// segment a live writer holds is never touched. *busy is set when it is
// held (the lock's failure is EAGAIN or EACCES).
core::Status OpenSegmentExclusive(const std::string& path, core::File* file, bool* busy) {
  *busy = false;
  // Never through a link, and only a regular file with no other name: a
  // file of the recording's own (ELOOP otherwise).
  if (core::Status s = core::File::Open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, file); !s.ok()) {
    return s;
  }
  struct stat st;
  if (core::Status s = file->Stat(&st); !s.ok()) return s;
  if (!core::IsSoleRegular(st)) {
    (void)file->Close();
    return core::Status::Failed(core::Syscall::kOpen, ELOOP, path);
  }
  if (core::Status s = file->Lock(); !s.ok()) {
    (void)file->Close();
    *busy = s.error() == EAGAIN || s.error() == EACCES;
    return s;
  }
  return {};
}

// Computes the CRC-32C of each finished segment 0..last whose entry holds
// a length but no CRC (the last segment, finished here; one whose CRC the
// recorder's checksum thread had not written when it died), so that the
// recovered recording verifies in full. Only a segment whose file is the
// recording's own (a regular file with no other name, not reached through a
// link, claimed by no other record) and holds exactly its length is summed;
// a missing, shorter, longer or foreign one stays unchecked, never with a
// made-up CRC. An entry that holds a CRC is never written: one that does
// not match its bytes stays for Verify to report. The CRC vouches only for
// the bytes as recovery found them: a byte damaged before recovery is
// summed as it stands. With `lastShort` the last segment lost bytes in a
// restart: what it holds may be torn, so it stays unchecked (the summary
// says so with the loss, *left does not count it). Returns the number of
// CRCs written into the record; *left counts the finished segments that
// stay unchecked.
std::int32_t ChecksumUncheckedSegments(const detail::RecordFile& record, const Names& names,
                                       std::int32_t last, bool lastShort, std::int32_t* left) {
  *left = 0;
  std::vector<detail::TableEntry> entries;
  if (record.version < 2 || last < 0 || last == INT32_MAX ||
      !detail::ReadTable(record, last + 1, &entries).ok()) {
    return 0;
  }
  // A recorder told not to sum left every segment unchecked on purpose:
  // recovery does not read the whole recording for it. A version-2 record
  // does not say; one CRC in its table shows the recorder summed.
  const bool recorderSummed =
      record.version >= 3 ? (record.page->flags & detail::kFlagChecksums) != 0
                          : std::any_of(entries.begin(), entries.end(),
                                        [](const detail::TableEntry& e) { return e.checksummed; });
  if (!recorderSummed) return 0;
  std::int32_t written = 0;
  for (std::int32_t c = 0; c <= last; ++c) {
    const SegmentLife life = detail::LifeOfEntry(entries[static_cast<std::size_t>(c)], false);
    if (life.summed || life.Retired() || (lastShort && c == last)) continue;
    const std::string path = SegmentPath(names, c);
    const bool summed = [&] {
      if (life.length < 0 || !detail::ClaimedByAnother(names, c).empty()) return false;
      core::File file;
      if (!core::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, &file).ok()) return false;
      struct stat st;
      std::uint32_t crc = 0;
      return file.Stat(&st).ok() && core::IsSoleRegular(st) && st.st_size == life.length &&
             detail::ChecksumFile(file, life.length, &crc).ok() &&
             detail::SumSegment(record, c, life, crc).ok();
    }();
    // A hole (a counter skipped, length 0, no file) holds nothing to check.
    if (summed) {
      ++written;
    } else if (life.length != 0 || detail::FileSize(path) >= 0) {
      ++*left;
    }
  }
  return written;
}

// One recovery: the record it opened, what it found, and its report. Each
// step returns kOk to go on; any other result has filled the report's
// summary and the error, and ends the recovery there.
class Recovery {
 public:
  Recovery(const Names& names, RecoveryReport* report, Error* error)
      : names_(names), recordPath_(RecordPath(names)), report_(*report), error_(error) {}
  ~Recovery() { detail::CloseRecord(&record_); }
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  Result Run();

 private:
  // Opens the record and takes its commit; *finished when there is
  // nothing to recover (no record, an empty one, one closed already).
  Result Open(bool* finished);
  void NoteMarks();
  // What a crash can leave past the commit (slack_, bound_).
  Result Bound();
  // Only the segment a rollover may have begun can follow the last.
  Result FilesFit();
  // Opens the last segment, or finds it need not be (never created, taken
  // away, gone in a restart).
  Result FindLast(core::File* segment);
  Result TrimLast(core::File* segment);
  void RemoveBegunSegment();
  Result CloseAtTheSegmentBefore();
  // Closes the record: the last segment's length (`segments`: the
  // recording has one), the CRCs it lacks, the commit.
  void Close(bool segments);
  void Summarize();

  Result Refuse(Result r, const std::string& path, const std::string& why) {
    report_.summary = path + ": " + why + "; nothing trimmed";
    return SetError(error_, r, 0, path, why);
  }
  bool Beyond(std::int64_t bytes) const { return slack_ >= 0 && bytes > slack_; }
  std::int32_t Counter() const { return static_cast<std::int32_t>(commit_.counter); }

  const Names& names_;
  const std::string recordPath_;
  RecoveryReport& report_;
  Error* const error_;
  detail::RecordFile record_;
  RecordInfo info_;
  detail::Commit commit_;
  std::uint64_t generation_ = 0;
  std::int64_t slack_ = -1;
  std::string bound_;
  // The name a rollover would give the next segment may be another
  // recording's own (run1.dat is segment 0 of run1): not this one's.
  bool nextClaimed_ = false;
  // The last segment was finished by the run before and is no longer at
  // its own name (its hook or retention took it).
  bool lastTakenAway_ = false;
  // After a restart the last segment was gone, the durable mark at an
  // earlier segment: the recording closes at the segment before.
  bool lastGone_ = false;
  std::string gonePath_;
};

Result Recovery::Run() {
  bool finished = false;
  if (Result r = Open(&finished); r != Result::kOk || finished) return r;
  const bool segments = commit_.counter >= 0;
  if (segments) {
    core::File segment;
    for (Result r : {Bound(), FilesFit()}) {
      if (r != Result::kOk) return r;
    }
    if (Result r = FindLast(&segment); r != Result::kOk) return r;
    if (Result r = TrimLast(&segment); r != Result::kOk) return r;
    RemoveBegunSegment();
    if (Result r = CloseAtTheSegmentBefore(); r != Result::kOk) return r;
  }
  Close(segments);
  Summarize();
  return SetError(error_, Result::kOk, 0, "", "");
}

Result Recovery::Open(bool* finished) {
  *finished = true;
  Error openError;
  const Result opened =
      detail::OpenRecord(recordPath_, names_, true, true, &record_, &openError, true);
  if (opened == Result::kNoRecord) {
    report_.summary = "no record (" + recordPath_ +
                      "): nothing trimmed, since without it the end of the data is unknown";
    return SetError(error_, Result::kNoRecord, 0, recordPath_,
                    "no record: nothing trimmed, the end of the data is unknown");
  }
  if (opened != Result::kOk) {
    if (error_ != nullptr) *error_ = openError;
    report_.summary = openError.message;
    return opened;
  }
  report_.hadRecord = true;
  if (record_.empty) {
    report_.wasEmpty = true;
    report_.summary =
        "nothing recorded: the record is empty (its recorder stopped while starting); nothing to "
        "do";
    return SetError(error_, Result::kOk, 0, "", "");
  }
  // The record is untrusted: its commit must fit its table before any of
  // it decides what is cut.
  Error infoError;
  if (detail::ReadInfo(record_, &info_, &infoError) != Result::kOk) {
    return Refuse(infoError.result, recordPath_, infoError.message);
  }
  if (!detail::LoadCommit(record_.page, &commit_, &generation_) ||
      commit_.counter != info_.counter || commit_.committed != info_.committed ||
      commit_.total != info_.total) {
    return Refuse(Result::kBadRecord, recordPath_, "the record holds no whole commit");
  }
  NoteMarks();
  if (commit_.state == static_cast<std::uint32_t>(RecordState::kClosed)) {
    report_.wasClosed = true;
    report_.lengthBefore = report_.lastSegment.empty() ? 0 : detail::FileSize(report_.lastSegment);
    report_.summary = "the recording was closed: nothing to do (" + std::to_string(commit_.total) +
                      " bytes in " + std::to_string(report_.segments) + " segments)";
    return SetError(error_, Result::kOk, 0, "", "");
  }
  *finished = false;
  return Result::kOk;
}

void Recovery::NoteMarks() {
  report_.segments =
      commit_.counter < INT32_MAX ? static_cast<std::int32_t>(commit_.counter + 1) : INT32_MAX;
  detail::Durable durable;
  if (detail::LoadDurable(record_.page, &durable, nullptr) && durable.counter >= 0 &&
      durable.counter <= INT32_MAX) {
    report_.durableCounter = static_cast<std::int32_t>(durable.counter);
    report_.durableBytes = durable.bytes;
  }
  const std::string boot = detail::BootId();
  const std::string written(record_.page->bootId,
                            strnlen(record_.page->bootId, sizeof record_.page->bootId));
  report_.systemRestarted = !boot.empty() && !written.empty() && boot != written;
  report_.committed = commit_.committed;
  report_.total = commit_.total;
  if (commit_.counter >= 0) report_.lastSegment = SegmentPath(names_, Counter());
}

Result Recovery::Bound() {
  // What a crash can leave past the commit: the writer grows a segment,
  // before a piece of the append in progress, to less than a growth step
  // past the end of that append or past one granule (at most a step)
  // beyond the piece; so less than the largest append plus two steps.
  // Records written without the largest append bound only the number of
  // segments.
  const std::int64_t step = record_.page->growthStep;
  if (step <= 0) {
    return Refuse(Result::kBadRecord, recordPath_,
                  "the record's growth step " + std::to_string(step) + " is not a writer's");
  }
  if ((record_.page->flags & detail::kFlagLargestAppend) != 0) {
    const std::int64_t largest = record_.page->largestAppend;
    if (largest < 0 || step > INT64_MAX / 2 || __builtin_add_overflow(largest, 2 * step, &slack_)) {
      return Refuse(Result::kBadRecord, recordPath_,
                    "the record's largest append " + std::to_string(largest) + " is out of range");
    }
  }
  bound_ = slack_ < 0 ? std::string()
                      : std::to_string(slack_) + " bytes (two growth steps of " +
                            std::to_string(step) + " and the largest append, " +
                            std::to_string(record_.page->largestAppend) + ")";
  return Result::kOk;
}

Result Recovery::FilesFit() {
  std::vector<RecordingFile> files;
  Error listError;
  if (ListRecordingFiles(names_, &files, &listError) != Result::kOk) {
    return Refuse(Result::kIoError, listError.path, listError.message);
  }
  for (const RecordingFile& f : files) {
    if (std::int64_t{f.counter} > commit_.counter + 1) {
      return Refuse(Result::kBadRecord, f.path,
                    "exists past the record's last segment (" + report_.lastSegment +
                        ") and the one a rollover may have begun: the record does not fit "
                        "the files");
    }
  }
  nextClaimed_ = Counter() < INT32_MAX && !detail::ClaimedByAnother(names_, Counter() + 1).empty();
  return Result::kOk;
}

Result Recovery::FindLast(core::File* segment) {
  const std::string& path = report_.lastSegment;
  const std::int32_t counter = Counter();
  bool busy = false;
  const core::Status opened = OpenSegmentExclusive(path, segment, &busy);
  if (opened.ok()) return Result::kOk;
  // A run that continues the recording goes live at the run before's last
  // segment, all its bytes committed, until its own first segment is made.
  // Killed meanwhile, that segment is finished (the table holds its
  // length, the commit's) and may have been taken away since: moved by its
  // hook, or removed by retention. Nothing of it is to trim.
  const auto finishedAndTakenAway = [&] {
    SegmentLife life;
    if (!detail::ReadLife(record_, counter, true, &life).ok() || !life.Finished() ||
        life.length != commit_.committed) {
      return false;
    }
    return life.Retired() || (info_.hookMode != HookMode::kNone && life.hook != HookStage::kNone);
  };
  const bool missing = !busy && opened.error() == ENOENT;
  if (missing && commit_.committed == 0) {
    // Killed before the segment was created: nothing to trim.
    report_.lengthBefore = 0;
  } else if (missing && finishedAndTakenAway()) {
    report_.lengthBefore = commit_.committed;
    lastTakenAway_ = true;
  } else if (missing && report_.systemRestarted && report_.durableCounter < counter) {
    // Begun after the last flush of its directory: its name did not
    // survive the restart, and nothing of it was promised.
    report_.lengthBefore = 0;
    lastGone_ = true;
  } else if (busy) {
    report_.summary = path + ": held by a live writer; nothing trimmed";
    return SetError(error_, Result::kBusy, 0, path, "held by a live writer");
  } else if (opened.error() == ELOOP) {
    report_.summary =
        path + ": not a regular file of the recording's own (a link?); nothing trimmed";
    return SetError(error_, Result::kIoError, 0, path,
                    "not a regular file of the recording's own; nothing trimmed");
  } else {
    report_.summary = path + ": cannot open the last segment; nothing trimmed";
    return SetError(error_, opened.error() == ENOENT ? Result::kMissingSegment : Result::kIoError,
                    opened, path, "cannot open the last segment");
  }
  return Result::kOk;
}

Result Recovery::TrimLast(core::File* segment) {
  if (!segment->IsOpen()) return Result::kOk;
  const std::string& path = report_.lastSegment;
  const std::int32_t counter = Counter();
  if (core::Status s = segment->Length(&report_.lengthBefore); !s.ok()) {
    return SetError(error_, Result::kIoError, s, path, "cannot read the segment's length");
  }
  if (report_.lengthBefore < commit_.committed && !report_.systemRestarted) {
    // The same system: another process cut the file, which recovery does
    // not hide.
    report_.summary = path + ": shorter (" + std::to_string(report_.lengthBefore) +
                      " bytes) than the " + std::to_string(commit_.committed) +
                      " bytes committed in it; nothing trimmed";
    return SetError(error_, Result::kMissingSegment, 0, path,
                    "the last segment is shorter than its committed bytes");
  }
  if (report_.lengthBefore < commit_.committed) {
    // A restart lost what the page cache held past the durable mark: the
    // whole segment is promised when the mark is at it, nothing when it is
    // at an earlier one or absent.
    if (report_.durableCounter > counter) {
      return Refuse(Result::kBadRecord, recordPath_,
                    "the durable mark (segment " + std::to_string(report_.durableCounter) +
                        ") is past the last segment: the record does not fit the files");
    }
    const std::int64_t promised = report_.durableCounter == counter ? report_.durableBytes : 0;
    if (report_.lengthBefore < promised) {
      report_.summary = path + ": shorter (" + std::to_string(report_.lengthBefore) +
                        " bytes) than the " + std::to_string(promised) +
                        " bytes the durable mark promises in it: bytes flushed to the disk "
                        "were lost; nothing trimmed";
      return SetError(error_, Result::kMissingSegment, 0, path,
                      "the last segment is shorter than the durable mark promises: "
                      "bytes flushed to the disk were lost");
    }
  }
  if (Beyond(report_.lengthBefore - commit_.committed)) {
    return Refuse(Result::kBadRecord, path,
                  "cutting " + std::to_string(report_.lengthBefore - commit_.committed) +
                      " bytes past the " + std::to_string(commit_.committed) +
                      " committed is more than the writer's growth leaves past a commit, " +
                      bound_ + ": the record does not fit the file");
  }
  const std::string next = SegmentPath(names_, counter < INT32_MAX ? counter + 1 : counter);
  if (const std::int64_t size = detail::FileSize(next);
      counter < INT32_MAX && !nextClaimed_ && Beyond(size)) {
    return Refuse(Result::kBadRecord, next,
                  "holds " + std::to_string(size) +
                      " bytes, more than a rollover the crash interrupted can have begun, " +
                      bound_ + ": the record does not fit the files");
  }
  if (report_.lengthBefore < commit_.committed) {
    report_.bytesLost = commit_.committed - report_.lengthBefore;
  }
  if (report_.lengthBefore > commit_.committed) {
    if (core::Status s = segment->Cut(commit_.committed); !s.ok()) {
      return SetError(error_, Result::kIoError, s, path, "cannot trim the last segment");
    }
    report_.bytesCut = report_.lengthBefore - commit_.committed;
  }
  (void)segment->Close();
  return Result::kOk;
}

void Recovery::RemoveBegunSegment() {
  // A rollover interrupted after the next segment was created leaves it
  // with no committed byte: it is not part of the recording.
  if (commit_.counter >= INT32_MAX || nextClaimed_) return;
  const std::string next = SegmentPath(names_, Counter() + 1);
  const std::int64_t size = detail::FileSize(next);
  if (size < 0) return;
  bool nextBusy = false;
  core::File nextFile;
  if (!OpenSegmentExclusive(next, &nextFile, &nextBusy).ok()) return;
  const bool removed = core::Remove(next).ok();
  (void)nextFile.Close();
  if (removed) {
    report_.removedSegment = next;
    report_.removedBytes = size;
  }
}

Result Recovery::CloseAtTheSegmentBefore() {
  const std::int32_t counter = Counter();
  if (!lastGone_) {
    if (report_.bytesLost > 0) {
      commit_.committed -= report_.bytesLost;
      commit_.total -= report_.bytesLost;
      report_.committed = commit_.committed;
      report_.total = commit_.total;
    }
    return Result::kOk;
  }
  // Closed at the segment before, at the length its entry holds (a
  // removed one's too); none before segment 0.
  std::int64_t before = 0;
  if (counter > 0) {
    SegmentLife life;
    if (!detail::ReadLife(record_, counter - 1, false, &life).ok() || life.length < 0) {
      return Refuse(Result::kMissingSegment, report_.lastSegment,
                    "gone after the system restarted, and the record holds no length for "
                    "the segment before");
    }
    before = life.length;
  }
  report_.bytesLost = commit_.committed;
  commit_.total -= commit_.committed;
  commit_.counter = counter - 1;
  commit_.committed = before;
  // The report speaks of the recording's last segment now.
  gonePath_ = report_.lastSegment;
  report_.lastSegment = counter > 0 ? SegmentPath(names_, counter - 1) : std::string();
  report_.lengthBefore = counter > 0 ? detail::FileSize(report_.lastSegment) : 0;
  report_.segments = counter;
  report_.committed = before;
  report_.total = commit_.total;
  return Result::kOk;
}

void Recovery::Close(bool segments) {
  if (segments) {
    // (One taken away holds its length already, or its removal.)
    if (!lastTakenAway_ && !lastGone_) {
      SegmentLife life;
      if (detail::ReadLife(record_, Counter(), true, &life).ok()) {
        (void)detail::CloseSegment(record_, Counter(), life, commit_.committed,
                                   SegmentEvent::kRecoverClose);
      }
    }
    report_.checksummed = ChecksumUncheckedSegments(
        record_, names_, Counter(), !lastGone_ && report_.bytesLost > 0, &report_.leftUnchecked);
  }
  commit_.state = static_cast<std::uint32_t>(RecordState::kClosed);
  detail::StoreCommit(record_.page, generation_ + 1, commit_);
}

void Recovery::Summarize() {
  report_.summary = report_.lastSegment.empty()
                        ? std::string("no segment was created; the record is marked closed")
                    : lastTakenAway_
                        ? report_.lastSegment +
                              ": finished by the run before and taken away by its hook or "
                              "retention, nothing to trim; " +
                              std::to_string(commit_.total) + " bytes in " +
                              std::to_string(report_.segments) + " segments"
                        : report_.lastSegment + ": cut " + std::to_string(report_.bytesCut) +
                              " bytes past the " + std::to_string(commit_.committed) +
                              " committed (" + std::to_string(report_.lengthBefore) + " before); " +
                              std::to_string(commit_.total) + " bytes in " +
                              std::to_string(report_.segments) + " segments";
  if (lastGone_) {
    report_.summary =
        gonePath_ + ": gone after the system restarted, with the " +
        std::to_string(report_.bytesLost) + " bytes committed in it; the recording closed " +
        (commit_.counter >= 0 ? "at " + report_.lastSegment : std::string("with no segment")) +
        ": " + std::to_string(commit_.total) + " bytes in " + std::to_string(report_.segments) +
        " segments";
  } else if (report_.bytesLost > 0) {
    report_.summary = report_.lastSegment + ": holds " + std::to_string(report_.lengthBefore) +
                      " of the " + std::to_string(report_.lengthBefore + report_.bytesLost) +
                      " bytes committed in it after the system restarted; the recording closed "
                      "at what it holds: " +
                      std::to_string(commit_.total) + " bytes in " +
                      std::to_string(report_.segments) + " segments";
  }
  if (!report_.removedSegment.empty()) {
    report_.summary += "; removed " + report_.removedSegment + " (" +
                       std::to_string(report_.removedBytes) + " bytes, begun by a rollover)";
  }
  const auto segments = [](std::int32_t n) {
    return std::to_string(n) + (n == 1 ? " segment" : " segments");
  };
  if (report_.checksummed > 0) {
    report_.summary += "; CRC-32C of " + segments(report_.checksummed) + " computed as found";
  }
  if (report_.leftUnchecked > 0) {
    report_.summary += "; " + segments(report_.leftUnchecked) +
                       " left unchecked (missing, of another length or not the recording's own)";
  }
  if (report_.bytesLost > 0) {
    report_.summary +=
        "; " + std::to_string(report_.bytesLost) +
        " committed bytes past the durable mark lost in the restart" +
        (lastGone_ ? std::string() : std::string(", the last segment left unchecked"));
  }
  if (report_.systemRestarted) {
    report_.summary +=
        report_.durableCounter >= 0
            ? "; the system restarted since the recording: bytes past the durable mark (" +
                  SegmentPath(names_, report_.durableCounter) + ", " +
                  std::to_string(report_.durableBytes) + " bytes) may not have reached the disk"
            : "; the system restarted since the recording, which flushed nothing: bytes the "
              "page cache held may not have reached the disk";
  }
}

}  // namespace

Result Recover(const Names& names, RecoveryReport* reportOut, Error* error) {
  RecoveryReport local;
  RecoveryReport& report = reportOut != nullptr ? *reportOut : local;
  report = RecoveryReport{};
  return Recovery(names, &report, error).Run();
}

}  // namespace MemMappedFileIO::recording
