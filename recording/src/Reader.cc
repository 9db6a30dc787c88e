// The reader of a recording's listed stream: the listing, the slices, the
// checks, and the plain read. The follower is in Follower.cc.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "MemMappedFileIO/SegmentLife.h"
#include "MemMappedFileIO/common/Crc32c.h"
#include "ReaderParts.h"

namespace MemMappedFileIO::recording {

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
  if (r == Result::kOk) return ListRecorded(info);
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

Result Reader::ListRecorded(const RecordInfo& info) {
  m_HasRecord = true;
  m_Record = info;
  NoteOutputs(info);
  // The lengths (checked against the total), then the files: every
  // segment up to the last holds the bytes its length gives.
  std::vector<std::int64_t> lengths;
  if (const Result l = StreamLengths(info, &lengths, &m_Error); l != Result::kOk) return l;
  std::int64_t start = 0;
  for (std::int32_t c = 0; c <= info.counter; ++c) {
    SegmentInfo s;
    s.counter = c;
    s.path = SegmentPath(m_Names, c);
    s.size = EntrySize(s.path);
    s.length = lengths[static_cast<std::size_t>(c)];
    if (const Result r = PlaceSegment(LifeOf(info, c), StreamRange(start, s.length), &s);
        r != Result::kOk) {
      return r;
    }
    start += s.length;  // within the total: the lengths were checked
    m_Segments.push_back(std::move(s));
  }
  return Result::kOk;
}

Result Reader::PlaceSegment(const SegmentLife& life, const std::string& bytes, SegmentInfo* s) {
  const std::int32_t c = s->counter;
  if (s->size == kNotRegular && !life.Retired()) {
    return Fail(Result::kMissingSegment, 0, s->path,
                "not the recording's segment: a symbolic link or another kind of file, "
                "never read (" +
                    bytes + ")");
  }
  if (s->size < 0 && s->length == 0) {
    s->size = 0;  // holds nothing: not created yet, or a counter skipped
    return Result::kOk;
  }
  if (s->size < 0 && life.Retired()) {
    // Refused or skipped by the slice placed on the listing.
    s->removed = true;
    s->size = -1;
    return Result::kOk;
  }
  const std::string output = s->size < 0 && MayBeMoved(c) ? MovedOutput(s->path) : "";
  if (!output.empty() && EntrySize(output) >= 0) {
    // Its hook left the bytes at its output; their length shows as they
    // are read.
    s->output = output;
    s->size = EntrySize(output);
    return Result::kOk;
  }
  if (!output.empty() && EntrySize(output) == kNotRegular) {
    return Fail(Result::kMissingSegment, 0, output,
                "not the output of " + s->path +
                    "'s hook: a symbolic link or another kind of file, never read (" + bytes + ")");
  }
  if (s->size < 0 && MayBeMoved(c)) {
    return Fail(Result::kMissingSegment, 0, s->path,
                "missing segment, and not at its hook's output " + OutputPath(s->path) +
                    " either: " + bytes + " are lost");
  }
  if (s->size < 0 && m_HookRuns) {
    return Fail(Result::kMissingSegment, 0, s->path,
                "missing segment: " + bytes +
                    " are not on disk (the record says an --on-close hook ran on it, but "
                    "not where it leaves its bytes)");
  }
  if (s->size < 0) {
    return Fail(Result::kMissingSegment, 0, s->path, "missing segment: " + bytes + " are lost");
  }
  if (s->size < s->length) {
    return Fail(Result::kMissingSegment, 0, s->path,
                "segment shorter (" + std::to_string(s->size) + " bytes) than the " +
                    std::to_string(s->length) + " bytes of the recording in it (" + bytes + ")");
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

std::int64_t Reader::Read(void* buffer, std::int64_t size) {
  if (!m_Ready) {
    (void)Fail(Result::kNotOpen, 0, "", "the reader is not open (its last Open or Follow failed)");
    return -1;
  }
  if (size <= 0) return 0;
  auto* out = static_cast<unsigned char*>(buffer);
  return m_Follow ? ReadFollowed(out, size) : ReadListed(out, size);
}

std::int64_t Reader::ReadListed(unsigned char* out, std::int64_t size) {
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

}  // namespace MemMappedFileIO::recording
