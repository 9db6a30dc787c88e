// Recorder: a writer that keeps a commit record beside its segments.
//
//   MemMappedFileIO::recording::Recorder rec;
//   RecorderOptions options;                 // 1 GiB segments, 64 MiB steps
//   if (rec.Open({"/data/run", "dat", false}, options) != Result::kOk) {
//     std::fprintf(stderr, "%s\n", rec.LastError().message.c_str());
//   }
//   rec.Append(data, n);                     // the writer's results
//   rec.Close();                             // trims; the record says closed
//
// The recorder owns one MemMapFileIO. After every append it stores the
// writer's position (segment counter, bytes in the segment, total) into the
// record's mapped page, with no system call, so that after kill -9 at any
// instant the record names the exact end of the data (see Recover). The
// record also locks the recording: while one recorder is open, a second on
// the same names, in this process or another, is refused.
//
// One caller at a time, as for the writer. In the periodic durability mode
// the recorder runs one background flusher thread of its own, started by
// Open and stopped by Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recording.h"

namespace MemMappedFileIO::recording {

struct RecorderOptions {
  std::int64_t maximumFileSize = std::int64_t{1} << 30;
  std::int64_t fileSizeIncreaseSteps = std::int64_t{64} << 20;
  Durability durability = Durability::kNone;
  // kPeriodic: the written range is flushed at least this often, and
  // whenever this many bytes were appended since the last flush began.
  std::chrono::milliseconds flushInterval{1000};
  std::int64_t flushBytes = std::int64_t{64} << 20;
};

class MMF_API Recorder {
 public:
  Recorder();
  // Closes the recorder as Close does.
  ~Recorder();

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Takes the recording's lock, writes a fresh record (live, nothing
  // committed) and opens the writer on the names, which creates segment 0
  // (an existing file of that name is emptied, as by the writer).
  // kBusy when another recorder holds the recording; kIoError when the
  // record cannot be made (a missing directory, say); kInvalidArgument for
  // names that are not UTF-8 or options out of range; kBusy also when the
  // recorder is open already. The writer reports a segment it cannot create
  // as -1 at the first Append, exactly as on its own.
  Result Open(const Names& names, const RecorderOptions& options = {});

  // Appends through the writer and returns its result unchanged (0 when all
  // was written; the count when not open; kAppendMappingFailed,
  // kAppendViewFailed, kAppendNullData), then commits the writer's position
  // into the record. Bytes of a failed call that landed are committed too:
  // they are in the stream, as the writer's contract says.
  [[nodiscard]] std::int64_t Append(const void* data, std::int64_t numberOfBytes);

  // Ends the current segment (trimmed, and flushed in the durable modes) and
  // starts the next one: the writer is reopened on the same names and its
  // counter runs on. kNotOpen when not open.
  Result Rotate();

  // Closes the writer (trimming the last segment), flushes as the
  // durability mode asks, and marks the record closed; it stays as the
  // recording's manifest. kOk when not open. A flush that failed is
  // reported (kIoError) but the recorder is closed all the same.
  Result Close();

  bool IsOpen() const { return m_Open; }
  const Names& names() const { return m_Names; }
  Durability durability() const { return m_Options.durability; }

  // The writer's state (see MemMapFileIO); -1, empty and 0 before the
  // first Open.
  std::int32_t CurrentSegmentCounter() const;
  std::string CurrentSegmentPath() const;
  std::int64_t WritePosition() const;
  std::int64_t TotalAccepted() const;
  // The owned writer, for its failure cause and other read-only state; null
  // before the first Open. Kept after Close until the next Open.
  const MemMapFileIO* Writer() const { return m_Writer.get(); }

  // The cause of the last failure of Open, Rotate or Close (a flush, the
  // record); the writer's own failures are the writer's (Writer()).
  const Error& LastError() const { return m_Error; }

  // Where the commit record is; empty before the first Open.
  const std::string& RecordFilePath() const { return m_RecordPath; }

 private:
  struct Record;
  class Flusher;

  // Takes the writer's position (noting a segment change) and commits it.
  void CommitPosition();
  // Notes a change of the writer's segment: the finished one's length goes
  // into the table (and it is flushed in the segment mode).
  void NoteSegmentChange();
  void PublishCommit(std::uint32_t state);
  Result FlushClosedSegment(std::int32_t counter, std::int64_t length, std::int64_t totalAtEnd);
  Result Fail(Result result, int error, const std::string& path, const std::string& what);

  std::unique_ptr<MemMapFileIO> m_Writer;
  std::unique_ptr<Record> m_Record;
  std::unique_ptr<Flusher> m_Flusher;
  Names m_Names;
  std::u16string m_Stem16;
  std::u16string m_Extension16;
  RecorderOptions m_Options;
  std::string m_RecordPath;
  Error m_Error;
  bool m_Open = false;
  // The writer's position at the last commit.
  std::int32_t m_Counter = -1;
  std::int64_t m_Position = 0;
  std::int64_t m_Total = 0;
  // Total at the start of the current segment.
  std::int64_t m_SegmentStart = 0;
  // Bytes appended since the flusher was last woken (kPeriodic).
  std::int64_t m_Unflushed = 0;
};

}  // namespace MemMappedFileIO::recording
