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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recording.h"

namespace MemMappedFileIO::core {
class Status;  // the library's own
}  // namespace MemMappedFileIO::core

namespace MemMappedFileIO::recording {

class RecorderTestPeer;

namespace detail {

// One commit slot of the record's page (see docs/record-format.md).
// Here rather than with the rest of the record's layout so that the
// recorder's inline append path can store into it.
struct alignas(64) CommitSlot {
  std::uint64_t seq;
  std::int64_t counter;
  std::int64_t committed;
  std::int64_t total;
  std::uint32_t state;
  std::uint32_t reserved0;
  std::int64_t reserved1[3];
};

// The one store of a seqlock slot (commit and durable slots alike): update
// `generation` (>= 1) marks the slot's seq odd (2 generation - 1), lets
// `storeFields` store the fields that change, each with StoreReleased, and
// marks the seq even (2 generation). A reader that sees a field of this
// update also sees the odd seq stored before it, so it never takes a torn
// slot; on x86 these are plain stores. One writer at a time.
template <typename T>
inline void StoreReleased(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
template <typename Slot, typename StoreFields>
inline void SeqlockStore(Slot& slot, std::uint64_t generation, StoreFields storeFields) {
  std::atomic_ref<std::uint64_t>(slot.seq).store(2 * generation - 1, std::memory_order_relaxed);
  storeFields(slot);
  StoreReleased(slot.seq, std::uint64_t{2 * generation});
}

}  // namespace detail

struct RecorderOptions {
  std::int64_t maximumFileSize = std::int64_t{1} << 30;
  std::int64_t fileSizeIncreaseSteps = std::int64_t{64} << 20;
  Durability durability = Durability::kNone;
  // kPeriodic: the written range is flushed at least this often, and
  // whenever this many bytes were appended since the last flush began.
  std::chrono::milliseconds flushInterval{1000};
  std::int64_t flushBytes = std::int64_t{64} << 20;
  // The writer's prefetch setting (MemMapFileIO::SetPrefetch); unset, the
  // writer starts with the process default (SetDefaultPrefetch).
  std::optional<bool> prefetch;
  // Each finished segment's CRC-32C goes into the record, for
  // Reader::Verify: a background thread reads the segment back from the
  // page cache once the writer has closed it (through a descriptor opened
  // then, so that a hook's rename or removal does not stop it); Close waits
  // for it. false leaves every segment unchecked.
  bool checksums = true;
  // What the record notes as run on each closed segment (the recorder runs
  // no hook itself; the tool that does sets these). kOutputPattern needs a
  // pattern of at most 255 bytes, without NUL, holding `{}`; the other
  // modes take none.
  HookMode hookMode = HookMode::kNone;
  std::string hookOutputPattern;
};

// What Recorder::Continue found and did.
struct ContinueReport {
  // There was no record (or an empty one): a new recording was started,
  // exactly as Open starts one.
  bool started = false;
  // The last run's recorder had died without closing: the recording was
  // recovered first, and `recovery` says what that did.
  bool recovered = false;
  RecoveryReport recovery;
  // The counter of this run's first segment, and the bytes the recording
  // held before this run.
  std::int32_t firstCounter = 0;
  std::int64_t totalBefore = 0;
};

class MMF_API Recorder {
 public:
  Recorder();
  // Closes the recorder as Close does.
  ~Recorder();

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a new recording: takes the recording's lock, writes a fresh
  // record (live, nothing committed) and opens the writer on the names,
  // which creates segment 0. Never over an earlier recording: Continue
  // carries one on, Replace removes it first. An empty record (a recorder
  // stopped inside Open) holds nothing and is taken over.
  // REQUIRES: the recorder is not open (else kBusy, "open already").
  // Returns kOk: open; a segment 0 the writer cannot create shows as -1 at
  //   the first Append, exactly as on its own.
  // Returns kExists: a record that holds anything, or a regular file at
  //   segment 0's name, exists; every file stays as it is.
  // Returns kBusy: another recorder holds the recording, or segment 0's
  //   name is a segment another recording's record claims (run2.dat is
  //   counter 2 of run).
  // Returns kIoError: the record cannot be made (a missing directory, or a
  //   link or another kind of file in its place, say).
  // Returns kInvalidArgument: names that are not UTF-8, an empty stem or
  //   one ending in '/', an empty extension, or options out of range.
  // Returns kNoMemory: memory ran out.
  Result Open(const Names& names, const RecorderOptions& options = {});

  // Carries on the recording of `names`: this run's segments follow its
  // last one (counter last + 1 on), its stream is the concatenation of
  // every run's, and its totals run on. Without a record (or with an empty
  // one) it starts a new recording as Open does (report->started; kExists
  // when segment 0's name is taken: without a record where its data ends
  // is unknown). A record whose recorder died is recovered first, as Recover does
  // (report->recovered, report->recovery). The last segment of the run
  // before is never written into: its length is in the table, its CRC is
  // summed now if it has none, and this run's first segment is a new file
  // (a name that exists there is refused, and left as it is). A run that
  // appends nothing leaves the recording as it was: Close removes its empty
  // first segment.
  //
  // The options must fit the recording: its segment size limit, growth
  // step and hook mode (and output pattern) are the record's for all its
  // segments, so other ones are refused (kInvalidArgument, naming both);
  // the durability mode and checksums are this run's own, and the record
  // notes the new durability mode. A record of the other naming mode is
  // refused as by every reader (kBadRecord).
  //
  // kBusy when a live recorder holds the recording ("held by a live
  // recorder"), when recovery finds the last segment held by a writer, or
  // when the recorder is open already; kBadRecord for a record of format
  // version 1 or 2 (they are read and recovered as they are, never
  // rewritten into the current format: start a new recording) and for one
  // that does not fit its files; kIoError when the first segment of this
  // run cannot be made (the recording then stays as it was, closed at its
  // last segment); the results of Open otherwise.
  Result Continue(const Names& names, const RecorderOptions& options = {},
                  ContinueReport* report = nullptr);

  // Replaces the recording of `names`: removes its files as
  // RemoveRecordingFiles does (the record and the segment files of the
  // name set: regular files only, never a link or what it points to, nor a
  // segment name another recording's record claims; other files stay),
  // then starts a new recording as Open does.
  // REQUIRES: the recorder is not open (else kBusy, nothing removed).
  // Returns kOk: the old files are gone and the new recording is open.
  // Returns kBusy: a live recorder holds the recording, or another
  //   recording's record claims segment 0's name; nothing removed.
  // Returns kInvalidArgument: arguments Open refuses; nothing removed.
  // Returns kIoError: a file cannot be removed (those before it are gone).
  // Returns Open's results otherwise (kExists when a recording of the
  //   names appeared meanwhile).
  Result Replace(const Names& names, const RecorderOptions& options = {});

  // Appends through the writer and returns its result unchanged (0 when all
  // was written; the count when not open; kAppendMappingFailed,
  // kAppendViewFailed, kAppendNullData), then commits the writer's position
  // into the record. Bytes of a failed call that landed are committed too:
  // they are in the stream, as the writer's contract says.
  // The common case (no rollover, no failure) is inline: the writer's
  // Append, then four stores into the record's page and one comparison
  // for the record's times.
  [[nodiscard]] std::int64_t Append(const void* data, std::int64_t numberOfBytes) {
    if (!m_Open) return numberOfBytes;
    // The record bounds what a crash can leave past the commit by the
    // largest append; it is raised before the writer runs a larger one.
    if (numberOfBytes > m_LargestAppend) [[unlikely]]
      NoteLargestAppend(numberOfBytes);
    const std::int64_t result = m_Writer->Append(data, numberOfBytes);
    const std::int64_t total = m_Writer->TotalAccepted() + m_TotalBase;
    const std::int64_t position = m_Writer->WritePosition();
    // The writer told of a segment finished or started during the call
    // (m_SegmentNews), or the call failed.
    if (m_SegmentNews || result != 0 || m_Periodic) [[unlikely]] {
      return AfterAppend(result, numberOfBytes, total, position);
    }
    m_Position = position;
    m_Total = total;
    StoreFast(position, total);
    // The segment's first byte, or a growth step where a time point may be
    // due: the record's times (NoteTime).
    if (position > m_TimeMark) [[unlikely]]
      NoteTime(position - numberOfBytes, position);
    return 0;
  }

  // Ends the current segment (trimmed, and flushed in the durable modes) and
  // starts the next one: the writer is reopened on the same names and its
  // counter runs on. kNotOpen when not open.
  Result Rotate();

  // Flushes the bytes committed so far to stable storage (the current
  // segment with its directory entry), then advances the record's durable
  // mark to them, whatever the durability mode. kNotOpen when not open;
  // kIoError when a flush failed, naming the file (the mark then stays
  // where it was, and moves no further: every later Sync and the close
  // report the failure again). kNoMemory when the periodic flusher's thread
  // cannot be started again after this flush.
  Result Sync();

  // Closes the writer (trimming the last segment), flushes as the
  // durability mode asks, and marks the record closed; it stays as the
  // recording's manifest. kOk when not open. A flush that failed, now or at
  // a rollover or in the periodic flusher, and a segment table entry that
  // could not be written, are reported (kIoError, the first of them in
  // LastError, naming the file); the recorder is closed all the same. The
  // durable mark never passes a failed flush.
  Result Close();

  // Names and forks. The recorder creates every segment but the first as
  // a new file: a rollover onto a name that exists (another recording's
  // segment, a link) fails as the writer's creation failures do, and
  // leaves the file as it is. While open it holds each segment it made
  // (one descriptor each, let go once the file is removed), so that a
  // bare writer opened on the names, in any process, is refused as on a
  // segment another writer holds instead of emptying it. In a forked child
  // (without exec) the recorder is the parent's: Append, Rotate and Close
  // change nothing of the recording there, and the child holds none of
  // its locks.

  bool IsOpen() const { return m_Open; }
  const Names& names() const { return m_Names; }
  Durability durability() const { return m_Options.durability; }

  // The writer's state (see MemMapFileIO); -1, empty and 0 before the
  // first Open.
  std::int32_t CurrentSegmentCounter() const;
  std::string CurrentSegmentPath() const;
  std::int64_t WritePosition() const;
  std::int64_t TotalAccepted() const;
  // Bytes of the whole recording: those of the runs before a Continue and
  // this run's TotalAccepted().
  std::int64_t RecordingTotal() const { return m_TotalBase + TotalAccepted(); }
  // The owned writer, for its failure cause and other read-only state; never
  // null (before the first Open a writer that was never opened). Kept after
  // Close until the next Open.
  const MemMapFileIO* Writer() const { return &*m_Writer; }
  // The writer's cause of its last failure (no failure before the first
  // Open).
  const WriterFailure& LastFailure() const;

  // The cause of the last failure of Open, Rotate or Close (a flush, the
  // record); the writer's own failures are the writer's (Writer()).
  const Error& LastError() const { return m_Error; }

  // Where the commit record is; empty before the first Open.
  const std::string& RecordFilePath() const { return m_RecordPath; }

 private:
  // The tests' view of the recorder's threads (their sync points).
  friend class RecorderTestPeer;

  struct Record;
  class Flusher;
  class Checksummer;
  class Segments;

  // Where a recording starts or carries on: the first segment's counter,
  // the bytes before it, the record's update counters, the largest append
  // it holds, the first segment Sync has not flushed, and the run before's
  // last segment (its counter and bytes, and whether its CRC is still to
  // be summed). All zeros (and -1) for a new recording.
  struct Resume {
    std::int32_t firstCounter = 0;
    std::int64_t totalBase = 0;
    std::uint64_t generation = 1;
    std::uint64_t durableGeneration = 0;
    std::int64_t largestAppend = 0;
    std::int32_t syncFrom = 0;
    std::int32_t lastCounter = -1;
    std::int64_t lastCommitted = 0;
    std::int32_t unchecked = -1;
    std::int64_t uncheckedLength = 0;
  };

  // What the teardown undoes of an Open or Continue that failed before it
  // lets go of the record: nothing (Close, a forked child), the record this
  // Open made and nothing holds yet, or the commit a continued run changed.
  enum class Undo : std::uint8_t { kNothing, kRemoveRecord, kRestoreRecord };

  // Checks Open's and Continue's arguments and takes the names and options.
  MMF_LOCAL Result CheckArguments(const Names& names, const RecorderOptions& options);
  // Open's and Replace's checks: CheckArguments, and segment 0's name not
  // another recording's.
  MMF_LOCAL Result CheckNewRecording(const Names& names, const RecorderOptions& options);
  // Makes a fresh record of the names and options CheckNewRecording took
  // and starts the writer at segment 0.
  MMF_LOCAL Result Create();
  // Takes a record locked and ready (update from.generation the latest)
  // and starts the writer at from.firstCounter.
  MMF_LOCAL Result Start(std::unique_ptr<Record> record, const Resume& from);
  // Start's steps: the record kept from forked children (and flushed in
  // the durable modes); the writer opened on the names, its segments
  // created as the recording's own; a continued run's first segment that
  // could not be made refused; the append path's state; the checksum
  // thread and the flusher.
  MMF_LOCAL Result AttachRecord(std::unique_ptr<Record> record, const Resume& from, Undo undo);
  MMF_LOCAL void OpenWriter(const Resume& from);
  MMF_LOCAL Result RefuseFirstSegment(const Resume& from);
  MMF_LOCAL void StartState(const Resume& from);
  MMF_LOCAL Result StartThreads(const Resume& from);
  // Continue found the recording closed and may carry it on: the record
  // open and locked in `record`, what it holds in `info`.
  MMF_LOCAL Result ContinueRecord(std::unique_ptr<Record> record, const RecordInfo& info,
                                  ContinueReport* report);
  // ContinueRecord's checks: the record's state, version, sizes and hook
  // fit this run, and no file lies past its last segment `last`.
  MMF_LOCAL Result CheckContinuable(const RecordInfo& info);
  MMF_LOCAL Result CheckNothingPast(std::int32_t last);
  // Where the run carries the recording on (`from`), from its record; the
  // last segment's table entry completed and the commit live again.
  MMF_LOCAL Result ResumeFrom(const Record& record, const RecordInfo& info, Resume* from);
  // ResumeFrom's last step: the record's update counters go on from where
  // they are, and its commit is live again at the last segment; false when
  // the record holds no whole commit.
  MMF_LOCAL bool ResumeCounters(const Record& record, const RecordInfo& info, Resume* from);
  // Puts the commit of a record Continue reopened back as it was: closed
  // at the run before's last segment.
  MMF_LOCAL void StopContinuing(const Resume& from);
  // At Close: a continued run that appended nothing leaves the recording
  // as it was, its empty first segment removed; true when it did so.
  MMF_LOCAL bool EndRunThatAppendedNothing();
  // The one teardown of Open's failures, Close and a forked child: closes
  // the writer, undoes `undo` (`from` where it restores the commit), lets
  // go of the record (closed, or given up in a forked child) and of the
  // claims; the recorder is then not open.
  MMF_LOCAL void TearDown(Undo undo, const Resume& from);
  // Close's steps: the writer closed and the last segment trimmed (a cut
  // by another process undone and reported); the last segment's table
  // entry; the durability mode's last flushes. Each keeps the first
  // failure in `*result`.
  MMF_LOCAL Result CloseWriter();
  MMF_LOCAL void WriteLastEntry(Result* result);
  MMF_LOCAL void FinishFlushes(bool nothingAppended, Result* result);
  // Sync's flushes with the periodic flusher, and without it.
  MMF_LOCAL void SyncWithFlusher();
  MMF_LOCAL void SyncSegments();
  // A flush failed (`failure`, in m_Error): the durable mark is held, and
  // the failure kept for Close. Returns `failure`.
  MMF_LOCAL Result HoldMark(Result failure);
  // The flusher's first failure, once it is stopped: the mark is held, and
  // the failure kept for Close.
  MMF_LOCAL void TakeFlusherFailure();
  // The time index's state for this run's record.
  MMF_LOCAL void StartTimeIndex();
  std::int64_t WriterTotal() const { return m_Writer->TotalAccepted() + m_TotalBase; }

  // Update m_Generation + 1 of the commit slot pair, in the common case: the
  // slot's counter and state are those of two updates ago, which within one
  // segment are the current ones, so only seq, committed and total change.
  void StoreFast(std::int64_t position, std::int64_t total) {
    const std::uint64_t g = ++m_Generation;
    detail::SeqlockStore(m_Slots[g & 1], g, [&](detail::CommitSlot& slot) {
      detail::StoreReleased(slot.committed, position);
      detail::StoreReleased(slot.total, total);
    });
  }
  // Append's other cases: a segment change, a failure, the periodic flush.
  // total and position are the writer's, as Append read them. (This,
  // NoteLargestAppend and NoteTime are exported: the inline Append, compiled
  // into the user's code, calls them.)
  std::int64_t AfterAppend(std::int64_t result, std::int64_t numberOfBytes, std::int64_t total,
                           std::int64_t position);

  void NoteLargestAppend(std::int64_t numberOfBytes);
  // Takes the writer's position (ending a segment change) and commits it.
  // `appendTime`: the time of the append that moved the writer on, 0 when
  // no append did (Rotate).
  MMF_LOCAL void CommitPosition(std::int64_t appendTime);
  // Takes the writer's news of its segments once its call returned, in
  // the order told (see Segments); then a segment the writer could not
  // create is the current one all the same. `appendTime` as above.
  MMF_LOCAL void NoteSegmentChange(std::int64_t appendTime);
  // The news: segment `counter` finished with `length` bytes, and segment
  // `counter` started.
  MMF_LOCAL void OnSegmentFinished(std::int32_t counter, std::int64_t length,
                                   std::int64_t appendTime);
  MMF_LOCAL void OnSegmentStarted(std::int32_t counter, std::int64_t appendTime);
  // The current segment is finished with `length` bytes (-1: not known):
  // its last-byte time and length go into the table, its checksum is
  // queued, and it is flushed in the segment mode.
  MMF_LOCAL void FinishSegment(std::int64_t length, std::int64_t appendTime);
  // The flusher and the checksum thread take on segment `counter`, the
  // writer's now.
  MMF_LOCAL void HandOverSegment(std::int32_t counter);
  // The record's times for the current segment, once an append took its
  // position past m_TimeMark: its bytes from segment offset `start` on
  // were appended at `now` (read from the clock when 0). The first byte
  // gets the first-byte time and point; a later growth step a point, once
  // a second passed since the last one.
  void NoteTime(std::int64_t start, std::int64_t position, std::int64_t now = 0);
  // Starts the times of a new segment.
  MMF_LOCAL void StartSegmentTimes();
  // The time of the append that took the recording's total to `total`, as
  // closely as the recorder knows it without a clock read on every append
  // (for a segment finished after its last append: Close, Rotate, a
  // rollover at a full segment).
  MMF_LOCAL std::int64_t LastAppendTime(std::int64_t total) const;
  MMF_LOCAL void PublishCommit(std::uint32_t state);
  MMF_LOCAL Result FlushClosedSegment(std::int32_t counter, std::int64_t length,
                                      std::int64_t totalAtEnd);
  // Flushes segment `counter` and, when it may name a segment the record's
  // flushed copy does not, the record, then the directory entry (see
  // recorder::FlushSegmentAndDirectory), on the descriptor the recorder
  // holds of it, or else by name.
  MMF_LOCAL core::Status FlushSegment(std::int32_t counter, bool* recordFailed);
  // Keeps m_Error as the deferred failure when `result` is one and none is
  // kept yet.
  MMF_LOCAL void Defer(Result result);
  // Hands finished segment `counter` (`length` bytes) to the checksum thread.
  MMF_LOCAL void QueueChecksum(std::int32_t counter, std::int64_t length);
  // Gives the checksum thread a descriptor of its own of the live segment
  // `counter`.
  MMF_LOCAL void HandLiveToChecksummer(std::int32_t counter);
  // A forked child's Close: lets go of the recorder's state without
  // touching the recording.
  MMF_LOCAL void Abandon();
  MMF_LOCAL Result Fail(Result result, int error, const std::string& path, const std::string& what);

  std::int64_t m_Total = 0;  // see m_Position
  // Bytes of the recording before this run (Continue); the writer's total
  // counts from this run's start.
  std::int64_t m_TotalBase = 0;
  // A continued run's first segment counter (0 for a new recording) and
  // the bytes of the run before's last segment.
  std::int32_t m_RunFirst = 0;
  std::int64_t m_RunBeforeCommitted = 0;
  // The files of the writer's segments; before the writer, which tells it
  // of them up to its end.
  std::unique_ptr<Segments> m_Segments;
  // The writer, made again by each Open (its sizes are Open's options);
  // engaged from construction on.
  std::optional<MemMapFileIO> m_Writer;
  std::unique_ptr<Record> m_Record;
  // The append path's copies of the record's page and update counter.
  detail::CommitSlot* m_Slots = nullptr;
  std::uint64_t m_Generation = 0;
  bool m_Periodic = false;
  std::unique_ptr<Flusher> m_Flusher;
  std::unique_ptr<Checksummer> m_Checksummer;
  // Set in a forked child's copy of an open recorder (which is then not
  // open): its recording is the parent's.
  bool m_Inherited = false;
  Names m_Names;
  std::u16string m_Stem16;
  std::u16string m_Extension16;
  RecorderOptions m_Options;
  std::string m_RecordPath;
  Error m_Error;
  // The first failure since Open that no call could report when it
  // happened (a rollover's flush or table entry, a periodic flush): Close
  // reports it.
  Error m_DeferredError;
  // A flush failed: the durable mark moves no further.
  bool m_MarkHeld = false;
  // Without a durable mode: the first segment that Sync has not flushed.
  std::int32_t m_SyncFrom = 0;
  bool m_Open = false;
  // The writer's position at the last commit. Kept apart in memory: as a
  // pair the compiler would load them with one 16-byte load right after the
  // writer's two 8-byte stores, which stalls store forwarding.
  std::int32_t m_Counter = -1;
  std::int64_t m_Position = 0;
  // Total at the start of the current segment.
  std::int64_t m_SegmentStart = 0;
  // Set by the writer's news of a segment finished or started (Segments),
  // until the commit after the call that brought it.
  bool m_SegmentNews = false;
  // Whether the writer told of the current segment's start (false when
  // its creation failed), so that the flusher and checksummer hold it.
  bool m_CounterStarted = true;
  // The record's times: past this position in the segment the append path
  // calls NoteTime (0 for a segment without a byte yet; INT64_MAX once its
  // points are all used).
  std::int64_t m_TimeMark = INT64_MAX;
  // Time points per segment (the record's), and the segment bytes between
  // two positions a point may mark (a whole number of growth steps).
  std::uint32_t m_TimePoints = 0;
  std::int64_t m_PointStride = 0;
  // The current segment's points so far, and the last one.
  std::uint32_t m_PointCount = 0;
  std::int64_t m_LastPointTime = 0;
  std::int64_t m_LastPointOffset = 0;
  // The last clock reading taken after an append, and the total then.
  std::int64_t m_ClockTotal = -1;
  std::int64_t m_ClockTime = 0;
  // Bytes appended since the flusher was last woken (kPeriodic).
  std::int64_t m_Unflushed = 0;
  // The largest append so far, as the record has it.
  std::int64_t m_LargestAppend = 0;
};

}  // namespace MemMappedFileIO::recording
