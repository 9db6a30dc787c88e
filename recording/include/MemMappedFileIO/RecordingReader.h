// Reader: a recording's segments in counter order, read back as one stream.
//
//   MemMappedFileIO::recording::Reader reader;
//   if (reader.Open({"/data/run", "dat", false}) != Result::kOk) ...
//   for (const auto& s : reader.Segments()) ...   // counter order, sizes
//   std::int64_t n;
//   while ((n = reader.Read(buffer, sizeof buffer)) > 0) consume(buffer, n);
//
// With a record, the stream is exactly the committed bytes: segments
// 0..counter, each up to its committed length, never the zero tail of a
// segment still being written or left by a crash. The record is untrusted:
// its table must fit its total and the files; where it lacks a finished
// segment's length, that file's size stands in only when the lengths then
// add up to the total (the same rule in follow mode). Every segment and
// output is opened without following a link and must be a regular file:
// one that is not is refused by name (kMissingSegment), never read. A
// segment a hook moved (before the listing or while it is read) is read at
// its output, in every mode alike. A segment missing or shorter
// than its bytes is an error naming it and the bytes of the stream it held;
// one that retention removed on purpose (the record says so) is refused too,
// or skipped when OpenOptions::skipRemoved asks for it. An empty record is
// nothing recorded: an empty stream. Without a record the segments found
// from counter 0 on (up to the first missing counter) are read as they
// stand.
//
// A slice (OpenOptions::offset, length) reads part of the stream: the
// reader finds the segment holding byte `offset` from the lengths the
// listing has (the record's table, or the files' sizes) and starts reading
// there, never reading what comes before. The stream then ends `length`
// bytes later, or at the recording's end when that comes first (a short
// read, as head -c gives); an offset past the end is refused. A segment
// retention removed before or after the slice is no gap in it; one inside
// it is refused, or skipped, as above.
//
// A slice by time (OpenOptions::since, until) is found from the times a
// record of format version 3 holds: each segment's first and last byte's
// and the sparse time points between them. It starts at the point at or
// before `since` and ends at the point after `until`, so that it is
// widened to the index points around the times asked for: every byte
// appended within [since, until] is in it, and some bytes either side may
// be. A record without times (format version 1 or 2, or no record) is
// refused, never read whole.
//
// Follow mode (Follow) reads a live recording as it grows, across
// rollovers, never past the committed length, and ends when the record
// says closed. A segment gone before it was read is an error, also one
// retention removed (the follower was outrun). It waits on inotify for
// segment and record events and polls the record with a bounded interval,
// since stores into a mapped page raise no file event. FollowOptions::fromEnd
// starts at the live end instead of the start, as tail -F does. A Reader
// serves one thread at a time; Stop may be called from any thread or a
// signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/SegmentLife.h"

namespace MemMappedFileIO::recording {

struct SegmentInfo {
  std::int32_t counter = 0;
  std::string path;
  std::int64_t size = 0;    // length on disk when listed
  std::int64_t length = 0;  // bytes of the recording in it
  // Removed on purpose by retention (the record says so): not on disk, and
  // left out of the stream when OpenOptions::skipRemoved allows it.
  bool removed = false;
  // Where its bytes are when its own file is gone and the record says where
  // its hook leaves them (the output pattern, or the tool's compression):
  // that file's path, read through the segment source; `size` is then that
  // file's length on disk. Empty when the bytes are in the segment's own file.
  std::string output;
};

// What Verify found.
struct VerifyReport {
  std::int32_t checked = 0;  // segments whose CRC the record holds, read and compared
  std::int32_t bad = 0;      // of them, those whose bytes do not match
  // Segments with nothing to check against: those of a record of version 1
  // or without a record, the live one, one the recorder could not read
  // back and recovery found missing or of another length. Never counted
  // as good.
  std::vector<std::int32_t> unchecked;
  std::int32_t removed = 0;  // left out: retention removed them
  // The first bad segment: its counter (-1 when none), path and where its
  // bytes start in the recording's stream. The record holds one CRC a
  // segment, so the bad bytes are somewhere in [badStart, badStart +
  // badLength).
  std::int32_t badCounter = -1;
  std::string badPath;
  std::int64_t badStart = 0;
  std::int64_t badLength = 0;
};

// OpenOptions::length for a slice that runs to the recording's end.
inline constexpr std::int64_t kToEnd = -1;
// OpenOptions::since and until when not bounded by a time.
inline constexpr std::int64_t kNoTime = INT64_MIN;

struct OpenOptions {
  // Segments that retention removed on purpose, within the slice read:
  // false, Open refuses them (kMissingSegment, naming the segment and its
  // bytes); true, they are listed as removed and the stream goes on
  // without them. Those outside the slice are listed as removed either way.
  bool skipRemoved = false;
  // The slice of the stream to read: from byte `offset` of the recording,
  // at most `length` bytes (kToEnd: up to the end). An offset past the
  // recording's end is refused (kInvalidArgument; one at the end reads
  // nothing); a length past it reads up to the end.
  std::int64_t offset = 0;
  std::int64_t length = kToEnd;
  // Or the slice by time (ns since the Unix epoch, wall clock): the bytes
  // appended from `since` to `until` (kNoTime: from the start, to the
  // end), widened to the record's time points around them. Not with an
  // offset or length; since after until is refused (kInvalidArgument), and
  // so is a recording whose record holds no times.
  std::int64_t since = kNoTime;
  std::int64_t until = kNoTime;
};

// A segment's bytes as a stream from its first byte on, where they are not
// in the segment's own file: a hook moved or compressed it, and the record
// names its output (see SegmentInfo::output).
class SegmentStream {
 public:
  virtual ~SegmentStream() = default;
  // The next up to `size` bytes of the segment into `buffer`: the count, 0
  // at their end, or -1 with *error filled in (naming the file).
  virtual std::int64_t Read(void* buffer, std::int64_t size, Error* error) = 0;
};

// Opens the bytes a hook left at an output file. The reader reads outputs
// as they are (a plain copy) unless given a source (SetSegmentSource) that
// knows more: a tool's decoder of compressed files, say. The reader checks
// what a stream gives against the segment's length in the record: fewer or
// more bytes are an error naming the file.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  // kOk with *stream set, or left null for a file to be read as it is; or
  // the failure with *error filled in.
  virtual Result Open(const std::string& path, std::unique_ptr<SegmentStream>* stream,
                      Error* error) = 0;
};

struct FollowOptions {
  // Longest wait between two looks at the record when no file event comes.
  std::chrono::milliseconds pollInterval{2};
  // How long to wait for a recording that does not exist yet; 0: not at all;
  // milliseconds::max() (or any span past the clock's range): for ever.
  // The poll interval is taken as at most a day.
  std::chrono::milliseconds waitForStart{0};
  // Start at the live end: the bytes committed when Follow finds the record
  // are passed over, only those committed after are read (as tail -F). A
  // recording Follow has to wait for (none yet, or an empty record, at its
  // first look) is read from its start: all of it is new.
  bool fromEnd = false;
  // The follower's sync point: called on the thread that follows each time
  // it has read everything there is and waits for more, with the stream
  // offset it waits at (0 while it waits for the recording to start). A
  // test waits on it for "the follower is waiting at X"; it must not call
  // the reader.
  std::function<void(std::int64_t offset)> waiting;
};

class MMF_API Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Lists the recording and positions the stream at its start. kNotFound
  // when neither a record nor segment 0 exists; kBadRecord or
  // kMissingSegment when the record does not fit the files.
  Result Open(const Names& names, const OpenOptions& options = {});

  // Like Open, for reading a live recording as it grows (Read then waits
  // for more instead of ending). A recording that does not exist yet is
  // waited for up to options.waitForStart.
  Result Follow(const Names& names, const FollowOptions& options = {});

  bool HasRecord() const { return m_HasRecord; }
  // The record as last read (Open, or the latest look while following).
  const RecordInfo& Record() const { return m_Record; }
  // The segments as listed by Open (while following, as far as seen).
  const std::vector<SegmentInfo>& Segments() const { return m_Segments; }
  // Bytes of the recording as listed by Open, and of them those in
  // segments retention removed (not in the stream).
  std::int64_t TotalBytes() const;
  std::int64_t RemovedBytes() const;

  // Reads up to `size` bytes of the stream into `buffer`. Returns the count
  // read, 0 at the end, or -1 on a failure (LastError; kNotOpen when the
  // last Open or Follow failed). While following it
  // waits for committed bytes; the end is the record saying closed with
  // every committed byte read, or Stop, or a recorder that died without
  // closing (-1, kBusy is not it: kIoError with a message saying so).
  std::int64_t Read(void* buffer, std::int64_t size);

  // After Open: reads every listed segment's bytes (the recording's, up to
  // its length) and compares their CRC-32C with the one the record holds.
  // kOk when every checked segment matches (report->unchecked may still
  // name some); kBadChecksum, with the first bad segment named in the
  // report and LastError, when one does not; kMissingSegment when a
  // segment is gone (and not at its output) or shorter than its bytes, or
  // is a link or another kind of file; kIoError when a segment cannot be
  // read; kNotOpen without a successful Open (or while following). A
  // segment is read where a Read takes it (its own file, else its output).
  // The stream position is left as it was.
  Result Verify(VerifyReport* report);

  // The source of segments stored at a hook's output, for the following
  // Opens, Follows, Reads and Verifies; not owned, and used from the
  // reader's thread only. Null (the default): outputs are read as plain
  // files.
  void SetSegmentSource(SegmentSource* source) { m_Source = source; }

  // Ends a Follow wait from another thread or a signal handler: the
  // current or next Read returns what it has, then 0.
  void Stop() { m_Stop.store(true, std::memory_order_relaxed); }
  // Undoes a Stop that no Read has to see any more (a wait that a caller
  // abandoned, as a cancelled asynchronous read): reads follow again.
  void Resume() { m_Stop.store(false, std::memory_order_relaxed); }

  // Where the stream is: the offset in the recording of the next byte Read
  // hands out (the slice's start plus the bytes handed out, and the bytes
  // of removed segments passed over; while following from the end, the
  // live end it started at plus the bytes handed out).
  std::int64_t Position() const { return m_Position; }
  // After Open: the slice read, [SliceStart(), SliceEnd()) of the stream,
  // its end bounded by the recording's.
  std::int64_t SliceStart() const { return m_SliceStart; }
  std::int64_t SliceEnd() const { return m_SliceEnd; }

  const Error& LastError() const { return m_Error; }

 private:
  struct Watch;
  struct Segment;

  MMF_LOCAL Result List();
  // The listing by the record `info`, and the place of one segment in it
  // (its life, its bytes in the stream): its file, its hook's output,
  // passed over as retired, or missing (LastError says which bytes).
  MMF_LOCAL Result ListRecorded(const RecordInfo& info);
  MMF_LOCAL Result PlaceSegment(const SegmentLife& life, const std::string& bytes, SegmentInfo* s);
  MMF_LOCAL Result PlaceSlice();
  MMF_LOCAL Result FindTimes(std::int64_t total, std::int64_t* start, std::int64_t* end);
  MMF_LOCAL void Reset(const Names& names);
  MMF_LOCAL static std::string StreamRange(std::int64_t start, std::int64_t length);
  MMF_LOCAL Result Fail(Result result, int error, const std::string& path, const std::string& what);
  // Opens segment `counter` for the stream (OpenBytes) as the one being
  // read; `output` is where its hook leaves its bytes ("" for nowhere).
  MMF_LOCAL bool OpenSegment(std::int32_t counter, const std::string& output);
  // The one way to a segment's bytes, for the plain read, Verify and the
  // follower: its own file (never through a link, a regular file only);
  // when that is gone and `output` is not empty, that output (a hook
  // leaves the whole output in place before it removes the segment).
  // Returns kOk with *segment open;
  // Returns kMissingSegment, with ENOENT when neither is there;
  // Returns the output's failure otherwise.
  MMF_LOCAL Result OpenBytes(std::int32_t counter, const std::string& output, Segment* segment,
                             Error* error);
  // Whether a hook may have moved segment `counter` of the listed record:
  // it names an output, and the segment is finished and not retired; and
  // that output's path then ("" otherwise).
  MMF_LOCAL bool MayBeMoved(std::int32_t counter) const;
  MMF_LOCAL std::string OutputOf(std::int32_t counter) const;
  // The length in the stream of every segment of `info` (the last's is its
  // commit): the table's, and where the table lacks one (unknown, or past
  // its end) its own file's size, taken only when the lengths then add up
  // to the record's total exactly. The one rule of Open and Follow.
  // Returns kOk with *lengths;
  // Returns kMissingSegment when a segment whose length the record lacks is
  // gone;
  // Returns kBadRecord when the lengths do not add up to the total.
  MMF_LOCAL Result StreamLengths(const RecordInfo& info, std::vector<std::int64_t>* lengths,
                                 Error* error) const;
  // While following: the length of the finished segment m_Counter whose
  // entry the table lacks, by StreamLengths over the record as it is now;
  // false with LastError set when it cannot be had.
  MMF_LOCAL bool FinishedLength(std::int64_t* length);
  // Reads up to `want` bytes at m_Offset of the open segment, whose
  // length is `length`.
  MMF_LOCAL std::int64_t ReadFromSegment(unsigned char* out, std::int64_t want,
                                         std::int64_t length);
  // Its two sources: the stream of its output, and its own file; each
  // gives *got > 0 bytes, or false with LastError saying which are missing.
  MMF_LOCAL bool ReadFromOutput(unsigned char* out, std::int64_t want, std::int64_t length,
                                std::size_t* got);
  MMF_LOCAL bool ReadFromFile(unsigned char* out, std::int64_t want, std::size_t* got);
  // Closes the segment read to its end (`length`); false when the stream
  // of its output holds more (LastError says so).
  MMF_LOCAL bool FinishSegment(std::int64_t length);
  // What the record says of its hooks (at each listing).
  MMF_LOCAL void NoteOutputs(const RecordInfo& info);
  // The output file of the segment at `segmentPath` by the record's
  // pattern ("" without one), and that path when the segment's own file is
  // gone and something is at the output (a link or another kind of file
  // too, for the caller to refuse; "" otherwise).
  MMF_LOCAL std::string OutputPath(const std::string& segmentPath) const;
  MMF_LOCAL std::string MovedOutput(const std::string& segmentPath) const;
  MMF_LOCAL Result OpenOutput(const std::string& output, std::unique_ptr<SegmentStream>* stream,
                              Error* error);
  // kOk when `stream`, which gave `length` bytes, ends there.
  MMF_LOCAL static Result CheckStreamEnd(SegmentStream* stream, const std::string& path,
                                         std::int64_t length, Error* error);
  // The CRC-32C of segment s's bytes where OpenBytes finds them; *path
  // names the file read. ChecksumOutput sums those of the stream of
  // s.output.
  MMF_LOCAL Result ChecksumSegment(const SegmentInfo& s, std::uint32_t* crc, std::string* path);
  MMF_LOCAL Result ChecksumOutput(const SegmentInfo& s, std::uint32_t* crc);
  // The end of the segment being followed, by the record as it is now:
  // `limit` its bytes so far, `finished` when that is its final length,
  // `closed` when the recording closed.
  struct FollowedSegment {
    std::int64_t limit = 0;
    bool finished = false;
    bool closed = false;
  };
  // Opens the record to follow, waiting for it until `deadline`: kOk with
  // the record open, or with *nothing when an empty record stayed empty
  // (nothing recorded); *waited when it was not there at the first look.
  MMF_LOCAL Result WaitForRecord(const Names& names, std::chrono::steady_clock::time_point deadline,
                                 bool* waited, bool* nothing);
  MMF_LOCAL std::int64_t ReadListed(unsigned char* out, std::int64_t size);
  MMF_LOCAL std::int64_t ReadFollowed(unsigned char* out, std::int64_t size);
  // False with LastError set when the record cannot be read.
  MMF_LOCAL bool FollowedEnd(FollowedSegment* at);
  // Opens segment m_Counter, or its hook's output; false with LastError
  // saying what is missing.
  MMF_LOCAL bool OpenFollowedSegment(const FollowedSegment& at);
  // With no recorder holding the record: true (LastError set) when it
  // ended without closing, false when its last commit moved on.
  MMF_LOCAL bool RecorderGone();
  // Waits for a file event or the poll interval, at the sync point
  // `waiting` with the stream offset `position`.
  MMF_LOCAL bool Wait(std::int64_t position);
  MMF_LOCAL void CloseSegment();

  Names m_Names;
  OpenOptions m_OpenOptions;
  // Set by an Open or Follow that succeeded; Read refuses (kNotOpen) without.
  bool m_Ready = false;
  bool m_Follow = false;
  FollowOptions m_FollowOptions;
  bool m_HasRecord = false;
  RecordInfo m_Record;
  std::vector<SegmentInfo> m_Segments;
  Error m_Error;
  std::atomic<bool> m_Stop{false};
  // The segment being read: its counter, file and offset.
  std::int32_t m_Counter = -1;
  std::size_t m_Index = 0;  // into m_Segments, when not following
  std::unique_ptr<Segment> m_Segment;
  std::int64_t m_Offset = 0;
  std::int64_t m_Position = 0;
  std::int64_t m_SliceStart = 0;
  std::int64_t m_SliceEnd = 0;
  // Record view used while following.
  int m_RecordFd = -1;
  const void* m_RecordPage = nullptr;
  Watch* m_Watch = nullptr;
  SegmentSource* m_Source = nullptr;
  // From the record: where a hook leaves a segment's bytes ("{}" standing
  // for the segment's path; empty when the record does not say), and
  // whether a hook runs on each closed segment at all.
  std::string m_OutputPattern;
  bool m_HookRuns = false;
};

}  // namespace MemMappedFileIO::recording
