// The one unit that writes a segment's life into its record, and reads it
// back from a table entry. Its transitions are SegmentLife's
// (MemMappedFileIO/SegmentLife.h): a change the segment's life does not
// allow is refused here, before anything is written, whoever asks (the
// recorder, recovery, retention, the hook runner), so that a record from
// disk, untrusted, is never moved on from a state it does not hold.
#pragma once

#include <cstdint>
#include <string>

#include "MemMappedFileIO/SegmentLife.h"
#include "Record.h"

namespace MemMappedFileIO::recording::detail {

// The life of a segment from its table entry (ReadSegment, ReadTable).
// `live`: the record's commit names it as the last of a live recording;
// its entry is then live unless it holds a length already (a continuing
// run killed before its first segment left the one before finished).
SegmentLife LifeOfEntry(const TableEntry& entry, bool live);
// Reads the entry of segment `counter` and its life (`live` as above).
core::Status ReadLife(const RecordFile& record, std::int32_t counter, bool live, SegmentLife* life);

// What a change of a segment's life came to: refused (`refusal` says why;
// nothing was written), or written (`status` is the write's).
struct LifeChange {
  core::Status status;
  std::string refusal;
  bool ok() const { return refusal.empty() && status.ok(); }
};

// Each change takes `from`, the segment's life as the caller knows it (the
// recorder its own live segment) or read it (ReadLife, LifeOf).
//
// The live segment's first byte at `time`, its time point `index`, and the
// time of its last byte (written before its length): its times, no change
// of stage (version 3; nothing before it).
core::Status StartSegment(const RecordFile& record, std::int32_t counter, std::int64_t time);
core::Status AddTimePoint(const RecordFile& record, std::int32_t counter, std::uint32_t index,
                          const TimePoint& point);
core::Status NoteLastByte(const RecordFile& record, std::int32_t counter, std::int64_t time);
// kClose, or recovery's kRecoverClose, at `length` (kUnknownLength where
// the recorder cannot tell it).
LifeChange CloseSegment(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                        std::int64_t length, SegmentEvent event = SegmentEvent::kClose);
// kSum: its CRC-32C (nothing written in version 1, which has no place).
LifeChange SumSegment(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                      std::uint32_t crc);
// A hook event (kHandToHook, kHookFails, kHookFinishes, kOutputMoved,
// kHookForgotten); a record before version 3 has no place for it
// (refused).
LifeChange NoteHook(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                    SegmentEvent event);
// kRetire at `length` (its final length, from the table or its file);
// retired already: nothing written.
LifeChange MarkRetired(const RecordFile& record, std::int32_t counter, const SegmentLife& from,
                       std::int64_t length);

}  // namespace MemMappedFileIO::recording::detail
