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
  if (!created && st.st_nlink != 1) {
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

}  // namespace MemMappedFileIO::recording::detail
