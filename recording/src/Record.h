// The commit record file: its layout, and the few operations on it that the
// recorder, the reader and recovery share. Internal to the recording layer.
//
// Layout (native byte order, little-endian on the platforms served):
//   0    magic "MMF-REC\n"
//   8    u32 format version (3; 1 and 2 are read as well)
//   12   u32 header size (4096)
//   16   u32 flags (bit 0: counter in the extension; bit 1: the largest
//        append field is kept; bit 2: the recorder sums finished segments)
//   20   u32 durability mode
//   24   i64 segment size limit      32  i64 growth step
//   40   i64 offset of the segment table (4096)
//   48   char[40] boot id of the system that wrote it (text, NUL-padded)
//   88   i64 largest append the recorder was given, stored before the
//        writer runs it (bounds what a crash can leave past the commit)
//   96   version 3: u32 entry size E (48 + 16 P), u32 P (time points per
//        entry, 1..64), u32 hook mode (0..3), then 20 reserved bytes
//   128  commit slot 0, 192 commit slot 1:
//          u64 seq, i64 counter, i64 committed, i64 total, u32 state
//   256  durable slot 0, 320 durable slot 1:
//          u64 seq, i64 counter, i64 bytes, i64 total
//   384  version 3: char[256] the hook's output pattern, NUL-padded
//   4096 segment table: the entry of segment N at 4096 + E N, E being 8 in
//        version 1, 16 in version 2 and the header's in version 3:
//          0   i64 its final length (>= 0); -1 where the recorder could not
//              tell; -2 - length once retention removed it on purpose
//              (RetireSegment)
//          8   u32 CRC-32C of its bytes, 12 u32 flags (bit 0: the CRC is
//              there); version 2 on
//          16  i64 time of its first byte, 24 i64 time of its last byte
//              (ns since the Unix epoch, wall clock; 0 unknown)
//          32  u32 time points in use K <= P
//          36  u32 hook state (written by the hook runner only)
//          40  i64 reserved
//          48  P x {i64 time, i64 offset in the segment}: the byte at
//              that offset was appended at that time; both ascend
//        A recorder writes the entry of a segment before the commit names a
//        later one, so the table holds an entry for every finished segment
//        (one it could not tell is marked unknown, never left as zeros). The
//        length, CRC and flags are written when the segment is finished, the
//        whole length first and the CRC after it from the checksum thread;
//        an entry without the flag (the live segment, one recovery
//        finished) is unchecked. In version 3 the live segment's entry
//        exists from its first byte on (its times and points), with length
//        -1: the commit, not the table, gives its length. Versions 1 and 2
//        are read, followed, recovered and retired as they are.
//
// Everything in the page and the table is untrusted input when read: a
// record of another version, header size or table offset is refused, and
// the commit is checked against the table (its counter against the number
// of entries, the lengths against the total) before any of it is used.
//
// Each slot pair is a seqlock over two slots (field stores release, field
// loads acquire, so that a reader that sees a field of a newer update also
// sees that update's odd seq, with no standalone fence): update g (1, 2,
// ...) goes to slot g % 2, whose seq is 2g - 1 while the fields are stored
// and 2g once they are. A reader takes the slot with the higher even seq that did not
// change while it read the fields, so it never sees a torn update, and a
// writer killed mid-update leaves the other slot, the previous update, whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/Recording.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Mapping.h"
#include "MemMappedFileIO/core/Status.h"

namespace MemMappedFileIO::recording::detail {

inline constexpr char kMagic[8] = {'M', 'M', 'F', '-', 'R', 'E', 'C', '\n'};
inline constexpr std::uint32_t kVersion = 3;
inline constexpr std::uint32_t kOldestVersion = 1;
// Bytes of one table entry in a record of version 1 or 2 (version 3 keeps
// its own in the header).
inline constexpr std::int64_t EntrySize(std::uint32_t version) { return version >= 2 ? 16 : 8; }
inline constexpr std::uint32_t kEntryChecksummed = 1;
// Version 3: a table entry with `points` time points, and their bounds.
inline constexpr std::uint32_t kMaxTimePoints = 64;
inline constexpr std::int64_t EntrySizeWithPoints(std::uint32_t points) {
  return 48 + 16 * std::int64_t{points};
}
inline constexpr std::int64_t kMaxEntrySize = EntrySizeWithPoints(kMaxTimePoints);
// Places of a version-3 entry's fields.
inline constexpr std::int64_t kEntryFirstTimeAt = 16;
inline constexpr std::int64_t kEntryLastTimeAt = 24;
inline constexpr std::int64_t kEntryPointCountAt = 32;
inline constexpr std::int64_t kEntryHookStateAt = 36;
inline constexpr std::int64_t kEntryPointsAt = 48;
inline constexpr std::uint32_t kHighestHookMode = 3;
inline constexpr std::size_t kOutputPatternSize = 256;
inline constexpr std::int64_t kHeaderSize = 4096;
inline constexpr std::uint32_t kFlagEnumerate = 1;
inline constexpr std::uint32_t kFlagLargestAppend = 2;
// The recorder sums each finished segment (RecorderOptions::checksums):
// recovery sums the ones it left unchecked only then.
inline constexpr std::uint32_t kFlagChecksums = 4;

// Table entries (see the layout above).
inline constexpr std::int64_t kUnknownLength = -1;
inline constexpr std::int64_t RemovedEntry(std::int64_t length) { return -2 - length; }
inline constexpr bool IsRemovedEntry(std::int64_t entry) { return entry <= -2; }
inline constexpr std::int64_t RemovedLength(std::int64_t entry) { return -2 - entry; }

// CommitSlot is in Recorder.h.

struct alignas(64) DurableSlot {
  std::uint64_t seq;
  std::int64_t counter;
  std::int64_t bytes;
  std::int64_t total;
  std::int64_t reserved[4];
};

struct RecordPage {
  char magic[8];
  std::uint32_t version;
  std::uint32_t headerSize;
  std::uint32_t flags;
  std::uint32_t durability;
  std::int64_t maximumFileSize;
  std::int64_t growthStep;
  std::int64_t tableOffset;
  char bootId[40];
  std::int64_t largestAppend;
  // Version 3 (zeros before it).
  std::uint32_t entrySize;
  std::uint32_t timePoints;
  std::uint32_t hookMode;
  std::uint32_t reserved0;
  std::int64_t reserved1[2];
  CommitSlot commit[2];
  DurableSlot durable[2];
  char outputPattern[kOutputPatternSize];  // version 3
};
static_assert(offsetof(RecordPage, bootId) == 48);
static_assert(offsetof(RecordPage, largestAppend) == 88);
static_assert(offsetof(RecordPage, entrySize) == 96);
static_assert(offsetof(RecordPage, hookMode) == 104);
static_assert(offsetof(RecordPage, commit) == 128);
static_assert(offsetof(RecordPage, durable) == 256);
static_assert(offsetof(RecordPage, outputPattern) == 384);
static_assert(sizeof(RecordPage) <= kHeaderSize);

struct Commit {
  std::int64_t counter = -1;
  std::int64_t committed = 0;
  std::int64_t total = 0;
  std::uint32_t state = 0;
};

struct Durable {
  std::int64_t counter = -1;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
};

template <typename T>
inline std::atomic_ref<T> Ref(T& field) {
  return std::atomic_ref<T>(field);
}

// Reads the latest whole update of a seqlock slot pair (SeqlockStore's
// other side): `copy(slot, out)` loads a slot's fields with acquire order.
// A slot whose seq is even and did not change while its fields were read
// holds one whole update. The newer of two such is taken only when, looked
// at again, it is still there and the other slot holds no newer whole
// update: otherwise the writer overtook the read (the slot read whole may
// be updates old) and the read is made again. So a reader never sees
// the record go back to an update older than one it has seen.
// Returns true with *out (and *generation, may be null) set;
// Returns false when neither slot was ever written, or the writer kept
// every one of 1000 tries from completing.
template <typename Slot, typename Out, typename Copy>
bool SeqlockLoad(const Slot (&slots)[2], Out* out, std::uint64_t* generation, Copy copy) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint64_t best = 0;
    int bestIndex = -1;
    Out bestOut{};
    bool moving = false;  // a slot is being written, or changed as it was read
    for (int i = 0; i < 2; ++i) {
      Slot& s = const_cast<Slot&>(slots[i]);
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
        bestIndex = i;
        bestOut = o;
      }
    }
    if (best != 0) {
      // Still the latest: unchanged, and the other slot holding no newer
      // whole update (being written is fine: that update is not whole yet).
      Slot& taken = const_cast<Slot&>(slots[bestIndex]);
      Slot& other = const_cast<Slot&>(slots[1 - bestIndex]);
      const std::uint64_t again = Ref(taken.seq).load(std::memory_order_acquire);
      const std::uint64_t beside = Ref(other.seq).load(std::memory_order_acquire);
      if (again == best && (beside % 2 != 0 || beside < best)) {
        *out = bestOut;
        if (generation != nullptr) *generation = best / 2;
        return true;
      }
    } else if (!moving) {
      // Neither slot was ever written (the durable pair of a recording that
      // flushed nothing): nothing to wait for.
      return false;
    }
    std::this_thread::yield();
  }
  return false;
}

// Store update `generation` (>= 1) into its slot through the one seqlock
// store (Recorder.h).
inline void StoreCommit(RecordPage* page, std::uint64_t generation, const Commit& c) {
  SeqlockStore(page->commit[generation & 1], generation, [&](CommitSlot& s) {
    StoreReleased(s.counter, c.counter);
    StoreReleased(s.committed, c.committed);
    StoreReleased(s.total, c.total);
    StoreReleased(s.state, c.state);
  });
}

inline void StoreDurable(RecordPage* page, std::uint64_t generation, const Durable& d) {
  SeqlockStore(page->durable[generation & 1], generation, [&](DurableSlot& s) {
    StoreReleased(s.counter, d.counter);
    StoreReleased(s.bytes, d.bytes);
    StoreReleased(s.total, d.total);
  });
}

// The latest whole update of the commit slots; false when neither slot
// holds one (a record that was never committed to, or a torn page).
// *generation receives its generation.
bool LoadCommit(const RecordPage* page, Commit* out, std::uint64_t* generation);
bool LoadDurable(const RecordPage* page, Durable* out, std::uint64_t* generation);

// The running system's boot id (empty if unknown).
std::string BootId();

// An open record file: the file and its mapped header page.
struct RecordFile {
  core::File file;
  core::Mapping mapping;
  RecordPage* page = nullptr;
  bool writable = false;
  // A 0-byte record (a recorder stopped inside Open): nothing recorded. Its
  // file is open (and locked if asked), page is null.
  bool empty = false;
  // The names it was opened for (OpenRecord), to find the segment files a
  // short table does not cover; empty for a record being created.
  Names names;
  // The table's place and entry size, as checked when it was opened (the
  // page may change under a reader; these do not).
  std::int64_t tableOffset = kHeaderSize;
  std::int64_t entrySize = EntrySizeWithPoints(1);
  std::uint32_t version = kVersion;
  std::uint32_t timePoints = 1;  // P, version 3 (0 before)
};

// One table entry: the length (or mark), in version 2 the CRC, in version
// 3 the times, the hook state and the points in use, as the file holds
// them (see ReadInfo for what is taken of them).
struct TableEntry {
  std::int64_t length = -1;
  std::uint32_t crc = 0;
  bool checksummed = false;
  std::int64_t firstTime = 0;
  std::int64_t lastTime = 0;
  std::uint32_t hookState = 0;
  std::vector<TimePoint> points;
};

// The time points per entry a recorder of these sizes gives its record:
// one per growth step a segment can hold, at most kMaxTimePoints, at
// least one.
std::uint32_t TimePointsFor(std::int64_t maximumFileSize, std::int64_t growthStep);

// Opens an existing record and maps its page. `lock`: take the recording's
// lock (kBusy when a live recorder holds it). kNoRecord when missing, and
// for an empty record unless `acceptEmpty` (then kOk with file->empty);
// kBadRecord when too short or of another format, header size, table
// offset or naming mode.
Result OpenRecord(const std::string& path, const Names& names, bool writable, bool lock,
                  RecordFile* file, Error* error, bool acceptEmpty = false);
// Creates the record (or takes over an empty one) and locks it; the page
// holds a fresh header and update 1 (live, nothing committed). kExists
// when the record holds anything or `firstSegment` is a regular file
// (the record then stays as it was, one this call made removed again);
// kBusy when a live recorder holds it; kIoError for a link or another
// kind of file in its place.
Result CreateRecord(const std::string& path, const RecordPage& header,
                    const std::string& firstSegment, RecordFile* file, Error* error);
void CloseRecord(RecordFile* file);

// True when a live recorder holds the lock of the record open in `file`
// (false also when the lock cannot be tested).
bool IsLocked(const core::File& file);

// Reads one entry whole (its length -1 and nothing else where the file
// does not hold it whole).
core::Status ReadSegment(const RecordFile& record, std::int32_t counter, TableEntry* entry);
// Reads the table entries for counters 0..count-1 (length -1 and no CRC
// where not written).
core::Status ReadTable(const RecordFile& record, std::int32_t count,
                       std::vector<TableEntry>* entries);
// Reads the raw table entry of one segment (-1 where not written).
core::Status ReadSegmentEntry(const RecordFile& record, std::int32_t counter, std::int64_t* entry);
// Number of whole table entries the record file holds now; -1 on failure.
std::int64_t TableEntries(const RecordFile& record);

// The CRC-32C of the first `length` bytes of the file at `path`, read
// through the core (never through a link). kOk with *crc; the read's
// failure, or EIO-like kRead failure with ENODATA when the file is shorter.
core::Status ChecksumFile(const std::string& path, std::int64_t length, std::uint32_t* crc);
// The same over a file open for reading, from byte `from` on: *crc holds
// the CRC of the bytes before `from` on entry (0 when from is 0).
core::Status ChecksumFile(const core::File& file, std::int64_t length, std::uint32_t* crc,
                          std::int64_t from = 0);

// Fills *info from an open record, after checking its commit against its
// table: the counter within the entries the file holds (one past them at
// most, a segment whose entry was never written), the lengths adding up to
// the total. kBadRecord, with the reason, when they do not. An empty
// record gives counter -1, nothing committed, version 0.
Result ReadInfo(const RecordFile& file, RecordInfo* info, Error* error);

// The record of another recording that claims the segment `counter` of
// `names` as one of its own (a stem that differs by trailing digits, or
// the other naming mode, composes the same file name), or "" when none
// does. A record claims its segments up to its counter, and while its
// recorder is live any name it may still make.
std::string ClaimedByAnother(const Names& names, std::int32_t counter);

// Fills *error (if not null) and returns result.
Result SetError(Error* error, Result result, int errnum, const std::string& path,
                const std::string& what);
// The same for a failed core call: the error carries its cause.
Result SetError(Error* error, Result result, const core::Status& status, const std::string& path,
                const std::string& what);

// Length of a file, or -1 when it cannot be had (missing, say).
std::int64_t FileSize(const std::string& path);
// Sets the length of an existing file (one this run wrote) to `length`.
core::Status CutFile(const std::string& path, std::int64_t length);
// Flushes a file's data and metadata and then its directory's entry: the
// file open in `file`, or the one at `path`.
core::Status SyncFileAndDirectory(const core::File& file);
core::Status SyncFileAndDirectory(const std::string& path);

}  // namespace MemMappedFileIO::recording::detail
