#include "MemMappedFileIO/Recorder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/core/System.h"
#include "MemMappedFileIO/platform/Claims.h"
#include "MemMappedFileIO/platform/Inheritance.h"
#include "Record.h"
#include "SegmentTable.h"

namespace MemMappedFileIO::recording {

using detail::Commit;
using detail::Durable;

namespace {

constexpr auto kLive = static_cast<std::uint32_t>(RecordState::kLive);
constexpr auto kClosed = static_cast<std::uint32_t>(RecordState::kClosed);
// The least time between two points of a segment.
constexpr std::int64_t kPointInterval = 1000000000;

// Opens segment `counter` for the periodic flusher, which flushes it by this
// descriptor.
core::Status OpenSegment(const Names& names, std::int32_t counter, core::File* file) {
  return core::File::Open(SegmentPath(names, counter), O_RDONLY | O_NONBLOCK, file);
}

// The last segment the record on the disk names, as the flushes of one
// thread left it; kNeverFlushed before the first.
constexpr std::int64_t kNeverFlushed = INT64_MIN;

// Flushes the record; `*named` becomes the segment its commit named.
core::Status FlushRecord(const detail::RecordFile& record, std::int64_t* named) {
  Commit c;
  const bool loaded = detail::LoadCommit(record.page, &c, nullptr);
  core::Status s = record.file.DataSync();
  if (s.ok()) *named = loaded ? c.counter : -1;
  return s;
}

// Flushes a segment and then its directory entry. A directory flush makes
// every name in it durable, those of segments begun since the record was
// last flushed too, and recovery takes no segment past the one after the
// record's last. So where segments up to `mayExist` may be there and the
// record on the disk names one before `mayExist - 1`, the record is flushed
// first; so it is where it was never flushed, its bytes reaching the disk
// before its name. `*recordFailed` says whether the failure returned was
// the record's.
core::Status FlushSegmentAndDirectory(const core::File& segment, std::int64_t mayExist,
                                      const detail::RecordFile& record, std::int64_t* named,
                                      bool* recordFailed) {
  *recordFailed = false;
  if (core::Status s = segment.Sync(); !s.ok()) return s;
  if (*named == kNeverFlushed || (*named >= 0 && mayExist > *named + 1)) {
    if (core::Status s = FlushRecord(record, named); !s.ok()) {
      *recordFailed = true;
      return s;
    }
  }
  return core::SyncDirectoryOf(segment.path());
}

core::Status FlushSegmentAndDirectory(const std::string& path, std::int64_t mayExist,
                                      const detail::RecordFile& record, std::int64_t* named,
                                      bool* recordFailed) {
  *recordFailed = false;
  core::File file;
  if (core::Status s = core::File::Open(path, O_RDONLY | O_NONBLOCK, &file); !s.ok()) return s;
  return FlushSegmentAndDirectory(file, mayExist, record, named, recordFailed);
}

}  // namespace

// The open record and the update counters of its two slot pairs.
struct Recorder::Record {
  detail::RecordFile file;
  std::uint64_t durableGeneration = 0;  // last durable update
  // The segment the record on the disk names, as the appending thread's
  // flushes left it (see FlushSegmentAndDirectory).
  std::int64_t flushedNaming = kNeverFlushed;
  // The record's descriptor and page, given up by forked children.
  platform::inheritance::Parted* parted = nullptr;
};

// The names of the segments this recorder made or is about to make, each
// claimed before its writer creates it (see platform/Claims.h), and held
// once made.
class Recorder::Claims {
 public:
  // `newOnly`: every name must be made new (a recording that carries on).
  explicit Claims(Names names, bool newOnly = false)
      : m_Names(std::move(names)), m_NewOnly(newOnly) {}
  ~Claims() {
    for (const auto& entry : m_Claims) platform::claims::Release(entry.second);
  }
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Claims segment `counter` unless it is already; false when out of
  // memory. A file of the name may be replaced (emptied, as by the
  // writer) only when it can be the recording's own: a regular file with
  // no other name that no other recording's record claims (an earlier
  // recording of the same names left it). Anything else, and a name that
  // appears later, must be made new.
  bool Claim(std::int32_t counter) {
    if (counter < 0 || (!m_Claims.empty() && m_Claims.back().first >= counter)) return true;
    const std::string path = SegmentPath(m_Names, counter);
    const auto mode = !m_NewOnly && detail::IsSoleRegularFile(path) &&
                              detail::ClaimedByAnother(m_Names, counter).empty()
                          ? platform::claims::Mode::kReplace
                          : platform::claims::Mode::kNew;
    platform::claims::Claim* claim = platform::claims::Make(path, mode);
    if (claim == nullptr) return false;
    try {
      m_Claims.emplace_back(counter, claim);
    } catch (const std::bad_alloc&) {
      platform::claims::Release(claim);
      return false;
    }
    return true;
  }

  // Whether the file of segment `counter` was made under its claim and is
  // held.
  bool Holds(std::int32_t counter) const {
    for (const auto& entry : m_Claims) {
      if (entry.first == counter) return platform::claims::Held(entry.second);
    }
    return false;
  }

  // Ends the claims of segments before `current` whose file was removed
  // (by --keep, say) or never made, so that a removed file's space is not
  // kept.
  void Prune(std::int32_t current) {
    std::erase_if(m_Claims, [current](const auto& entry) {
      if (entry.first >= current || !platform::claims::LetGoIfRemoved(entry.second)) return false;
      platform::claims::Release(entry.second);
      return true;
    });
  }

 private:
  const Names m_Names;
  const bool m_NewOnly;
  // In counter order.
  std::vector<std::pair<std::int32_t, platform::claims::Claim*>> m_Claims;
};

// Computes the CRC-32C of each finished segment on a thread of its own and
// writes it into the segment's table entry, whose length the appending
// thread wrote already: the appends never wait for it. Each segment comes
// with a descriptor opened when the writer closed it. While idle the thread
// sums the live segment's committed bytes as far as the commit goes (they
// never change once committed), so that a rollover or Close finds most of
// a segment summed already. A segment that cannot be read back stays
// unchecked: nothing is claimed for it.
class Recorder::Checksummer {
 public:
  Checksummer(const detail::RecordFile* record, Names names)
      : m_Record(record), m_Names(std::move(names)) {
    m_Thread = std::thread([this] { Run(); });
  }
  ~Checksummer() { Finish(); }

  // Segment `counter` holds `length` bytes, open in `file`. Waits while
  // kMaxPending segments are queued, so that a thread that fell behind
  // (the sum runs several times faster than the writer) never holds more
  // descriptors than that.
  void Add(std::int32_t counter, std::int64_t length, core::File file) {
    {
      std::unique_lock<std::mutex> lock(m_Mutex);
      m_Space.wait(lock, [this] { return m_Queue.size() < kMaxPending; });
      m_Queue.push_back(Pending{counter, length, std::move(file)});
    }
    m_Cv.notify_one();
  }

  // The commit's total as this thread last saw it change, and the wall
  // clock then (0 before the first change it saw): an append that made the
  // total came at most one look before it.
  std::int64_t SeenTotal(std::int64_t* at) const {
    const std::int64_t total = m_SeenTotal.load(std::memory_order_acquire);
    *at = m_SeenAt.load(std::memory_order_relaxed);
    return total;
  }

  // Every segment added has its CRC written (or stays unchecked); the
  // thread ends.
  void Finish() {
    if (!m_Thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop = true;
    }
    m_Cv.notify_one();
    m_Thread.join();
  }

 private:
  struct Pending {
    std::int32_t counter;
    std::int64_t length;
    core::File file;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Looks at the commit every kLiveFastest while the recording grows, so
    // that little of the live segment is left to sum when it is finished
    // (and Close waits for that); less often, down to kLiveSlowest, while
    // it does not.
    auto interval = kLiveFastest;
    for (;;) {
      m_Cv.wait_for(lock, interval, [this] { return m_Stop || !m_Queue.empty(); });
      if (m_Queue.empty()) {
        if (m_Stop) return;  // stopped with nothing left
        lock.unlock();
        interval = SumLive() ? kLiveFastest : std::min(interval * 2, kLiveSlowest);
        lock.lock();
        continue;
      }
      Pending p = std::move(m_Queue.front());
      m_Queue.pop_front();
      lock.unlock();
      m_Space.notify_one();
      std::uint32_t crc = 0;
      std::int64_t from = 0;
      if (p.counter == m_LiveCounter && m_LiveOffset <= p.length) {
        crc = m_LiveCrc;  // the bytes summed while it was live
        from = m_LiveOffset;
      }
      if (p.counter >= m_LiveCounter) ForgetLive();
      if (detail::ChecksumFile(p.file, p.length, &crc, from).ok()) {
        (void)detail::WriteSegmentChecksum(*m_Record, p.counter, crc);
      }
      (void)p.file.Close();
      lock.lock();
    }
  }

  // Extends the live segment's sum to its committed bytes; true when the
  // commit's total moved since the last look.
  bool SumLive() {
    Commit c;
    if (!detail::LoadCommit(m_Record->page, &c, nullptr) || c.counter < 0 ||
        c.counter > INT32_MAX) {
      return false;
    }
    const bool moved = c.total != m_SeenTotal.load(std::memory_order_relaxed);
    if (moved) {
      m_SeenAt.store(core::WallClockNanoseconds(), std::memory_order_relaxed);
      m_SeenTotal.store(c.total, std::memory_order_release);
    }
    const auto counter = static_cast<std::int32_t>(c.counter);
    if (counter != m_LiveCounter) {
      ForgetLive();
      if (!OpenSegment(m_Names, counter, &m_LiveFile).ok()) return moved;
      m_LiveCounter = counter;
    }
    if (c.committed <= m_LiveOffset) return moved;
    std::uint32_t crc = m_LiveCrc;
    if (detail::ChecksumFile(m_LiveFile, c.committed, &crc, m_LiveOffset).ok()) {
      m_LiveCrc = crc;
      m_LiveOffset = c.committed;
    } else {
      ForgetLive();
    }
    return moved;
  }

  void ForgetLive() {
    (void)m_LiveFile.Close();
    m_LiveCounter = -1;
    m_LiveOffset = 0;
    m_LiveCrc = 0;
  }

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
  std::thread m_Thread;
};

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
class Recorder::Flusher {
 public:
  // `counter` is the writer's first segment, `file` and `opened` as for
  // Started.
  Flusher(Record* record, Names names, std::chrono::milliseconds interval, std::int32_t counter,
          core::File file, core::Status opened)
      : m_Record(record),
        m_Names(std::move(names)),
        m_Interval(std::min(interval, kLongest)),
        m_FlushedNaming(record->flushedNaming) {
    Started(counter, std::move(file), std::move(opened));
    m_Thread = std::thread([this] { Run(); });
  }
  ~Flusher() { Stop(); }

  // The writer has started segment `counter`: `opened` is how opening it
  // went, `file` the descriptor. Called before a commit names the segment.
  void Started(std::int32_t counter, core::File file, core::Status opened) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Held.push_back(Held{counter, std::move(file), std::move(opened)});
    m_LastStarted = counter;
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Wake = true;
    }
    m_Cv.notify_one();
  }

  // Ends the thread.
  void Stop() {
    if (m_Thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
      }
      m_Cv.notify_one();
      m_Thread.join();
    }
  }

  // After Stop, on the appending thread: what one pass of the thread does
  // (Recorder::Sync).
  void FlushNow() { FlushOnce(); }

  // After Stop: starts the thread again.
  void Restart() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop = false;
      m_Wake = false;
    }
    m_Thread = std::thread([this] { Run(); });
  }

  // After Stop, once the writer trimmed the last segment: flushes every
  // segment still held, the last one whole, and, unless a flush failed,
  // marks `end` durable; then flushes the record.
  void Finish(const Durable& end) {
    const auto last = static_cast<std::int32_t>(end.counter);
    FlushFinished(last + 1);
    MarkDurable(end);
  }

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

  void Run() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stop) {
      m_Cv.wait_for(lock, m_Interval, [this] { return m_Stop || m_Wake; });
      if (m_Stop) break;
      m_Wake = false;
      lock.unlock();
      FlushOnce();
      lock.lock();
    }
  }

  void Note(core::Status status, const std::string& path) {
    if (status.ok() || failed()) return;
    m_Failure = std::move(status);
    m_FailedPath = path;
  }

  // Flushes whole, with its directory entry, every held segment before
  // `counter`, and lets it go.
  void FlushFinished(std::int32_t counter) {
    for (;;) {
      Held held;
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Held.empty() || m_Held.front().counter >= counter) return;
        held = std::move(m_Held.front());
        m_Held.pop_front();
      }
      const std::string path = SegmentPath(m_Names, held.counter);
      if (!held.opened.ok()) {
        Note(std::move(held.opened), path);
      } else {
        FlushWithDirectory(held.file, path);
      }
    }
  }

  // A segment with its directory entry: the writer may have begun the one
  // after the last started.
  void FlushWithDirectory(const core::File& segment, const std::string& path) {
    std::int64_t mayExist = 0;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      mayExist = std::int64_t{m_LastStarted} + 1;
    }
    bool recordFailed = false;
    core::Status s = FlushSegmentAndDirectory(segment, mayExist, m_Record->file, &m_FlushedNaming,
                                              &recordFailed);
    Note(std::move(s), recordFailed ? RecordPath(m_Names) : path);
  }

  void MarkDurable(const Durable& d) {
    if (!failed()) {
      detail::StoreDurable(m_Record->file.page, ++m_Record->durableGeneration, d);
    }
    Note(FlushRecord(m_Record->file, &m_FlushedNaming), RecordPath(m_Names));
  }

  void FlushOnce() {
    Commit c;
    if (!detail::LoadCommit(m_Record->file.page, &c, nullptr) || c.counter < 0) return;
    const auto counter = static_cast<std::int32_t>(c.counter);
    FlushFinished(counter);
    Held* current = nullptr;
    {
      // The front stays in place until this thread pops it; the appending
      // thread only adds behind it.
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (!m_Held.empty() && m_Held.front().counter == counter) current = &m_Held.front();
    }
    const std::string path = SegmentPath(m_Names, counter);
    if (current == nullptr || !current->opened.ok()) {
      Note(current == nullptr ? core::Status::Failed(core::Syscall::kOpen, ENOENT, path)
                              : current->opened,
           path);
      return;
    }
    if (counter != m_Counter) {
      // A new segment: its directory entry too.
      m_Counter = counter;
      FlushWithDirectory(current->file, path);
    } else {
      Note(current->file.DataSync(), path);
    }
    if (failed()) return;
    MarkDurable(Durable{c.counter, c.committed, c.total});
  }

  // The longest wait: one whose deadline the clock counts. A day is long
  // enough, and flushes no less often than asked.
  static constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);

  Record* m_Record;
  const Names m_Names;
  const std::chrono::milliseconds m_Interval;
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_Stop = false;              // guarded by m_Mutex
  bool m_Wake = false;              // guarded by m_Mutex
  std::deque<Held> m_Held;          // guarded by m_Mutex; in counter order
  std::int32_t m_LastStarted = -1;  // guarded by m_Mutex
  // Flusher thread only (and the appending thread after the join):
  std::int32_t m_Counter = -1;
  std::int64_t m_FlushedNaming;  // the segment the record on the disk names
  core::Status m_Failure;
  std::string m_FailedPath;
  std::thread m_Thread;
};

Recorder::Recorder() { m_Writer.emplace(0, 0); }

Recorder::~Recorder() { (void)Close(); }

std::int32_t Recorder::CurrentSegmentCounter() const { return m_Writer->CurrentSegmentCounter(); }

std::string Recorder::CurrentSegmentPath() const {
  const std::int32_t counter = CurrentSegmentCounter();
  return counter < 0 ? std::string() : SegmentPath(m_Names, counter);
}

const WriterFailure& Recorder::LastFailure() const { return m_Writer->LastFailure(); }

std::int64_t Recorder::WritePosition() const { return m_Writer->WritePosition(); }

std::int64_t Recorder::TotalAccepted() const { return m_Writer->TotalAccepted(); }

Result Recorder::Fail(Result result, int error, const std::string& path, const std::string& what) {
  return detail::SetError(&m_Error, result, error, path, what);
}

Result Recorder::CheckArguments(const Names& names, const RecorderOptions& options) {
  if (options.durability != Durability::kNone && options.durability != Durability::kSegment &&
      options.durability != Durability::kPeriodic) {
    return Fail(Result::kInvalidArgument, 0, "", "unknown durability mode");
  }
  if (options.durability == Durability::kPeriodic &&
      (options.flushInterval.count() <= 0 || options.flushBytes <= 0)) {
    return Fail(Result::kInvalidArgument, 0, "",
                "the periodic flush needs a positive interval and byte count");
  }
  if (static_cast<std::uint32_t>(options.hookMode) > detail::kHighestHookMode) {
    return Fail(Result::kInvalidArgument, 0, "", "unknown hook mode");
  }
  if (options.hookMode == HookMode::kOutputPattern) {
    const std::string& pattern = options.hookOutputPattern;
    if (pattern.size() >= detail::kOutputPatternSize || pattern.find('\0') != std::string::npos ||
        pattern.find("{}") == std::string::npos) {
      return Fail(Result::kInvalidArgument, 0, "",
                  "the hook's output pattern must hold {} (the segment's path), be at most " +
                      std::to_string(detail::kOutputPatternSize - 1) +
                      " bytes long and hold no NUL");
    }
  } else if (!options.hookOutputPattern.empty()) {
    return Fail(Result::kInvalidArgument, 0, "",
                "a hook output pattern goes with the output-pattern hook mode only");
  }
  // A stem that ends in a directory separator names a hidden file in that
  // directory (adir/.dat), an empty extension a name ending in a full stop
  // (x.): neither is what the caller meant.
  if (names.stem.empty() || names.stem.back() == '/') {
    return Fail(Result::kInvalidArgument, 0, "",
                "the stem must name a file, not be empty or end in '/'");
  }
  if (names.extension.empty()) {
    return Fail(Result::kInvalidArgument, 0, "", "the extension must not be empty");
  }
  try {
    std::u16string stem16;
    std::u16string extension16;
    if (!common::Utf8ToUtf16(names.stem, &stem16) ||
        !common::Utf8ToUtf16(names.extension, &extension16)) {
      return Fail(Result::kInvalidArgument, 0, "", "the names are not valid UTF-8");
    }
    m_Stem16 = std::move(stem16);
    m_Extension16 = std::move(extension16);
    m_Names = names;
    m_Options = options;
    m_RecordPath = RecordPath(names);
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  return Result::kOk;
}

Result Recorder::CheckNewRecording(const Names& names, const RecorderOptions& options) {
  if (m_Inherited) Abandon();
  m_Error = Error{};
  if (m_Open) return Fail(Result::kBusy, 0, m_RecordPath, "the recorder is open already");
  if (Result r = CheckArguments(names, options); r != Result::kOk) return r;
  try {
    if (const std::string other = detail::ClaimedByAnother(names, 0); !other.empty()) {
      return Fail(Result::kBusy, 0, SegmentPath(names, 0),
                  "a segment name that the record " + other + " claims; not used");
    }
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  return Result::kOk;
}

Result Recorder::Open(const Names& names, const RecorderOptions& options) {
  if (Result r = CheckNewRecording(names, options); r != Result::kOk) return r;
  return Create();
}

Result Recorder::Replace(const Names& names, const RecorderOptions& options) {
  // Nothing is removed for a call Open would refuse anyway.
  if (Result r = CheckNewRecording(names, options); r != Result::kOk) return r;
  try {
    if (Result r = RemoveRecordingFiles(names, &m_Error); r != Result::kOk) {
      m_Error.message = "cannot remove the earlier recording: " + m_Error.message;
      return r;
    }
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  return Create();
}

Result Recorder::Create() {
  const Names& names = m_Names;
  const RecorderOptions& options = m_Options;
  try {
    detail::RecordPage header{};
    std::memcpy(header.magic, detail::kMagic, sizeof header.magic);
    header.version = detail::kVersion;
    header.headerSize = static_cast<std::uint32_t>(detail::kHeaderSize);
    header.flags = (names.enumerateExtension ? detail::kFlagEnumerate : 0) |
                   detail::kFlagLargestAppend | (options.checksums ? detail::kFlagChecksums : 0);
    header.largestAppend = 0;
    header.durability = static_cast<std::uint32_t>(options.durability);
    header.maximumFileSize = options.maximumFileSize;
    header.growthStep = MemMapFileIO::GrowthStepFor(options.fileSizeIncreaseSteps,
                                                    MemMapFileIO::GetSystemAllocationGranularity());
    header.tableOffset = detail::kHeaderSize;
    header.timePoints = detail::TimePointsFor(header.maximumFileSize, header.growthStep);
    header.entrySize = static_cast<std::uint32_t>(detail::EntrySizeWithPoints(header.timePoints));
    header.hookMode = static_cast<std::uint32_t>(options.hookMode);
    std::memcpy(header.outputPattern, options.hookOutputPattern.data(),
                options.hookOutputPattern.size());
    const std::string boot = detail::BootId();
    std::memcpy(header.bootId, boot.data(), boot.size());
    // The writer opened from the closed state starts at segment 0.
    detail::StoreCommit(&header, 1, Commit{0, 0, 0, kLive});

    auto record = std::make_unique<Record>();
    if (Result r = detail::CreateRecord(m_RecordPath, header, SegmentPath(names, 0), &record->file,
                                        &m_Error);
        r != Result::kOk) {
      return r;
    }
    return Start(std::move(record), Resume{});
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
}

Result Recorder::Start(std::unique_ptr<Record> record, const Resume& from) {
  const RecorderOptions& options = m_Options;
  const bool continuing = from.firstCounter > 0;
  try {
    m_Generation = from.generation;
    m_Slots = record->file.page->commit;
    record->parted = platform::inheritance::KeepFromChildren(
        record->file.file.fd(), record->file.page, static_cast<std::size_t>(detail::kHeaderSize),
        [](void* self) {
          auto* recorder = static_cast<Recorder*>(self);
          recorder->m_Inherited = recorder->m_Open;
          recorder->m_Open = false;
        },
        this);
    m_Record = std::move(record);
    m_Record->durableGeneration = from.durableGeneration;
    // Without it a forked child would keep the record's descriptor and its
    // shared page, and its appends would reach the parent's record.
    if (m_Record->parted == nullptr) throw std::bad_alloc();
    if (options.durability != Durability::kNone) {
      core::Status s = detail::SyncFileAndDirectory(m_Record->file.file);
      if (s.ok()) {
        Commit c;
        m_Record->flushedNaming =
            detail::LoadCommit(m_Record->file.page, &c, nullptr) ? c.counter : -1;
      } else {
        if (continuing) StopContinuing(from);
        if (!continuing) (void)core::Remove(m_RecordPath);  // this Open's, holding nothing
        platform::inheritance::Forget(m_Record->parted);
        detail::CloseRecord(&m_Record->file);
        m_Record.reset();
        m_Slots = nullptr;
        return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                                "cannot flush the record");
      }
    }

    // A recording that carries on makes every segment of this run new: the
    // names past its last segment are none of its own yet.
    m_Claims = std::make_unique<Claims>(m_Names, continuing);
    if (!m_Claims->Claim(from.firstCounter) || !m_Claims->Claim(from.firstCounter + 1)) {
      throw std::bad_alloc();
    }
    m_Writer.emplace(options.maximumFileSize, options.fileSizeIncreaseSteps);
    if (options.prefetch) m_Writer->SetPrefetch(*options.prefetch);
    if (continuing && !m_Writer->SetNextSegmentCounter(from.firstCounter)) {
      throw std::bad_alloc();  // not reached: Continue checked the counter
    }
    m_Writer->OpenWriterW(m_Stem16.c_str(), m_Extension16.c_str(), m_Names.enumerateExtension);
  } catch (const std::bad_alloc&) {
    if (m_Record) {
      if (continuing) StopContinuing(from);
      if (!continuing) (void)core::Remove(m_RecordPath);
      platform::inheritance::Forget(m_Record->parted);
      detail::CloseRecord(&m_Record->file);
    } else if (record && !continuing) {
      (void)core::Remove(m_RecordPath);
    }
    m_Record.reset();
    m_Writer->Close();
    m_Claims.reset();
    m_Slots = nullptr;
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  if (continuing && m_Writer->LastFailure().error != 0) {
    // The run's first segment could not be made (or given its first
    // step): the recording stays as it was, closed at its last segment.
    const WriterFailure cause = m_Writer->LastFailure();
    const bool created = m_Claims->Holds(from.firstCounter);
    const std::string path = SegmentPath(m_Names, from.firstCounter);
    m_Writer->Close();
    if (created) (void)core::Remove(path);
    StopContinuing(from);
    platform::inheritance::Forget(m_Record->parted);
    detail::CloseRecord(&m_Record->file);
    m_Record.reset();
    m_Claims.reset();
    m_Slots = nullptr;
    Error error;
    static_cast<Cause&>(error) = cause;
    error.result = Result::kIoError;
    error.message = "cannot create the first segment of this run: " + cause.Message();
    m_Error = std::move(error);
    return m_Error.result;
  }
  m_Open = true;
  m_TotalBase = from.totalBase;
  m_RunFirst = from.firstCounter;
  m_RunBeforeCommitted = from.lastCommitted;
  m_Counter = m_Writer->CurrentSegmentCounter();
  m_Position = m_Writer->WritePosition();
  m_Total = WriterTotal();
  m_SegmentStart = from.totalBase;
  {
    // A point may mark every growth step, or with more steps in a segment
    // than points, every k-th.
    const detail::RecordPage* page = m_Record->file.page;
    const std::int64_t step = page->growthStep > 0 ? page->growthStep : 1;
    const std::int64_t limit = page->maximumFileSize;
    const std::int64_t steps = std::max<std::int64_t>(1, limit / step + (limit % step != 0));
    m_TimePoints = m_Record->file.timePoints;
    m_PointStride = m_TimePoints > 0 ? (steps + m_TimePoints - 1) / m_TimePoints * step : 0;
    m_ClockTotal = -1;
    m_ClockTime = 0;
    StartSegmentTimes();
  }
  m_Unflushed = 0;
  m_LargestAppend = from.largestAppend;
  PublishCommit(kLive);
  m_DeferredError = Error{};
  m_MarkHeld = false;
  m_SyncFrom = from.syncFrom;
  if (options.checksums) {
    try {
      m_Checksummer = std::make_unique<Checksummer>(&m_Record->file, m_Names);
    } catch (...) {
      (void)Close();
      return Fail(Result::kNoMemory, 0, "", "cannot start the checksum thread");
    }
    // The last segment of the run before, finished without its CRC (a
    // recovered one, or one whose sum did not end), is summed now as any
    // finished segment.
    if (from.unchecked >= 0) QueueChecksum(from.unchecked, from.uncheckedLength);
  }
  if (options.durability == Durability::kPeriodic) {
    try {
      core::File file;
      core::Status opened = OpenSegment(m_Names, m_Counter, &file);
      m_Flusher = std::make_unique<Flusher>(m_Record.get(), m_Names, options.flushInterval,
                                            m_Counter, std::move(file), std::move(opened));
      m_Periodic = true;
    } catch (...) {
      (void)Close();
      return Fail(Result::kNoMemory, 0, "", "cannot start the flusher");
    }
  }
  return Result::kOk;
}

Result Recorder::Continue(const Names& names, const RecorderOptions& options,
                          ContinueReport* reportOut) {
  ContinueReport local;
  ContinueReport& report = reportOut != nullptr ? *reportOut : local;
  report = ContinueReport{};
  if (m_Inherited) Abandon();
  m_Error = Error{};
  if (m_Open) return Fail(Result::kBusy, 0, m_RecordPath, "the recorder is open already");
  if (Result r = CheckArguments(names, options); r != Result::kOk) return r;
  try {
    // The recording as it stands: a recorder that died left it live.
    RecordInfo info;
    const Result read = ReadRecord(names, &info, &m_Error);
    if (read == Result::kNoRecord || (read == Result::kOk && info.version == 0 && !info.locked)) {
      report.started = true;
      const Result opened = Open(names, options);
      if (opened == Result::kExists && read == Result::kNoRecord) {
        m_Error.message = SegmentPath(names, 0) +
                          ": a segment of these names exists without a record, so where its "
                          "data ends is unknown: nothing to continue; replace it, or choose "
                          "other names";
      }
      return opened;
    }
    if (read != Result::kOk) return read;
    if (info.locked) return Fail(Result::kBusy, 0, m_RecordPath, "held by a live recorder");
    if (info.state == RecordState::kLive) {
      Error recoverError;
      if (const Result r = Recover(names, &report.recovery, &recoverError); r != Result::kOk) {
        m_Error = recoverError;
        m_Error.message = "cannot recover the run before: " + report.recovery.summary;
        return r;
      }
      report.recovered = true;
    }
    auto record = std::make_unique<Record>();
    if (Result r = detail::OpenRecord(m_RecordPath, names, true, true, &record->file, &m_Error);
        r != Result::kOk) {
      return r;
    }
    if (Result r = detail::ReadInfo(record->file, &info, &m_Error); r != Result::kOk) {
      detail::CloseRecord(&record->file);
      m_Error.path = m_RecordPath;
      m_Error.message = m_RecordPath + ": " + m_Error.message;
      return r;
    }
    return ContinueRecord(std::move(record), info, &report);
  } catch (const std::bad_alloc&) {
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
}

Result Recorder::ContinueRecord(std::unique_ptr<Record> record, const RecordInfo& info,
                                ContinueReport* report) {
  const auto refuse = [&](Result r, int error, const std::string& path, const std::string& why) {
    detail::CloseRecord(&record->file);
    return Fail(r, error, path, why);
  };
  if (info.state != RecordState::kClosed) {
    return refuse(Result::kBusy, 0, m_RecordPath,
                  "a recorder started and died on the recording while it was continued");
  }
  if (info.version != detail::kVersion) {
    return refuse(Result::kBadRecord, 0, m_RecordPath,
                  "record format version " + std::to_string(info.version) +
                      ": read and recovered as it is, but never continued (this recorder writes "
                      "version " +
                      std::to_string(detail::kVersion) + "); start a new recording");
  }
  // The record's sizes and hook are those of every segment it holds.
  const std::int64_t step = MemMapFileIO::GrowthStepFor(
      m_Options.fileSizeIncreaseSteps, MemMapFileIO::GetSystemAllocationGranularity());
  const auto differs = [&](const std::string& what, const std::string& recorded,
                           const std::string& given) {
    return refuse(Result::kInvalidArgument, 0, m_RecordPath,
                  "the recording's " + what + " is " + recorded + ", not " + given +
                      ": a recording keeps the one it was started with");
  };
  if (m_Options.maximumFileSize != info.maximumFileSize) {
    return differs("segment size limit", std::to_string(info.maximumFileSize) + " bytes",
                   std::to_string(m_Options.maximumFileSize));
  }
  if (step != info.growthStep) {
    return differs("growth step", std::to_string(info.growthStep) + " bytes", std::to_string(step));
  }
  if (m_Options.hookMode != info.hookMode ||
      m_Options.hookOutputPattern != info.hookOutputPattern) {
    const auto hook = [](HookMode mode, const std::string& pattern) -> std::string {
      switch (mode) {
        case HookMode::kNone:
          return "none";
        case HookMode::kOnClose:
          return "on-close";
        case HookMode::kOutputPattern:
          return "output '" + pattern + "'";
        case HookMode::kZstd:
          return "zstd";
      }
      return "unknown";
    };
    return differs("hook mode", hook(info.hookMode, info.hookOutputPattern),
                   hook(m_Options.hookMode, m_Options.hookOutputPattern));
  }
  if (info.counter < 0 || info.counter > INT32_MAX - 2) {
    return refuse(Result::kBadRecord, 0, m_RecordPath,
                  "the record's last segment counter " + std::to_string(info.counter) +
                      " leaves no counter for another segment");
  }
  const std::int32_t last = info.counter;
  const std::int32_t first = last + 1;
  // This run's segments are new files: nothing of the name set may lie
  // past the last segment (a stray file, or another recording's).
  const std::string next = SegmentPath(m_Names, first);
  if (const std::string other = detail::ClaimedByAnother(m_Names, first); !other.empty()) {
    return refuse(Result::kBusy, 0, next,
                  "a segment name that the record " + other + " claims; not used");
  }
  std::vector<RecordingFile> files;
  Error listError;
  if (ListRecordingFiles(m_Names, &files, &listError) != Result::kOk) {
    detail::CloseRecord(&record->file);
    m_Error = listError;
    return m_Error.result;
  }
  struct stat st;
  std::string past = core::LstatPath(next, &st).ok() ? next : std::string();
  for (const RecordingFile& f : files) {
    if (past.empty() && f.counter > last) past = f.path;
  }
  if (!past.empty()) {
    return refuse(Result::kIoError, EEXIST, past,
                  "exists past the recording's last segment (" + SegmentPath(m_Names, last) +
                      "), where this run's segments go; left as it is, nothing continued");
  }

  // The last segment's entry: its length, as the commit gives it.
  Resume from;
  from.firstCounter = first;
  from.totalBase = info.total;
  from.lastCounter = last;
  from.lastCommitted = info.committed;
  std::int64_t entry = detail::kUnknownLength;
  if (core::Status s = detail::ReadSegmentEntry(record->file, last, &entry); !s.ok()) {
    detail::CloseRecord(&record->file);
    return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                            "cannot read the segment table");
  }
  const auto index = static_cast<std::size_t>(last);
  if (entry == detail::kUnknownLength) {
    if (core::Status s = detail::WriteSegmentLength(record->file, last, info.committed); !s.ok()) {
      detail::CloseRecord(&record->file);
      return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                              "cannot write the segment table");
    }
  } else if ((detail::IsRemovedEntry(entry) ? detail::RemovedLength(entry) : entry) !=
             info.committed) {
    return refuse(Result::kBadRecord, 0, m_RecordPath,
                  "the segment table gives the last segment " + std::to_string(entry) +
                      " bytes, its commit " + std::to_string(info.committed));
  }
  if (!detail::IsRemovedEntry(entry) && info.segmentChecksums[index] == kNoChecksum) {
    from.unchecked = last;
    from.uncheckedLength = info.committed;
  }

  // The record's update counters go on from where they are.
  detail::RecordPage* page = record->file.page;
  Commit commit;
  std::uint64_t generation = 0;
  if (!detail::LoadCommit(page, &commit, &generation)) {
    return refuse(Result::kBadRecord, 0, m_RecordPath, "the record holds no whole commit");
  }
  Durable durable;
  std::uint64_t durableGeneration = 0;
  if (detail::LoadDurable(page, &durable, &durableGeneration)) {
    from.durableGeneration = durableGeneration;
    // Without a durable mode, Sync flushes the segments from the one its
    // mark is in.
    if (durable.counter >= 0 && durable.counter <= last) {
      from.syncFrom = static_cast<std::int32_t>(durable.counter);
    }
  }
  from.largestAppend = page->largestAppend > 0 ? page->largestAppend : 0;
  // Live again at the last segment, all of its bytes committed: a crash
  // before this run's first segment holds a byte leaves a recording that
  // recovery closes as it was.
  detail::StoreCommit(page, generation + 1, Commit{last, info.committed, info.total, kLive});
  detail::StoreCommit(page, generation + 2, Commit{last, info.committed, info.total, kLive});
  from.generation = generation + 2;
  report->firstCounter = first;
  report->totalBefore = info.total;
  const Result started = Start(std::move(record), from);
  if (started == Result::kOk) {
    // The record speaks of this run: its durability mode, its system.
    detail::Ref(m_Record->file.page->durability)
        .store(static_cast<std::uint32_t>(m_Options.durability), std::memory_order_relaxed);
    const std::string boot = detail::BootId();
    std::memset(m_Record->file.page->bootId, 0, sizeof m_Record->file.page->bootId);
    std::memcpy(m_Record->file.page->bootId, boot.data(), boot.size());
  }
  return started;
}

bool Recorder::EndRunThatAppendedNothing() {
  if (m_RunFirst == 0 || m_Counter != m_RunFirst || m_Writer->TotalAccepted() != 0 ||
      m_DeferredError.result != Result::kOk) {
    return false;
  }
  // The writer has closed the segment, which this run made new.
  if (!core::Remove(SegmentPath(m_Names, m_Counter)).ok()) return false;
  m_Counter = m_RunFirst - 1;
  m_Position = m_RunBeforeCommitted;
  return true;
}

void Recorder::StopContinuing(const Resume& from) {
  const Commit closed{from.lastCounter, from.lastCommitted, from.totalBase, kClosed};
  detail::StoreCommit(m_Record->file.page, ++m_Generation, closed);
  detail::StoreCommit(m_Record->file.page, ++m_Generation, closed);
}
void Recorder::NoteLargestAppend(std::int64_t numberOfBytes) {
  m_LargestAppend = numberOfBytes;
  detail::Ref(m_Record->file.page->largestAppend).store(numberOfBytes, std::memory_order_release);
}

void Recorder::PublishCommit(std::uint32_t state) {
  // The header's inline fast path stores only seq, committed and total, so
  // both slots must hold the current counter and state: the same commit goes
  // into both, one after the other.
  const Commit commit{m_Counter, m_Position, m_Total, state};
  detail::StoreCommit(m_Record->file.page, ++m_Generation, commit);
  detail::StoreCommit(m_Record->file.page, ++m_Generation, commit);
}

std::int64_t Recorder::AfterAppend(std::int64_t result, std::int64_t numberOfBytes,
                                   std::int64_t total, std::int64_t position) {
  if (total - m_Total != position - m_Position || result != 0) {
    // A rollover (or a failure), at this append's time: the next segment's
    // first byte came with it, and the finished one's last unless that one
    // was full before.
    const std::int32_t counter = m_Counter;
    const std::int64_t before = m_Position;
    const std::int64_t now = core::WallClockNanoseconds();
    CommitPosition(now);
    if (m_Position > m_TimeMark) NoteTime(m_Counter == counter ? before : 0, m_Position, now);
    return result;
  }
  m_Position = position;
  m_Total = total;
  PublishCommit(kLive);
  if (position > m_TimeMark) NoteTime(position - numberOfBytes, position);
  if (m_Periodic) {
    m_Unflushed += numberOfBytes;
    if (m_Unflushed >= m_Options.flushBytes) {
      m_Unflushed = 0;
      m_Flusher->Wake();
    }
  }
  return result;
}

void Recorder::StartSegmentTimes() {
  m_PointCount = 0;
  m_LastPointTime = 0;
  m_LastPointOffset = 0;
  m_TimeMark = m_TimePoints > 0 ? 0 : INT64_MAX;
}

void Recorder::NoteTime(std::int64_t start, std::int64_t position, std::int64_t now) {
  if (now <= 0) now = core::WallClockNanoseconds();
  m_ClockTotal = m_Total;
  m_ClockTime = now;
  core::Status s;
  if (now <= 0) {
    // No clock: a first-byte time taken later would be wrong.
    if (m_PointCount == 0) m_PointCount = m_TimePoints;
  } else if (m_PointCount == 0) {
    s = detail::WriteSegmentStart(m_Record->file, m_Counter, now);
    m_PointCount = 1;
    m_LastPointTime = now;
  } else if (m_PointCount < m_TimePoints && now - m_LastPointTime >= kPointInterval &&
             start > m_LastPointOffset) {
    s = detail::WriteSegmentPoint(m_Record->file, m_Counter, m_PointCount, TimePoint{now, start});
    ++m_PointCount;
    m_LastPointTime = now;
    m_LastPointOffset = start;
  }
  if (!s.ok()) {
    // Reported at Close, as a table entry that could not be written; the
    // segment gets no further point.
    Defer(detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                           "cannot write the segment table"));
    m_PointCount = m_TimePoints;
  }
  m_TimeMark = m_PointCount >= m_TimePoints
                   ? INT64_MAX
                   : (position + m_PointStride - 1) / m_PointStride * m_PointStride;
}

std::int64_t Recorder::LastAppendTime(std::int64_t total) const {
  // No append since the last clock reading: that reading.
  if (m_ClockTotal == total) return m_ClockTime;
  // Else the first look of the checksum thread (every few milliseconds
  // while idle) that saw that total, else now.
  std::int64_t time = 0;
  if (!m_Checksummer || m_Checksummer->SeenTotal(&time) != total || time <= 0) {
    time = core::WallClockNanoseconds();
  }
  return std::max(time, m_LastPointTime);
}

void Recorder::CommitPosition(std::int64_t appendTime) {
  NoteSegmentChange(appendTime);
  m_Position = m_Writer->WritePosition();
  m_Total = WriterTotal();
  PublishCommit(kLive);
}

void Recorder::NoteSegmentChange(std::int64_t appendTime) {
  const std::int32_t counter = m_Writer->CurrentSegmentCounter();
  if (counter == m_Counter || counter < 0) return;
  // The segment m_Counter is finished (trimmed and closed by the writer):
  // its last-byte time and length go into the table before the record
  // names its successor.
  const std::int64_t start = WriterTotal() - m_Writer->WritePosition();
  const std::int64_t length = counter == m_Counter + 1 ? start - m_SegmentStart : -1;
  if (m_Counter >= 0 && m_LastPointTime > 0) {
    // Its last byte came with the append that moved on (at appendTime),
    // unless the segment was full before it (m_Position is still the last
    // commit's).
    const std::int64_t last = appendTime > 0 && (length < 0 || m_Position < length)
                                  ? std::max(appendTime, m_LastPointTime)
                                  : LastAppendTime(start);
    if (core::Status s = detail::WriteSegmentLastTime(m_Record->file, m_Counter, last); !s.ok()) {
      Defer(detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                             "cannot write the segment table"));
    }
  }
  if (m_Counter >= 0) {
    if (core::Status s = detail::WriteSegmentLength(m_Record->file, m_Counter, length); !s.ok()) {
      Defer(detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                             "cannot write the segment table"));
    } else {
      QueueChecksum(m_Counter, length);
    }
    if (m_Options.durability == Durability::kSegment) {
      (void)FlushClosedSegment(m_Counter, length, start);
    }
  }
  if (m_Flusher) {
    // Before the record names the segment, so that the flusher holds it
    // when it sees it.
    core::File file;
    core::Status opened = OpenSegment(m_Names, counter, &file);
    m_Flusher->Started(counter, std::move(file), std::move(opened));
  }
  m_SegmentStart = start;
  m_Counter = counter;
  StartSegmentTimes();
  // The next segment is claimed before the writer can create it. Without
  // memory for the claim it is created as the bare writer creates it.
  (void)m_Claims->Claim(counter + 1);
  m_Claims->Prune(counter);
}

void Recorder::QueueChecksum(std::int32_t counter, std::int64_t length) {
  if (!m_Checksummer || length < 0) return;
  core::File file;
  if (OpenSegment(m_Names, counter, &file).ok()) {
    try {
      m_Checksummer->Add(counter, length, std::move(file));
    } catch (const std::bad_alloc&) {
      // Without memory the segment stays unchecked.
    }
  }
}

void Recorder::Defer(Result result) {
  if (result != Result::kOk && m_DeferredError.result == Result::kOk) m_DeferredError = m_Error;
}

Result Recorder::FlushClosedSegment(std::int32_t counter, std::int64_t length,
                                    std::int64_t totalAtEnd) {
  // Once a flush has failed, the durable mark stays where it was: the data
  // before it is not known to be on stable storage.
  const std::string path = SegmentPath(m_Names, counter);
  bool recordFailed = false;
  if (core::Status s = FlushSegmentAndDirectory(
          path, std::max<std::int64_t>(counter, m_Writer->CurrentSegmentCounter()), m_Record->file,
          &m_Record->flushedNaming, &recordFailed);
      !s.ok()) {
    m_MarkHeld = true;
    const Result r = recordFailed ? detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                                                     "cannot flush the record")
                                  : detail::SetError(&m_Error, Result::kIoError, s, path,
                                                     "cannot flush the segment");
    Defer(r);
    return r;
  }
  if (!m_MarkHeld) {
    detail::StoreDurable(m_Record->file.page, ++m_Record->durableGeneration,
                         Durable{counter, length, totalAtEnd});
  }
  if (core::Status s = FlushRecord(m_Record->file, &m_Record->flushedNaming); !s.ok()) {
    m_MarkHeld = true;
    const Result r =
        detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath, "cannot flush the record");
    Defer(r);
    return r;
  }
  return Result::kOk;
}

Result Recorder::Rotate() {
  m_Error = Error{};
  if (!m_Open) return Fail(Result::kNotOpen, 0, "", "the recorder is not open");
  try {
    m_Writer->OpenWriterW(m_Stem16.c_str(), m_Extension16.c_str(), m_Names.enumerateExtension);
  } catch (const std::bad_alloc&) {
    CommitPosition(0);
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  CommitPosition(0);
  return m_Error.result;
}

void Recorder::Abandon() {
  // The flusher's thread is the parent's: it does not run here and is never
  // joined (its few bytes stay allocated). The record's descriptor was
  // closed at the fork and its page replaced by private zeros; the writer changes
  // nothing of the parent's files in a child; the claims hold nothing here.
  (void)m_Flusher.release();
  // So is the checksum thread's: its object is kept where it stays
  // reachable, never destroyed here.
  if (m_Checksummer) {
    static std::vector<Checksummer*> abandoned;
    try {
      abandoned.push_back(m_Checksummer.get());
    } catch (const std::bad_alloc&) {
    }
    (void)m_Checksummer.release();
  }
  m_Periodic = false;
  m_Writer->Close();
  m_Claims.reset();
  if (m_Record) {
    platform::inheritance::Forget(m_Record->parted);
    // Its number may be another file's by now: given up, not closed. The
    // page, private zeros here, is unmapped.
    (void)m_Record->file.file.Release();
    m_Record.reset();
  }
  m_Slots = nullptr;
  m_Inherited = false;
}

Result Recorder::Sync() {
  m_Error = Error{};
  if (!m_Open) return Fail(Result::kNotOpen, 0, "", "the recorder is not open");
  if (m_Inherited) return Result::kOk;
  if (m_Flusher) {
    // The periodic flusher stores the durable mark too: its thread stops
    // for this flush, which is its own, and goes on from there.
    m_Flusher->Stop();
    m_Flusher->FlushNow();
    if (m_Flusher->failed()) {
      m_MarkHeld = true;
      Defer(detail::SetError(&m_Error, Result::kIoError, m_Flusher->failure(),
                             m_Flusher->failedPath(), "a flush failed"));
    }
    try {
      m_Flusher->Restart();
    } catch (const std::system_error&) {
      // No thread: nothing is flushed until the next Sync or the close,
      // which reports it.
      Defer(Fail(Result::kNoMemory, 0, "", "cannot restart the periodic flusher"));
    }
    m_Unflushed = 0;
  } else if (m_Counter >= 0) {
    // Without a durable mode the finished segments were not flushed at
    // their rollover: the mark passes them only once they are.
    for (; m_Options.durability == Durability::kNone && !m_MarkHeld && m_SyncFrom < m_Counter;
         ++m_SyncFrom) {
      const std::string path = SegmentPath(m_Names, m_SyncFrom);
      bool recordFailed = false;
      if (core::Status s = FlushSegmentAndDirectory(path, m_Counter, m_Record->file,
                                                    &m_Record->flushedNaming, &recordFailed);
          !s.ok()) {
        m_MarkHeld = true;
        Defer(recordFailed ? detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                                              "cannot flush the record")
                           : detail::SetError(&m_Error, Result::kIoError, s, path,
                                              "cannot flush the segment"));
      }
    }
    (void)FlushClosedSegment(m_Counter, m_Position, m_Total);
  }
  // A flush that failed before, here or at a rollover, holds the mark:
  // reported until the close reports it too.
  if (m_DeferredError.result != Result::kOk) {
    m_Error = m_DeferredError;
    return m_Error.result;
  }
  return Result::kOk;
}

Result Recorder::Close() {
  if (m_Inherited) Abandon();
  if (!m_Open) return Result::kOk;
  m_Error = Error{};
  Result result = Result::kOk;
  // The first failure is the one reported: a failed segment flush is not
  // hidden by a record flush that failed after it.
  const auto fail = [&](Result r, const auto& cause, const std::string& path,
                        const std::string& what) {
    if (result == Result::kOk) result = detail::SetError(&m_Error, r, cause, path, what);
  };
  if (m_Flusher) m_Flusher->Stop();
  // The writer trims the last segment; its position and total stay.
  // Another process may have cut the segment below the bytes written into
  // it: the trim would then extend it back with zeros that a reader would
  // serve, so the cut is undone after the trim and reported.
  const std::string lastPath = CurrentSegmentPath();
  const std::int64_t written = m_Writer->WritePosition();
  const std::int64_t before = m_Counter >= 0 && written > 0 ? detail::FileSize(lastPath) : -1;
  m_Writer->Close();
  m_Position = m_Writer->WritePosition();
  m_Total = WriterTotal();
  if (before >= 0 && before < written) {
    const std::string what =
        "cut to " + std::to_string(before) +
        " bytes by another process while it was written: " + std::to_string(written - before) +
        " of the " + std::to_string(written) + " bytes committed in it are lost";
    const core::Status cut = detail::CutFile(lastPath, before);
    result = cut.ok() ? Fail(Result::kMissingSegment, 0, lastPath, what)
                      : detail::SetError(&m_Error, Result::kMissingSegment, cut, lastPath, what);
  }
  const bool nothingAppended = EndRunThatAppendedNothing();
  if (m_Counter >= 0 && !nothingAppended && m_LastPointTime > 0) {
    if (core::Status s =
            detail::WriteSegmentLastTime(m_Record->file, m_Counter, LastAppendTime(m_Total));
        !s.ok()) {
      fail(Result::kIoError, s, m_RecordPath, "cannot write the segment table");
    }
  }
  if (m_Counter >= 0 && !nothingAppended) {
    if (core::Status s = detail::WriteSegmentLength(m_Record->file, m_Counter, m_Position);
        !s.ok()) {
      fail(Result::kIoError, s, m_RecordPath, "cannot write the segment table");
    } else if (result == Result::kOk) {
      // A segment cut by another process has no CRC: its bytes are not all
      // the recording's.
      QueueChecksum(m_Counter, m_Position);
    }
  }
  // The last CRC is in the record before it says closed.
  m_Checksummer.reset();
  if (m_Flusher) {
    // Every segment the flusher still holds, the last one trimmed now.
    if (m_Counter >= 0) m_Flusher->Finish(Durable{m_Counter, m_Position, m_Total});
    if (m_Flusher->failed()) {
      m_MarkHeld = true;
      Defer(detail::SetError(&m_Error, Result::kIoError, m_Flusher->failure(),
                             m_Flusher->failedPath(), "a flush failed"));
    }
    m_Flusher.reset();
    m_Periodic = false;
  } else if (m_Options.durability != Durability::kNone && m_Counter >= 0 && !nothingAppended) {
    const Error first = m_Error;
    const Result flushed = FlushClosedSegment(m_Counter, m_Position, m_Total);
    if (result == Result::kOk) {
      result = flushed;
    } else {
      m_Error = first;
    }
  }
  PublishCommit(kClosed);
  if (m_Options.durability != Durability::kNone) {
    if (core::Status s = m_Record->file.file.DataSync(); !s.ok()) {
      fail(Result::kIoError, s, m_RecordPath, "cannot flush the record");
    }
  }
  // A failure the appends could not report (a flush or a table entry at a
  // rollover, a periodic flush) is the first cause, and Close reports it.
  if (m_DeferredError.result != Result::kOk) {
    m_Error = m_DeferredError;
    result = m_Error.result;
  }
  platform::inheritance::Forget(m_Record->parted);
  detail::CloseRecord(&m_Record->file);
  m_Record.reset();
  m_Slots = nullptr;
  m_Claims.reset();
  m_Open = false;
  return result;
}

}  // namespace MemMappedFileIO::recording
