// The periodic mode's background flusher. It reads the commit slots (as any
// reader does), flushes the segments up to the committed length, and then
// stores the durable mark and flushes the record. The appending thread only
// wakes it; it never waits for a flush.
//
// Each segment is flushed through a descriptor the recorder opened when the
// writer started it, so that a segment whose name is gone (removed by a
// retention policy once finished) is flushed all the same. A finished
// segment is flushed whole, with its directory entry, before the mark
// passes it; once a flush has failed the mark moves no further.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"

namespace MemMappedFileIO::recording {

class MMF_LOCAL Recorder::Flusher {
 public:
  // `counter` is the writer's first segment, `file` and `opened` as for
  // Started.
  Flusher(Record* record, Names names, std::chrono::milliseconds interval, std::int32_t counter,
          core::File file, core::Status opened);
  ~Flusher() { Stop(); }

  // The writer has started segment `counter`: `opened` is how opening it
  // went, `file` the descriptor. Called before a commit names the segment.
  void Started(std::int32_t counter, core::File file, core::Status opened);

  void Wake();

  // Ends the thread.
  void Stop();

  // After Stop, on the appending thread: what one pass of the thread does
  // (Recorder::Sync).
  void FlushNow() { FlushOnce(); }

  // After Stop: starts the thread again.
  void Restart();

  // After Stop, once the writer trimmed the last segment: flushes every
  // segment still held, the last one whole, and, unless a flush failed,
  // marks `end` durable; then flushes the record.
  void Finish(const detail::Durable& end);

  // The sync point of a pass of the thread: the number of the next pass to
  // begin (passes count from 1), and a wait until pass `pass` has ended.
  // The wait is false when the thread stops before that pass ends.
  std::uint64_t NextPass();
  bool WaitForPass(std::uint64_t pass);

  // The first flush that failed, if any: its cause and the file.
  bool failed() const { return !m_Failure.ok(); }
  const core::Status& failure() const { return m_Failure; }
  const std::string& failedPath() const { return m_FailedPath; }

 private:
  struct Held {
    std::int32_t counter;
    core::File file;
    core::Status opened;
  };

  void Run();
  void Note(core::Status status, const std::string& path);
  // Flushes whole, with its directory entry, every held segment before
  // `counter`, and lets it go.
  void FlushFinished(std::int32_t counter);
  // A segment with its directory entry: the writer may have begun the one
  // after the last started.
  void FlushWithDirectory(const core::File& segment, const std::string& path);
  void MarkDurable(const detail::Durable& d);
  void FlushOnce();

  Record* m_Record;
  const Names m_Names;
  const std::chrono::milliseconds m_Interval;
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_Stop = false;              // guarded by m_Mutex
  bool m_Wake = false;              // guarded by m_Mutex
  std::deque<Held> m_Held;          // guarded by m_Mutex; in counter order
  std::int32_t m_LastStarted = -1;  // guarded by m_Mutex
  std::uint64_t m_PassesBegun = 0;  // guarded by m_Mutex
  std::uint64_t m_PassesEnded = 0;  // guarded by m_Mutex
  std::condition_variable m_PassEnded;
  // Flusher thread only (and the appending thread after the join):
  std::int32_t m_Counter = -1;
  std::int64_t m_FlushedNaming;  // the segment the record on the disk names
  core::Status m_Failure;
  std::string m_FailedPath;
  std::thread m_Thread;
};

}  // namespace MemMappedFileIO::recording
