// What a record holds, read and checked as untrusted input.
#include <cstring>
#include <string>
#include <vector>

#include "Lifecycle.h"
#include "Record.h"

namespace MemMappedFileIO::recording::detail {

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

// Checks the commit `c` against the table of `file` (*entries: the whole
// entries the file holds).
Result CheckCommit(const RecordFile& file, const Commit& c, std::int64_t* entries, Error* error) {
  if (c.counter < -1 || c.counter > INT32_MAX || c.committed < 0 || c.total < c.committed) {
    return SetError(error, Result::kBadRecord, 0, "", "the record's commit is out of range");
  }
  // The table bounds the counter: a recorder writes the entry of every
  // finished segment before naming a later one, so the file holds them
  // all (the last finished one may be a counter the writer skipped).
  *entries = TableEntries(file);
  if (*entries < 0) return SetError(error, Result::kIoError, EIO, "", "cannot read the record");
  // Past the table, a counter counts only as far as its segment files
  // exist: a table entry that could not be written (a full disk) leaves the
  // segment's own length to go by, and a forged counter stops at the first
  // file that is not there, before anything is sized by it.
  bool filesCover = c.counter > *entries + 1 && !file.names.stem.empty();
  for (std::int64_t k = *entries; filesCover && k < c.counter; ++k) {
    filesCover = core::IsRegularEntry(SegmentPath(file.names, static_cast<std::int32_t>(k)));
  }
  if (c.counter > *entries + 1 && !filesCover) {
    return SetError(error, Result::kBadRecord, 0, "",
                    "the record names segment " + std::to_string(c.counter) +
                        " as its last, but its segment table holds only " +
                        std::to_string(*entries) + " entries");
  }
  return Result::kOk;
}

// The lengths, removals and CRCs of the segments 0..r->counter from their
// entries (a segment's life, as the lifecycle reads it), checked against
// the total: the lengths add up to it exactly when all are known, at most
// when some are not.
Result TakeLengths(const std::vector<TableEntry>& entries, RecordInfo* r, Error* error) {
  const std::size_t n = entries.size();
  r->segmentChecksums.assign(n, kNoChecksum);
  r->segmentRemoved.assign(n, false);
  r->segmentLengths.assign(static_cast<std::size_t>(r->counter > 0 ? r->counter : 0),
                           kUnknownLength);
  std::int64_t sum = r->counter >= 0 ? r->committed : 0;
  bool allKnown = true;
  for (std::size_t i = 0; i < n; ++i) {
    const SegmentLife life = LifeOfEntry(entries[i], false);
    r->segmentRemoved[i] = life.Retired();
    // A CRC counts only beside a length: a removed or unknown one has
    // nothing to check it against.
    if (life.summed) r->segmentChecksums[i] = entries[i].crc;
    if (i + 1 == n) break;  // the last: its committed bytes count
    r->segmentLengths[i] = life.length;
    if (life.length == kUnknownLength) {
      allKnown = false;
      continue;
    }
    if (__builtin_add_overflow(sum, life.length, &sum)) sum = INT64_MAX;
  }
  if (sum > r->total || (allKnown && sum != r->total)) {
    return SetError(error, Result::kBadRecord, 0, "",
                    "the record's segment table does not add up: its segments hold " +
                        std::string(sum == INT64_MAX ? "more than 2^63" : std::to_string(sum)) +
                        " bytes, its total says " + std::to_string(r->total));
  }
  return Result::kOk;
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
  std::int64_t entries = 0;
  if (Result res = CheckCommit(file, c, &entries, error); res != Result::kOk) return res;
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
  if (Result res = TakeLengths(entryList, &r, error); res != Result::kOk) return res;
  TakeTimes(file, entryList, r.counter >= 0 ? r.committed : 0, &r);
  r.locked = IsLocked(file.file);
  *info = std::move(r);
  return Result::kOk;
}

}  // namespace MemMappedFileIO::recording::detail
