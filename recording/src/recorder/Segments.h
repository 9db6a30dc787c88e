// The recorder's segment files, as its writer tells of them. The recorder
// decides how each is created (new, or an earlier recording's own file of
// the name emptied, never another's), keeps a copy of the descriptor each
// was created on, then the descriptor the writer hands over when it
// finishes one, with the writer's lock on it: another writer of the name,
// in this process or another, is refused as on a file another writer
// holds, and a finished segment keeps its bytes while the recording is
// live. The flushes of the appending thread work on these instead of
// opening the segment again by name. A forked child closes its copies at
// once, so that no lock outlives the parent's recorder.
//
// Each kept file costs one descriptor. They take at most a quarter of the
// descriptors the process may open, so that a long recording never runs
// its writer out of them; past that, a segment is made all the same and
// not kept (it is opened by name where needed).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Fork.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"

namespace MemMappedFileIO::recording {

class MMF_LOCAL Recorder::Segments final : public writer::SegmentObserver {
 public:
  // `newOnly`: every segment must be made new (a recording that carries
  // on: the names past its last segment are none of its own yet).
  Segments(Names names, bool newOnly) : m_Names(std::move(names)), m_NewOnly(newOnly) {}
  ~Segments();
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  // Decides how segment `counter` is to be made, before its writer can
  // create it: as the run's first segment and the one after it, and (from
  // SegmentStarted) as each next one. A file of the name may be emptied
  // only when it can be the recording's own then: a regular file with no
  // other name that no other recording's record claims (an earlier
  // recording of the same names left it). Anything else, and a file that
  // appears after the decision, must be made new.
  void Decide(std::int32_t counter) noexcept;

  // The mode Decide chose for `counter`; kNew for one not decided.
  core::CreateMode CreateModeOf(std::int32_t counter) noexcept override;
  void SegmentStarted(std::int32_t counter, const core::File& file) noexcept override;
  void SegmentFinished(std::int32_t counter, std::int64_t length,
                       core::File file) noexcept override;

  // What the writer told of a segment: finished with `length` bytes, or
  // started.
  struct News {
    bool finished = false;
    std::int32_t counter = -1;
    std::int64_t length = -1;
  };

  // From now on (null: no longer) notes for `recorder` each segment the
  // writer finishes or starts, and sets its m_SegmentNews.
  void Follow(Recorder* recorder) noexcept;

  // The news noted since the last call, in the order told, into *out
  // (emptied first). False when some could not be noted (out of memory).
  bool TakeNews(std::vector<News>* out) noexcept;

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

  // Lets go of the descriptors of the segments before `current` whose file
  // has no name left (removed by --keep, say), so that a removed file's
  // space is freed once the writer has closed it too.
  void Prune(std::int32_t current) noexcept;

 private:
  struct Entry {
    std::int32_t counter = -1;
    core::File file;
    core::ChildRelease* parted = nullptr;
    ~Entry();
  };
  void Note(const News& news) noexcept;
  // Keeps `file` as segment `counter`'s, in place of what was kept of it.
  void Keep(std::int32_t counter, core::File file) noexcept;

  const Names m_Names;
  const bool m_NewOnly;
  Recorder* m_Follower = nullptr;
  std::vector<News> m_News;
  bool m_NewsLost = false;
  // The segments after the latest started one whose name may be emptied.
  std::vector<std::int32_t> m_Replaceable;
  // In counter order.
  std::vector<std::unique_ptr<Entry>> m_Entries;
};

}  // namespace MemMappedFileIO::recording
