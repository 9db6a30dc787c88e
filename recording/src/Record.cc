#include "Record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "MemMappedFileIO/common/Crc32c.h"

namespace MemMappedFileIO::recording::detail {

namespace {

template <typename Slot, typename Out, typename Copy>
bool LoadPair(const Slot (&slots)[2], Out* out, std::uint64_t* generation, Copy copy) {
  // Any slot whose seq is even and did not change while its fields were
  // read holds one whole update; the newer of two such is the latest. A
  // reader that found none (it lost a race with the writer on both slots,
  // or a first update is in progress) tries again.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t best = 0;
    Out bestOut{};
    bool moving = false;  // a slot is being written, or changed as it was read
    for (const Slot& constSlot : slots) {
      Slot& s = const_cast<Slot&>(constSlot);
      const std::uint64_t before = Ref(s.seq).load(std::memory_order_acquire);
      if (before % 2 != 0) moving = true;
      if (before == 0 || before % 2 != 0) continue;
      Out o{};
      // The fields are loaded with acquire order, so the second look at seq
      // comes after them.
      copy(s, &o);
      const std::uint64_t after = Ref(s.seq).load(std::memory_order_relaxed);
      if (after != before) moving = true;
      if (after == before && before > best) {
        best = before;
        bestOut = o;
      }
    }
    if (best != 0) {
      *out = bestOut;
      if (generation != nullptr) *generation = best / 2;
      return true;
    }
    // Neither slot was ever written (the durable pair of a recording that
    // flushed nothing): nothing to wait for.
    if (!moving) return false;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace

bool LoadCommit(const RecordPage* page, Commit* out, std::uint64_t* generation) {
  return LoadPair(page->commit, out, generation, [](CommitSlot& s, Commit* o) {
    o->counter = Ref(s.counter).load(std::memory_order_acquire);
    o->committed = Ref(s.committed).load(std::memory_order_acquire);
    o->total = Ref(s.total).load(std::memory_order_acquire);
    o->state = Ref(s.state).load(std::memory_order_acquire);
  });
}

bool LoadDurable(const RecordPage* page, Durable* out, std::uint64_t* generation) {
  return LoadPair(page->durable, out, generation, [](DurableSlot& s, Durable* o) {
    o->counter = Ref(s.counter).load(std::memory_order_acquire);
    o->bytes = Ref(s.bytes).load(std::memory_order_acquire);
    o->total = Ref(s.total).load(std::memory_order_acquire);
  });
}

std::string BootId() {
  core::File file;
  if (!core::File::Open("/proc/sys/kernel/random/boot_id", O_RDONLY, &file).ok()) return {};
  char buf[64];
  std::size_t n = 0;
  if (!file.Read(buf, sizeof buf, &n).ok() || n == 0) return {};
  std::string id(buf, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\0')) id.pop_back();
  if (id.size() >= sizeof(RecordPage::bootId)) id.resize(sizeof(RecordPage::bootId) - 1);
  return id;
}

Result SetError(Error* error, Result result, int errnum, const std::string& path,
                const std::string& what) {
  if (error == nullptr) return result;
  error->result = result;
  error->error = errnum;
  error->service.clear();
  error->systemCall.clear();
  error->path = path;
  if (result == Result::kOk) {
    error->message.clear();
    return result;
  }
  std::string message = path.empty() ? what : path + ": " + what;
  if (errnum != 0) {
    message += " (";
    message += std::strerror(errnum);
    message += ")";
  }
  error->message = std::move(message);
  return result;
}

Result SetError(Error* error, Result result, const core::Status& status, const std::string& path,
                const std::string& what) {
  if (error == nullptr) return result;
  SetError(error, result, status.error(), path, what);
  error->systemCall = status.systemCall();
  return result;
}

namespace {

Result MapPage(core::File&& file, bool writable, const std::string& path, RecordFile* out,
               Error* error) {
  core::Mapping mapping;
  if (core::Status s =
          core::Mapping::Map(file, 0, static_cast<std::size_t>(kHeaderSize), writable, &mapping);
      !s.ok()) {
    return SetError(error, Result::kIoError, s, path, "cannot map the record");
  }
  out->page = static_cast<RecordPage*>(mapping.data());
  out->mapping = std::move(mapping);
  out->file = std::move(file);
  out->writable = writable;
  return Result::kOk;
}

}  // namespace

bool IsLocked(const core::File& file) {
  bool locked = false;
  return file.IsLocked(&locked).ok() && locked;
}

Result OpenRecord(const std::string& path, const Names& names, bool writable, bool lock,
                  RecordFile* file, Error* error, bool acceptEmpty) {
  // Never through a link: a record is a file of the recording's own.
  core::File f;
  if (core::Status s = core::File::Open(
          path, (writable || lock ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW, &f);
      !s.ok()) {
    if (s.error() == ENOENT) return SetError(error, Result::kNoRecord, 0, path, "no record");
    if (s.error() == ELOOP) {
      return SetError(error, Result::kBadRecord, 0, path, "not a record (a symbolic link)");
    }
    return SetError(error, Result::kIoError, s, path, "cannot open the record");
  }
  struct stat st;
  if (!f.Stat(&st).ok() || !S_ISREG(st.st_mode)) {
    return SetError(error, Result::kBadRecord, 0, path, "not a record (not a regular file)");
  }
  if (st.st_size != 0 && st.st_size < kHeaderSize) {
    return SetError(error, Result::kBadRecord, 0, path, "not a record (too short)");
  }
  if (lock) {
    if (core::Status s = f.Lock(); !s.ok()) {
      if (s.error() == EAGAIN || s.error() == EACCES) {
        return SetError(error, Result::kBusy, 0, path, "held by a live recorder");
      }
      return SetError(error, Result::kIoError, s, path, "cannot lock the record");
    }
  }
  if (st.st_size == 0) {
    // A recorder stopped between creating the record and writing its page.
    if (!acceptEmpty) {
      return SetError(error, Result::kNoRecord, 0, path, "nothing recorded (the record is empty)");
    }
    file->file = std::move(f);
    file->page = nullptr;
    file->writable = writable;
    file->empty = true;
    return Result::kOk;
  }
  if (Result r = MapPage(std::move(f), writable, path, file, error); r != Result::kOk) return r;
  // The fields are copied out before any check, so that a message never
  // reads the page after it was unmapped.
  const RecordPage* page = file->page;
  char magic[sizeof kMagic];
  std::memcpy(magic, page->magic, sizeof magic);
  const std::uint32_t version = page->version;
  const std::uint32_t headerSize = page->headerSize;
  const std::int64_t tableOffset = page->tableOffset;
  const bool enumerate = (page->flags & kFlagEnumerate) != 0;
  const std::uint32_t entrySize = page->entrySize;
  const std::uint32_t timePoints = page->timePoints;
  const std::uint32_t hookMode = page->hookMode;
  const bool patternEnds =
      std::memchr(page->outputPattern, '\0', sizeof page->outputPattern) != nullptr;
  std::string refusal;
  if (std::memcmp(magic, kMagic, sizeof kMagic) != 0) {
    refusal = "not a record (wrong magic)";
  } else if (version < kOldestVersion || version > kVersion) {
    refusal = "record format version " + std::to_string(version) + " is not supported";
  } else if (headerSize != kHeaderSize) {
    refusal = "record header size " + std::to_string(headerSize) + " is not supported (" +
              std::to_string(kHeaderSize) + " expected)";
  } else if (tableOffset < kHeaderSize || tableOffset % 8 != 0 || tableOffset > st.st_size) {
    refusal = "record table offset " + std::to_string(tableOffset) +
              " is out of range (the file holds " + std::to_string(st.st_size) + " bytes)";
  } else if (enumerate != names.enumerateExtension) {
    refusal = "record of the other naming mode";
  } else if (version >= 3 && (timePoints == 0 || timePoints > kMaxTimePoints)) {
    refusal = "record time points per entry " + std::to_string(timePoints) +
              " out of range (1 to " + std::to_string(kMaxTimePoints) + ")";
  } else if (version >= 3 && entrySize != EntrySizeWithPoints(timePoints)) {
    refusal = "record table entry size " + std::to_string(entrySize) + " is not " +
              std::to_string(EntrySizeWithPoints(timePoints)) + " (for " +
              std::to_string(timePoints) + " time points)";
  } else if (version >= 3 && hookMode > kHighestHookMode) {
    refusal = "record hook mode " + std::to_string(hookMode) + " is not known";
  } else if (version >= 3 && !patternEnds) {
    refusal = "record hook output pattern is not terminated";
  } else if (version >= 3 && hookMode == static_cast<std::uint32_t>(HookMode::kOutputPattern) &&
             std::string_view(page->outputPattern).find("{}") == std::string_view::npos) {
    // A recorder refuses such a pattern: it would name one fixed file for
    // every segment, a file no segment's hook left.
    refusal = "record hook output pattern '" + std::string(page->outputPattern) +
              "' holds no {} (the segment's path)";
  }
  if (!refusal.empty()) {
    CloseRecord(file);
    return SetError(error, Result::kBadRecord, 0, path, refusal);
  }
  file->names = names;
  file->version = version;
  file->tableOffset = tableOffset;
  file->entrySize = version >= 3 ? std::int64_t{entrySize} : EntrySize(version);
  file->timePoints = version >= 3 ? timePoints : 0;
  return Result::kOk;
}

Result CreateRecord(const std::string& path, const RecordPage& header,
                    const std::string& firstSegment, RecordFile* file, Error* error) {
  // A new record, or an empty one (a recorder stopped inside its start)
  // taken over; never a file reached through a link (a dangling one
  // included), nor one with another name as well.
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW;
  core::File f;
  core::Status s = core::File::Open(path, kFlags | O_CREAT | O_EXCL, &f, 0666);
  const bool created = s.ok();
  if (!s.ok() && s.error() == EEXIST) s = core::File::Open(path, kFlags, &f);
  if (!s.ok()) {
    if (s.error() == ELOOP) {
      return SetError(error, Result::kIoError, 0, path,
                      "a symbolic link in place of the record; not followed");
    }
    return SetError(error, Result::kIoError, s, path, "cannot create the record");
  }
  if (s = f.Lock(); !s.ok()) {
    if (s.error() == EAGAIN || s.error() == EACCES) {
      return SetError(error, Result::kBusy, 0, path, "the recording is held by a live recorder");
    }
    return SetError(error, Result::kIoError, s, path, "cannot lock the record");
  }
  struct stat st;
  if (!f.Stat(&st).ok() || !S_ISREG(st.st_mode)) {
    return SetError(error, Result::kIoError, 0, path, "the record is not a regular file");
  }
  if (!created && !core::IsSoleRegular(st)) {
    return SetError(error, Result::kIoError, 0, path,
                    "the record has other names (hard links); not replaced");
  }
  // An earlier recording of the names is never started over: its record
  // holds something, or a regular file has its first segment's name (a
  // link or another kind of file there is the writer's to refuse, as a
  // segment it cannot create). Looked at under the lock, so that no
  // recorder closing now is missed.
  struct stat first;
  const bool recordHolds = !created && st.st_size > 0;
  if (recordHolds || (core::LstatPath(firstSegment, &first).ok() && S_ISREG(first.st_mode))) {
    // A record this call made is its own to remove again.
    if (created) (void)core::Remove(path);
    return SetError(error, Result::kExists, 0, recordHolds ? path : firstSegment,
                    std::string(recordHolds ? "a recording of these names exists"
                                            : "a segment of these names exists") +
                        "; a new recording does not start over it: continue it or replace it, "
                        "or choose other names");
  }
  // The page is written, not only sized, so that its blocks are allocated
  // and a store into the mapping can never fault on a full disk. The file
  // is never cut below one page (only the old table past it), so that a
  // reader that still maps the page of an earlier recording cannot fault.
  static_assert(sizeof(RecordPage) <= kHeaderSize);
  char buffer[kHeaderSize] = {};
  std::memcpy(buffer, &header, sizeof header);
  // A record that could not be made whole held nothing before (this call
  // made it, or it was empty): it goes again, under the lock, so that it
  // does not stand for a recording.
  core::Status written = f.WriteAt(buffer, sizeof buffer, 0);
  if (written.ok()) written = f.Cut(kHeaderSize);
  if (!written.ok()) {
    (void)core::Remove(path);
    return SetError(error, Result::kIoError, written, path, "cannot write the record");
  }
  if (Result r = MapPage(std::move(f), true, path, file, error); r != Result::kOk) {
    (void)core::Remove(path);
    return r;
  }
  file->version = header.version;
  file->tableOffset = header.tableOffset;
  file->timePoints = header.version >= 3 ? header.timePoints : 0;
  file->entrySize =
      header.version >= 3 ? std::int64_t{header.entrySize} : EntrySize(header.version);
  return Result::kOk;
}

void CloseRecord(RecordFile* file) {
  file->empty = false;
  file->mapping.Reset();
  file->page = nullptr;
  (void)file->file.Close();
}

namespace {

// Makes the entries of the segments before `counter` that the file lacks
// exist, marked unknown (never left as zero lengths, which would read as
// empty segments: a table write that failed, a table cut short), and says
// whether the file holds the entry of `counter` whole.
core::Status MarkMissingEntries(const RecordFile& record, std::int32_t counter, bool* whole) {
  std::int64_t size = 0;
  if (core::Status s = record.file.Length(&size); !s.ok()) return s;
  const std::int64_t e = record.entrySize;
  std::int64_t k = size > record.tableOffset ? (size - record.tableOffset) / e : 0;
  *whole = k > counter;
  if (k >= counter) return {};
  unsigned char gap[kMaxEntrySize] = {};
  std::memcpy(gap, &kUnknownLength, sizeof kUnknownLength);
  for (; k < counter; ++k) {
    if (core::Status s =
            record.file.WriteAt(gap, static_cast<std::size_t>(e), record.tableOffset + e * k);
        !s.ok()) {
      return s;
    }
  }
  return {};
}

// Writes `size` bytes at `field` of segment `counter`'s entry, once the
// entry exists: an entry new to the file is written whole, `length` at its
// start and the rest zeros but for the field, so that the table never ends
// in part of one.
core::Status WriteEntryField(const RecordFile& record, std::int32_t counter, std::int64_t field,
                             const void* value, std::size_t size,
                             std::int64_t length = kUnknownLength) {
  if (counter < 0) return core::Status::Failed(core::Syscall::kPwrite, EINVAL, record.file.path());
  const std::int64_t at = record.tableOffset + record.entrySize * counter;
  bool whole = false;
  if (core::Status s = MarkMissingEntries(record, counter, &whole); !s.ok()) return s;
  if (whole) return record.file.WriteAt(value, size, at + field);
  unsigned char entry[kMaxEntrySize] = {};
  std::memcpy(entry, &length, sizeof length);
  std::memcpy(entry + field, value, size);
  return record.file.WriteAt(entry, static_cast<std::size_t>(record.entrySize), at);
}

}  // namespace

core::Status WriteSegmentLength(const RecordFile& record, std::int32_t counter,
                                std::int64_t length) {
  // The rest of an entry the file holds is kept (the CRC, the times).
  return WriteEntryField(record, counter, 0, &length, sizeof length, length);
}

std::uint32_t TimePointsFor(std::int64_t maximumFileSize, std::int64_t growthStep) {
  if (maximumFileSize <= 0 || growthStep <= 0) return 1;
  const std::int64_t steps = maximumFileSize / growthStep + (maximumFileSize % growthStep != 0);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(steps, 1, kMaxTimePoints));
}

core::Status WriteSegmentStart(const RecordFile& record, std::int32_t counter, std::int64_t time) {
  if (record.version < 3) return {};
  // The first-byte time, then (as one write where the entry is new) the
  // first point and the count.
  unsigned char start[kEntryPointsAt + 16 - kEntryFirstTimeAt] = {};
  const std::uint32_t one = 1;
  std::memcpy(start, &time, sizeof time);
  std::memcpy(start + (kEntryPointCountAt - kEntryFirstTimeAt), &one, sizeof one);
  std::memcpy(start + (kEntryPointsAt - kEntryFirstTimeAt), &time, sizeof time);
  bool whole = false;
  if (core::Status s = MarkMissingEntries(record, counter, &whole); !s.ok()) return s;
  if (!whole) return WriteEntryField(record, counter, kEntryFirstTimeAt, start, sizeof start);
  // An entry there already (written by an earlier run of the counter) keeps
  // its hook state word: the fields go one by one, the count last.
  const TimePoint first{time, 0};
  const std::int64_t at = record.tableOffset + record.entrySize * counter;
  if (core::Status s = record.file.WriteAt(&time, sizeof time, at + kEntryFirstTimeAt); !s.ok()) {
    return s;
  }
  if (core::Status s = record.file.WriteAt(&first, sizeof first, at + kEntryPointsAt); !s.ok()) {
    return s;
  }
  return record.file.WriteAt(&one, sizeof one, at + kEntryPointCountAt);
}

core::Status WriteSegmentPoint(const RecordFile& record, std::int32_t counter, std::uint32_t index,
                               const TimePoint& point) {
  if (record.version < 3) return {};
  if (index == 0 || index >= record.timePoints) {
    return core::Status::Failed(core::Syscall::kPwrite, EINVAL, record.file.path());
  }
  static_assert(sizeof(TimePoint) == 16);
  if (core::Status s = WriteEntryField(record, counter, kEntryPointsAt + 16 * std::int64_t{index},
                                       &point, sizeof point);
      !s.ok()) {
    return s;
  }
  const std::uint32_t count = index + 1;
  return WriteEntryField(record, counter, kEntryPointCountAt, &count, sizeof count);
}

core::Status WriteSegmentLastTime(const RecordFile& record, std::int32_t counter,
                                  std::int64_t time) {
  if (record.version < 3) return {};
  return WriteEntryField(record, counter, kEntryLastTimeAt, &time, sizeof time);
}

core::Status WriteSegmentHookState(const RecordFile& record, std::int32_t counter,
                                   std::uint32_t state) {
  if (record.version < 3) {
    return core::Status::Failed(core::Syscall::kPwrite, EINVAL, record.file.path());
  }
  return WriteEntryField(record, counter, kEntryHookStateAt, &state, sizeof state);
}

core::Status WriteSegmentChecksum(const RecordFile& record, std::int32_t counter,
                                  std::uint32_t crc) {
  if (counter < 0) return core::Status::Failed(core::Syscall::kPwrite, EINVAL, record.file.path());
  if (record.entrySize == 8) return {};
  unsigned char part[8];
  std::memcpy(part, &crc, 4);
  std::memcpy(part + 4, &kEntryChecksummed, 4);
  return record.file.WriteAt(part, sizeof part,
                             record.tableOffset + record.entrySize * counter + 8);
}

namespace {

// One whole entry of `record` as the file holds it.
void ParseEntry(const RecordFile& record, const unsigned char* raw, TableEntry* e) {
  std::memcpy(&e->length, raw, 8);
  if (record.version < 2) return;
  std::uint32_t flags = 0;
  std::memcpy(&e->crc, raw + 8, 4);
  std::memcpy(&flags, raw + 12, 4);
  e->checksummed = (flags & kEntryChecksummed) != 0;
  if (!e->checksummed) e->crc = 0;
  if (record.version < 3) return;
  std::uint32_t count = 0;
  std::memcpy(&e->firstTime, raw + kEntryFirstTimeAt, 8);
  std::memcpy(&e->lastTime, raw + kEntryLastTimeAt, 8);
  std::memcpy(&count, raw + kEntryPointCountAt, 4);
  std::memcpy(&e->hookState, raw + kEntryHookStateAt, 4);
  e->points.resize(std::min(count, record.timePoints));
  for (std::size_t k = 0; k < e->points.size(); ++k) {
    std::memcpy(&e->points[k], raw + kEntryPointsAt + 16 * k, sizeof(TimePoint));
  }
}

}  // namespace

core::Status ReadTable(const RecordFile& record, std::int32_t count,
                       std::vector<TableEntry>* entries) {
  entries->assign(count > 0 ? static_cast<std::size_t>(count) : 0, TableEntry{});
  if (count <= 0) return {};
  const auto size = static_cast<std::size_t>(record.entrySize);
  std::vector<unsigned char> raw(entries->size() * size);
  std::size_t got = 0;
  // Entries past the end of the file were never written; a partly read
  // entry and the ones after it stay unwritten.
  if (core::Status s = record.file.ReadAt(raw.data(), raw.size(), record.tableOffset, &got);
      !s.ok()) {
    return s;
  }
  for (std::size_t i = 0; i < got / size; ++i) {
    TableEntry& e = (*entries)[i];
    std::memcpy(&e.length, raw.data() + i * size, 8);
    ParseEntry(record, raw.data() + i * size, &e);
  }
  return {};
}

core::Status ReadSegment(const RecordFile& record, std::int32_t counter, TableEntry* entry) {
  *entry = TableEntry{};
  if (counter < 0) return {};
  unsigned char raw[kMaxEntrySize];
  const auto size = static_cast<std::size_t>(record.entrySize);
  std::size_t got = 0;
  if (core::Status s =
          record.file.ReadAt(raw, size, record.tableOffset + record.entrySize * counter, &got);
      !s.ok()) {
    return s;
  }
  if (got == size) ParseEntry(record, raw, entry);  // else not (all) written
  return {};
}

core::Status ReadSegmentEntry(const RecordFile& record, std::int32_t counter, std::int64_t* entry) {
  *entry = kUnknownLength;
  if (counter < 0) return {};
  std::int64_t value = kUnknownLength;
  std::size_t got = 0;
  if (core::Status s = record.file.ReadAt(&value, sizeof value,
                                          record.tableOffset + record.entrySize * counter, &got);
      !s.ok()) {
    return s;
  }
  if (got == sizeof value) *entry = value;  // else past the end: never written
  return {};
}

std::int64_t TableEntries(const RecordFile& record) {
  std::int64_t size = 0;
  if (!record.file.Length(&size).ok()) return -1;
  return size > record.tableOffset ? (size - record.tableOffset) / record.entrySize : 0;
}

core::Status ChecksumFile(const std::string& path, std::int64_t length, std::uint32_t* crc) {
  core::File file;
  if (core::Status s = core::File::OpenRegular(path, O_RDONLY | O_NONBLOCK, &file); !s.ok()) {
    return s;
  }
  return ChecksumFile(file, length, crc);
}

core::Status ChecksumFile(const core::File& file, std::int64_t length, std::uint32_t* crc,
                          std::int64_t from) {
  // Read in pieces that stay in the core's own cache, so that the copy out
  // of the page cache and the sum over it touch memory once; uninitialised,
  // as each piece is read before it is summed.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  const std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kPiece]);
  if (!buffer) return core::Status::Failed(core::Syscall::kPread, ENOMEM, file.path());
  std::uint32_t c = from > 0 ? *crc : 0;
  for (std::int64_t at = from > 0 ? from : 0; at < length;) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(length - at, std::int64_t{kPiece}));
    std::size_t got = 0;
    if (core::Status s = file.ReadAt(buffer.get(), want, at, &got); !s.ok()) return s;
    if (got == 0) return core::Status::Failed(core::Syscall::kPread, ENODATA, file.path());
    c = common::Crc32c(c, buffer.get(), got);
    at += static_cast<std::int64_t>(got);
  }
  *crc = c;
  return {};
}

namespace {

// The version-3 fields of the header and of the entries, as far as they
// can be taken: a time at or below 0 is unknown, and so is a last-byte
// time before the first; the points are taken while both their fields
// ascend (the first (first-byte time, 0) or later), within the segment's
// bytes (`committed` for the last). A point being written as the record is
// read, or one a crash cut short, ends the list there.
void TakeTimes(const RecordFile& file, const std::vector<TableEntry>& entries,
               std::int64_t committed, RecordInfo* r) {
  const std::size_t n = entries.size();
  r->segmentFirstTimes.assign(n, 0);
  r->segmentLastTimes.assign(n, 0);
  r->segmentTimePoints.assign(n, {});
  r->segmentHookStates.assign(n, 0);
  if (file.version < 3) return;
  const RecordPage* page = file.page;
  r->timePointsPerSegment = file.timePoints;
  r->hookMode = static_cast<HookMode>(page->hookMode);  // checked at open
  if (r->hookMode == HookMode::kOutputPattern) {
    r->hookOutputPattern.assign(page->outputPattern,
                                strnlen(page->outputPattern, sizeof page->outputPattern));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const TableEntry& e = entries[i];
    r->segmentHookStates[i] = e.hookState;
    const std::int64_t first = e.firstTime > 0 ? e.firstTime : 0;
    r->segmentFirstTimes[i] = first;
    std::int64_t bytes = i + 1 == n ? committed : e.length;
    if (IsRemovedEntry(bytes)) bytes = RemovedLength(bytes);
    std::vector<TimePoint>& points = r->segmentTimePoints[i];
    for (const TimePoint& p : e.points) {
      const bool ascends = points.empty()
                               ? first > 0 && p.time == first && p.offset == 0
                               : p.time > points.back().time && p.offset > points.back().offset;
      if (!ascends || (bytes != kUnknownLength && p.offset >= bytes)) break;
      points.push_back(p);
    }
    const std::int64_t latest = points.empty() ? first : points.back().time;
    r->segmentLastTimes[i] = e.lastTime > 0 && e.lastTime >= latest ? e.lastTime : 0;
  }
}

}  // namespace

Result ReadInfo(const RecordFile& file, RecordInfo* info, Error* error) {
  if (file.empty) {
    RecordInfo r;
    r.locked = IsLocked(file.file);
    *info = std::move(r);
    return Result::kOk;
  }
  const RecordPage* page = file.page;
  Commit c;
  if (!LoadCommit(page, &c, nullptr)) {
    return SetError(error, Result::kBadRecord, 0, "", "the record holds no whole commit");
  }
  Durable d;
  if (!LoadDurable(page, &d, nullptr)) d = Durable{};
  RecordInfo r;
  r.version = file.version;
  r.enumerateExtension = (page->flags & kFlagEnumerate) != 0;
  r.durability = static_cast<Durability>(page->durability);
  r.maximumFileSize = page->maximumFileSize;
  r.growthStep = page->growthStep;
  r.state = c.state == static_cast<std::uint32_t>(RecordState::kClosed) ? RecordState::kClosed
                                                                        : RecordState::kLive;
  if (c.counter < -1 || c.counter > INT32_MAX || c.committed < 0 || c.total < c.committed) {
    return SetError(error, Result::kBadRecord, 0, "", "the record's commit is out of range");
  }
  // The table bounds the counter: a recorder writes the entry of every
  // finished segment before naming a later one, so the file holds them
  // all (the last finished one may be a counter the writer skipped).
  const std::int64_t entries = TableEntries(file);
  if (entries < 0) return SetError(error, Result::kIoError, EIO, "", "cannot read the record");
  // Past the table, a counter counts only as far as its segment files
  // exist: a table entry that could not be written (a full disk) leaves the
  // segment's own length to go by, and a forged counter stops at the first
  // file that is not there, before anything is sized by it.
  bool filesCover = c.counter > entries + 1 && !file.names.stem.empty();
  for (std::int64_t k = entries; filesCover && k < c.counter; ++k) {
    filesCover = core::IsRegularEntry(SegmentPath(file.names, static_cast<std::int32_t>(k)));
  }
  if (c.counter > entries + 1 && !filesCover) {
    return SetError(error, Result::kBadRecord, 0, "",
                    "the record names segment " + std::to_string(c.counter) +
                        " as its last, but its segment table holds only " +
                        std::to_string(entries) + " entries");
  }
  r.counter = static_cast<std::int32_t>(c.counter);
  r.committed = c.committed;
  r.total = c.total;
  r.durableCounter =
      static_cast<std::int32_t>(d.counter < -1 || d.counter > INT32_MAX ? -1 : d.counter);
  r.durableBytes = d.bytes;
  // The entries of the finished segments, and of the last one when the
  // table holds it (a closed recording, or one retention thinned out).
  const std::int32_t read = r.counter < 0 ? 0 : (r.counter < entries ? r.counter + 1 : r.counter);
  std::vector<TableEntry> entryList;
  if (read > 0) {
    if (core::Status s = ReadTable(file, read, &entryList); !s.ok()) {
      return SetError(error, Result::kIoError, s, "", "cannot read the segment table");
    }
  }
  entryList.resize(static_cast<std::size_t>(r.counter + 1));
  std::vector<std::int64_t> table(entryList.size());
  r.segmentChecksums.assign(entryList.size(), kNoChecksum);
  for (std::size_t i = 0; i < entryList.size(); ++i) {
    table[i] = entryList[i].length;
    // A CRC counts only beside a length: a removed or unknown one has
    // nothing to check it against.
    if (entryList[i].checksummed && entryList[i].length >= 0) {
      r.segmentChecksums[i] = entryList[i].crc;
    }
  }
  TakeTimes(file, entryList, r.counter >= 0 ? r.committed : 0, &r);
  r.segmentRemoved.assign(table.size(), false);
  r.segmentLengths.assign(static_cast<std::size_t>(r.counter > 0 ? r.counter : 0), kUnknownLength);
  // The lengths add up to the total: exactly when all are known, at most
  // when some are not.
  std::int64_t sum = r.counter >= 0 ? r.committed : 0;
  bool allKnown = true;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::int64_t length = table[i];
    if (IsRemovedEntry(length)) {
      r.segmentRemoved[i] = true;
      length = RemovedLength(length);
    }
    if (i + 1 == table.size()) break;  // the last: its committed bytes count
    r.segmentLengths[i] = length;
    if (length == kUnknownLength) {
      allKnown = false;
      continue;
    }
    if (__builtin_add_overflow(sum, length, &sum)) sum = INT64_MAX;
  }
  if (sum > r.total || (allKnown && sum != r.total)) {
    return SetError(error, Result::kBadRecord, 0, "",
                    "the record's segment table does not add up: its segments hold " +
                        std::string(sum == INT64_MAX ? "more than 2^63" : std::to_string(sum)) +
                        " bytes, its total says " + std::to_string(r.total));
  }
  r.locked = IsLocked(file.file);
  *info = std::move(r);
  return Result::kOk;
}

std::int64_t FileSize(const std::string& path) {
  std::int64_t size = -1;
  return core::PathLength(path, &size).ok() ? size : -1;
}

core::Status CutFile(const std::string& path, std::int64_t length) {
  core::File file;
  if (core::Status s = core::File::Open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW, &file); !s.ok()) {
    return s;
  }
  return file.Cut(length);
}

core::Status SyncFileAndDirectory(const core::File& file) {
  if (core::Status s = file.Sync(); !s.ok()) return s;
  return core::SyncDirectoryOf(file.path());
}

core::Status SyncFileAndDirectory(const std::string& path) {
  core::File file;
  if (core::Status s = core::File::Open(path, O_RDONLY | O_NONBLOCK, &file); !s.ok()) return s;
  return SyncFileAndDirectory(file);
}

}  // namespace MemMappedFileIO::recording::detail
