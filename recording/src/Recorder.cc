#include "MemMappedFileIO/Recorder.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "MemMappedFileIO/common/Utf.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

using detail::Commit;
using detail::Durable;

namespace {

constexpr auto kLive = static_cast<std::uint32_t>(RecordState::kLive);
constexpr auto kClosed = static_cast<std::uint32_t>(RecordState::kClosed);

int DataSync(const core::File& file) { return file.DataSync().error(); }

}  // namespace

// The open record and the update counters of its two slot pairs.
struct Recorder::Record {
  detail::RecordFile file;
  std::uint64_t durableGeneration = 0;  // last durable update
  std::int64_t tableOffset = detail::kHeaderSize;
};

// The periodic mode's background flusher. It reads the commit slots (as any
// reader does), flushes the segments up to the committed length, and then
// stores the durable mark and flushes the record. The appending thread only
// wakes it; it never waits for a flush.
class Recorder::Flusher {
 public:
  Flusher(Record* record, Names names, std::chrono::milliseconds interval)
      : m_Record(record), m_Names(std::move(names)), m_Interval(interval) {
    m_Thread = std::thread([this] { Run(); });
  }
  ~Flusher() { Stop(); }

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Wake = true;
    }
    m_Cv.notify_one();
  }

  // Flushes once more, then ends the thread. Returns the errno of the last
  // failed flush, 0 if none.
  int Stop() {
    if (m_Thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stop = true;
      }
      m_Cv.notify_one();
      m_Thread.join();
      (void)m_File.Close();
    }
    return m_LastError;
  }

  // The segment whose flush failed last, for the message.
  const std::string& failedPath() const { return m_FailedPath; }

 private:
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

  void Note(int error, const std::string& path) {
    if (error == 0) return;
    m_LastError = error;
    m_FailedPath = path;
  }

  void FlushOnce() {
    Commit c;
    if (!detail::LoadCommit(m_Record->file.page, &c, nullptr) || c.counter < 0) return;
    const auto counter = static_cast<std::int32_t>(c.counter);
    if (counter != m_Counter) {
      // The segments finished since the last flush are trimmed and closed:
      // each is flushed whole, with its directory entry.
      for (std::int32_t done = m_Counter < 0 ? 0 : m_Counter; done < counter; ++done) {
        const std::string path = SegmentPath(m_Names, done);
        Note(detail::SyncFileAndDirectory(path).error(), path);
      }
      const std::string path = SegmentPath(m_Names, counter);
      if (core::Status s = core::File::Open(path, O_RDONLY | O_NONBLOCK, &m_File); !s.ok()) {
        Note(s.error(), path);
        return;
      }
      m_Counter = counter;
      Note(detail::SyncFileAndDirectory(m_File).error(), path);
    }
    if (const int e = DataSync(m_File); e != 0) {
      Note(e, SegmentPath(m_Names, counter));
      return;
    }
    detail::StoreDurable(m_Record->file.page, ++m_Record->durableGeneration,
                         Durable{c.counter, c.committed, c.total});
    Note(DataSync(m_Record->file.file), RecordPath(m_Names));
  }

  Record* m_Record;
  const Names m_Names;
  const std::chrono::milliseconds m_Interval;
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_Stop = false;  // guarded by m_Mutex
  bool m_Wake = false;  // guarded by m_Mutex
  // Flusher thread only (and Stop after the join):
  core::File m_File;
  std::int32_t m_Counter = -1;
  int m_LastError = 0;
  std::string m_FailedPath;
  std::thread m_Thread;
};

Recorder::Recorder() { m_Writer.emplace(0, 0); }

Recorder::~Recorder() { (void)Close(); }

std::int32_t Recorder::CurrentSegmentCounter() const {
  return m_Writer ? m_Writer->CurrentSegmentCounter() : -1;
}

std::string Recorder::CurrentSegmentPath() const {
  const std::int32_t counter = CurrentSegmentCounter();
  return counter < 0 ? std::string() : SegmentPath(m_Names, counter);
}

const WriterFailure& Recorder::LastFailure() const {
  static const WriterFailure kNone{};
  return m_Writer ? m_Writer->LastFailure() : kNone;
}

std::int64_t Recorder::WritePosition() const { return m_Writer ? m_Writer->WritePosition() : 0; }

std::int64_t Recorder::TotalAccepted() const { return m_Writer ? m_Writer->TotalAccepted() : 0; }

Result Recorder::Fail(Result result, int error, const std::string& path, const std::string& what) {
  return detail::SetError(&m_Error, result, error, path, what);
}

Result Recorder::Open(const Names& names, const RecorderOptions& options) {
  m_Error = Error{};
  if (m_Open) return Fail(Result::kBusy, 0, m_RecordPath, "the recorder is open already");
  if (options.durability != Durability::kNone && options.durability != Durability::kSegment &&
      options.durability != Durability::kPeriodic) {
    return Fail(Result::kInvalidArgument, 0, "", "unknown durability mode");
  }
  if (options.durability == Durability::kPeriodic &&
      (options.flushInterval.count() <= 0 || options.flushBytes <= 0)) {
    return Fail(Result::kInvalidArgument, 0, "",
                "the periodic flush needs a positive interval and byte count");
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

    detail::RecordPage header{};
    std::memcpy(header.magic, detail::kMagic, sizeof header.magic);
    header.version = detail::kVersion;
    header.headerSize = static_cast<std::uint32_t>(detail::kHeaderSize);
    header.flags = names.enumerateExtension ? detail::kFlagEnumerate : 0;
    header.durability = static_cast<std::uint32_t>(options.durability);
    header.maximumFileSize = options.maximumFileSize;
    header.growthStep = MemMapFileIO::GrowthStepFor(
        options.fileSizeIncreaseSteps, MemMapFileIO::GetSystemAllocationGranularity());
    header.tableOffset = detail::kHeaderSize;
    const std::string boot = detail::BootId();
    std::memcpy(header.bootId, boot.data(), boot.size());
    // The writer opened from the closed state starts at segment 0.
    detail::StoreCommit(&header, 1, Commit{0, 0, 0, kLive});

    auto record = std::make_unique<Record>();
    if (Result r = detail::CreateRecord(m_RecordPath, header, &record->file, &m_Error);
        r != Result::kOk) {
      return r;
    }
    m_Generation = 1;
    m_Slots = record->file.page->commit;
    m_Record = std::move(record);
    if (options.durability != Durability::kNone) {
      if (core::Status s = detail::SyncFileAndDirectory(m_Record->file.file); !s.ok()) {
        detail::CloseRecord(&m_Record->file);
        m_Record.reset();
        m_Slots = nullptr;
        return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                                "cannot flush the record");
      }
    }

    m_Writer.reset();
    m_Writer.emplace(options.maximumFileSize, options.fileSizeIncreaseSteps);
    m_Writer->OpenWriterW(m_Stem16.c_str(), m_Extension16.c_str(), names.enumerateExtension);
  } catch (const std::bad_alloc&) {
    if (m_Record) detail::CloseRecord(&m_Record->file);
    m_Record.reset();
    if (m_Writer) m_Writer->Close();
    m_Slots = nullptr;
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  m_Open = true;
  m_Counter = m_Writer->CurrentSegmentCounter();
  m_Position = m_Writer->WritePosition();
  m_Total = m_Writer->TotalAccepted();
  m_SegmentStart = 0;
  m_Unflushed = 0;
  PublishCommit(kLive);
  if (options.durability == Durability::kPeriodic) {
    try {
      m_Flusher = std::make_unique<Flusher>(m_Record.get(), m_Names, options.flushInterval);
      m_Periodic = true;
    } catch (...) {
      (void)Close();
      return Fail(Result::kNoMemory, 0, "", "cannot start the flusher");
    }
  }
  return Result::kOk;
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
    CommitPosition();
    return result;
  }
  m_Position = position;
  m_Total = total;
  PublishCommit(kLive);
  if (m_Periodic) {
    m_Unflushed += numberOfBytes;
    if (m_Unflushed >= m_Options.flushBytes) {
      m_Unflushed = 0;
      m_Flusher->Wake();
    }
  }
  return result;
}

void Recorder::CommitPosition() {
  NoteSegmentChange();
  m_Position = m_Writer->WritePosition();
  m_Total = m_Writer->TotalAccepted();
  PublishCommit(kLive);
}

void Recorder::NoteSegmentChange() {
  const std::int32_t counter = m_Writer->CurrentSegmentCounter();
  if (counter == m_Counter || counter < 0) return;
  // The segment m_Counter is finished (trimmed and closed by the writer):
  // its length goes into the table before the record names its successor.
  const std::int64_t start = m_Writer->TotalAccepted() - m_Writer->WritePosition();
  if (m_Counter >= 0) {
    const std::int64_t length = counter == m_Counter + 1 ? start - m_SegmentStart : -1;
    if (core::Status s = detail::WriteSegmentLength(m_Record->file.file, m_Record->tableOffset,
                                                    m_Counter, length);
        !s.ok()) {
      (void)detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                             "cannot write the segment table");
    }
    if (m_Options.durability == Durability::kSegment) {
      (void)FlushClosedSegment(m_Counter, length, start);
    }
  }
  m_SegmentStart = start;
  m_Counter = counter;
}

Result Recorder::FlushClosedSegment(std::int32_t counter, std::int64_t length,
                                    std::int64_t totalAtEnd) {
  const std::string path = SegmentPath(m_Names, counter);
  if (core::Status s = detail::SyncFileAndDirectory(path); !s.ok()) {
    return detail::SetError(&m_Error, Result::kIoError, s, path, "cannot flush the segment");
  }
  detail::StoreDurable(m_Record->file.page, ++m_Record->durableGeneration,
                       Durable{counter, length, totalAtEnd});
  if (core::Status s = m_Record->file.file.DataSync(); !s.ok()) {
    return detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath, "cannot flush the record");
  }
  return Result::kOk;
}

Result Recorder::Rotate() {
  m_Error = Error{};
  if (!m_Open) return Fail(Result::kNotOpen, 0, "", "the recorder is not open");
  try {
    m_Writer->OpenWriterW(m_Stem16.c_str(), m_Extension16.c_str(), m_Names.enumerateExtension);
  } catch (const std::bad_alloc&) {
    CommitPosition();
    return Fail(Result::kNoMemory, 0, "", "out of memory");
  }
  CommitPosition();
  return m_Error.result;
}

Result Recorder::Close() {
  if (!m_Open) return Result::kOk;
  m_Error = Error{};
  Result result = Result::kOk;
  if (m_Flusher) {
    const int e = m_Flusher->Stop();
    if (e != 0) result = Fail(Result::kIoError, e, m_Flusher->failedPath(), "a flush failed");
    m_Flusher.reset();
    m_Periodic = false;
  }
  // The writer trims the last segment; its position and total stay.
  m_Writer->Close();
  m_Position = m_Writer->WritePosition();
  m_Total = m_Writer->TotalAccepted();
  if (m_Counter >= 0) {
    if (core::Status s = detail::WriteSegmentLength(m_Record->file.file, m_Record->tableOffset,
                                                    m_Counter, m_Position);
        !s.ok()) {
      result = detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                                "cannot write the segment table");
    }
  }
  if (m_Options.durability != Durability::kNone && m_Counter >= 0) {
    if (Result r = FlushClosedSegment(m_Counter, m_Position, m_Total); r != Result::kOk) {
      result = r;
    }
  }
  PublishCommit(kClosed);
  if (m_Options.durability != Durability::kNone) {
    if (core::Status s = m_Record->file.file.DataSync(); !s.ok()) {
      result =
          detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath, "cannot flush the record");
    }
  }
  detail::CloseRecord(&m_Record->file);
  m_Record.reset();
  m_Slots = nullptr;
  m_Open = false;
  return result;
}

}  // namespace MemMappedFileIO::recording
