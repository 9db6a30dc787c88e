// A segment's bytes for the reader and the follower: its own file, or the
// stream of the output its hook left.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "MemMappedFileIO/SegmentLife.h"
#include "ReaderParts.h"

namespace MemMappedFileIO::recording {

namespace {

// The words that say why an open was refused (a link, another kind of
// file: never the recording's), or "".
std::string NotRegular(const core::Status& status) {
  if (status.error() == ELOOP) return ": a symbolic link, not followed (not the recording's file)";
  // EINVAL alone does not tell the kind of file: only from the fstat call does it mean that, so
  // one from another call adds no words.
  if (status.error() == EINVAL && status.call() == core::Syscall::kFstat) {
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
    // Each read names its offset, so the stream's place lives here. It moves by the bytes got, not
    // the bytes asked for, and a short read is carried on without a gap.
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
  // Emptied first, so that a stream found after the source's Open is one the source set and not
  // the last segment's.
  stream->reset();
  if (m_Source != nullptr) {
    // The source has three answers: an error, which is final; a stream, which is used; or kOk with
    // no stream, and then the output is opened below and read as it is.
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
  // A segment still at its own name wins over an output. The name itself is looked at, so a link
  // there counts as present even when its target is gone.
  if (m_OutputPattern.empty() || core::LstatPath(segmentPath, &st).ok()) return {};
  const std::string output = OutputPath(segmentPath);
  return core::LstatPath(output, &st).ok() ? output : std::string();
}

std::string Reader::OutputOf(std::int32_t counter) const {
  return MayBeMoved(counter) ? OutputPath(SegmentPath(m_Names, counter)) : std::string();
}

// Only a finished segment that is not retired is looked for at an output. For any other, OutputOf
// gives "", and OpenBytes then reports a missing file as missing.
bool Reader::MayBeMoved(std::int32_t counter) const {
  if (!m_HasRecord || m_OutputPattern.empty()) return false;
  const SegmentLife life = LifeOf(m_Record, counter);
  return life.Finished() && !life.Retired();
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
  // Only a name that is gone leads on to the output. A segment that is there but cannot be opened
  // is reported as such, so an output never stands in for it.
  if (s.error() != ENOENT || output.empty()) {
    return detail::SetError(error, Result::kMissingSegment, s, segment->path,
                            "cannot open the segment" + NotRegular(s));
  }
  // A hook leaves its whole output in place before it removes the segment:
  // a segment gone is at its output, or lost.
  const Result r = OpenOutput(output, &segment->stream, error);
  if (r == Result::kOk) {
    // The path must name what was opened: ReadFromOutput opens the stream again from it, and later
    // errors quote it.
    segment->path = output;
  } else if (error != nullptr && error->error == ENOENT) {
    (void)detail::SetError(error, Result::kMissingSegment, ENOENT, segment->path,
                           "missing segment, and not at its hook's output " + output + " either");
  }
  return r;
}

// Asks for one byte more, which takes that byte from the stream: call it only once all `length`
// bytes were read. `error` must not be null, since a failed read's result is taken from it.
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

void Reader::CloseSegment() {
  if (m_Segment == nullptr) return;
  (void)m_Segment->file.Close();
  m_Segment->stream.reset();
  m_Segment->streamAt = 0;
}

bool Reader::OpenSegment(std::int32_t counter, const std::string& output) {
  CloseSegment();
  if (m_Segment == nullptr) m_Segment = std::make_unique<Segment>();
  if (OpenBytes(counter, output, m_Segment.get(), &m_Error) != Result::kOk) return false;
  // Set only after the open succeeded. m_Offset is left alone, so a segment can be opened to read
  // from its middle.
  m_Counter = counter;  // read from m_Offset on
  return true;
}

bool Reader::ReadFromOutput(unsigned char* out, std::int64_t want, std::int64_t length,
                            std::size_t* got) {
  // A stream reads on from where it is: bytes before the offset asked for
  // are passed over (and one asked for again is read from the start).
  Segment& seg = *m_Segment;
  if (seg.streamAt > m_Offset) {
    if (OpenOutput(seg.path, &seg.stream, &m_Error) != Result::kOk) return false;
    seg.streamAt = 0;
  }
  // Passed-over bytes land in `out` too and are overwritten by the next read. With the offset at
  // 100, a new stream and `want` 64, the reads ask for 64, then 36, then 64 bytes, and only the
  // last is returned. `want` must be above 0, or the 0 read would be taken for the stream's end.
  for (;;) {
    const std::int64_t skip = m_Offset - seg.streamAt;
    const std::int64_t n = seg.stream->Read(out, skip > 0 ? std::min(skip, want) : want, &m_Error);
    if (n < 0) return false;
    // The position less the offset is where the segment starts in the whole stream. At position
    // 1500 and offset 500 it starts at 1000, so an output ending at 300 lacks bytes from 1300 on.
    if (n == 0) {
      (void)Fail(Result::kMissingSegment, 0, seg.path,
                 "holds only " + std::to_string(seg.streamAt) + " of the " +
                     std::to_string(length) + " bytes of the segment the record gives (" +
                     StreamRange(m_Position - m_Offset + seg.streamAt, length - seg.streamAt) +
                     " are missing)");
      return false;
    }
    seg.streamAt += n;
    // `skip` was taken before the read: at 0, these bytes began at m_Offset.
    if (skip == 0) {
      *got = static_cast<std::size_t>(n);
      return true;
    }
  }
}

bool Reader::ReadFromFile(unsigned char* out, std::int64_t want, std::size_t* got) {
  const core::Status s = m_Segment->file.ReadAt(out, static_cast<std::size_t>(want), m_Offset, got);
  if (!s.ok()) {
    (void)detail::SetError(&m_Error, Result::kMissingSegment, s, m_Segment->path,
                           "cannot read the segment");
    return false;
  }
  if (*got == 0) {
    (void)Fail(Result::kMissingSegment, 0, m_Segment->path,
               "the segment ends at " + std::to_string(m_Offset) +
                   " bytes, before its bytes do (cut short since it was listed: " +
                   StreamRange(m_Position, want) + " are missing)");
    return false;
  }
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
  const bool read = m_Segment->stream != nullptr ? ReadFromOutput(out, want, length, &got)
                                                 : ReadFromFile(out, want, &got);
  if (!read) return -1;
  const auto n = static_cast<std::int64_t>(got);
  // Both move by the same count, which keeps their difference at the segment's start. After a
  // failed read neither has moved.
  m_Offset += n;
  m_Position += n;
  return n;
}

bool Reader::FinishSegment(std::int64_t length) {
  // Checked only when the stream stands exactly at the segment's end; earlier, the next byte would
  // be the segment's own. On failure the segment stays open.
  if (m_Segment != nullptr && m_Segment->stream != nullptr && m_Segment->streamAt == length &&
      CheckStreamEnd(m_Segment->stream.get(), m_Segment->path, length, &m_Error) != Result::kOk) {
    return false;
  }
  CloseSegment();
  return true;
}

}  // namespace MemMappedFileIO::recording
