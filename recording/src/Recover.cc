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

// Opens a segment for trimming and takes the writer's share-mode lock on it,
// so that a segment a live writer holds is never touched. *busy is set when
// it is held (the lock's failure is EWOULDBLOCK).
core::Status OpenSegmentExclusive(const std::string& path, core::File* file, bool* busy) {
  *busy = false;
  // Never through a link, and only a regular file with no other name: a
  // file of the recording's own (ELOOP otherwise).
  if (core::Status s = core::File::Open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, file); !s.ok()) {
    return s;
  }
  struct stat st;
  if (core::Status s = file->Stat(&st); !s.ok()) return s;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    (void)file->Close();
    return core::Status::Failed(core::Syscall::kOpen, ELOOP, path);
  }
  if (core::Status s = file->LockExclusive(); !s.ok()) {
    (void)file->Close();
    *busy = s.error() == EWOULDBLOCK;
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
      return file.Stat(&st).ok() && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
             st.st_size == life.length && detail::ChecksumFile(file, life.length, &crc).ok() &&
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

}  // namespace

Result Recover(const Names& names, RecoveryReport* reportOut, Error* error) {
  RecoveryReport local;
  RecoveryReport& report = reportOut != nullptr ? *reportOut : local;
  report = RecoveryReport{};
  const std::string recordPath = RecordPath(names);
  detail::RecordFile record;
  Error openError;
  const Result opened =
      detail::OpenRecord(recordPath, names, true, true, &record, &openError, true);
  if (opened == Result::kNoRecord) {
    report.summary = "no record (" + recordPath +
                     "): nothing trimmed, since without it the end of the data is unknown";
    return SetError(error, Result::kNoRecord, 0, recordPath,
                    "no record: nothing trimmed, the end of the data is unknown");
  }
  if (opened != Result::kOk) {
    if (error != nullptr) *error = openError;
    report.summary = openError.message;
    return opened;
  }
  report.hadRecord = true;
  const auto done = [&](Result r) {
    detail::CloseRecord(&record);
    return r;
  };

  if (record.empty) {
    report.wasEmpty = true;
    report.summary =
        "nothing recorded: the record is empty (its recorder stopped while starting); nothing to "
        "do";
    return done(SetError(error, Result::kOk, 0, "", ""));
  }
  // The record is untrusted: its commit must fit its table before any of
  // it decides what is cut.
  const auto refuse = [&](Result r, const std::string& path, const std::string& why) {
    report.summary = path + ": " + why + "; nothing trimmed";
    return done(SetError(error, r, 0, path, why));
  };
  RecordInfo info;
  Error infoError;
  if (detail::ReadInfo(record, &info, &infoError) != Result::kOk) {
    return refuse(infoError.result, recordPath, infoError.message);
  }
  detail::Commit commit;
  std::uint64_t generation = 0;
  if (!detail::LoadCommit(record.page, &commit, &generation) || commit.counter != info.counter ||
      commit.committed != info.committed || commit.total != info.total) {
    return refuse(Result::kBadRecord, recordPath, "the record holds no whole commit");
  }
  report.segments =
      commit.counter < INT32_MAX ? static_cast<std::int32_t>(commit.counter + 1) : INT32_MAX;
  {
    detail::Durable durable;
    if (detail::LoadDurable(record.page, &durable, nullptr) && durable.counter >= 0 &&
        durable.counter <= INT32_MAX) {
      report.durableCounter = static_cast<std::int32_t>(durable.counter);
      report.durableBytes = durable.bytes;
    }
    const std::string boot = detail::BootId();
    const std::string written(record.page->bootId,
                              strnlen(record.page->bootId, sizeof record.page->bootId));
    report.systemRestarted = !boot.empty() && !written.empty() && boot != written;
  }
  report.committed = commit.committed;
  report.total = commit.total;
  if (commit.counter >= 0) {
    report.lastSegment = SegmentPath(names, static_cast<std::int32_t>(commit.counter));
  }
  if (commit.state == static_cast<std::uint32_t>(RecordState::kClosed)) {
    report.wasClosed = true;
    report.lengthBefore = report.lastSegment.empty() ? 0 : detail::FileSize(report.lastSegment);
    report.summary = "the recording was closed: nothing to do (" + std::to_string(commit.total) +
                     " bytes in " + std::to_string(report.segments) + " segments)";
    return done(SetError(error, Result::kOk, 0, "", ""));
  }

  // The last segment was finished by the run before and is no longer at
  // its own name (its hook or retention took it).
  bool lastTakenAway = false;
  // After a restart the last segment was gone, the durable mark at an
  // earlier segment: the recording closes at the segment before.
  bool lastGone = false;
  std::string gonePath;
  if (commit.counter >= 0) {
    const std::string& path = report.lastSegment;
    const auto counter = static_cast<std::int32_t>(commit.counter);
    // What a crash can leave past the commit: the writer grows a segment,
    // before a piece of the append in progress, to less than a growth step
    // past the end of that append or past one granule (at most a step)
    // beyond the piece; so less than the largest append plus two steps.
    // Records written without the largest append bound only the number of
    // segments.
    const std::int64_t step = record.page->growthStep;
    if (step <= 0) {
      return refuse(Result::kBadRecord, recordPath,
                    "the record's growth step " + std::to_string(step) + " is not a writer's");
    }
    std::int64_t slack = -1;
    if ((record.page->flags & detail::kFlagLargestAppend) != 0) {
      const std::int64_t largest = record.page->largestAppend;
      if (largest < 0 || step > INT64_MAX / 2 ||
          __builtin_add_overflow(largest, 2 * step, &slack)) {
        return refuse(
            Result::kBadRecord, recordPath,
            "the record's largest append " + std::to_string(largest) + " is out of range");
      }
    }
    const auto beyond = [&](std::int64_t bytes) { return slack >= 0 && bytes > slack; };
    const std::string bound = slack < 0 ? std::string()
                                        : std::to_string(slack) + " bytes (two growth steps of " +
                                              std::to_string(step) + " and the largest append, " +
                                              std::to_string(record.page->largestAppend) + ")";
    // Only the segment a rollover may have begun can follow the last.
    {
      std::vector<RecordingFile> files;
      Error listError;
      if (ListRecordingFiles(names, &files, &listError) != Result::kOk) {
        return refuse(Result::kIoError, listError.path, listError.message);
      }
      for (const RecordingFile& f : files) {
        if (std::int64_t{f.counter} > std::int64_t{counter} + 1) {
          return refuse(Result::kBadRecord, f.path,
                        "exists past the record's last segment (" + path +
                            ") and the one a rollover may have begun: the record does not fit "
                            "the files");
        }
      }
    }
    // The name a rollover would give the next segment may be another
    // recording's own (run1.dat is segment 0 of run1): not this one's.
    const bool nextClaimed =
        counter < INT32_MAX && !detail::ClaimedByAnother(names, counter + 1).empty();
    bool busy = false;
    core::File segment;
    const core::Status segmentOpened = OpenSegmentExclusive(path, &segment, &busy);
    // A run that continues the recording goes live at the run before's
    // last segment, all its bytes committed, until its own first segment
    // is made. Killed meanwhile, that segment is finished (the table holds
    // its length, the commit's) and may have been taken away since: moved
    // by its hook, or removed by retention. Nothing of it is to trim.
    const bool finishedAndTakenAway = [&] {
      SegmentLife life;
      if (!detail::ReadLife(record, counter, true, &life).ok() || !life.Finished() ||
          life.length != commit.committed) {
        return false;
      }
      return life.Retired() || (info.hookMode != HookMode::kNone && life.hook != HookStage::kNone);
    }();
    if (!segmentOpened.ok() && !busy && segmentOpened.error() == ENOENT && commit.committed == 0) {
      // Killed before the segment was created: nothing to trim.
      report.lengthBefore = 0;
    } else if (!segmentOpened.ok() && !busy && segmentOpened.error() == ENOENT &&
               finishedAndTakenAway) {
      report.lengthBefore = commit.committed;
      lastTakenAway = true;
    } else if (!segmentOpened.ok() && !busy && segmentOpened.error() == ENOENT &&
               report.systemRestarted && report.durableCounter < counter) {
      // Begun after the last flush of its directory: its name did not
      // survive the restart, and nothing of it was promised.
      report.lengthBefore = 0;
      lastGone = true;
    } else if (!segmentOpened.ok()) {
      const int e = segmentOpened.error();
      if (busy) {
        report.summary = path + ": held by a live writer; nothing trimmed";
        return done(SetError(error, Result::kBusy, 0, path, "held by a live writer"));
      }
      if (e == ELOOP) {
        report.summary =
            path + ": not a regular file of the recording's own (a link?); nothing trimmed";
        return done(SetError(error, Result::kIoError, 0, path,
                             "not a regular file of the recording's own; nothing trimmed"));
      }
      report.summary = path + ": cannot open the last segment; nothing trimmed";
      return done(SetError(error, e == ENOENT ? Result::kMissingSegment : Result::kIoError,
                           segmentOpened, path, "cannot open the last segment"));
    }
    if (segment.IsOpen()) {
      if (core::Status s = segment.Length(&report.lengthBefore); !s.ok()) {
        return done(SetError(error, Result::kIoError, s, path, "cannot read the segment's length"));
      }
      if (report.lengthBefore < commit.committed && !report.systemRestarted) {
        // The same system: another process cut the file, which recovery
        // does not hide.
        report.summary = path + ": shorter (" + std::to_string(report.lengthBefore) +
                         " bytes) than the " + std::to_string(commit.committed) +
                         " bytes committed in it; nothing trimmed";
        return done(SetError(error, Result::kMissingSegment, 0, path,
                             "the last segment is shorter than its committed bytes"));
      }
      if (report.lengthBefore < commit.committed) {
        // A restart lost what the page cache held past the durable mark:
        // the whole segment is promised when the mark is at it, nothing
        // when it is at an earlier one or absent.
        if (report.durableCounter > counter) {
          return refuse(Result::kBadRecord, recordPath,
                        "the durable mark (segment " + std::to_string(report.durableCounter) +
                            ") is past the last segment: the record does not fit the files");
        }
        const std::int64_t promised = report.durableCounter == counter ? report.durableBytes : 0;
        if (report.lengthBefore < promised) {
          report.summary = path + ": shorter (" + std::to_string(report.lengthBefore) +
                           " bytes) than the " + std::to_string(promised) +
                           " bytes the durable mark promises in it: bytes flushed to the disk "
                           "were lost; nothing trimmed";
          return done(SetError(error, Result::kMissingSegment, 0, path,
                               "the last segment is shorter than the durable mark promises: "
                               "bytes flushed to the disk were lost"));
        }
      }
      if (beyond(report.lengthBefore - commit.committed)) {
        return refuse(Result::kBadRecord, path,
                      "cutting " + std::to_string(report.lengthBefore - commit.committed) +
                          " bytes past the " + std::to_string(commit.committed) +
                          " committed is more than the writer's growth leaves past a commit, " +
                          bound + ": the record does not fit the file");
      }
      const std::string next = SegmentPath(names, counter < INT32_MAX ? counter + 1 : counter);
      if (const std::int64_t size = detail::FileSize(next);
          counter < INT32_MAX && !nextClaimed && beyond(size)) {
        return refuse(Result::kBadRecord, next,
                      "holds " + std::to_string(size) +
                          " bytes, more than a rollover the crash interrupted can have begun, " +
                          bound + ": the record does not fit the files");
      }
      if (report.lengthBefore < commit.committed) {
        report.bytesLost = commit.committed - report.lengthBefore;
      }
      if (report.lengthBefore > commit.committed) {
        if (core::Status s = segment.Cut(commit.committed); !s.ok()) {
          return done(SetError(error, Result::kIoError, s, path, "cannot trim the last segment"));
        }
        report.bytesCut = report.lengthBefore - commit.committed;
      }
      (void)segment.Close();
    }

    // A rollover interrupted after the next segment was created leaves it
    // with no committed byte: it is not part of the recording.
    if (commit.counter < INT32_MAX && !nextClaimed) {
      const std::string next = SegmentPath(names, static_cast<std::int32_t>(commit.counter + 1));
      const std::int64_t size = detail::FileSize(next);
      if (size >= 0) {
        bool nextBusy = false;
        core::File nextFile;
        if (OpenSegmentExclusive(next, &nextFile, &nextBusy).ok()) {
          const bool removed = core::Remove(next).ok();
          (void)nextFile.Close();
          if (removed) {
            report.removedSegment = next;
            report.removedBytes = size;
          }
        }
      }
    }
    if (lastGone) {
      // Closed at the segment before, at the length its entry holds (a
      // removed one's too); none before segment 0.
      std::int64_t before = 0;
      if (counter > 0) {
        SegmentLife life;
        if (!detail::ReadLife(record, counter - 1, false, &life).ok() || life.length < 0) {
          return refuse(Result::kMissingSegment, path,
                        "gone after the system restarted, and the record holds no length for "
                        "the segment before");
        }
        before = life.length;
      }
      report.bytesLost = commit.committed;
      commit.total -= commit.committed;
      commit.counter = counter - 1;
      commit.committed = before;
      // The report speaks of the recording's last segment now.
      gonePath = report.lastSegment;
      report.lastSegment = counter > 0 ? SegmentPath(names, counter - 1) : std::string();
      report.lengthBefore = counter > 0 ? detail::FileSize(report.lastSegment) : 0;
      report.segments = counter;
      report.committed = before;
      report.total = commit.total;
    } else if (report.bytesLost > 0) {
      commit.committed -= report.bytesLost;
      commit.total -= report.bytesLost;
      report.committed = commit.committed;
      report.total = commit.total;
    }
    // (One taken away holds its length already, or its removal.)
    if (!lastTakenAway && !lastGone) {
      SegmentLife life;
      if (detail::ReadLife(record, counter, true, &life).ok()) {
        (void)detail::CloseSegment(record, counter, life, commit.committed,
                                   SegmentEvent::kRecoverClose);
      }
    }
    report.checksummed =
        ChecksumUncheckedSegments(record, names, static_cast<std::int32_t>(commit.counter),
                                  !lastGone && report.bytesLost > 0, &report.leftUnchecked);
  }

  commit.state = static_cast<std::uint32_t>(RecordState::kClosed);
  detail::StoreCommit(record.page, generation + 1, commit);
  report.summary = report.lastSegment.empty()
                       ? std::string("no segment was created; the record is marked closed")
                   : lastTakenAway
                       ? report.lastSegment +
                             ": finished by the run before and taken away by its hook or "
                             "retention, nothing to trim; " +
                             std::to_string(commit.total) + " bytes in " +
                             std::to_string(report.segments) + " segments"
                       : report.lastSegment + ": cut " + std::to_string(report.bytesCut) +
                             " bytes past the " + std::to_string(commit.committed) +
                             " committed (" + std::to_string(report.lengthBefore) + " before); " +
                             std::to_string(commit.total) + " bytes in " +
                             std::to_string(report.segments) + " segments";
  if (lastGone) {
    report.summary =
        gonePath + ": gone after the system restarted, with the " +
        std::to_string(report.bytesLost) + " bytes committed in it; the recording closed " +
        (commit.counter >= 0 ? "at " + report.lastSegment : std::string("with no segment")) + ": " +
        std::to_string(commit.total) + " bytes in " + std::to_string(report.segments) + " segments";
  } else if (report.bytesLost > 0) {
    report.summary = report.lastSegment + ": holds " + std::to_string(report.lengthBefore) +
                     " of the " + std::to_string(report.lengthBefore + report.bytesLost) +
                     " bytes committed in it after the system restarted; the recording closed "
                     "at what it holds: " +
                     std::to_string(commit.total) + " bytes in " + std::to_string(report.segments) +
                     " segments";
  }
  if (!report.removedSegment.empty()) {
    report.summary += "; removed " + report.removedSegment + " (" +
                      std::to_string(report.removedBytes) + " bytes, begun by a rollover)";
  }
  const auto segments = [](std::int32_t n) {
    return std::to_string(n) + (n == 1 ? " segment" : " segments");
  };
  if (report.checksummed > 0) {
    report.summary += "; CRC-32C of " + segments(report.checksummed) + " computed as found";
  }
  if (report.leftUnchecked > 0) {
    report.summary += "; " + segments(report.leftUnchecked) +
                      " left unchecked (missing, of another length or not the recording's own)";
  }
  if (report.bytesLost > 0) {
    report.summary += "; " + std::to_string(report.bytesLost) +
                      " committed bytes past the durable mark lost in the restart" +
                      (lastGone ? std::string() : std::string(", the last segment left unchecked"));
  }
  if (report.systemRestarted) {
    report.summary +=
        report.durableCounter >= 0
            ? "; the system restarted since the recording: bytes past the durable mark (" +
                  SegmentPath(names, report.durableCounter) + ", " +
                  std::to_string(report.durableBytes) + " bytes) may not have reached the disk"
            : "; the system restarted since the recording, which flushed nothing: bytes the "
              "page cache held may not have reached the disk";
  }
  return done(SetError(error, Result::kOk, 0, "", ""));
}

}  // namespace MemMappedFileIO::recording
