// Computes the CRC-32C of each finished segment on a thread of its own and
// writes it into the segment's table entry, whose length the appending
// thread wrote already: the appends never wait for it. Each segment comes
// with a descriptor opened when the writer closed it. While idle the thread
// sums the live segment's committed bytes as far as the commit goes (they
// never change once committed), so that a rollover or Close finds most of
// a segment summed already. A segment that cannot be read back stays
// unchecked: nothing is claimed for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "../Record.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/core/System.h"

namespace MemMappedFileIO::recording {

class MMF_LOCAL Recorder::Checksummer {
 public:
  Checksummer(const detail::RecordFile* record, Names names);
  ~Checksummer() { Finish(); }

  // Segment `counter` holds `length` bytes, open in `file`. Waits while
  // kMaxPending segments are queued, so that a thread that fell behind
  // (the sum runs several times faster than the writer) never holds more
  // descriptors than that.
  void Add(std::int32_t counter, std::int64_t length, core::File file);

  // The commit's total as this thread last saw it change, and the wall
  // clock then (0 before the first change it saw): an append that made the
  // total came at most one look before it.
  std::int64_t SeenTotal(std::int64_t* at) const;

  // Every segment added has its CRC written (or stays unchecked); the
  // thread ends.
  void Finish();

  // The sync point of the sums: waits until the sum of segment `counter`,
  // or of a later one, has ended (its CRC written, or the segment left
  // unchecked). False when the thread ends first.
  bool WaitForSum(std::int32_t counter);

 private:
  struct Pending {
    std::int32_t counter;
    std::int64_t length;
    core::File file;
  };

  void Run();
  // Sums one finished segment and writes its CRC into the table.
  void Sum(Pending p);
  // Extends the live segment's sum to its committed bytes; true when the
  // commit's total moved since the last look.
  bool SumLive();
  void ForgetLive();

  static constexpr std::size_t kMaxPending = 4;
  static constexpr std::chrono::milliseconds kLiveFastest{1};
  static constexpr std::chrono::milliseconds kLiveSlowest{10};

  const detail::RecordFile* m_Record;
  const Names m_Names;
  // The thread's own: the live segment summed so far.
  std::int32_t m_LiveCounter = -1;
  core::File m_LiveFile;
  std::int64_t m_LiveOffset = 0;
  std::uint32_t m_LiveCrc = 0;
  std::atomic<std::int64_t> m_SeenTotal{-1};
  std::atomic<std::int64_t> m_SeenAt{0};
  std::mutex m_Mutex;
  std::condition_variable m_Cv;     // work queued, or stop
  std::condition_variable m_Space;  // a queued segment was taken
  bool m_Stop = false;              // guarded by m_Mutex
  std::deque<Pending> m_Queue;      // guarded by m_Mutex
  std::int32_t m_Summed = -1;       // guarded by m_Mutex: the last sum ended
  bool m_Ended = false;             // guarded by m_Mutex: the thread ended
  std::condition_variable m_SumEnded;
  std::thread m_Thread;
};

}  // namespace MemMappedFileIO::recording
