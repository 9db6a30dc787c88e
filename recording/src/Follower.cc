// The follower: a reader of a live recording, on its record's commits.
#include <sys/inotify.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "Lifecycle.h"
#include "ReaderParts.h"

namespace MemMappedFileIO::recording {

Result Reader::Follow(const Names& names, const FollowOptions& options) {
  Reset(names);
  m_Follow = true;
  m_FollowOptions = options;
  // Each wait is bounded by the poll interval; a day is bound enough, and
  // keeps the interval within the microseconds the waits count in.
  constexpr std::chrono::milliseconds kLongestPoll = std::chrono::hours(24);
  if (m_FollowOptions.pollInterval > kLongestPoll) m_FollowOptions.pollInterval = kLongestPoll;
  // The listing tells retention's removals apart; the stream refuses them.
  m_OpenOptions = OpenOptions{};
  m_OpenOptions.skipRemoved = true;
  if (m_Watch == nullptr) m_Watch = new Watch;
  detail::CloseRecord(&m_Watch->record);
  m_Watch->finishedCounter = -1;
  m_Watch->finishedLength = -1;
  m_Watch->finishedRemoved = false;
  if (!m_Watch->events.IsOpen()) {
    std::filesystem::path dir = std::filesystem::path(names.stem).parent_path();
    if (dir.empty()) dir = ".";
    // Without a watch the waits are bounded polls only.
    (void)core::DirectoryWatch::Open(
        dir.string(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE,
        &m_Watch->events);
  }
  // The deadline saturates: a wait past the clock's range is for ever.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = options.waitForStart >= room ? std::chrono::steady_clock::time_point::max()
                                                     : now + options.waitForStart;
  bool waited = false;  // the record was not there at the first look
  bool nothing = false;
  if (const Result r = WaitForRecord(names, deadline, &waited, &nothing); r != Result::kOk) {
    return r;
  }
  if (nothing) {
    m_Follow = false;
    m_HasRecord = true;
    m_Record = RecordInfo{};
    m_Ready = true;
    return Result::kOk;
  }
  // The listing so far; the stream itself is read from the record's
  // commits, and a gap in it shows when the stream reaches it.
  if (const Result r = List(); r != Result::kOk && r != Result::kMissingSegment) {
    detail::CloseRecord(&m_Watch->record);
    return r;
  }
  m_Error = Error{};
  if (options.fromEnd && !waited && m_Record.counter >= 0) {
    // Read on from the committed end as the listing found it (its commit
    // checked against the table); the first Read goes by the commit then.
    m_Counter = m_Record.counter;
    m_Offset = m_Record.committed;
    m_Position = m_Record.total;
  }
  m_Ready = true;
  return Result::kOk;
}

Result Reader::WaitForRecord(const Names& names, std::chrono::steady_clock::time_point deadline,
                             bool* waited, bool* nothing) {
  const std::string recordPath = RecordPath(names);
  for (;;) {
    Error error;
    Result r = detail::OpenRecord(recordPath, names, false, false, &m_Watch->record, &error, true);
    if (r == Result::kOk && !m_Watch->record.empty) return Result::kOk;
    if (r == Result::kOk) {
      // Empty: a recorder that is writing it now holds its lock; without
      // one, nothing was recorded and nothing will be. A recorder takes the
      // lock just after it created the file, so an unlocked empty record
      // counts as nothing recorded only once the wait for a start is over.
      const bool starting = detail::IsLocked(m_Watch->record.file);
      detail::CloseRecord(&m_Watch->record);
      if (!starting && std::chrono::steady_clock::now() >= deadline) {
        *nothing = true;
        return Result::kOk;
      }
      r = detail::SetError(&error, Result::kBadRecord, 0, recordPath,
                           "the record is still empty (its recorder is starting)");
    }
    // A record being written for the first time may be short or blank for
    // a moment; a missing one may be about to appear.
    const bool transient = r == Result::kNoRecord || r == Result::kBadRecord;
    if (!transient || std::chrono::steady_clock::now() >= deadline ||
        m_Stop.load(std::memory_order_relaxed)) {
      m_Error = error;
      return r;
    }
    *waited = true;
    (void)Wait(0);
  }
}

bool Reader::FinishedLength(std::int64_t* length) {
  // The same lengths a listing takes (StreamLengths), from the record as it
  // is now: its commit names a later segment than m_Counter.
  RecordInfo info;
  Error error;
  std::vector<std::int64_t> lengths;
  Result r = detail::ReadInfo(m_Watch->record, &info, &error);
  if (r != Result::kOk) {
    error.path = RecordPath(m_Names);
    error.message = error.path + ": " + error.message;
  } else {
    r = StreamLengths(info, &lengths, &error);
  }
  if (r == Result::kOk && m_Counter >= info.counter) {
    r = detail::SetError(&error, Result::kBadRecord, 0, RecordPath(m_Names),
                         "the record went back to an earlier segment (a new recording?)");
  }
  if (r != Result::kOk) {
    m_Error = error;
    m_Error.message += " (the stream breaks at byte " + std::to_string(m_Position - m_Offset) + ")";
    return false;
  }
  *length = lengths[static_cast<std::size_t>(m_Counter)];
  return true;
}

bool Reader::Wait(std::int64_t position) {
  // The sync point: everything committed so far is read (or the record is
  // not there yet), and the follower waits for more at `position`.
  if (m_FollowOptions.waiting) m_FollowOptions.waiting(position);
  const std::chrono::microseconds limit = m_FollowOptions.pollInterval;
  std::chrono::microseconds wait = m_Watch->wait;
  if (wait > limit) wait = limit;
  if (wait.count() <= 0) wait = std::chrono::microseconds(1);
  if (m_Watch->events.IsOpen()) {
    // The events only end the wait early; the record says what changed.
    if (m_Watch->events.Wait(wait)) {
      m_Watch->wait = kFirstWait;
      return true;
    }
  } else {
    std::this_thread::sleep_for(wait);
  }
  m_Watch->wait = std::min<std::chrono::microseconds>(wait * 2, limit);
  return true;
}

bool Reader::FollowedEnd(FollowedSegment* at) {
  detail::Commit c;
  if (!detail::LoadCommit(m_Watch->record.page, &c, nullptr)) {
    (void)Fail(Result::kBadRecord, 0, RecordPath(m_Names), "the record holds no whole commit");
    return false;
  }
  at->closed = c.state == kClosedState;
  if (c.counter < m_Counter) {
    (void)Fail(Result::kBadRecord, 0, RecordPath(m_Names),
               "the record went back to an earlier segment (a new recording?)");
    return false;
  }
  at->finished = c.counter > m_Counter;
  if (!at->finished) {
    at->limit = c.committed;
    return true;
  }
  // The segment is finished: its final length is in the table, or, where
  // the recorder could not tell, its trimmed length on disk.
  if (m_Watch->finishedCounter != m_Counter) {
    SegmentLife life;
    if (core::Status s = detail::ReadLife(m_Watch->record, m_Counter, false, &life); !s.ok()) {
      (void)detail::SetError(&m_Error, Result::kIoError, s, RecordPath(m_Names),
                             "cannot read the segment table");
      return false;
    }
    std::int64_t length = life.length;
    if (length < 0 && !FinishedLength(&length)) return false;
    m_Watch->finishedRemoved = life.Retired();
    m_Watch->finishedCounter = m_Counter;
    m_Watch->finishedLength = length;
  }
  at->limit = m_Watch->finishedLength;
  return true;
}

bool Reader::OpenFollowedSegment(const FollowedSegment& at) {
  // A finished segment (or the last of a closed recording) whose file is
  // gone may be at its hook's output (complete there before the hook
  // removed the segment).
  const bool mayBeMoved =
      !m_OutputPattern.empty() && ((at.finished && !m_Watch->finishedRemoved) || at.closed);
  const std::string path = SegmentPath(m_Names, m_Counter);
  if (OpenSegment(m_Counter, mayBeMoved ? OutputPath(path) : "")) return true;
  if (m_Error.error != ENOENT) return false;
  const std::string bytes = StreamRange(m_Position, at.limit);
  if (at.finished && m_Watch->finishedRemoved) {
    (void)Fail(Result::kMissingSegment, 0, path,
               "removed by retention before it was read (the follower fell behind): " + bytes +
                   " are no longer on disk");
  } else {
    (void)Fail(Result::kMissingSegment, 0, path,
               "missing segment" +
                   (mayBeMoved ? ", and not at its hook's output " + OutputPath(path) + " either"
                               : std::string()) +
                   ": " + bytes + " are lost");
  }
  return false;
}

bool Reader::RecorderGone() {
  // No recorder holds the record: it closed a moment ago (its last commit
  // says so) or died without closing.
  detail::Commit again;
  if (detail::LoadCommit(m_Watch->record.page, &again, nullptr) &&
      (again.state == kClosedState || again.counter != m_Counter || again.committed != m_Offset)) {
    return false;
  }
  (void)Fail(Result::kIoError, 0, RecordPath(m_Names),
             "the recorder ended without closing the recording (recover it)");
  return true;
}

std::int64_t Reader::ReadFollowed(unsigned char* out, std::int64_t size) {
  for (;;) {
    if (m_Stop.load(std::memory_order_relaxed)) return 0;
    FollowedSegment at;
    if (!FollowedEnd(&at)) return -1;
    if (m_Offset < at.limit) {
      if ((m_Segment == nullptr || !m_Segment->IsOpen()) && !OpenFollowedSegment(at)) return -1;
      m_Watch->wait = kFirstWait;
      return ReadFromSegment(out, std::min(size, at.limit - m_Offset), at.limit);
    }
    if (at.finished) {
      if (!FinishSegment(at.limit)) return -1;
      ++m_Counter;
      m_Offset = 0;
      continue;
    }
    // Caught up with the committed bytes of a live recording.
    if (at.closed) return FinishSegment(at.limit) ? 0 : -1;
    if (!detail::IsLocked(m_Watch->record.file)) {
      if (RecorderGone()) return -1;
      continue;
    }
    (void)Wait(m_Position);
  }
}

}  // namespace MemMappedFileIO::recording
