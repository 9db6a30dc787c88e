// The flushes of the durability modes, shared by the appending thread and
// the periodic flusher: the record, and a segment with its directory entry
// in the order recovery relies on.
#pragma once

#include <cstdint>
#include <string>

#include "../Record.h"
#include "MemMappedFileIO/core/System.h"

namespace MemMappedFileIO::recording::recorder {

// Flushes the record; `*named` becomes the segment its commit named.
core::Status FlushRecord(const detail::RecordFile& record, std::int64_t* named);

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
                                      bool* recordFailed);
// The same for the segment at `path`, opened for the flush.
core::Status FlushSegmentAndDirectory(const std::string& path, std::int64_t mayExist,
                                      const detail::RecordFile& record, std::int64_t* named,
                                      bool* recordFailed);

}  // namespace MemMappedFileIO::recording::recorder
