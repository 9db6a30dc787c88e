// The segment engine under MemMapFileIO: creates the segments of a writer,
// grows them ahead of the data in whole growth steps, rolls over to the
// next when one more step would pass the size limit, trims each to the
// bytes written, and tells the segment observer. It holds the naming rules
// of segments, in UTF-8 (MemMapFileIO converts the caller's UTF-16 names
// once, when it opens), the writer's view epoch and the cause of its last
// failure. Its steps carry the names of the platform services they stand
// for ("CreateFileW", "SetEndOfFile", "MapViewOfFile" ...), so that results,
// codes and causes read as they always have.
//
// Part of the library, not of its interface: MemMapFileIO holds one, and
// its inline Append reads the write cursor below directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MemMappedFileIO/Cause.h"
#include "MemMappedFileIO/Export.h"

namespace MemMappedFileIO {

namespace writer {

class SegmentObserver;

// Where the next bytes go, read by the inline Append on every call.
struct MMF_LOCAL WriteCursor {
  // Bytes written into the current segment; in [0, the segment's length].
  std::int64_t writePosition = 0;
  // The granule of the current segment that the last piece was written to,
  // while the platform keeps its view mapped, and no growth is due before
  // its end: its offset in the segment (-1: none), its end (0: none), its
  // address, the view epoch that holds for it and the epoch word of the
  // window it lies in (the segment's own, so that other writers' file
  // events leave it standing), and the guarded copy into it. Pieces within
  // it are copied there without a platform call.
  std::int64_t keptGranule = -1;
  std::int64_t keptEnd = 0;
  unsigned char* keptView = nullptr;
  std::uint64_t keptEpoch = 0;
  const std::atomic<std::uint64_t>* keptEpochWord;
  bool (*keptCopy)(void* destination, const void* source, std::size_t length);
  // Bytes copied into segments since the last open from the closed state.
  // Not beside writePosition: the inline Append adds to both, and as
  // neighbours the compiler pairs the two adds into one vector store that
  // the next call's load of writePosition must wait for.
  std::int64_t totalAccepted = 0;
};

class MMF_LOCAL SegmentEngine {
 public:
  // Creates no file; the growth step is GrowthStepFor the argument.
  SegmentEngine(std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps);
  // Closes the current segment as Finish does.
  ~SegmentEngine();

  SegmentEngine(const SegmentEngine&) = delete;
  SegmentEngine& operator=(const SegmentEngine&) = delete;

  // The naming rules (see MemMapFileIO::SegmentFileName and the functions
  // beside it, which forward here).
  static std::int64_t GrowthStepFor(std::int64_t fileSizeIncreaseSteps,
                                    std::int64_t granularity) noexcept;
  static std::u16string SegmentFileName(std::u16string_view stem, std::u16string_view extension,
                                        bool enumerateExtension, std::int32_t counter);
  static std::string SegmentFileName(std::string_view stem, std::string_view extension,
                                     bool enumerateExtension, std::int32_t counter);
  static std::int32_t SegmentCounterOf(std::string_view name, std::string_view stem,
                                       std::string_view extension, bool enumerateExtension);
  static std::int32_t SegmentCounterDigits(std::string_view digits,
                                           bool enumerateExtension) noexcept;

  // A name as the engine keeps it: its UTF-8 form, or, for a UTF-16 name
  // with an unpaired surrogate, the UTF-8 form of what came before it.
  struct Name {
    std::string utf8;
    bool wellFormed = true;
  };

  // Takes the names and the naming mode, creates the next segment and
  // reserves one growth step in it. The current segment, if any, is
  // finished first; the counter runs on.
  void Start(Name stem, Name extension, bool enumerateExtension);
  // Trims the current segment to the bytes written, closes it and tells
  // the observer. Nothing without a current segment.
  void Finish();
  // Writes the next piece of `remaining` bytes (at most to the end of the
  // granule of the write position), growing and rolling over first where
  // due, and moves the cursor past it.
  // Returns the piece's length;
  // Returns kAppendMappingFailed or kAppendViewFailed (see MemMapFileIO.h),
  //   the cause kept, the cursor where it was.
  // REQUIRES: remaining > 0, source addresses `remaining` readable bytes.
  std::int64_t WritePiece(const unsigned char* source, std::int64_t remaining);
  // A copy into the kept granule faulted (the segment cut under its view).
  // Returns kAppendViewFailed.
  [[gnu::cold]] std::int64_t KeptCopyFailed() noexcept;

  // The counter the next segment is named with.
  std::int32_t NextCounter() const noexcept { return m_FileCounter; }
  void SetNextCounter(std::int32_t counter) noexcept { m_FileCounter = counter; }
  // Whether a segment is current (one that could not be created counts).
  bool HasSegment() const noexcept { return m_hFile != nullptr; }
  // Whether the current segment is one whose creation was refused (not one
  // the counter could not name).
  bool CreationFailed() const noexcept { return m_hFile != nullptr && m_CreationFailed; }
  // The current segment's counter; meaningful while HasSegment().
  std::int32_t CurrentCounter() const noexcept { return m_CurrentCounter; }
  std::int64_t GrowthStep() const noexcept { return m_FileSizeIncreaseSteps; }
  std::int64_t SegmentLength() const noexcept { return m_FileSize; }

  void SetPrefetch(bool enabled) noexcept { m_Prefetch = enabled; }
  bool Prefetch() const noexcept { return m_Prefetch; }
  void SetObserver(SegmentObserver* observer) noexcept { m_Observer = observer; }

  const Cause& LastFailure() const noexcept { return m_LastFailure; }
  void ForgetFailure() noexcept { m_LastFailure = Cause{}; }

  WriteCursor cursor;

 private:
  // The name of the segment with this counter, in UTF-8.
  Name SegmentName(std::int32_t counter) const;
  void OpenNextFile();
  void EnsureSpace(std::int64_t bytesToWrite);
  void CloseFile();
  // Cuts the current segment to the bytes written and records that length.
  void Trim();
  // Extends the current segment by the smallest whole number of growth
  // steps that is at least `need` (0 for a need of exactly 0, one step for a
  // need between -step and 0) and adds it to m_FileSize.
  void Grow(std::int64_t need);
  // Sets the current segment's length to `length` (the move method
  // FILE_BEGIN) or extends it by `length` (FILE_END). Results are not
  // tested: the caller updates m_FileSize, and a refused change shows in
  // the append path.
  void ChangeLength(std::int64_t length, std::uint32_t moveMethod);
  // Takes the calling thread's platform failure record as the cause of a
  // failure just seen, unless the current segment already has one.
  [[gnu::cold]] void NoteFailure() noexcept;
  // Records a failure the engine found without a platform call.
  [[gnu::cold]] void NoteOwnFailure(int error) noexcept;
  // The current segment's name for a cause, as far as it is well formed.
  void DescribeCurrent(std::string* path) const noexcept;
  // Forgets the kept granule.
  void DropKeptGranule() noexcept;

  // Current segment: the platform layer's file handle, opaque here. Null: no
  // current segment; any other value, the invalid handle included, counts as
  // one.
  void* m_hFile = nullptr;
  // Segment size limit; only the rollover test reads it.
  std::int64_t m_MaximumFileSize;
  // Growth step: a positive whole multiple of m_AllocationGranularity.
  std::int64_t m_FileSizeIncreaseSteps;
  // Length given to the current segment; a whole multiple of the growth step
  // until the segment is trimmed.
  std::int64_t m_FileSize = 0;
  // Width and alignment of every view; greater than 0.
  std::uint32_t m_AllocationGranularity;
  // Number carried by the next segment's name; in [0, INT32_MAX].
  std::int32_t m_FileCounter = 0;
  // Counter of the current segment; -1 when there is none.
  std::int32_t m_CurrentCounter = -1;
  Name m_Stem;
  Name m_Extension;
  // Naming mode; set by Start before a name is first composed.
  bool m_EnumerateExtension = false;
  // Whether segments created from now on prefetch their next window.
  bool m_Prefetch = false;
  // Whether m_LastFailure is the current segment's own: its creation or a
  // change of its length failed, so later failures of it follow from that.
  bool m_SegmentFailed = false;
  // Whether the current segment's creation was refused.
  bool m_CreationFailed = false;
  // The cause of the last failure; error 0 when none was seen.
  Cause m_LastFailure;
  // Told of every segment's start and finish; null for none.
  SegmentObserver* m_Observer = nullptr;
};

}  // namespace writer
}  // namespace MemMappedFileIO
