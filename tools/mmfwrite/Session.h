// One run's recording session: the recorder and the segments this run has
// made with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Closer.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "Options.h"
#include "Summary.h"

namespace mmfwrite {

// What went wrong in an append, from its result.
std::string AppendFailure(std::int64_t result);

// The recorder of one run and the segments it made. Its steps that can
// fail return the recording layer's Error (the cause of the call that
// failed, and the line for the user), result kOk when they did not.
class Session {
 public:
  // Closed segments go to `closer` (null: none).
  Session(const Options& options, Closer* closer);

  const MemMappedFileIO::recording::Names& names() const { return names_; }

  // Opens the recorder, which makes the record and the first segment (or,
  // with --append, continues the recording).
  // Returns result kOk when both are there;
  // Returns the failure, its message for the user, when either could not
  // be made.
  MemMappedFileIO::recording::Error Open();

  // Appends a block.
  // Returns 0 when all of it was written;
  // Returns the writer's result otherwise (NoteFailure says what failed).
  std::int64_t Append(const unsigned char* data, std::int64_t n);

  // Starts the next segment now: the writer trims and closes the current
  // one and opens the next, the counter running on.
  // Returns result kOk when it did;
  // Returns the failure when the recorder could not end the current
  // segment as asked.
  MemMappedFileIO::recording::Error Rotate();

  // Closes the recorder, trimming the last segment. A recording that
  // received no byte at all, without a failure (`failed` false), is
  // removed again (its record and the empty first segment the writer makes
  // when it opens, before any input is there): an empty file would only
  // stand for "no data".
  // Returns result kOk when it closed;
  // Returns the failure when a flush or the record failed.
  MemMappedFileIO::recording::Error Close(bool failed);

  // After a failed append: what failed, in one line, and whether the
  // current segment is one this run made (the writer counts a segment it
  // could not create as current).
  std::string NoteFailure(std::int64_t result);

  std::string CurrentPath() const;
  std::int64_t SegmentCount() const { return static_cast<std::int64_t>(segments_.size()); }
  std::int64_t TotalAccepted() const { return recorder_.TotalAccepted(); }
  std::int64_t RecordingTotal() const { return recorder_.RecordingTotal(); }
  // With --append: what continuing found and did; whether this run carries
  // an earlier recording on.
  const MemMappedFileIO::recording::ContinueReport& continued() const { return continued_; }
  bool Continued() const { return options_.append && !continued_.started; }
  std::int64_t WritePosition() const { return recorder_.WritePosition(); }
  std::vector<Segment>& segments() { return segments_; }
  const std::vector<Segment>& segments() const { return segments_; }

 private:
  // The options of the recorder, from the command line.
  MemMappedFileIO::recording::RecorderOptions RecorderOptionsOf() const;

  // The recorder's last error, its message after `context`.
  MemMappedFileIO::recording::Error RecorderFailed(const char* context) const;

  // The writer's last failure.
  const MemMappedFileIO::WriterFailure& Cause() const { return recorder_.LastFailure(); }

  // Whether the writer could not create the current segment: opening it,
  // or taking its lock, failed. Its name may then be another
  // writer's file, or something else in the way, and is not this run's.
  bool CreationFailed() const;

  Segment Current() const;

  // Notes a rollover or rotation the last call made: the segment before is
  // trimmed and closed now.
  void NoteRollover();

  const Options& options_;
  Closer* const closer_;
  MemMappedFileIO::recording::Names names_;
  MemMappedFileIO::recording::Recorder recorder_;
  MemMappedFileIO::recording::ContinueReport continued_;
  std::vector<Segment> segments_;
};

}  // namespace mmfwrite
