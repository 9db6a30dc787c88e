// MemMapFileIO: streams appended bytes into a sequence of segment files
// through mapped views one allocation granule wide.
//
// A writer is configured once (segment size limit, growth step), opened on a
// path stem, an extension and a naming mode, fed with Append calls and
// closed. Segments are grown ahead of the data in whole growth steps, rolled
// over when one more step would pass the size limit, and trimmed to exactly
// the bytes written at rollover and at Close.
//
// Not thread-safe: one caller at a time. GetSystemAllocationGranularity may
// be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MemMappedFileIO/Cause.h"
#include "MemMappedFileIO/Export.h"
#include "MemMappedFileIO/writer/SegmentEngine.h"

namespace MemMappedFileIO {

class MemMapFileIOTestPeer;
class MemMapFileIO;
namespace writer {
class SegmentObserver;
void SetSegmentObserver(MemMapFileIO& writer, SegmentObserver* observer) noexcept;
// Whether the writer could not create its current segment: opening,
// locking or emptying the name failed, so the file under that name, if
// any, is not this writer's.
// Returns true while the current segment is one whose creation failed;
// Returns false when it was created, or the writer has none (closed).
inline bool CurrentSegmentCreationFailed(const MemMapFileIO& writer) noexcept;
}  // namespace writer

// Results of the two-argument Append besides 0 (all written) and the count
// handed back (writer not open, or a count of 0 or less).
inline constexpr std::int64_t kAppendMappingFailed = -1;  // no mapping object
inline constexpr std::int64_t kAppendViewFailed = -2;     // no view mapped, or
                                                          // a fault writing it
inline constexpr std::int64_t kAppendNullData = -3;       // null data, count > 0
// TryAppendInline's result for an append it leaves to Append.
inline constexpr std::int64_t kAppendNotInline = INT64_MIN;

// Why the writer saw a platform service fail: the service, the system call
// that refused, its errno and the segment concerned. Kept beside the append
// results, which stay as they are. Message() reads e.g. "/data/run.dat: Is
// a directory (CreateFileW: open)".
using WriterFailure = Cause;

class MMF_API MemMapFileIO {
 public:
  // Creates no file. The growth step is the second argument cut down to a
  // whole multiple of the allocation granularity, never below one granule.
  MemMapFileIO(std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps);
  // Closes the writer as Close does.
  ~MemMapFileIO();

  MemMapFileIO(const MemMapFileIO&) = delete;
  MemMapFileIO& operator=(const MemMapFileIO&) = delete;

  // Stores the names and the naming mode, creates the first segment with the
  // current counter and reserves one growth step in it, and marks the writer
  // open. Reports nothing: a segment that cannot be created shows as -1 at
  // the first Append. On an open writer the current segment is trimmed and
  // closed first; the counter runs on. With a null path or extension it does
  // nothing at all.
  void OpenWriterW(const char16_t* filepathWithoutExtension, const char16_t* fileExtension,
                   bool enumerateExtension);

  // Trims the current segment to the bytes written, closes it and resets the
  // counter. Allowed in any state, any number of times.
  void Close();

  // Sets the counter the next OpenWriterW names its first segment with, so
  // that a recording that carries on starts past the segments it has. Only
  // while the writer is not open, and only a counter that can name a
  // segment (0 to INT32_MAX - 1): false, and nothing changed, otherwise.
  // Close resets the counter to 0 as always; a writer on which this is
  // never called behaves exactly as before. Makes no system call.
  [[nodiscard]] bool SetNextSegmentCounter(std::int32_t counter) noexcept;

  // Appends numberOfBytes bytes from data. Returns 0 when all were written;
  // numberOfBytes unchanged when the writer is not open or numberOfBytes is
  // 0 or less; kAppendMappingFailed or kAppendViewFailed when a piece could
  // not be mapped (the pieces before it stay written); kAppendNullData for a
  // null data address with a positive count on an open writer.
  // REQUIRES: data addresses numberOfBytes readable bytes.
  [[nodiscard]] std::int64_t Append(const void* data, std::int64_t numberOfBytes) {
    const std::int64_t result = TryAppendInline(data, numberOfBytes);
    if (result != kAppendNotInline) [[likely]] {
      return result;
    }
    return AppendSlow(data, numberOfBytes);
  }

  // Append's inline part alone, the common case of small appends: all of
  // the block within the granule written last, which the library keeps
  // mapped (see AppendSlow). It makes no system call and never blocks
  // while the copy succeeds (the copy is guarded as Append's is).
  // Returns 0: all written.
  // Returns kAppendViewFailed: the guarded copy faulted (a segment cut under
  //   its view), as Append returns it.
  // Returns kAppendNotInline: nothing done; the append needs Append.
  // REQUIRES: data addresses numberOfBytes readable bytes.
  [[nodiscard]] std::int64_t TryAppendInline(const void* data,
                                             std::int64_t numberOfBytes) noexcept {
    writer::WriteCursor& c = m_Engine.cursor;
    if (numberOfBytes > 0 && numberOfBytes <= c.keptEnd - c.writePosition && data != nullptr &&
        c.keptEpoch == c.keptEpochWord->load(std::memory_order_relaxed)) [[likely]] {
      if (!c.keptCopy(c.keptView + (c.writePosition - c.keptGranule), data,
                      static_cast<std::size_t>(numberOfBytes))) [[unlikely]] {
        return KeptCopyFailed();
      }
      c.writePosition += numberOfBytes;
      c.totalAccepted += numberOfBytes;
      return 0;
    }
    return kAppendNotInline;
  }

  // Appends the block count times in a row, stopping at the first result
  // other than 0 and returning it; 0 when every repetition succeeded or count
  // is 0 or less.
  [[nodiscard]] std::int64_t Append(const void* data, std::int64_t numberOfBytes,
                                    std::int32_t count);

  // The system allocation granularity, asked of the system at every call.
  static std::int64_t GetSystemAllocationGranularity();

  // The writer's rules, for recorders and tools that must agree with it
  // without a writer at hand. None of them makes a system call.

  // The growth step of a writer constructed with fileSizeIncreaseSteps where
  // the allocation granularity is `granularity`: the argument cut down to a
  // whole multiple of the granularity, never below one granule.
  // REQUIRES: granularity > 0.
  static std::int64_t GrowthStepFor(std::int64_t fileSizeIncreaseSteps,
                                    std::int64_t granularity) noexcept;
  // The name of the segment with this counter: the counter in decimal, no
  // fill, no grouping, after the extension when enumerateExtension is set
  // ("run.dat0", "run.dat1"), otherwise before it and left out for counter
  // 0 ("run.dat", "run1.dat"). The UTF-16 form is the writer's own; the
  // UTF-8 one gives the same name in UTF-8 for UTF-8 stem and extension.
  // REQUIRES: counter >= 0.
  static std::u16string SegmentFileName(std::u16string_view stem, std::u16string_view extension,
                                        bool enumerateExtension, std::int32_t counter);
  static std::string SegmentFileName(std::string_view stem, std::string_view extension,
                                     bool enumerateExtension, std::int32_t counter);
  // The counter that SegmentFileName gives `name` for this stem, extension
  // and mode, or -1 when it gives `name` for none: only the writer's own
  // form counts (no leading zero, no sign, within the 32-bit range, and a 0
  // only where the mode writes it).
  static std::int32_t SegmentCounterOf(std::string_view name, std::string_view stem,
                                       std::string_view extension, bool enumerateExtension);
  // The counter that `digits` stand for in a segment's name in this mode,
  // or -1 when SegmentFileName writes them for none: decimal without a
  // leading zero, within the 32-bit range; empty is counter 0 where the mode
  // shows no number for it, and "0" is never written there.
  static std::int32_t SegmentCounterDigits(std::string_view digits,
                                           bool enumerateExtension) noexcept;

  // Prefetch, off by default. With it on, each segment this writer creates
  // afterwards gets one helper thread that maps and faults in the next
  // 2 MiB of the segment ahead of the appends (never past the segment's
  // length; stopped before every trim, rollover and close; blocking every
  // signal; absent in a forked child), so that appends find their pages
  // ready. It costs a thread per open segment and up to 4 MiB of address
  // space per segment instead of 2 MiB. Results and call order stay the
  // same; a mapping the helper could not make fails the append that needs
  // it with kAppendViewFailed.
  void SetPrefetch(bool enabled) noexcept { m_Engine.SetPrefetch(enabled); }
  bool Prefetch() const noexcept { return m_Engine.Prefetch(); }
  // The prefetch setting that writers constructed afterwards start with
  // (off unless changed), for programs that do not construct the writer
  // themselves. Thread-safe.
  static void SetDefaultPrefetch(bool enabled) noexcept;

  // Read-only views of the writer's state, for tools and recorders that
  // must not keep their own copy of the naming and rollover rules. None of
  // them changes the writer or makes a system call.

  // True between an OpenWriterW and the next Close.
  bool IsOpen() const { return m_IsOpen; }
  // The counter in the current segment's name, or -1 when there is no
  // current segment (before the first open and after Close). A segment that
  // could not be created still counts as current: its name was the one tried.
  std::int32_t CurrentSegmentCounter() const;
  // The current segment's full name (path, counter, extension), or an empty
  // string when CurrentSegmentCounter() is -1.
  std::u16string CurrentSegmentName() const;
  // Bytes written into the current segment so far: after a failed Append,
  // the bytes of that call that landed in the segment are counted here.
  std::int64_t WritePosition() const { return m_Engine.cursor.writePosition; }
  // Bytes written since the writer was last opened from the closed state,
  // across every segment. Close keeps the figure until that next open.
  std::int64_t TotalAccepted() const { return m_Engine.cursor.totalAccepted; }

  // The cause of the last failure this writer saw, captured where the
  // platform refused: a segment that could not be created, grown or
  // trimmed, a piece that could not be mapped, a fault writing a view. A
  // failure that follows from an earlier one of the same segment (a view
  // past a growth that was refused, any call on a segment that could not be
  // created) keeps the earlier cause. Kept until the next failure, or until
  // the writer is opened again from the closed state; error is 0 before
  // any failure. Results are not changed by it: after an Append result of
  // kAppendMappingFailed or kAppendViewFailed it says why.
  const WriterFailure& LastFailure() const noexcept { return m_Engine.LastFailure(); }

 private:
  friend class MemMapFileIOTestPeer;
  friend bool writer::CurrentSegmentCreationFailed(const MemMapFileIO& writer) noexcept;
  friend void writer::SetSegmentObserver(MemMapFileIO& writer,
                                         writer::SegmentObserver* observer) noexcept;

  // Append's general case: every piece of another granule (through the
  // engine: growth, rollover, mapping), a failed copy, and every result
  // besides 0.
  std::int64_t AppendSlow(const void* data, std::int64_t numberOfBytes);
  // A copy into the kept granule faulted: the result of a failed view.
  [[gnu::cold, gnu::noinline]] std::int64_t KeptCopyFailed() noexcept;

  // The segments: their names, growth, rollover, trims, views and causes.
  // First, so that the inline Append finds its cursor at the writer's
  // address.
  writer::SegmentEngine m_Engine;
  // The caller's names as given, for CurrentSegmentName; the engine has
  // them in UTF-8.
  std::u16string m_FilepathWithoutExtension;
  std::u16string m_FileExtension;
  bool m_EnumerateExtension = false;
  bool m_IsOpen = false;
};

inline bool writer::CurrentSegmentCreationFailed(const MemMapFileIO& writer) noexcept {
  return writer.m_Engine.CreationFailed();
}

}  // namespace MemMappedFileIO
