// Recordings: the segments one recorder writes, plus their commit record.
//
// A recording is the name set of one writer (a stem, an extension and a
// naming mode) together with one small record file beside the segments. The
// record names the exact end of the data at every instant, locks the
// recording as a whole while a recorder is live, and stays after a clean
// close as the recording's manifest. This header holds what readers, tools
// and recovery share: names, results, the record's contents, listing and
// removal of a recording's files, and recovery after a crash.
//
// Paths are UTF-8. Nothing here is tied to a thread; each call is complete
// when it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MemMappedFileIO/Cause.h"
#include "MemMappedFileIO/Export.h"

namespace MemMappedFileIO::recording {

// What a call of this layer ended with.
enum class Result : int {
  kOk = 0,
  kInvalidArgument = 1,  // bad names or options
  kBusy = 2,             // a live recorder holds the recording, or a live
                         // writer holds its segment
  kNoRecord = 3,         // the recording has no record file
  kBadRecord = 4,        // the record is not one this version can read
  kMissingSegment = 5,   // a segment the record names is missing or shorter
                         // than the bytes committed in it
  kIoError = 6,          // a system call failed (Error::error holds errno)
  kNotOpen = 7,          // the object is not open
  kNoMemory = 8,         // memory ran out
  kNotFound = 9,         // no file of the recording exists
  kBadChecksum = 10,     // a segment's bytes do not match the CRC the record
                         // holds for it (Reader::Verify)
  kExists = 11,          // a recording of the names exists: a new one does
                         // not start over it (Recorder::Open)
};

// The cause of the last failure: what was done, on which file, and errno.
// The Cause part (error, path, systemCall) is built where the system call
// failed: `error` is the errno of the failing system call (0 if none),
// `systemCall` its name (empty if none), `path` the file concerned (may be
// empty).
struct Error : Cause {
  Result result = Result::kOk;
  std::string message;  // one line for people; empty when result is kOk
};

// How much of a recording reaches stable storage, and when.
enum class Durability : std::uint32_t {
  // Bytes are in the page cache when an append returns; nothing is flushed.
  kNone = 0,
  // Each segment, once trimmed and closed, is flushed with its directory
  // entry, and the record after it.
  kSegment = 1,
  // A background flusher writes the data out at least every flush interval
  // or flush byte count: the segments finished since its last pass, each
  // with its directory entry, then the one being written. A finished
  // segment waits for that pass (kSegment flushes it as it closes).
  kPeriodic = 2,
};

// Whether the recorder that wrote a record is still at work.
enum class RecordState : std::uint32_t {
  kLive = 1,    // a recorder is at work, or died without closing
  kClosed = 2,  // closed cleanly, or recovered
};

// The naming of one recording.
struct Names {
  std::string stem;       // path without extension, e.g. "/data/run"
  std::string extension;  // without the full stop, e.g. "dat"
  bool enumerateExtension = false;
};

// The name of the segment with `counter`, as the writer composes it:
// run.dat, run1.dat, ... or run.dat0, run.dat1, ...
MMF_API std::string SegmentPath(const Names& names, std::int32_t counter);

// The record's name: run.dat.mmfrec (counter before the full stop) or
// run.dat#.mmfrec (counter in the extension). Neither can be a segment name
// of the same stem and extension in either naming mode.
MMF_API std::string RecordPath(const Names& names);

inline constexpr std::int64_t kNoChecksum = -1;

// A time point of a segment: the byte at `offset` in the segment was
// appended at `time` (ns since the Unix epoch, wall clock).
struct TimePoint {
  std::int64_t time = 0;
  std::int64_t offset = 0;
  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// What runs on each closed segment, as the record notes it (format
// version 3).
enum class HookMode : std::uint32_t {
  kNone = 0,
  // A hook runs on each closed segment; what it leaves is unknown (the
  // segment may stay or go).
  kOnClose = 1,
  // The hook's output is the record's output pattern, `{}` standing for
  // the segment's path (e.g. "{}.gz").
  kOutputPattern = 2,
  // The tool compresses each closed segment with zstd into
  // "<segment path>.zst".
  kZstd = 3,
};

// A segment's hook state word (format version 3): the low byte is one of
// the first four, kHookOutputMoved may be set beside it.
inline constexpr std::uint32_t kHookNone = 0;
inline constexpr std::uint32_t kHookPending = 1;  // handed to its hook, not yet noted finished
inline constexpr std::uint32_t kHookDone = 2;     // the hook exited 0
inline constexpr std::uint32_t kHookFailed = 3;
// The segment's bytes are now at its output (kOutputPattern or kZstd), its
// own file gone.
inline constexpr std::uint32_t kHookOutputMoved = 0x100;

// What a record holds (see docs/record-format.md).
struct RecordInfo {
  std::uint32_t version = 0;
  bool enumerateExtension = false;
  Durability durability = Durability::kNone;
  std::int64_t maximumFileSize = 0;
  std::int64_t growthStep = 0;  // the writer's effective step
  RecordState state = RecordState::kLive;
  // Counter of the last segment, -1 when none was created yet.
  std::int32_t counter = -1;
  // Bytes committed in the last segment and in the whole recording.
  std::int64_t committed = 0;
  std::int64_t total = 0;
  // Where the data is known to be on stable storage (durable modes): the
  // segment counter and the bytes in it; -1 and 0 when nothing is yet.
  std::int32_t durableCounter = -1;
  std::int64_t durableBytes = 0;
  // After a restart, the committed bytes past the durable mark that did not
  // reach the disk: the last segment held fewer than its commit, or was
  // gone while the mark is at an earlier segment. The recording is closed at
  // what the files hold (committed and total above are already lowered by
  // these bytes); 0 when nothing was lost.
  std::int64_t bytesLost = 0;
  // Final length of each segment before the last, by counter; -1 where the
  // recorder could not tell.
  std::vector<std::int64_t> segmentLengths;
  // By counter, for every segment up to the last: true where retention
  // removed the segment on purpose (RetireSegment); its length stays known.
  std::vector<bool> segmentRemoved;
  // By counter, for every segment up to the last: the CRC-32C of its bytes
  // that the record holds (version 2, once the segment was finished), or
  // kNoChecksum: unchecked (a version 1 record, the live segment, one
  // whose file recovery found missing or of another length, one retention
  // removed).
  std::vector<std::int64_t> segmentChecksums;
  // By counter, for every segment up to the last (format version 3; 0
  // before it): the wall-clock times (ns since the Unix epoch) of its first
  // and last byte, 0 where unknown (the last is unknown while the segment
  // is live, and after recovery finished it).
  std::vector<std::int64_t> segmentFirstTimes;
  std::vector<std::int64_t> segmentLastTimes;
  // By counter, for every segment up to the last: its time points, time
  // and offset both ascending, the first (first-byte time, 0); empty where
  // none is known. Points past the bytes of the segment, and any from the
  // first that does not ascend on, are not taken.
  std::vector<std::vector<TimePoint>> segmentTimePoints;
  // By counter, for every segment up to the last: its hook state word
  // (kHook*; 0 before version 3).
  std::vector<std::uint32_t> segmentHookStates;
  // Version 3: the time points an entry holds at most (0 before), the hook
  // mode and, in kOutputPattern, the pattern.
  std::uint32_t timePointsPerSegment = 0;
  HookMode hookMode = HookMode::kNone;
  std::string hookOutputPattern;
  // True when a live recorder holds the record's lock right now.
  bool locked = false;
};

// The path a hook's output pattern gives for the segment at `segmentPath`:
// each "{}" in `pattern` stands for it ("{}.gz": run1.dat.gz).
MMF_API std::string SegmentOutputPath(const std::string& pattern, const std::string& segmentPath);
// Where the record says its hooks leave a segment, as a pattern: "{}.zst"
// for kZstd, the record's pattern for kOutputPattern, else "".
MMF_API std::string SegmentOutputPattern(const RecordInfo& info);

// Reads the record of `names`. kNoRecord when there is none; kBadRecord
// when it is not a record of this naming mode that this version can read.
MMF_API Result ReadRecord(const Names& names, RecordInfo* info, Error* error = nullptr);

// The counter of `path` as a segment of `names` (the writer's own form of
// the name only), or -1.
MMF_API std::int32_t SegmentCounter(const Names& names, const std::string& path);

// Removes a finished segment on purpose, as retention does: the record
// notes it as removed first (so that readers report it as such, not as a
// gap, and a follower it outran stops with an error), then the file goes.
// kInvalidArgument for a segment the record does not hold as finished (the
// live one, or one past the last); kNoRecord without a record.
MMF_API Result RetireSegment(const Names& names, std::int32_t counter, Error* error = nullptr);

// Notes segment `counter`'s hook state (kHook*) in the record of `names`,
// as the hook runner does; the record's own recorder may be live. Refused
// with kBadRecord for a record of format version 1 or 2 (no place for it),
// kInvalidArgument for a counter below 0 or past the last, for a word that
// is no hook state (SegmentLife.h: HookEventOf) and for a retired segment,
// kNoRecord without a record.
MMF_API Result SetSegmentHookState(const Names& names, std::int32_t counter, std::uint32_t state,
                                   Error* error = nullptr);

// One file of a recording's name set.
struct RecordingFile {
  std::string path;
  std::int32_t counter = -1;  // -1 for the record
  std::int64_t size = 0;      // length on disk
};

// Every existing file of the name set: the record (if any) first, then each
// segment of that naming mode, in counter order (every counter found in the
// directory, not only a run from 0). kOk with an empty list when none exists.
MMF_API Result ListRecordingFiles(const Names& names, std::vector<RecordingFile>* files,
                                  Error* error = nullptr);

// Removes every file ListRecordingFiles names. Refused (kBusy) while a live
// recorder holds the record; the record goes last.
MMF_API Result RemoveRecordingFiles(const Names& names, Error* error = nullptr);

// What recovery found and did.
struct RecoveryReport {
  bool hadRecord = false;
  bool wasClosed = false;         // the record already said closed: nothing done
  bool wasEmpty = false;          // the record was empty (a recorder stopped
                                  // inside Open): nothing recorded, nothing done
  std::int32_t segments = 0;      // segments of the recording (counters 0..last)
  std::string lastSegment;        // path of the last segment
  std::int64_t lengthBefore = 0;  // its length before recovery
  std::int64_t committed = 0;     // the bytes committed in it
  std::int64_t bytesCut = 0;      // lengthBefore - committed, cut off
  std::int64_t total = 0;         // bytes in the whole recording
  // A segment past the last one, made by a rollover the crash interrupted
  // and holding no committed byte, that was removed (empty when none).
  std::string removedSegment;
  std::int64_t removedBytes = 0;
  // Finished segments whose CRC-32C the record lacked and recovery computed
  // from their bytes as it found them, and those it left unchecked (the
  // file missing, of another length, or not the recording's own).
  std::int32_t checksummed = 0;
  std::int32_t leftUnchecked = 0;
  // The system was restarted since the record was written (its boot id
  // differs): a power loss or a crash of the system may have lost bytes the
  // page cache held. The durable mark says how far the data is known to be
  // on stable storage (durable modes; -1 and 0 when nothing is).
  bool systemRestarted = false;
  std::int32_t durableCounter = -1;
  std::int64_t durableBytes = 0;
  // After a restart, the committed bytes past the durable mark that did not
  // reach the disk: the last segment held fewer than its commit, or was
  // gone while the mark is at an earlier segment. The recording is closed at
  // what the files hold (committed and total above are already lowered by
  // these bytes); 0 when nothing was lost.
  std::int64_t bytesLost = 0;
  // One line for people: what was cut, or why nothing was.
  std::string summary;
};

// Recovers a recording whose recorder died: trims the last segment to the
// committed length (after a restart of the system, one that holds fewer
// bytes than its commit but at least what the durable mark promises of it
// is closed at its length, and one gone while the mark is at an earlier
// segment closes the recording at the segment before; report->bytesLost
// says what was lost), removes a segment begun by an interrupted rollover,
// writes the CRC-32C of each finished segment the record holds without one
// (over its bytes as they stand: it vouches for no more than that; a CRC
// already there is never replaced), and marks the record closed. Changes no committed byte; running
// it again changes nothing. Refused (kBusy) while a recorder holds the record or a writer holds the
// last segment; without a record it trims nothing and returns kNoRecord (report->summary says so).
MMF_API Result Recover(const Names& names, RecoveryReport* report, Error* error = nullptr);

}  // namespace MemMappedFileIO::recording
