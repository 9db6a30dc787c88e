// What a writer asks of the one that watches its segments (how to create
// the next one) and tells it: a segment started
// (its counter and open file) and a segment finished (its length, and its
// file handed over). For the recording layer, which keeps each finished
// segment's file (and with it the writer's lock) instead of opening it again
// by name. Internal to the library; a writer without an observer behaves as
// before.
#pragma once

#include <cstdint>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/core/File.h"

namespace MemMappedFileIO::writer {

class SegmentObserver {
 public:
  // How segment `counter` is to be created, asked just before: kAlways as
  // the writer's contract says (an existing file is emptied), kNew or
  // kSoleOrNew for a file that must not be one the observer did not make.
  virtual core::CreateMode CreateModeOf(std::int32_t counter) noexcept = 0;
  // Segment `counter` was created and is open in `file`, which stays the
  // writer's: it is valid until SegmentFinished of the same counter. Not
  // told for a segment that could not be created.
  virtual void SegmentStarted(std::int32_t counter, const core::File& file) noexcept = 0;
  // Segment `counter` was trimmed to `length` bytes (what the writer wrote
  // into it) and the writer let go of it; `file` is its descriptor with the
  // writer's lock, now the observer's, or a closed File when the writer
  // could not hand it over (a view of it still alive, a forked child).
  virtual void SegmentFinished(std::int32_t counter, std::int64_t length,
                               core::File file) noexcept = 0;

 protected:
  ~SegmentObserver() = default;
};

// Makes `observer` (null: none) the one `writer` tells from its next
// segment on.
void SetSegmentObserver(MemMapFileIO& writer, SegmentObserver* observer) noexcept;

}  // namespace MemMappedFileIO::writer
