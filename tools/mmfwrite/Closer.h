// What happens to a segment after the writer has trimmed and closed it:
// the user's --on-close command, then --keep's removal of the oldest.
//
// Both run on one worker thread, so that a slow command never holds up the
// recording, and in segment order. The queue is bounded: a recording whose
// commands fall that far behind waits for them (and says so) rather than
// piling up segments without end.
#pragma once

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

#include "MemMappedFileIO/Recording.h"

namespace mmfwrite {

// Runs `command` with /bin/sh -c, `path` as $1 (./ in front when it is
// relative, so that it never starts with '-'), standard input from
// /dev/null and default signal handling, in a process group of its own (a
// Ctrl-C that stops the recording lets the command finish). Returns an
// empty string when it exited with status 0, else what went wrong
// ("exit status 3", "killed by signal 9", "could not be started: ...").
std::string RunOnClose(const std::string& command, const std::string& path);

class Closer {
 public:
  // `say` receives one line per event worth reporting (a failed command, a
  // removal that failed, a full queue); it is called from the worker thread
  // and, for a full queue, from the caller of Closed.
  // --keep removes segments of the recording `names` through the recording
  // layer, which marks them in the record as removed on purpose.
  // REQUIRES: capacity > 0; command or keep is set.
  Closer(MemMappedFileIO::recording::Names names, std::optional<std::string> command,
         std::optional<std::int64_t> keep, std::size_t capacity,
         std::function<void(const std::string&)> say);
  // Finishes as Finish does.
  ~Closer();

  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Hands over a segment that is closed for good. Waits while the queue is
  // full.
  void Closed(const std::string& path);

  // Waits until every segment handed over has been dealt with, then stops
  // the worker. Further calls do nothing.
  void Finish();

  // After Finish: how many commands failed, and the segments --keep removed.
  int failures() const { return failures_; }
  const std::set<std::string>& removed() const { return removed_; }

 private:
  void Work();

  const MemMappedFileIO::recording::Names names_;
  const std::optional<std::string> command_;
  const std::optional<std::int64_t> keep_;
  const std::size_t capacity_;
  const std::function<void(const std::string&)> say_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by mutex_
  bool finishing_ = false;         // guarded by mutex_
  bool warnedFull_ = false;        // guarded by mutex_

  // The worker's own state; read by others only after the join.
  std::deque<std::string> kept_;  // closed segments still on disk, oldest first
  std::set<std::string> removed_;
  int failures_ = 0;

  std::thread worker_;
};

}  // namespace mmfwrite
