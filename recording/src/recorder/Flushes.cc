/*
 * Puts data on the disk in the order segment bytes, then the record where needed, then the
 * directory entry. The caller carries `*named` from call to call, and its value decides whether
 * the record flush can be skipped. The overload taking a path opens the segment and hands it to
 * the other.
 */
#include "Flushes.h"

#include <fcntl.h>

#include "Internal.h"

namespace MemMappedFileIO::recording::recorder {

core::Status OpenSegment(const Names& names, std::int32_t counter, core::File* file) {
  return core::File::Open(SegmentPath(names, counter), O_RDONLY | O_NONBLOCK, file);
}

core::Status FlushRecord(const detail::RecordFile& record, std::int64_t* named) {
  detail::Commit c;
  // Read before the sync, so that the counter reported is one the sync covers; a commit stored in
  // between goes unreported.
  const bool loaded = detail::LoadCommit(record.page, &c, nullptr);
  core::Status s = record.file.DataSync();
  if (s.ok()) *named = loaded ? c.counter : -1;
  return s;
}

core::Status FlushSegmentAndDirectory(const core::File& segment, std::int64_t mayExist,
                                      const detail::RecordFile& record, std::int64_t* named,
                                      bool* recordFailed) {
  *recordFailed = false;
  if (core::Status s = segment.Sync(); !s.ok()) return s;
  // With 3 in `*named`, a `mayExist` of 4 skips the record and 5 flushes it first; -1 (no commit
  // could be loaded) skips it too.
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

}  // namespace MemMappedFileIO::recording::recorder
