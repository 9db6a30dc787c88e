// The parts of a Reader that its units share: the follower's watch and
// the segment being read. Internal to the recording layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/core/System.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

inline constexpr auto kClosedState = static_cast<std::uint32_t>(RecordState::kClosed);

// The first wait after finding nothing; each further one doubles up to the
// poll interval, and finding bytes starts again from here.
inline constexpr std::chrono::microseconds kFirstWait{100};

// The follower's view of the live record and the directory's file events.
struct Reader::Watch {
  detail::RecordFile record;
  core::DirectoryWatch events;
  std::chrono::microseconds wait = kFirstWait;
  // The table entry of a finished segment, once known.
  std::int32_t finishedCounter = -1;
  std::int64_t finishedLength = -1;
  bool finishedRemoved = false;  // retention removed it (the table says so)
};

// The segment being read: its own file, or the stream of its output.
struct Reader::Segment {
  core::File file;
  std::unique_ptr<SegmentStream> stream;
  std::string path;           // of the file or the output being read
  std::int64_t streamAt = 0;  // bytes the stream has given
  bool IsOpen() const { return file.IsOpen() || stream != nullptr; }
};

}  // namespace MemMappedFileIO::recording
