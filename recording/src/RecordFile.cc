// Opening, creating and closing a record file: its page mapped, its
// header checked, its lock.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "Record.h"

namespace MemMappedFileIO::recording::detail {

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

// The header fields a record is checked by, copied out of its page (the
// commit and durable slots, which a live recorder stores into, are not).
struct HeaderFields {
  char magic[sizeof kMagic];
  std::uint32_t version;
  std::uint32_t headerSize;
  std::int64_t tableOffset;
  bool enumerate;
  std::uint32_t entrySize;
  std::uint32_t timePoints;
  std::uint32_t hookMode;
  bool patternEnds;
  std::string pattern;  // up to its NUL (or the whole field)
};

HeaderFields CopyHeader(const RecordPage& page) {
  HeaderFields h;
  std::memcpy(h.magic, page.magic, sizeof h.magic);
  h.version = page.version;
  h.headerSize = page.headerSize;
  h.tableOffset = page.tableOffset;
  h.enumerate = (page.flags & kFlagEnumerate) != 0;
  h.entrySize = page.entrySize;
  h.timePoints = page.timePoints;
  h.hookMode = page.hookMode;
  h.patternEnds = std::memchr(page.outputPattern, '\0', sizeof page.outputPattern) != nullptr;
  h.pattern.assign(page.outputPattern, strnlen(page.outputPattern, sizeof page.outputPattern));
  return h;
}

// Why a record of this header, in a file of `size` bytes, is not one this
// version reads for `names`; "" when it is.
std::string HeaderRefusal(const HeaderFields& h, std::int64_t size, const Names& names) {
  const auto n = [](auto v) { return std::to_string(v); };
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return "not a record (wrong magic)";
  if (h.version < kOldestVersion || h.version > kVersion) {
    return "record format version " + n(h.version) + " is not supported";
  }
  if (h.headerSize != kHeaderSize) {
    return "record header size " + n(h.headerSize) + " is not supported (" + n(kHeaderSize) +
           " expected)";
  }
  if (h.tableOffset < kHeaderSize || h.tableOffset % 8 != 0 || h.tableOffset > size) {
    return "record table offset " + n(h.tableOffset) + " is out of range (the file holds " +
           n(size) + " bytes)";
  }
  if (h.enumerate != names.enumerateExtension) return "record of the other naming mode";
  if (h.version < 3) return {};
  if (h.timePoints == 0 || h.timePoints > kMaxTimePoints) {
    return "record time points per entry " + n(h.timePoints) + " out of range (1 to " +
           n(kMaxTimePoints) + ")";
  }
  if (h.entrySize != EntrySizeWithPoints(h.timePoints)) {
    return "record table entry size " + n(h.entrySize) + " is not " +
           n(EntrySizeWithPoints(h.timePoints)) + " (for " + n(h.timePoints) + " time points)";
  }
  if (h.hookMode > kHighestHookMode) return "record hook mode " + n(h.hookMode) + " is not known";
  if (!h.patternEnds) return "record hook output pattern is not terminated";
  if (h.hookMode == static_cast<std::uint32_t>(HookMode::kOutputPattern) &&
      h.pattern.find("{}") == std::string::npos) {
    // A recorder refuses such a pattern: it would name one fixed file for
    // every segment, a file no segment's hook left.
    return "record hook output pattern '" + h.pattern + "' holds no {} (the segment's path)";
  }
  return {};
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
  const HeaderFields header = CopyHeader(*file->page);
  const std::string refusal = HeaderRefusal(header, st.st_size, names);
  if (!refusal.empty()) {
    CloseRecord(file);
    return SetError(error, Result::kBadRecord, 0, path, refusal);
  }
  file->names = names;
  file->version = header.version;
  file->tableOffset = header.tableOffset;
  file->entrySize =
      header.version >= 3 ? std::int64_t{header.entrySize} : EntrySize(header.version);
  file->timePoints = header.version >= 3 ? header.timePoints : 0;
  return Result::kOk;
}

namespace {

// Creates the record at `path` (*created), or opens the one there, and
// locks it; *st its status. A new record, or an empty one (a recorder
// stopped inside its start) taken over; never a file reached through a link
// (a dangling one included), nor one with another name as well.
Result OpenLockedForCreate(const std::string& path, core::File* f, bool* created, struct stat* st,
                           Error* error) {
  constexpr int kFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW;
  core::Status s = core::File::Open(path, kFlags | O_CREAT | O_EXCL, f, 0666);
  *created = s.ok();
  if (!s.ok() && s.error() == EEXIST) s = core::File::Open(path, kFlags, f);
  if (!s.ok()) {
    if (s.error() == ELOOP) {
      return SetError(error, Result::kIoError, 0, path,
                      "a symbolic link in place of the record; not followed");
    }
    return SetError(error, Result::kIoError, s, path, "cannot create the record");
  }
  if (s = f->Lock(); !s.ok()) {
    if (s.error() == EAGAIN || s.error() == EACCES) {
      return SetError(error, Result::kBusy, 0, path, "the recording is held by a live recorder");
    }
    return SetError(error, Result::kIoError, s, path, "cannot lock the record");
  }
  if (!f->Stat(st).ok() || !S_ISREG(st->st_mode)) {
    return SetError(error, Result::kIoError, 0, path, "the record is not a regular file");
  }
  if (!*created && !core::IsSoleRegular(*st)) {
    return SetError(error, Result::kIoError, 0, path,
                    "the record has other names (hard links); not replaced");
  }
  return Result::kOk;
}

}  // namespace

Result CreateRecord(const std::string& path, const RecordPage& header,
                    const std::string& firstSegment, RecordFile* file, Error* error) {
  core::File f;
  bool created = false;
  struct stat st;
  if (Result r = OpenLockedForCreate(path, &f, &created, &st, error); r != Result::kOk) return r;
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

}  // namespace MemMappedFileIO::recording::detail
