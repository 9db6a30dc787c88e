/*
 * Keeps one recorder and, beside it, the list of segments this run has made. Open enters the first
 * segment; Append and Rotate call the recorder and then compare its segment counter with the last
 * entry, so a change finishes that entry, hands its path to the closer and adds the next. Close
 * finishes the last entry, or empties the list when nothing was recorded. Append, Rotate and
 * NoteFailure use the last entry unchecked, so Open must have entered one before them.
 */
#include "Session.h"

#include "Choices.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/core/File.h"
#include "Signals.h"

namespace mmfwrite {

namespace core = MemMappedFileIO::core;
namespace recording = MemMappedFileIO::recording;

// The fallback wording: NoteFailure uses it only when the writer has recorded no cause of its own.
std::string AppendFailure(std::int64_t result) {
  if (result == MemMappedFileIO::kAppendMappingFailed) {
    return "the segment could not be created or mapped";
  }
  if (result == MemMappedFileIO::kAppendViewFailed) {
    return "the segment could not be grown, mapped or written";
  }
  return "the writer refused the block (result " + std::to_string(result) + ")";
}

// Holds the options by reference and the closer by pointer, so both must outlive the session.
Session::Session(const Options& options, Closer* closer)
    : options_(options), closer_(closer), names_(NamesOf(options)) {}

recording::RecorderOptions Session::RecorderOptionsOf() const {
  recording::RecorderOptions ro;
  ro.maximumFileSize = options_.maximumFileSize;
  ro.fileSizeIncreaseSteps = options_.plan.step;
  ro.durability = options_.sync == "segment"    ? recording::Durability::kSegment
                  : options_.sync == "periodic" ? recording::Durability::kPeriodic
                                                : recording::Durability::kNone;
  // When the interval or the byte count is not given, the recorder's own default stays.
  if (options_.syncInterval) ro.flushInterval = *options_.syncInterval;
  if (options_.syncBytes) ro.flushBytes = *options_.syncBytes;
  // The record says what runs on each closed segment and where it leaves
  // the bytes, so that readers find them and recovery runs what a crash
  // left pending.
  ro.hookMode = HookModeOf(options_);
  if (ro.hookMode == recording::HookMode::kOutputPattern) {
    ro.hookOutputPattern = *options_.onCloseOutput;
  }
  return ro;
}

recording::Error Session::Open() {
  const recording::RecorderOptions ro = RecorderOptionsOf();
  if (options_.append) {
    if (recorder_.Continue(names_, ro, &continued_) != recording::Result::kOk) {
      return RecorderFailed("--append: cannot continue the recording: ");
    }
  } else if (recorder_.Open(names_, ro) != recording::Result::kOk) {
    return RecorderFailed("cannot start the recording: ");
  }
  // Entered before the cause is looked at: CreationFailed compares against this entry, and a
  // failed first segment stays listed.
  segments_.push_back(Current());
  const MemMappedFileIO::WriterFailure& cause = Cause();
  if (cause.error == 0) return {};
  // The first segment could not be made, or not given its first step.
  const bool created = !CreationFailed() && core::IsRegularFile(segments_.back().path);
  segments_.back().created = created;
  recording::Error error;
  // Assigns only the Cause part of the error; result and message are set separately below.
  static_cast<MemMappedFileIO::Cause&>(error) = cause;
  error.result = recording::Result::kIoError;
  error.message = std::string(created ? "cannot grow the first segment: "
                                      : "cannot create the first segment: ") +
                  cause.Message();
  return error;
}

std::int64_t Session::Append(const unsigned char* data, std::int64_t n) {
  const std::int64_t result = recorder_.Append(data, n);
  // Done on failure too: the block may have crossed into a new segment before it failed, and
  // NoteFailure must then mark that one.
  NoteRollover();
  return result;
}

recording::Error Session::Rotate() {
  const recording::Result result = recorder_.Rotate();
  NoteRollover();
  if (result != recording::Result::kOk) return RecorderFailed("cannot start the next segment: ");
  return {};
}

recording::Error Session::Close(bool failed) {
  // Asked before closing, since a session that never opened has nothing to finish.
  const bool opened = recorder_.IsOpen();
  const recording::Result result = recorder_.Close();
  if (!opened || segments_.empty()) return {};
  Segment& last = segments_.back();
  recording::Error error;
  if (result != recording::Result::kOk) error = RecorderFailed("cannot close the recording: ");
  // A segment this run did not make is neither measured nor handed to the closer.
  if (!last.created) return error;
  (void)core::PathLength(last.path, &last.size);  // stays unknown (-1) when it fails
  if (!failed && result == recording::Result::kOk && recorder_.TotalAccepted() == 0) {
    // A continued recording is left as it was: the recorder removed the
    // run's empty segment.
    if (Continued()) {
      segments_.clear();
      return {};
    }
    // If the removal fails, the empty segment stays listed and goes to the closer like any other.
    if (recording::RemoveRecordingFiles(names_) == recording::Result::kOk) {
      segments_.clear();
      return {};
    }
  }
  if (closer_ != nullptr) (void)closer_->Closed(last.path, StopRequested);
  return error;
}

std::string Session::NoteFailure(std::int64_t result) {
  if (CreationFailed()) segments_.back().created = false;
  const MemMappedFileIO::WriterFailure& cause = Cause();
  return cause.error != 0 ? cause.Message() : AppendFailure(result);
}

std::string Session::CurrentPath() const {
  return segments_.empty() ? std::string() : segments_.back().path;
}

recording::Error Session::RecorderFailed(const char* context) const {
  recording::Error error = recorder_.LastError();
  error.message = context + error.message;
  return error;
}

bool Session::CreationFailed() const {
  // The path check ties the writer's flag to the last entry, so it is not applied to a different
  // segment.
  return MemMappedFileIO::writer::CurrentSegmentCreationFailed(*recorder_.Writer()) &&
         recorder_.CurrentSegmentPath() == segments_.back().path;
}

Segment Session::Current() const {
  Segment s;
  s.counter = recorder_.CurrentSegmentCounter();
  s.path = recorder_.CurrentSegmentPath();
  return s;
}

void Session::NoteRollover() {
  if (recorder_.CurrentSegmentCounter() == segments_.back().counter) return;
  Segment& done = segments_.back();
  if (done.created) {
    (void)core::PathLength(done.path, &done.size);  // stays unknown (-1) when it fails
    if (closer_ != nullptr) (void)closer_->Closed(done.path, StopRequested);
  }
  // Comes last because growing the vector may move its elements and leave `done` dangling.
  segments_.push_back(Current());
}

}  // namespace mmfwrite
