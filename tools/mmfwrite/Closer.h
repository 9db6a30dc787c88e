// What happens to a segment after the writer has trimmed and closed it:
// --compress, the user's --on-close command, then retention's removal of
// the oldest.
//
// Both run on one worker thread, so that a slow command never holds up the
// recording, and in segment order. The queue is bounded: a recording whose
// commands fall that far behind waits for them (and says so) rather than
// piling up segments without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MemMappedFileIO/Recording.h"

namespace mmfwrite {

// Runs `command` with /bin/sh -c, `path` as $1 (./ in front when it is
// relative, so that it never starts with '-'), standard input from
// /dev/null and default signal handling, in a process group of its own (a
// Ctrl-C that stops the recording lets the command finish), started by
// the helper process of Spawner.h when it runs (so that it never holds a
// descriptor of the recording). Returns an empty string when it exited
// with status 0, else what went wrong ("exit status 3", "killed by signal
// 9", "could not be started: ...", or one left running by a stop, for
// which CommandLeftRunning holds).
std::string RunOnClose(const std::string& command, const std::string& path);

// What is done with each closed segment, in this order: --compress, the
// --on-close command, then retention (--keep, --keep-size, --keep-age).
struct CloseSteps {
  bool compress = false;               // SEGMENT.zst, the segment removed once it is complete
  bool flush = false;                  // the durability mode flushes: so is the .zst
  std::optional<std::string> command;  // --on-close
  std::optional<std::string> output;   // --on-close-output: where it leaves the bytes
  std::optional<std::int64_t> keep;
  std::optional<std::int64_t> keepSize;
  std::optional<std::chrono::milliseconds> keepAge;
  bool Retains() const { return keep || keepSize || keepAge; }
};

// The hook state of a segment, as the record notes it (see Recording.h).
enum class HookNote { kPending, kDone, kFailed, kMoved };

// The note of hook states into the record of `names` (through the
// recording layer, live recorder or not); a note that fails is said once
// through `say`.
std::function<void(std::int32_t, HookNote)> NoteInRecord(
    MemMappedFileIO::recording::Names names, std::function<void(const std::string&)> say);

// Where the bytes of the segment at `path` are after its hooks, by `steps`:
// its own file, else the output they declare when that is there, else ""
// (taken away).
std::string WhereAfterHooks(const CloseSteps& steps, const std::string& path);

// The --compress and --on-close steps on one closed segment (`path`, of
// `counter`, in the recording `names`), each outcome noted through `note`
// (which may be empty). A .zst output found there already (a run that died
// after it was made) stands for the segment when it decodes to the length
// and CRC the record holds for it; else it is in the way (a failure).
// Returns where its bytes are now ("" when taken away, or *failure set when
// a step failed: the segment is kept where it is).
std::string RunHooks(const MemMappedFileIO::recording::Names& names, const CloseSteps& steps,
                     const std::string& path, std::int32_t counter,
                     const std::function<void(std::int32_t, HookNote)>& note, std::string* failure);

// What RunPendingHooks found and did.
struct PendingHooks {
  int pending = 0;  // closed segments whose hook never finished, or failed
  int ran = 0;      // of them, those whose hooks ran now
  int failed = 0;   // of those, the ones that failed again
  // Closed segments whose hook had finished unnoted (their output in place,
  // the segment gone): noted done, not run again.
  int foundDone = 0;
  // Temporaries of outputs (--compress) that a run left when it died,
  // removed.
  int temporariesRemoved = 0;
  // The options that run them, as the record says which kind of hook ran
  // ("--compress zstd [--on-close CMD]", "--on-close CMD").
  std::string options;
  // Why none ran although some were pending and hooks were given (the
  // record could not be read, or the hooks given are not of the kind the
  // record says ran); empty otherwise.
  std::string refusal;
  // The segments whose hooks a stop left pending (the one left running
  // first), in order; not counted in `ran`.
  std::vector<std::string> leftPending;
};

// Runs, in segment order, the hooks (`steps`: --compress, --on-close; the
// retention fields are not used) of the closed segments of `names` whose
// hook a killed recorder left pending or never started, or that failed, as
// the record notes them, and notes their states there. One whose output is
// in place (the record's output pattern: there, the segment gone) is noted
// done instead. A --compress temporary a killed run left is removed. The commands come from
// `steps`, never from the record. Without a command or compression in
// `steps` it only counts them. `say` gets a line per hook that failed.
// They run as a Closer runs this run's: once `stopping` holds, no other
// hook starts, the one that runs is waited for at most `bound` and then
// left running, and each that did not finish stays noted pending.
// For a recording whose recorder is gone (after recovery, or before a
// recording continues it).
PendingHooks RunPendingHooks(const MemMappedFileIO::recording::Names& names,
                             const CloseSteps& steps,
                             const std::function<void(const std::string&)>& say,
                             const std::function<bool()>& stopping = {},
                             std::chrono::milliseconds bound = {});

class Closer {
 public:
  // `say` receives one line per event worth reporting (a failed command, a
  // removal that failed, a full queue); it is called from the worker thread
  // and, for a full queue, from the caller of Closed. `note` receives each
  // segment's hook state as it changes (pending, done or failed, moved),
  // on the worker thread.
  // Retention removes segments of the recording `names` through the
  // recording layer, which marks them in the record as removed on purpose
  // (and removes the output a hook moved them to).
  // REQUIRES: capacity > 0; a hook or retention is set.
  Closer(MemMappedFileIO::recording::Names names, CloseSteps steps, std::size_t capacity,
         std::function<void(const std::string&)> say,
         std::function<void(std::int32_t, HookNote)> note = {});
  // Finishes as Finish does.
  ~Closer();

  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Hands over a segment that is closed for good. Waits while the queue is
  // full. Once `stopping` holds (it is asked here and while it waits) no
  // hook starts any more: the segment is not queued but left pending (see
  // Finish).
  // Returns true when the segment was queued.
  // Returns false when the recording stops.
  bool Closed(const std::string& path, const std::function<bool()>& stopping = {});

  // A run that continues a recording, its first segment `firstCounter`:
  // retention counts the finished segments of the runs before it too, so
  // that its bounds hold for the whole recording. They are those the
  // record holds as finished, not removed, whose hook is done (or which
  // had none), still on disk where the record says their bytes are (their
  // output, when a hook moved them); oldest first, before this run's. One
  // whose hook failed or never finished stays outside the count. Call once,
  // before the first Closed, after the pending hooks of the runs before
  // have run.
  void CountEarlierRuns(std::int32_t firstCounter);

  // Waits until every segment handed over has been dealt with, then stops
  // the worker. Once `stopping` holds (asked while it waits; or it held in
  // Closed), it starts no other hook: it waits at most `bound` for the one
  // that runs, then leaves that command running (its hook pending), and
  // notes each segment whose hook did not finish as pending in the record,
  // for the next run. Further calls do nothing.
  // Returns the segments left pending by a stop, in order (empty without
  // one).
  std::vector<std::string> Finish(const std::function<bool()>& stopping = {},
                                  std::chrono::milliseconds bound = {});

  // After Finish: how many hooks (--compress, --on-close) failed, and the
  // segments retention removed (the earlier runs' among them).
  int failures() const { return failures_; }
  const std::set<std::string>& removed() const { return removed_; }

 private:
  // A closed segment that retention counts: its bytes are at `where` (its
  // own file or its output), taking `bytes` on disk; its last byte was
  // written at `lastByte`.
  struct Kept {
    std::string path;
    std::int32_t counter = -1;
    std::string where;
    std::int64_t bytes = 0;
    std::chrono::system_clock::time_point lastByte;
  };

  void Work();
  // Puts the earlier runs' finished segments (counters below `before`)
  // into the count.
  void TakeEarlierRuns(std::int32_t before);
  // Removes the oldest kept segments that the rules no longer keep.
  void Retain(std::chrono::system_clock::time_point now);
  // When the oldest kept segment passes --keep-age; max() when never.
  std::chrono::system_clock::time_point NextExpiry() const;
  // The time of the last byte of segment `counter` whose bytes are at
  // `where`: the record's (`info`, when it could be read), else the file's
  // modification time.
  static std::chrono::system_clock::time_point LastByteTime(
      const MemMappedFileIO::recording::RecordInfo* info, std::int32_t counter,
      const std::string& where);

  const MemMappedFileIO::recording::Names names_;
  const CloseSteps steps_;
  const std::size_t capacity_;
  const std::function<void(const std::string&)> say_;
  const std::function<void(std::int32_t, HookNote)> note_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;       // guarded by mutex_
  bool finishing_ = false;              // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_: no hook starts any more
  bool running_ = false;                // guarded by mutex_: the front's hook runs
  bool leftRunning_ = false;            // guarded by mutex_: and was left running
  bool workerDone_ = false;             // guarded by mutex_: the worker has returned
  std::vector<std::string> notQueued_;  // guarded by mutex_: handed over while stopping
  bool warnedFull_ = false;             // guarded by mutex_
  std::int32_t earlierRuns_ = 0;  // guarded by mutex_: CountEarlierRuns' counter, 0 once taken

  // The worker's own state; read by others only after the join.
  std::deque<Kept> kept_;  // closed segments still on disk, oldest first
  std::set<std::string> removed_;
  int failures_ = 0;
  bool warnedGone_ = false;  // said once that a hook left nothing retention can count

  std::thread worker_;
};

}  // namespace mmfwrite
