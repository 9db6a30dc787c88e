// The segment table's entries, written and read field by field as the
// record's layout places them. Only the lifecycle unit writes them.
#include "SegmentTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace MemMappedFileIO::recording::detail {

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

}  // namespace MemMappedFileIO::recording::detail
