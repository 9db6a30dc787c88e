#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/common/Crc32c.h"
#include "MemMappedFileIO/core/System.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

namespace {

constexpr auto kClosedState = static_cast<std::uint32_t>(RecordState::kClosed);

// The first wait after finding nothing; each further one doubles up to the
// poll interval, and finding bytes starts again from here.
constexpr std::chrono::microseconds kFirstWait{100};

}  // namespace

// The follower's view of the live record and the directory's file events.
struct Reader::Watch {
  detail::RecordFile record;
  core::DirectoryWatch events;
  std::chrono::microseconds wait = kFirstWait;
  // The table entry of a finished segment, once known.
  std::int32_t finishedCounter = -1;
  std::int64_t finishedLength = -1;
  bool finishedRemoved = false;  // retention removed it (the table says so)
};

// The segment being read: its own file, or the stream of its output.
struct Reader::Segment {
  core::File file;
  std::unique_ptr<SegmentStream> stream;
  std::string path;           // of the file or the output being read
  std::int64_t streamAt = 0;  // bytes the stream has given
  bool IsOpen() const { return file.IsOpen() || stream != nullptr; }
};

namespace {

// The words that say why an open was refused (a link, another kind of
// file: never the recording's), or "".
std::string NotRegular(const core::Status& status) {
  if (status.error() == ELOOP) return ": a symbolic link, not followed (not the recording's file)";
  if (status.error() == EINVAL && status.systemCall() == std::string_view("fstat")) {
    return ": not a regular file (not the recording's file)";
  }
  return "";
}

// An output file read as it is, when the reader has no segment source.
class PlainOutput final : public SegmentStream {
 public:
  explicit PlainOutput(core::File file) : m_File(std::move(file)) {}
  std::int64_t Read(void* buffer, std::int64_t size, Error* error) override {
    std::size_t got = 0;
    if (core::Status s = m_File.ReadAt(buffer, static_cast<std::size_t>(size), m_At, &got);
        !s.ok()) {
      (void)detail::SetError(error, Result::kIoError, s, m_File.path(), "cannot read the output");
      return -1;
    }
    m_At += static_cast<std::int64_t>(got);
    return static_cast<std::int64_t>(got);
  }

 private:
  core::File m_File;
  std::int64_t m_At = 0;
};

}  // namespace

Result Reader::OpenOutput(const std::string& output, std::unique_ptr<SegmentStream>* stream,
                          Error* error) {
  stream->reset();
  if (m_Source != nullptr) {
    if (const Result r = m_Source->Open(output, stream, error); r != Result::kOk || *stream) {
      return r;
    }
  }
  core::File file;
  if (core::Status s = core::File::OpenRegular(output, O_RDONLY | O_NONBLOCK, &file); !s.ok()) {
    return detail::SetError(error, Result::kMissingSegment, s, output,
                            "cannot open the output" + NotRegular(s));
  }
  *stream = std::make_unique<PlainOutput>(std::move(file));
  return Result::kOk;
}

std::string Reader::OutputPath(const std::string& segmentPath) const {
  return m_OutputPattern.empty() ? std::string() : SegmentOutputPath(m_OutputPattern, segmentPath);
}

std::string Reader::MovedOutput(const std::string& segmentPath) const {
  struct stat st;
  if (m_OutputPattern.empty() || core::LstatPath(segmentPath, &st).ok()) return {};
  const std::string output = OutputPath(segmentPath);
  return core::LstatPath(output, &st).ok() ? output : std::string();
}

std::string Reader::OutputOf(std::int32_t counter) const {
  return MayBeMoved(counter) ? OutputPath(SegmentPath(m_Names, counter)) : std::string();
}

bool Reader::MayBeMoved(std::int32_t counter) const {
  if (!m_HasRecord || m_OutputPattern.empty()) return false;
  const auto index = static_cast<std::size_t>(counter);
  if (index < m_Record.segmentRemoved.size() && m_Record.segmentRemoved[index]) return false;
  return counter < m_Record.counter || m_Record.state == RecordState::kClosed;
}

Result Reader::OpenBytes(std::int32_t counter, const std::string& output, Segment* segment,
                         Error* error) {
  (void)segment->file.Close();
  segment->stream.reset();
  segment->streamAt = 0;
  segment->path = SegmentPath(m_Names, counter);
  const core::Status s =
      core::File::OpenRegular(segment->path, O_RDONLY | O_NONBLOCK, &segment->file);
  if (s.ok()) return Result::kOk;
  if (s.error() != ENOENT || output.empty()) {
    return detail::SetError(error, Result::kMissingSegment, s, segment->path,
                            "cannot open the segment" + NotRegular(s));
  }
  // A hook leaves its whole output in place before it removes the segment:
  // a segment gone is at its output, or lost.
  const Result r = OpenOutput(output, &segment->stream, error);
  if (r == Result::kOk) {
    segment->path = output;
  } else if (error != nullptr && error->error == ENOENT) {
    (void)detail::SetError(error, Result::kMissingSegment, ENOENT, segment->path,
                           "missing segment, and not at its hook's output " + output + " either");
  }
  return r;
}

Result Reader::CheckStreamEnd(SegmentStream* stream, const std::string& path, std::int64_t length,
                              Error* error) {
  unsigned char extra = 0;
  const std::int64_t n = stream->Read(&extra, 1, error);
  if (n < 0) return error->result;
  if (n > 0) {
    return detail::SetError(
        error, Result::kMissingSegment, 0, path,
        "holds more bytes than the " + std::to_string(length) + " of the segment the record gives");
  }
  return Result::kOk;
}

Reader::Reader() = default;

Reader::~Reader() {
  CloseSegment();
  if (m_Watch != nullptr) {
    detail::CloseRecord(&m_Watch->record);
    delete m_Watch;
  }
}

Result Reader::Fail(Result result, int error, const std::string& path, const std::string& what) {
  return detail::SetError(&m_Error, result, error, path, what);
}

void Reader::CloseSegment() {
  if (m_Segment == nullptr) return;
  (void)m_Segment->file.Close();
  m_Segment->stream.reset();
  m_Segment->streamAt = 0;
}

std::int64_t Reader::TotalBytes() const {
  std::int64_t total = 0;
  for (const SegmentInfo& s : m_Segments) total += s.length;
  return total;
}

Result Reader::Verify(VerifyReport* report) {
  m_Error = Error{};
  *report = VerifyReport{};
  if (!m_Ready || m_Follow) return Fail(Result::kNotOpen, 0, "", "the reader is not open");
  std::int64_t start = 0;
  for (const SegmentInfo& s : m_Segments) {
    const auto index = static_cast<std::size_t>(s.counter);
    const std::int64_t expected = m_HasRecord && index < m_Record.segmentChecksums.size()
                                      ? m_Record.segmentChecksums[index]
                                      : kNoChecksum;
    if (s.removed) {
      ++report->removed;
    } else if (expected == kNoChecksum) {
      report->unchecked.push_back(s.counter);
    } else {
      std::uint32_t crc = 0;
      std::string path;
      if (const Result r = ChecksumSegment(s, &crc, &path); r != Result::kOk) return r;
      ++report->checked;
      if (crc != static_cast<std::uint32_t>(expected)) {
        if (report->bad++ == 0) {
          report->badCounter = s.counter;
          report->badPath = path;
          report->badStart = start;
          report->badLength = s.length;
        }
      }
    }
    start += s.length;
  }
  if (report->bad > 0) {
    return Fail(Result::kBadChecksum, 0, report->badPath,
                "damaged: its bytes do not match the CRC-32C the record holds (" +
                    StreamRange(report->badStart, report->badLength) + ")");
  }
  return Result::kOk;
}

Result Reader::ChecksumSegment(const SegmentInfo& s, std::uint32_t* crc, std::string* path) {
  // Its bytes where a read takes them: its own file, or its output.
  Segment segment;
  if (const Result r = OpenBytes(s.counter, OutputOf(s.counter), &segment, &m_Error);
      r != Result::kOk) {
    // A segment of no bytes that never came to be (a counter skipped)
    // holds what its sum sums: nothing.
    if (s.length == 0 && m_Error.error == ENOENT) {
      m_Error = Error{};
      *crc = 0;
      *path = s.path;
      return Result::kOk;
    }
    return r;
  }
  *path = segment.path;
  if (!segment.file.IsOpen()) {
    segment.stream.reset();
    SegmentInfo at = s;
    at.output = segment.path;
    return ChecksumOutput(at, crc);
  }
  if (core::Status st = detail::ChecksumFile(segment.file, s.length, crc); !st.ok()) {
    if (st.error() == ENODATA) {
      return Fail(Result::kMissingSegment, 0, segment.path,
                  "the segment ends before the " + std::to_string(s.length) +
                      " bytes of the recording in it (cut short since it was listed)");
    }
    return detail::SetError(&m_Error, Result::kIoError, st, segment.path,
                            "cannot read the segment");
  }
  return Result::kOk;
}

Result Reader::ChecksumOutput(const SegmentInfo& s, std::uint32_t* crc) {
  std::unique_ptr<SegmentStream> stream;
  if (const Result r = OpenOutput(s.output, &stream, &m_Error); r != Result::kOk) return r;
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  std::uint32_t c = 0;
  for (std::int64_t at = 0; at < s.length;) {
    const std::int64_t n =
        stream->Read(buffer.data(),
                     std::min<std::int64_t>(s.length - at, std::int64_t(buffer.size())), &m_Error);
    if (n < 0) return m_Error.result;
    if (n == 0) {
      return Fail(Result::kMissingSegment, 0, s.output,
                  "holds only " + std::to_string(at) + " of the " + std::to_string(s.length) +
                      " bytes of the segment the record gives");
    }
    c = common::Crc32c(c, buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  if (const Result r = CheckStreamEnd(stream.get(), s.output, s.length, &m_Error);
      r != Result::kOk) {
    return r;
  }
  *crc = c;
  return Result::kOk;
}

void Reader::NoteOutputs(const RecordInfo& info) {
  m_OutputPattern = SegmentOutputPattern(info);
  m_HookRuns = info.hookMode != HookMode::kNone;
}

namespace {

// The size of the file at `path` itself (never through a link): -1 when
// there is none; kNotRegular when the name is a link or another kind of
// file, which a reader never reads.
constexpr std::int64_t kNotRegular = -2;
std::int64_t EntrySize(const std::string& path) {
  struct stat st;
  if (const core::Status s = core::LstatPath(path, &st); !s.ok()) return -1;
  return S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : kNotRegular;
}

}  // namespace

Result Reader::StreamLengths(const RecordInfo& info, std::vector<std::int64_t>* lengths,
                             Error* error) const {
  lengths->clear();
  std::int64_t sum = 0;
  std::string unknownMissing;  // a segment gone whose length the table lacks
  for (std::int32_t c = 0; c <= info.counter; ++c) {
    const auto index = static_cast<std::size_t>(c);
    std::int64_t length = c < info.counter ? info.segmentLengths[index] : info.committed;
    if (length == detail::kUnknownLength) {
      // The recorder trims a segment to its bytes before the record names
      // the next: its file's size stands in, checked against the total.
      const std::string path = SegmentPath(m_Names, c);
      const std::int64_t size = EntrySize(path);
      length = size > 0 ? size : 0;
      if (size < 0 && unknownMissing.empty()) unknownMissing = path;
    }
    lengths->push_back(length);
    if (__builtin_add_overflow(sum, length, &sum)) sum = INT64_MAX;
  }
  if (sum == info.total) return Result::kOk;
  lengths->clear();
  if (!unknownMissing.empty()) {
    return detail::SetError(error, Result::kMissingSegment, 0, unknownMissing,
                            "missing segment, whose length the record does not hold");
  }
  return detail::SetError(error, Result::kBadRecord, 0, RecordPath(m_Names),
                          "the segments hold " + std::to_string(sum) +
                              " bytes, the record's total is " + std::to_string(info.total));
}

Result Reader::List() {
  m_Segments.clear();
  m_HasRecord = false;
  m_OutputPattern.clear();
  m_HookRuns = false;
  RecordInfo info;
  Error error;
  const Result r = ReadRecord(m_Names, &info, &error);
  if (r == Result::kOk) {
    m_HasRecord = true;
    m_Record = info;
    NoteOutputs(info);
    // The lengths (checked against the total), then the files: every
    // segment up to the last holds the bytes its length gives.
    std::vector<std::int64_t> lengths;
    if (const Result l = StreamLengths(info, &lengths, &m_Error); l != Result::kOk) return l;
    std::int64_t start = 0;
    for (std::int32_t c = 0; c <= info.counter; ++c) {
      const auto index = static_cast<std::size_t>(c);
      SegmentInfo s;
      s.counter = c;
      s.path = SegmentPath(m_Names, c);
      s.size = EntrySize(s.path);
      s.length = lengths[index];
      const std::string bytes = StreamRange(start, s.length);
      if (s.size == kNotRegular && !info.segmentRemoved[index]) {
        return Fail(Result::kMissingSegment, 0, s.path,
                    "not the recording's segment: a symbolic link or another kind of file, "
                    "never read (" +
                        bytes + ")");
      } else if (s.size < 0 && s.length == 0) {
        s.size = 0;  // holds nothing: not created yet, or a counter skipped
      } else if (s.size < 0 && info.segmentRemoved[index]) {
        // Refused or skipped by the slice placed on the listing.
        s.removed = true;
        s.size = -1;
      } else if (const std::string output = s.size < 0 && MayBeMoved(c) ? MovedOutput(s.path) : "";
                 !output.empty() && EntrySize(output) >= 0) {
        // Its hook left the bytes at its output; their length shows as
        // they are read.
        s.output = output;
        s.size = EntrySize(output);
      } else if (!output.empty() && EntrySize(output) == kNotRegular) {
        return Fail(Result::kMissingSegment, 0, output,
                    "not the output of " + s.path +
                        "'s hook: a symbolic link or another kind of file, never read (" + bytes +
                        ")");
      } else if (s.size < 0 && MayBeMoved(c)) {
        return Fail(Result::kMissingSegment, 0, s.path,
                    "missing segment, and not at its hook's output " + OutputPath(s.path) +
                        " either: " + bytes + " are lost");
      } else if (s.size < 0 && m_HookRuns) {
        return Fail(Result::kMissingSegment, 0, s.path,
                    "missing segment: " + bytes +
                        " are not on disk (the record says an --on-close hook ran on it, but "
                        "not where it leaves its bytes)");
      } else if (s.size < 0) {
        return Fail(Result::kMissingSegment, 0, s.path, "missing segment: " + bytes + " are lost");
      } else if (s.size < s.length) {
        return Fail(Result::kMissingSegment, 0, s.path,
                    "segment shorter (" + std::to_string(s.size) + " bytes) than the " +
                        std::to_string(s.length) + " bytes of the recording in it (" + bytes + ")");
      }
      start += s.length;  // within the total: the lengths were checked
      m_Segments.push_back(std::move(s));
    }
    return Result::kOk;
  }
  if (r != Result::kNoRecord) {
    m_Error = error;
    return r;
  }
  // No record: the segments from counter 0 on, as they stand.
  for (std::int32_t c = 0; c >= 0; ++c) {
    SegmentInfo s;
    s.counter = c;
    s.path = SegmentPath(m_Names, c);
    s.size = EntrySize(s.path);
    if (s.size == kNotRegular) {
      return Fail(Result::kMissingSegment, 0, s.path,
                  "not the recording's segment: a symbolic link or another kind of file, never "
                  "read");
    }
    if (s.size < 0) break;
    s.length = s.size;
    m_Segments.push_back(std::move(s));
  }
  if (m_Segments.empty()) {
    return Fail(Result::kNotFound, 0, SegmentPath(m_Names, 0),
                "no recording: neither a record nor a first segment");
  }
  return Result::kOk;
}

std::string Reader::StreamRange(std::int64_t start, std::int64_t length) {
  return "bytes " + std::to_string(start) + " to " + std::to_string(start + length) +
         " of the recording";
}

std::int64_t Reader::RemovedBytes() const {
  std::int64_t total = 0;
  for (const SegmentInfo& s : m_Segments) total += s.removed ? s.length : 0;
  return total;
}

void Reader::Reset(const Names& names) {
  m_Error = Error{};
  CloseSegment();
  m_Names = names;
  m_Ready = false;
  m_Follow = false;
  m_Counter = 0;
  m_Index = 0;
  m_Offset = 0;
  m_Position = 0;
  m_SliceStart = 0;
  m_SliceEnd = INT64_MAX;
  m_Stop.store(false, std::memory_order_relaxed);
}

Result Reader::Open(const Names& names, const OpenOptions& options) {
  Reset(names);
  m_OpenOptions = options;
  if (options.offset < 0 || options.length < kToEnd) {
    return Fail(Result::kInvalidArgument, 0, "",
                "a slice needs an offset and a length of 0 or more");
  }
  const bool timed = options.since != kNoTime || options.until != kNoTime;
  if (timed && (options.offset != 0 || options.length != kToEnd)) {
    return Fail(Result::kInvalidArgument, 0, "",
                "a slice is given by offset and length or by times, not both");
  }
  if (options.since != kNoTime && options.until != kNoTime && options.since > options.until) {
    return Fail(Result::kInvalidArgument, 0, "", "a slice's start time is after its end time");
  }
  Result r = List();
  if (r == Result::kOk) r = PlaceSlice();
  m_Ready = r == Result::kOk;
  return r;
}

Result Reader::FindTimes(std::int64_t total, std::int64_t* start, std::int64_t* end) {
  if (!m_HasRecord) {
    return Fail(Result::kInvalidArgument, 0, RecordPath(m_Names),
                "the recording has no record, so no times to find a slice by");
  }
  if (m_Record.version < 3) {
    return Fail(
        Result::kInvalidArgument, 0, RecordPath(m_Names),
        "the record holds no times (format version " + std::to_string(m_Record.version) + ")");
  }
  // The known times in stream order, each at the stream offset it
  // bounds: a point's byte (at the offset) was appended at its time, a
  // segment's last byte (just before the offset) at its last time; the
  // bytes before either came no later.
  struct Mark {
    std::int64_t time;
    std::int64_t offset;
    bool last;  // a segment's last byte time
  };
  std::vector<Mark> marks;
  std::int64_t at = 0;
  for (const SegmentInfo& s : m_Segments) {
    const auto c = static_cast<std::size_t>(s.counter);
    if (c < m_Record.segmentTimePoints.size()) {
      const std::vector<TimePoint>& points = m_Record.segmentTimePoints[c];
      if (points.empty() && m_Record.segmentFirstTimes[c] > 0) {
        marks.push_back({m_Record.segmentFirstTimes[c], at, false});
      }
      for (const TimePoint& p : points) {
        if (p.offset <= s.length) marks.push_back({p.time, at + p.offset, false});
      }
      if (m_Record.segmentLastTimes[c] > 0) {
        marks.push_back({m_Record.segmentLastTimes[c], at + s.length, true});
      }
    }
    at += s.length;
  }
  if (marks.empty()) {
    return Fail(Result::kInvalidArgument, 0, RecordPath(m_Names),
                "the record holds no times for its segments");
  }
  // The start: the last mark before the first one past `since` (a point
  // at `since` is not past it, a last byte at `since` is: that byte is in
  // the slice), or the stream's start; the end: the first mark after the
  // last one not past `until`, or the stream's end. A clock that went back
  // widens the slice rather than cutting bytes out of it.
  *start = 0;
  if (m_OpenOptions.since != kNoTime) {
    std::size_t i = 0;
    while (i < marks.size() && (marks[i].last ? marks[i].time < m_OpenOptions.since
                                              : marks[i].time <= m_OpenOptions.since)) {
      ++i;
    }
    if (i > 0) *start = marks[i - 1].offset;
  }
  *end = total;
  if (m_OpenOptions.until != kNoTime) {
    std::size_t j = marks.size();
    while (j > 0 && marks[j - 1].time > m_OpenOptions.until) --j;
    if (j < marks.size()) *end = marks[j].offset;
  }
  *end = std::max(*end, *start);
  return Result::kOk;
}

Result Reader::PlaceSlice() {
  const std::int64_t total = TotalBytes();
  std::int64_t start = m_OpenOptions.offset;
  std::int64_t end = total;
  if (m_OpenOptions.since != kNoTime || m_OpenOptions.until != kNoTime) {
    if (const Result r = FindTimes(total, &start, &end); r != Result::kOk) return r;
  } else if (start > total) {
    return Fail(Result::kInvalidArgument, 0, "",
                "offset " + std::to_string(start) + " is past the end of the recording (" +
                    std::to_string(total) + " bytes)");
  } else if (const std::int64_t length = m_OpenOptions.length;
             length != kToEnd && length < total - start) {
    end = start + length;
  }
  // The segment holding the first byte, found from the lengths alone; a
  // removed one within the slice is a gap in it.
  m_Index = m_Segments.size();
  std::int64_t at = 0;
  for (std::size_t i = 0; i < m_Segments.size(); ++i) {
    const SegmentInfo& s = m_Segments[i];
    const std::int64_t next = at + s.length;
    if (s.removed && !m_OpenOptions.skipRemoved && at < end && next > start) {
      return Fail(Result::kMissingSegment, 0, s.path,
                  "removed by retention (the record says so): " + StreamRange(at, s.length) +
                      " are no longer on disk");
    }
    if (m_Index == m_Segments.size() && start < next) {
      m_Index = i;
      m_Offset = start - at;
    }
    at = next;
  }
  m_SliceStart = start;
  m_SliceEnd = end;
  m_Position = start;
  return Result::kOk;
}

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
  const std::string recordPath = RecordPath(names);
  // The deadline saturates: a wait past the clock's range is for ever.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = options.waitForStart >= room ? std::chrono::steady_clock::time_point::max()
                                                     : now + options.waitForStart;
  bool waited = false;  // the record was not there at the first look
  for (;;) {
    Error error;
    Result r = detail::OpenRecord(recordPath, names, false, false, &m_Watch->record, &error, true);
    if (r == Result::kOk && !m_Watch->record.empty) break;
    if (r == Result::kOk) {
      // Empty: a recorder that is writing it now holds its lock; without
      // one, nothing was recorded and nothing will be. A recorder takes the
      // lock just after it created the file, so an unlocked empty record
      // counts as nothing recorded only once the wait for a start is over.
      const bool starting = detail::IsLocked(m_Watch->record.file);
      detail::CloseRecord(&m_Watch->record);
      if (!starting && std::chrono::steady_clock::now() >= deadline) {
        m_Follow = false;
        m_HasRecord = true;
        m_Record = RecordInfo{};
        m_Ready = true;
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
    waited = true;
    (void)Wait();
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

bool Reader::OpenSegment(std::int32_t counter, const std::string& output) {
  CloseSegment();
  if (m_Segment == nullptr) m_Segment = std::make_unique<Segment>();
  if (OpenBytes(counter, output, m_Segment.get(), &m_Error) != Result::kOk) return false;
  m_Counter = counter;  // read from m_Offset on
  return true;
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

bool Reader::Wait() {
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

std::int64_t Reader::ReadFromSegment(unsigned char* out, std::int64_t want, std::int64_t length) {
  if (want > INT64_MAX - m_Position) {
    // A record's total (untrusted) may put the stream near the largest
    // offset; its bytes cannot go past it.
    (void)Fail(Result::kBadRecord, 0, RecordPath(m_Names),
               "the record puts the stream past the largest offset");
    return -1;
  }
  std::size_t got = 0;
  if (m_Segment->stream != nullptr) {
    // A stream reads on from where it is: bytes before the offset asked
    // for are passed over (and one asked for again is read from the start).
    Segment& seg = *m_Segment;
    if (seg.streamAt > m_Offset) {
      if (OpenOutput(seg.path, &seg.stream, &m_Error) != Result::kOk) return -1;
      seg.streamAt = 0;
    }
    for (;;) {
      const std::int64_t skip = m_Offset - seg.streamAt;
      const std::int64_t n =
          seg.stream->Read(out, skip > 0 ? std::min(skip, want) : want, &m_Error);
      if (n < 0) return -1;
      if (n == 0) {
        (void)Fail(Result::kMissingSegment, 0, seg.path,
                   "holds only " + std::to_string(seg.streamAt) + " of the " +
                       std::to_string(length) + " bytes of the segment the record gives (" +
                       StreamRange(m_Position - m_Offset + seg.streamAt, length - seg.streamAt) +
                       " are missing)");
        return -1;
      }
      seg.streamAt += n;
      if (skip == 0) {
        got = static_cast<std::size_t>(n);
        break;
      }
    }
  } else {
    const core::Status s =
        m_Segment->file.ReadAt(out, static_cast<std::size_t>(want), m_Offset, &got);
    if (!s.ok()) {
      (void)detail::SetError(&m_Error, Result::kMissingSegment, s, m_Segment->path,
                             "cannot read the segment");
      return -1;
    }
    if (got == 0) {
      (void)Fail(Result::kMissingSegment, 0, m_Segment->path,
                 "the segment ends at " + std::to_string(m_Offset) +
                     " bytes, before its bytes do (cut short since it was listed: " +
                     StreamRange(m_Position, want) + " are missing)");
      return -1;
    }
  }
  const auto n = static_cast<std::int64_t>(got);
  m_Offset += n;
  m_Position += n;
  return n;
}

bool Reader::FinishSegment(std::int64_t length) {
  if (m_Segment != nullptr && m_Segment->stream != nullptr && m_Segment->streamAt == length &&
      CheckStreamEnd(m_Segment->stream.get(), m_Segment->path, length, &m_Error) != Result::kOk) {
    return false;
  }
  CloseSegment();
  return true;
}

std::int64_t Reader::Read(void* buffer, std::int64_t size) {
  if (!m_Ready) {
    (void)Fail(Result::kNotOpen, 0, "", "the reader is not open (its last Open or Follow failed)");
    return -1;
  }
  if (size <= 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  if (!m_Follow) {
    for (;;) {
      if (m_Index >= m_Segments.size() || m_Position >= m_SliceEnd) return 0;
      const SegmentInfo& s = m_Segments[m_Index];
      if (m_Offset < s.length && !s.removed) {
        if ((m_Segment == nullptr || !m_Segment->IsOpen()) &&
            !OpenSegment(s.counter, OutputOf(s.counter))) {
          return -1;
        }
        return ReadFromSegment(out, std::min({size, s.length - m_Offset, m_SliceEnd - m_Position}),
                               s.length);
      }
      if (s.removed && m_Offset < s.length) {
        m_Position = std::min(m_Position + (s.length - m_Offset), m_SliceEnd);  // passed over
      }
      if (!FinishSegment(s.length)) return -1;
      ++m_Index;
      m_Offset = 0;
    }
  }
  for (;;) {
    std::int64_t limit;
    bool finished;  // the segment being read ends at limit for good
    bool closed = false;
    {
      if (m_Stop.load(std::memory_order_relaxed)) return 0;
      detail::Commit c;
      if (!detail::LoadCommit(m_Watch->record.page, &c, nullptr)) {
        (void)Fail(Result::kBadRecord, 0, RecordPath(m_Names), "the record holds no whole commit");
        return -1;
      }
      closed = c.state == kClosedState;
      if (c.counter < m_Counter) {
        (void)Fail(Result::kBadRecord, 0, RecordPath(m_Names),
                   "the record went back to an earlier segment (a new recording?)");
        return -1;
      }
      if (c.counter > m_Counter) {
        // The segment is finished: its final length is in the table, or,
        // where the recorder could not tell, its trimmed length on disk.
        if (m_Watch->finishedCounter != m_Counter) {
          std::int64_t entry = detail::kUnknownLength;
          if (core::Status s = detail::ReadSegmentEntry(m_Watch->record, m_Counter, &entry);
              !s.ok()) {
            (void)detail::SetError(&m_Error, Result::kIoError, s, RecordPath(m_Names),
                                   "cannot read the segment table");
            return -1;
          }
          m_Watch->finishedRemoved = detail::IsRemovedEntry(entry);
          if (m_Watch->finishedRemoved) entry = detail::RemovedLength(entry);
          if (entry == detail::kUnknownLength && !FinishedLength(&entry)) return -1;
          m_Watch->finishedCounter = m_Counter;
          m_Watch->finishedLength = entry;
        }
        limit = m_Watch->finishedLength;
        finished = true;
      } else {
        limit = c.committed;
        finished = false;
      }
    }
    if (m_Offset < limit) {
      // A finished segment (or the last of a closed recording) whose file
      // is gone may be at its hook's output (complete there before the
      // hook removed the segment).
      const bool mayBeMoved =
          !m_OutputPattern.empty() && ((finished && !m_Watch->finishedRemoved) || closed);
      if ((m_Segment == nullptr || !m_Segment->IsOpen()) &&
          !OpenSegment(m_Counter, mayBeMoved ? OutputPath(SegmentPath(m_Names, m_Counter)) : "")) {
        if (m_Error.error == ENOENT) {
          const std::string path = SegmentPath(m_Names, m_Counter);
          const std::string bytes = StreamRange(m_Position, limit);
          if (finished && m_Watch->finishedRemoved) {
            (void)Fail(Result::kMissingSegment, 0, path,
                       "removed by retention before it was read (the follower fell behind): " +
                           bytes + " are no longer on disk");
          } else {
            (void)Fail(
                Result::kMissingSegment, 0, path,
                "missing segment" +
                    (mayBeMoved ? ", and not at its hook's output " + OutputPath(path) + " either"
                                : std::string()) +
                    ": " + bytes + " are lost");
          }
        }
        return -1;
      }
      m_Watch->wait = kFirstWait;
      return ReadFromSegment(out, std::min(size, limit - m_Offset), limit);
    }
    if (finished) {
      if (!FinishSegment(limit)) return -1;
      ++m_Counter;
      m_Offset = 0;
      continue;
    }
    // Caught up with the committed bytes of a live recording.
    if (closed) return FinishSegment(limit) ? 0 : -1;
    if (!detail::IsLocked(m_Watch->record.file)) {
      // No recorder holds the record: it closed a moment ago (its last
      // commit says so) or died without closing.
      detail::Commit again;
      if (detail::LoadCommit(m_Watch->record.page, &again, nullptr) &&
          (again.state == kClosedState || again.counter != m_Counter ||
           again.committed != m_Offset)) {
        continue;
      }
      (void)Fail(Result::kIoError, 0, RecordPath(m_Names),
                 "the recorder ended without closing the recording (recover it)");
      return -1;
    }
    (void)Wait();
  }
}

}  // namespace MemMappedFileIO::recording
