// The recorder's own parts, shared by its units: the open record, the
// commit states it stores, and how a segment is opened again for the
// recorder's threads and flushes.
#pragma once

#include <cstdint>

#include "../Record.h"
#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/core/Fork.h"
#include "MemMappedFileIO/core/System.h"

namespace MemMappedFileIO::recording {

namespace recorder {

inline constexpr auto kLive = static_cast<std::uint32_t>(RecordState::kLive);
inline constexpr auto kClosed = static_cast<std::uint32_t>(RecordState::kClosed);

// The last segment the record on the disk names, as the flushes of one
// thread left it; kNeverFlushed before the first.
inline constexpr std::int64_t kNeverFlushed = INT64_MIN;

// Opens segment `counter` for the checksum thread and the flushes, which
// read or flush it by this descriptor.
core::Status OpenSegment(const Names& names, std::int32_t counter, core::File* file);

}  // namespace recorder

// The open record and the update counters of its two slot pairs.
struct MMF_LOCAL Recorder::Record {
  detail::RecordFile file;
  std::uint64_t durableGeneration = 0;  // last durable update
  // The segment the record on the disk names, as the appending thread's
  // flushes left it (see recorder::FlushSegmentAndDirectory).
  std::int64_t flushedNaming = recorder::kNeverFlushed;
  // The record's descriptor and page, given up by forked children.
  core::ChildRelease* parted = nullptr;
};

}  // namespace MemMappedFileIO::recording
