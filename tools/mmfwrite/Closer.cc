#include "Closer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Codec.h"
#include "MemMappedFileIO/SegmentLife.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"
#include "Spawner.h"

namespace mmfwrite {
namespace {

// How often a wait for the worker looks whether the recording stops.
constexpr auto kLookForStop = std::chrono::milliseconds(50);

}  // namespace

std::string RunOnClose(const std::string& command, const std::string& path) {
  // A relative path goes with ./ in front, so that a name starting with
  // '-' is never taken for an option by the command ("gzip $1").
  return RunCommand(
      command, path.empty() || path[0] == '/' || path.rfind("./", 0) == 0 ? path : "./" + path);
}

std::function<void(std::int32_t, HookNote)> NoteInRecord(
    MemMappedFileIO::recording::Names names, std::function<void(const std::string&)> say) {
  auto warned = std::make_shared<bool>(false);
  return [names = std::move(names), say = std::move(say), warned](std::int32_t counter,
                                                                  HookNote note) {
    namespace recording = MemMappedFileIO::recording;
    using recording::HookStage;
    const std::uint32_t state = recording::HookWord(note == HookNote::kPending ? HookStage::kPending
                                                    : note == HookNote::kFailed ? HookStage::kFailed
                                                                                : HookStage::kDone,
                                                    note == HookNote::kMoved);
    recording::Error error;
    if (recording::SetSegmentHookState(names, counter, state, &error) != recording::Result::kOk &&
        error.result != recording::Result::kBadRecord && !*warned) {
      *warned = true;
      say("cannot note the hooks' progress in the record (recovery may run a finished hook "
          "again): " +
          error.message);
    }
  };
}

// The segment wins when both files exist, so an output cut short beside its segment is not taken
// for the result. Both are checked with lstat: a symbolic link counts as absent.
std::string WhereAfterHooks(const CloseSteps& steps, const std::string& path) {
  const auto regular = [](const std::string& p) {
    struct stat st {};
    return MemMappedFileIO::core::LstatPath(p, &st).ok() && S_ISREG(st.st_mode);
  };
  if (regular(path)) return path;
  // Compression takes precedence over a declared output: with both set, "a" is looked for at
  // "a.zst" and steps.output is not consulted.
  const std::string output =
      steps.compress ? path + ".zst"
      : steps.output ? MemMappedFileIO::recording::SegmentOutputPath(*steps.output, path)
                     : std::string();
  return !output.empty() && regular(output) ? output : std::string();
}

namespace {

// Whether the output at `output` holds the bytes of segment `counter` of
// `names`: it decodes to the length and CRC the record holds for it (the
// CRC when the record has one). Empty when it does, else why not.
std::string OutputHoldsTheSegment(const MemMappedFileIO::recording::Names& names,
                                  std::int32_t counter, const std::string& output) {
  namespace recording = MemMappedFileIO::recording;
  recording::RecordInfo info;
  recording::Error error;
  if (recording::ReadRecord(names, &info, &error) != recording::Result::kOk) {
    return "cannot read the record: " + error.message;
  }
  const auto c = static_cast<std::size_t>(counter);
  std::int64_t length = -1;
  if (counter >= 0 && counter == info.counter) {
    length = info.committed;
  } else if (counter >= 0 && counter < info.counter && c < info.segmentLengths.size()) {
    length = info.segmentLengths[c];
  }
  if (length < 0) return "the record holds no length for the segment";
  const std::int64_t crc = c < info.segmentChecksums.size() ? info.segmentChecksums[c] : -1;
  return mmftools::CheckZstdOutput(output, length,
                                   crc == recording::kNoChecksum ? std::int64_t{-1} : crc);
}

// Removes a segment whose compressed output is whole, its directory
// flushed after when `flush` (the durability mode flushes). Empty when
// done, else why not.
std::string RemoveCompressedSegment(const std::string& path, bool flush) {
  namespace core = MemMappedFileIO::core;
  if (const core::Status s = core::Remove(path); !s.ok()) {
    return std::string("cannot remove the segment after compressing it: ") +
           std::strerror(s.error());
  }
  if (flush) {
    if (const core::Status d = core::SyncDirectoryOf(path); !d.ok()) {
      return std::string("cannot flush the directory: ") + std::strerror(d.error());
    }
  }
  return {};
}

}  // namespace

std::string RunHooks(const MemMappedFileIO::recording::Names& names, const CloseSteps& steps,
                     const std::string& path, std::int32_t counter,
                     const std::function<void(std::int32_t, HookNote)>& note,
                     std::string* failure) {
  namespace core = MemMappedFileIO::core;
  const auto say = [&](HookNote n) {
    if (note) note(counter, n);
  };
  say(HookNote::kPending);
  std::string at = path;
  const std::string zst = path + ".zst";
  struct stat zstStat {};
  if (steps.compress && core::LstatPath(zst, &zstStat).ok()) {
    // The output is there already: compressed by a run that died before it
    // noted so (before or after it removed the segment). It stands for the
    // segment only when it decodes to the bytes the record holds for it;
    // else it is in the way, and left as it is.
    std::string why = OutputHoldsTheSegment(names, counter, zst);
    if (why.empty()) {
      struct stat st {};
      if (core::LstatPath(path, &st).ok()) why = RemoveCompressedSegment(path, steps.flush);
    } else {
      why = "'" + zst + "' is in the way (" + why + "); it is left as it is";
    }
    if (!why.empty()) {
      *failure = "--compress failed for '" + path + "': " + why;
      say(HookNote::kFailed);
      return WhereAfterHooks(steps, path);
    }
  } else if (steps.compress) {
    struct stat st {};
    std::string why;
    if (const core::Status s = core::LstatPath(path, &st); !s.ok()) {
      why = std::strerror(s.error());
    } else if (!S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else {
      why = mmftools::CompressZstd(path, static_cast<std::int64_t>(st.st_size), zst, steps.flush);
    }
    // The segment goes only once its output is whole (and flushed, when
    // the durability mode flushes).
    if (why.empty()) why = RemoveCompressedSegment(path, steps.flush);
    if (!why.empty()) {
      *failure = "--compress failed for '" + path + "': " + why;
      say(HookNote::kFailed);
      return WhereAfterHooks(steps, path);
    }
  }
  if (steps.compress) at = path + ".zst";
  if (steps.command) {
    if (const std::string outcome = RunOnClose(*steps.command, at); !outcome.empty()) {
      *failure = "--on-close failed for '" + at + "': " + outcome;
      // Left running by a stop of the recording: its hook stays pending.
      if (CommandLeftRunning(outcome)) return at;
      say(HookNote::kFailed);
      return WhereAfterHooks(steps, path);
    }
  }
  const std::string where = WhereAfterHooks(steps, path);
  say(!where.empty() && where != path ? HookNote::kMoved : HookNote::kDone);
  return where;
}

PendingHooks RunPendingHooks(const MemMappedFileIO::recording::Names& names,
                             const CloseSteps& given,
                             const std::function<void(const std::string&)>& say,
                             const std::function<bool()>& stopping,
                             std::chrono::milliseconds bound) {
  namespace recording = MemMappedFileIO::recording;
  PendingHooks result;
  recording::RecordInfo info;
  recording::Error error;
  if (recording::ReadRecord(names, &info, &error) != recording::Result::kOk) {
    result.refusal = error.message;
    return result;
  }
  if (info.hookMode == recording::HookMode::kNone) return result;
  // The closed segments whose hook never finished: handed to it and not
  // noted done or failed, or not handed to it at all. Their bytes must
  // still be there: in the segment, or at its output.
  CloseSteps steps = given;
  // Outputs are flushed as the recording's durability mode asked.
  steps.flush = steps.flush || info.durability != recording::Durability::kNone;
  const std::string pattern = recording::SegmentOutputPattern(info);
  if (info.hookMode == recording::HookMode::kOutputPattern && !steps.output) {
    steps.output = pattern;
  }
  std::vector<std::int32_t> pending;
  const auto note = NoteInRecord(names, say);
  for (std::int32_t c = 0; c <= info.counter; ++c) {
    // A hook that failed runs again, as one that never finished does (the
    // live segment's is not owed yet).
    if (!recording::LifeOf(info, c).HookOwed(info.hookMode)) continue;
    const std::string path = recording::SegmentPath(names, c);
    if (info.hookMode == recording::HookMode::kZstd) {
      // The temporary a compression left when its run died: this
      // recording's own name for it, a regular file with no other name,
      // and no recording's segment (the record that would claim it as one
      // is not there).
      const std::string part = mmftools::TemporaryOutputPath(path + ".zst");
      struct stat st {};
      if (MemMappedFileIO::core::IsSoleRegularEntry(part) &&
          !MemMappedFileIO::core::LstatPath(part + ".mmfrec", &st).ok() &&
          MemMappedFileIO::core::Remove(part).ok()) {
        ++result.temporariesRemoved;
      }
    }
    CloseSteps where = steps;
    where.compress = info.hookMode == recording::HookMode::kZstd;
    const std::string at = WhereAfterHooks(where, path);
    if (at.empty()) continue;
    if (info.hookMode == recording::HookMode::kOutputPattern && at != path) {
      // The hook finished before its recorder could note it: the segment
      // is gone and its output is where the record says it goes.
      note(c, HookNote::kMoved);
      ++result.foundDone;
      continue;
    }
    pending.push_back(c);
  }
  result.pending = static_cast<int>(pending.size());
  result.options = info.hookMode == recording::HookMode::kZstd ? "--compress zstd [--on-close CMD]"
                   : info.hookMode == recording::HookMode::kOutputPattern
                       ? "--on-close CMD --on-close-output '" + pattern + "'"
                       : "--on-close CMD";
  if (pending.empty() || (!given.command && !given.compress)) return result;
  // What ran is the command line's: a record from disk never chooses a
  // command. It must be the kind of hook the record says ran.
  const bool zstd = info.hookMode == recording::HookMode::kZstd;
  if (zstd != given.compress) {
    result.refusal = zstd ? "the recording compressed its segments: give --compress zstd (and its "
                            "--on-close CMD, if it had one) to run its pending hooks"
                          : "the recording did not compress its segments: --compress does not "
                            "go with its pending hooks";
  } else if (!zstd && !given.command) {
    result.refusal = "give the recording's --on-close CMD to run its pending hooks";
  } else if (given.output && *given.output != pattern) {
    result.refusal =
        "--on-close-output '" + *given.output + "' is not the recording's ('" + pattern + "')";
  }
  if (!result.refusal.empty()) return result;
  // On a worker, as this run's hooks, so that a stop ends a hook that
  // hangs the same way (the steps hold no retention).
  steps.keep.reset();
  steps.keepSize.reset();
  steps.keepAge.reset();
  Closer closer(names, steps, pending.size(), say, note);
  for (const std::int32_t c : pending)
    (void)closer.Closed(recording::SegmentPath(names, c), stopping);
  result.leftPending = closer.Finish(stopping, bound);
  result.ran = result.pending - static_cast<int>(result.leftPending.size());
  result.failed = closer.failures();
  return result;
}

// The worker starts inside the initialiser list and may enter Work at once. worker_ must therefore
// stay the last member declared, so that the mutex, the queue and the worker's state exist before
// it.
Closer::Closer(MemMappedFileIO::recording::Names names, CloseSteps steps, std::size_t capacity,
               std::function<void(const std::string&)> say,
               std::function<void(std::int32_t, HookNote)> note)
    : names_(std::move(names)),
      steps_(std::move(steps)),
      capacity_(capacity),
      say_(std::move(say)),
      note_(std::move(note)),
      worker_([this] { Work(); }) {}

Closer::~Closer() { (void)Finish(); }

bool Closer::Closed(const std::string& path, const std::function<bool()>& stopping) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto stop = [&] {
    if (stopping && stopping()) stopping_ = true;
    return stopping_;
  };
  if (queue_.size() >= capacity_ && !warnedFull_ && !stop()) {
    warnedFull_ = true;
    lock.unlock();
    say_("--on-close: " + std::to_string(capacity_) +
         " closed segments are waiting for their command; the recording waits for them");
    lock.lock();
  }
  // Looked at while it waits: a stop signal is pending, not delivered.
  while (!stop() && queue_.size() >= capacity_) changed_.wait_for(lock, kLookForStop);
  if (stopping_) {
    notQueued_.push_back(path);
    changed_.notify_all();
    return false;
  }
  queue_.push_back(path);
  changed_.notify_all();
  return true;
}

std::vector<std::string> Closer::Finish(const std::function<bool()>& stopping,
                                        std::chrono::milliseconds bound) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    finishing_ = true;
    changed_.notify_all();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (!workerDone_) {
      if (!deadline && (stopping_ || (stopping && stopping()))) {
        stopping_ = true;
        deadline = std::chrono::steady_clock::now() + bound;
        changed_.notify_all();
        if (running_) {
          const std::string path = queue_.front();
          lock.unlock();
          say_("stopping: waiting up to " + std::to_string(bound.count() / 1000) +
               " s for the hook of '" + path + "' that runs; no other hook starts");
          lock.lock();
          continue;
        }
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) LeaveCommandsRunning();
      changed_.wait_for(lock, kLookForStop);
    }
  }
  if (worker_.joinable()) worker_.join();
  // The worker has ended: what it did not finish is this thread's now.
  std::vector<std::string> left;
  if (!stopping_) return left;
  left.assign(queue_.begin(), queue_.end());
  left.insert(left.end(), notQueued_.begin(), notQueued_.end());
  queue_.clear();
  notQueued_.clear();
  namespace recording = MemMappedFileIO::recording;
  for (const std::string& path : left) {
    if (note_) note_(recording::SegmentCounter(names_, path), HookNote::kPending);
  }
  if (leftRunning_) {
    say_("the hook of '" + left.front() + "' still runs after " +
         std::to_string(bound.count() / 1000) + " s: it is left running, and pending");
    leftRunning_ = false;
  }
  return left;
}

// Leaves just the number for the worker, which owns kept_ and does the reading itself. A
// firstCounter of 0 means no earlier segments, and the worker does not react to it.
void Closer::CountEarlierRuns(std::int32_t firstCounter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    earlierRuns_ = firstCounter;
  }
  changed_.notify_all();
}

std::chrono::system_clock::time_point Closer::LastByteTime(
    const MemMappedFileIO::recording::RecordInfo* info, std::int32_t counter,
    const std::string& where) {
  const auto c = static_cast<std::size_t>(counter);
  if (info != nullptr && counter >= 0 && c < info->segmentLastTimes.size() &&
      info->segmentLastTimes[c] > 0) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(info->segmentLastTimes[c])));
  }
  // A record without times (format version 2): the file's last change.
  struct stat st {};
  if (!MemMappedFileIO::core::LstatPath(where, &st).ok()) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

void Closer::TakeEarlierRuns(std::int32_t before) {
  namespace recording = MemMappedFileIO::recording;
  recording::RecordInfo info;
  recording::Error error;
  if (recording::ReadRecord(names_, &info, &error) != recording::Result::kOk) {
    say_("--keep: cannot count the earlier runs' segments: " + error.message);
    return;
  }
  const std::string pattern = recording::SegmentOutputPattern(info);
  std::deque<Kept> earlier;
  for (std::int32_t c = 0; c < before && c <= info.counter; ++c) {
    const recording::SegmentLife life = recording::LifeOf(info, c);
    if (!life.Finished() || life.Retired() || life.HookOwed(info.hookMode)) continue;
    const std::string path = recording::SegmentPath(names_, c);
    const std::string where = life.BytesAt(path, pattern);
    // Gone already: taken away by its hook, or by hand.
    struct stat st {};
    if (!MemMappedFileIO::core::LstatPath(where, &st).ok() || !S_ISREG(st.st_mode)) continue;
    earlier.push_back(
        Kept{path, c, where, static_cast<std::int64_t>(st.st_size), LastByteTime(&info, c, where)});
  }
  kept_.insert(kept_.begin(), earlier.begin(), earlier.end());
}

std::chrono::system_clock::time_point Closer::NextExpiry() const {
  if (!steps_.keepAge || kept_.empty()) return std::chrono::system_clock::time_point::max();
  return kept_.front().lastByte + *steps_.keepAge;
}

// Breaking one rule is enough for removal, and the rules are tested again after each one. With a
// keepSize of 100 and kept sizes 60, 50 and 40, the total of 150 drops to 90 after the first, and
// the loop stops.
void Closer::Retain(std::chrono::system_clock::time_point now) {
  std::int64_t total = 0;
  for (const Kept& k : kept_) total += k.bytes;
  const auto over = [&] {
    if (kept_.empty()) return false;
    if (steps_.keep && static_cast<std::int64_t>(kept_.size()) > *steps_.keep) return true;
    // The newest segment is not removed for its size, even when it exceeds the limit alone. The
    // other two rules can empty the list: --keep 0 does.
    if (steps_.keepSize && total > *steps_.keepSize && kept_.size() > 1) return true;
    return steps_.keepAge && now - kept_.front().lastByte > *steps_.keepAge;
  };
  while (over()) {
    // A copy, because pop_front destroys the element while its fields are still needed.
    const Kept oldest = kept_.front();
    kept_.pop_front();
    total -= oldest.bytes;
    // Through the recording, whose record notes the removal first, so
    // that readers tell it from a gap, and removes the output where the
    // record says the segment moved.
    namespace recording = MemMappedFileIO::recording;
    recording::Error error;
    if (recording::RetireSegment(names_, oldest.counter, &error) == recording::Result::kOk) {
      // Recorded under the segment's own path, even when the file removed was its output.
      removed_.insert(oldest.path);
    } else {
      // It has already left kept_, so it is not tried again; left at the front, it would keep the
      // loop running.
      say_("--keep: cannot remove '" + oldest.where + "': " + error.message);
    }
  }
}

void Closer::Work() {
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [this] { return !queue_.empty() || finishing_ || earlierRuns_ > 0; };
      const auto expiry = NextExpiry();
      if (expiry == std::chrono::system_clock::time_point::max()) {
        changed_.wait(lock, ready);
      } else if (!changed_.wait_until(lock, expiry, ready)) {
        // The oldest kept segment is past --keep-age.
        lock.unlock();
        Retain(std::chrono::system_clock::now());
        continue;
      }
      if (earlierRuns_ > 0) {
        // Before any segment of this run.
        const std::int32_t before = earlierRuns_;
        earlierRuns_ = 0;
        lock.unlock();
        if (steps_.Retains()) {
          TakeEarlierRuns(before);
          Retain(std::chrono::system_clock::now());
        }
        continue;
      }
      // Stopping: the hooks not started are left pending.
      if (queue_.empty() || stopping_) {
        workerDone_ = true;
        changed_.notify_all();
        return;
      }
      path = queue_.front();
      running_ = true;
    }
    namespace recording = MemMappedFileIO::recording;
    const std::int32_t counter = recording::SegmentCounter(names_, path);
    recording::RecordInfo info;
    const bool read = recording::ReadRecord(names_, &info) == recording::Result::kOk;
    const auto lastByte = LastByteTime(read ? &info : nullptr, counter, path);
    std::string where = path;
    std::string failure;
    if (steps_.compress || steps_.command)
      where = RunHooks(names_, steps_, path, counter, note_, &failure);
    if (!failure.empty() && LeavingCommands()) {
      // Left running by the stop: it stays queued, and pending.
      std::lock_guard<std::mutex> lock(mutex_);
      leftRunning_ = true;
      running_ = false;
      workerDone_ = true;
      changed_.notify_all();
      return;
    }
    if (!failure.empty()) {
      // A segment whose hook failed stays, outside the count.
      ++failures_;
      say_(failure + (steps_.Retains() ? "; the segment is kept" : ""));
    } else if (steps_.Retains() && where.empty()) {
      // Taken away by its hook: nothing of it counts. Expected with
      // --keep 0; otherwise the bound covers nothing of what the hook
      // made, which the user should hear of once.
      if (!warnedGone_ && !(steps_.keep && *steps_.keep == 0)) {
        warnedGone_ = true;
        say_(steps_.output || steps_.compress
                 ? "retention: neither '" + path +
                       "' nor its output is on disk after its hook; "
                       "retention counts only what is there"
                 : "retention: '" + path +
                       "' is gone after its hook, and no "
                       "--on-close-output says where its bytes went: retention counts and removes "
                       "none of what the hook left");
      }
    } else if (steps_.Retains()) {
      struct stat st {};
      const std::int64_t bytes = MemMappedFileIO::core::LstatPath(where, &st).ok()
                                     ? static_cast<std::int64_t>(st.st_size)
                                     : 0;
      kept_.push_back(Kept{path, counter, where, bytes, lastByte});
    }
    if (steps_.Retains()) Retain(std::chrono::system_clock::now());
    {
      // Taken off only now, so that a full queue counts the running command.
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.pop_front();
      running_ = false;
    }
    changed_.notify_all();
  }
}

}  // namespace mmfwrite
