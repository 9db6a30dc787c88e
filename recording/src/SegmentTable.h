// The writes of the segment table's fields (the layout is in Record.h).
// The lifecycle unit (Lifecycle.h) is their one caller: everything else
// changes a segment's life through it, and reads it back with ReadLife.
#pragma once

#include "Record.h"

namespace MemMappedFileIO::recording::detail {

// Writes the final length (or mark) of segment `counter` into the table;
// in version 2 the CRC part of the entry stays as it was (zeros when new).
core::Status WriteSegmentLength(const RecordFile& record, std::int32_t counter,
                                std::int64_t length);
// Writes the CRC part of the entry of segment `counter` (version 2; nothing
// in version 1), once its length is there.
core::Status WriteSegmentChecksum(const RecordFile& record, std::int32_t counter,
                                  std::uint32_t crc);
// Version 3 (each is nothing in versions 1 and 2). The writes below make
// the entry exist first where the file does not hold it whole yet (length
// -1, the rest zeros), and mark any entry before it the file lacks as
// unknown, as WriteSegmentLength does.
//
// Segment `counter` received its first byte at `time`: its first-byte time
// and its first point (time, 0), one point in use.
core::Status WriteSegmentStart(const RecordFile& record, std::int32_t counter, std::int64_t time);
// Point `index` (>= 1, < P) of segment `counter`: the point, then the
// count of points in use (index + 1), so that a reader never counts a
// point that is not there yet.
core::Status WriteSegmentPoint(const RecordFile& record, std::int32_t counter, std::uint32_t index,
                               const TimePoint& point);
// The time of segment `counter`'s last byte, written before its length.
core::Status WriteSegmentLastTime(const RecordFile& record, std::int32_t counter,
                                  std::int64_t time);
// The hook state word of segment `counter` (the hook runner's, never
// written with the CRC); kHook* in Recording.h. EINVAL (kPwrite) in
// versions 1 and 2, which have no place for it.
core::Status WriteSegmentHookState(const RecordFile& record, std::int32_t counter,
                                   std::uint32_t state);

}  // namespace MemMappedFileIO::recording::detail
