// The recorder's segment files, as its writer tells of them: a copy of the
// descriptor each segment was created on, then the descriptor the writer
// hands over when it finishes one (with the writer's lock on it). The
// flushes of the appending thread work on these instead of opening the
// segment again by name. A forked child closes its copies at once, so that
// no lock outlives the parent's recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/platform/Inheritance.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"

namespace MemMappedFileIO::recording {

class MMF_LOCAL Recorder::Segments final : public writer::SegmentObserver {
 public:
  explicit Segments(Names names) : m_Names(std::move(names)) {}
  ~Segments();
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  void SegmentStarted(std::int32_t counter, const core::File& file) noexcept override;
  void SegmentFinished(std::int32_t counter, std::int64_t length,
                       core::File file) noexcept override;

  // The descriptor the recorder holds of segment `counter`, or null (a
  // segment of an earlier run, or one no descriptor could be kept of).
  const core::File* Find(std::int32_t counter) const noexcept;

  // A descriptor of segment `counter` of its own in *out, for the checksum
  // thread and the flusher: the file the recorder holds opened again
  // through its descriptor (no lock of the writer's comes with it, so a
  // forked child inherits none), else (a segment of an earlier run, or
  // none held) the file opened by name.
  // Returns ok with *out open;
  // Returns the failure of the open by name.
  core::Status Open(std::int32_t counter, core::File* out) const;

  // Lets go of the descriptors of the segments before `current`.
  void Prune(std::int32_t current) noexcept;

 private:
  struct Entry {
    std::int32_t counter = -1;
    core::File file;
    platform::inheritance::Parted* parted = nullptr;
    ~Entry();
  };
  // Keeps `file` as segment `counter`'s, in place of what was kept of it.
  void Keep(std::int32_t counter, core::File file) noexcept;

  const Names m_Names;
  // In counter order.
  std::vector<std::unique_ptr<Entry>> m_Entries;
};

}  // namespace MemMappedFileIO::recording
