#include "MemMappedFileIO/writer/SegmentEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/platform/Failure.h"
#include "MemMappedFileIO/platform/Handover.h"
#include "MemMappedFileIO/platform/Prefetch.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"

namespace MemMappedFileIO::writer {

using namespace platform;

namespace {

constexpr std::int32_t kMaxCounter = std::numeric_limits<std::int32_t>::max();

// The guarded copy into the kept granule, which the inline Append reaches
// through the cursor's keptCopy.
bool CopyIntoKeptView(void* destination, const void* source, std::size_t length) {
  return GuardedCopyToView(destination, source, length);
}

// The engine holds the handle and the move method in plain types.
static_assert(std::is_same_v<HANDLE, void*>);
static_assert(std::is_same_v<DWORD, std::uint32_t>);

// The segment name for one counter value, in either code unit: the counter
// in decimal, no fill, no grouping; left out for counter 0 unless it is part
// of the extension.
template <typename Char>
std::basic_string<Char> ComposeName(std::basic_string_view<Char> path,
                                    std::basic_string_view<Char> extension, bool enumerateExtension,
                                    std::int32_t fileCounter) {
  char digits[16];
  const auto conv = std::to_chars(digits, digits + sizeof digits, fileCounter);
  const std::basic_string<Char> counter(digits, conv.ptr);

  std::basic_string<Char> name(path);
  if (enumerateExtension) {
    name += Char{'.'};
    name += extension;
    name += counter;
  } else {
    if (fileCounter > 0) name += counter;
    name += Char{'.'};
    name += extension;
  }
  return name;
}

}  // namespace

SegmentEngine::SegmentEngine(std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps)
    : m_MaximumFileSize(maximumFileSize) {
  cursor.keptEpochWord = &kNoKeptView;
  cursor.keptCopy = CopyIntoKeptView;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  m_AllocationGranularity = info.dwAllocationGranularity;
  m_FileSizeIncreaseSteps =
      GrowthStepFor(fileSizeIncreaseSteps, static_cast<std::int64_t>(m_AllocationGranularity));
}

SegmentEngine::~SegmentEngine() { Finish(); }

std::int64_t SegmentEngine::GrowthStepFor(std::int64_t fileSizeIncreaseSteps,
                                          std::int64_t granularity) noexcept {
  std::int64_t steps = fileSizeIncreaseSteps / granularity;
  // A quotient of 0 gives one granule. A negative one (an argument at or
  // below the negated granularity) would give a step the append path cannot
  // work with, so it gives one granule too.
  if (steps <= 0) steps = 1;
  return steps * granularity;
}

std::u16string SegmentEngine::SegmentFileName(std::u16string_view stem,
                                              std::u16string_view extension,
                                              bool enumerateExtension, std::int32_t counter) {
  return ComposeName(stem, extension, enumerateExtension, counter);
}

std::string SegmentEngine::SegmentFileName(std::string_view stem, std::string_view extension,
                                           bool enumerateExtension, std::int32_t counter) {
  return ComposeName(stem, extension, enumerateExtension, counter);
}

std::int32_t SegmentEngine::SegmentCounterOf(std::string_view name, std::string_view stem,
                                             std::string_view extension, bool enumerateExtension) {
  // Split the name into stem, extension and the digits ComposeName puts
  // between or after them.
  if (name.size() <= stem.size() + extension.size() || name.substr(0, stem.size()) != stem) {
    return -1;
  }
  std::string_view digits;
  if (enumerateExtension) {
    const std::string_view rest = name.substr(stem.size());
    if (rest[0] != '.' || rest.substr(1, extension.size()) != extension) return -1;
    digits = rest.substr(1 + extension.size());
  } else {
    const std::string_view tail = name.substr(name.size() - extension.size() - 1);
    if (tail[0] != '.' || tail.substr(1) != extension) return -1;
    digits = name.substr(stem.size(), name.size() - stem.size() - tail.size());
  }
  return SegmentCounterDigits(digits, enumerateExtension);
}

std::int32_t SegmentEngine::SegmentCounterDigits(std::string_view digits,
                                                 bool enumerateExtension) noexcept {
  if (digits.empty()) return enumerateExtension ? -1 : 0;
  if (!enumerateExtension && digits == "0") return -1;  // counter 0 carries no number
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return -1;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value > kMaxCounter) return -1;
  return static_cast<std::int32_t>(value);
}

SegmentEngine::Name SegmentEngine::SegmentName(std::int32_t counter) const {
  // A name that is not well formed is known as far as its first unpaired
  // surrogate, as its conversion left it: the stem's part alone when the
  // stem has one, else everything up to the extension's.
  if (!m_Stem.wellFormed) return Name{m_Stem.utf8, false};
  std::string name =
      ComposeName<char>(m_Stem.utf8, m_Extension.utf8, m_EnumerateExtension, counter);
  if (!m_Extension.wellFormed && m_EnumerateExtension) {
    // The counter follows the extension, and so the surrogate.
    name.resize(m_Stem.utf8.size() + 1 + m_Extension.utf8.size());
  }
  return Name{std::move(name), m_Extension.wellFormed};
}

void SegmentEngine::DescribeCurrent(std::string* path) const noexcept {
  try {
    if (m_hFile != nullptr && m_CurrentCounter >= 0) *path = SegmentName(m_CurrentCounter).utf8;
  } catch (...) {
  }
}

void SegmentEngine::OpenNextFile() {
  m_SegmentFailed = false;
  m_CreationFailed = false;
  if (m_FileCounter == kMaxCounter) {
    // The counter cannot name another segment: refuse the creation, which
    // then behaves as one that failed.
    m_hFile = INVALID_HANDLE_VALUE;
    m_CurrentCounter = m_FileCounter;
    NoteOwnFailure(EOVERFLOW);
  } else {
    // Composing the name may throw std::bad_alloc; nothing has changed then.
    Name name = SegmentName(m_FileCounter);
    // The observer may ask that a file already of the name be left alone.
    m_hFile = m_Observer == nullptr
                  ? CreateFileUtf8(std::move(name.utf8), name.wellFormed,
                                   GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS)
                  : CreateSegmentFile(std::move(name.utf8), name.wellFormed,
                                      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                                      m_Observer->CreateModeOf(m_FileCounter));
    m_CurrentCounter = m_FileCounter;
    ++m_FileCounter;
    if (m_hFile == INVALID_HANDLE_VALUE) {
      NoteFailure();
      m_CreationFailed = true;
    }
    if (m_Prefetch) SetFilePrefetch(m_hFile, true);
    if (m_Observer != nullptr) {
      if (const core::File* file = FileOf(m_hFile))
        m_Observer->SegmentStarted(m_CurrentCounter, *file);
    }
  }
  // Every later failure of a segment that could not be created follows
  // from that.
  if (m_hFile == INVALID_HANDLE_VALUE) m_SegmentFailed = true;
  m_FileSize = 0;
  cursor.writePosition = 0;
}

void SegmentEngine::NoteFailure() noexcept {
  const FailureRecord& record = LastFailureRecord();
  if (m_SegmentFailed) {
    // A consequence: the cause stays, and may learn its path here.
    if (m_LastFailure.path.empty()) {
      try {
        m_LastFailure.path = record.path;
      } catch (...) {
      }
    }
    return;
  }
  m_LastFailure.error = record.error;
  try {
    m_LastFailure.service = record.service != nullptr ? record.service : "";
    m_LastFailure.systemCall = record.systemCall != nullptr ? record.systemCall : "";
    m_LastFailure.path = record.path;
    if (m_LastFailure.path.empty()) DescribeCurrent(&m_LastFailure.path);
  } catch (...) {
    // Out of memory describing it: the errno stays, the words may not.
  }
}

void SegmentEngine::NoteOwnFailure(int error) noexcept {
  if (m_SegmentFailed) return;
  m_LastFailure.error = error;
  m_LastFailure.service.clear();
  m_LastFailure.systemCall.clear();
  m_LastFailure.path.clear();
  DescribeCurrent(&m_LastFailure.path);
}

void SegmentEngine::Start(Name stem, Name extension, bool enumerateExtension) {
  // An open writer finishes its current segment first; the counter runs on.
  CloseFile();
  m_Stem = std::move(stem);
  m_Extension = std::move(extension);
  m_EnumerateExtension = enumerateExtension;
  OpenNextFile();
  if (m_hFile != nullptr) {
    // One growth step measured against the empty segment.
    Grow(cursor.writePosition - m_FileSize + m_FileSizeIncreaseSteps);
  }
}

void SegmentEngine::Finish() { CloseFile(); }

void SegmentEngine::CloseFile() {
  DropKeptGranule();
  if (m_hFile == nullptr) return;
  Trim();
  if (m_Observer == nullptr || m_hFile == INVALID_HANDLE_VALUE) {
    (void)CloseHandle(m_hFile);
    m_hFile = nullptr;
    return;
  }
  // The observer gets the segment's descriptor: the handle closes without it.
  core::File file;
  (void)TakeFile(m_hFile, &file);
  (void)CloseHandle(m_hFile);
  m_hFile = nullptr;
  m_Observer->SegmentFinished(m_CurrentCounter, cursor.writePosition, std::move(file));
}

void SegmentEngine::Trim() {
  ChangeLength(cursor.writePosition, FILE_BEGIN);
  m_FileSize = cursor.writePosition;
}

void SegmentEngine::ChangeLength(std::int64_t length, std::uint32_t moveMethod) {
  DropKeptGranule();
  const auto bits = static_cast<std::uint64_t>(length);
  LONG high = static_cast<LONG>(static_cast<std::uint32_t>(bits >> 32));
  const auto low = static_cast<LONG>(static_cast<std::uint32_t>(bits));
  // The results change nothing here: a failure only has its cause kept,
  // and makes the later failures of this segment follow from it.
  bool failed = SetFilePointer(m_hFile, low, &high, moveMethod) == INVALID_SET_FILE_POINTER &&
                GetLastError() != ERROR_SUCCESS;
  if (failed) NoteFailure();
  if (!SetEndOfFile(m_hFile)) {
    if (!failed) NoteFailure();
    failed = true;
  }
  if (failed) m_SegmentFailed = true;
}

void SegmentEngine::EnsureSpace(std::int64_t bytesToWrite) {
  if (m_hFile == nullptr) OpenNextFile();
  const auto granularity = static_cast<std::int64_t>(m_AllocationGranularity);
  if (m_FileSize >= cursor.writePosition + granularity) return;

  const std::int64_t step = m_FileSizeIncreaseSteps;
  if (m_MaximumFileSize < m_FileSize + step) {
    // One more step would pass the limit: finish this segment, start the
    // next. (CloseFile trims once more; the second cut changes nothing.)
    Trim();
    CloseFile();
    OpenNextFile();
  }
  if (m_hFile != nullptr) Grow(cursor.writePosition - m_FileSize + bytesToWrite);
}

void SegmentEngine::Grow(std::int64_t need) {
  const std::int64_t step = m_FileSizeIncreaseSteps;
  std::int64_t steps = need / step;
  if (need - steps * step != 0) ++steps;
  std::int64_t amount;
  std::int64_t grown;
  // A count near the 64-bit limit asks for a length no file can have, and
  // the arithmetic would overflow: make no growth then. The piece that
  // reaches past the real length fails as a view that cannot be mapped.
  if (__builtin_mul_overflow(steps, step, &amount) ||
      __builtin_add_overflow(m_FileSize, amount, &grown)) {
    NoteOwnFailure(EFBIG);
    m_SegmentFailed = true;
    return;
  }
  ChangeLength(amount, FILE_END);
  m_FileSize = grown;
}

std::int64_t SegmentEngine::WritePiece(const unsigned char* source, std::int64_t remaining) {
  // The granularity is a power of two (a page size, at least 64 KiB) and the
  // write position is never negative, so its offset within the granule is a
  // mask, which spares a 64-bit division per piece.
  const auto granularity = static_cast<std::int64_t>(m_AllocationGranularity);
  std::int64_t offset = cursor.writePosition & (granularity - 1);
  std::int64_t length = remaining;
  // The piece ends at the granule's end; compared without forming
  // offset + remaining, which could overflow for a count near the limit.
  if (remaining > granularity - offset) length = granularity - offset;

  // A piece within the granule written last, whose view the platform still
  // keeps mapped, when no growth is due: exactly what the services would do
  // for it is the copy.
  if (cursor.writePosition < cursor.keptEnd &&
      cursor.keptEpoch == cursor.keptEpochWord->load(std::memory_order_relaxed)) {
    if (!GuardedCopyToView(cursor.keptView + offset, source, static_cast<std::size_t>(length))) {
      return KeptCopyFailed();
    }
    cursor.writePosition += length;
    cursor.totalAccepted += length;
    return length;
  }

  EnsureSpace(remaining);
  // Growth and rollover leave the offset as it was, or at 0 in a new
  // segment.
  offset = cursor.writePosition & (granularity - 1);
  length = remaining;
  if (remaining > granularity - offset) length = granularity - offset;

  HANDLE mapping = CreateFileMappingW(m_hFile, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) {
    NoteFailure();
    return kAppendMappingFailed;
  }

  // The start of the granule that holds the write position.
  const std::int64_t base = cursor.writePosition - offset;
  const auto bits = static_cast<std::uint64_t>(base);
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(bits >> 32),
                             static_cast<DWORD>(bits & 0xFFFFFFFFu), m_AllocationGranularity);
  // A fault while writing the view (the file cut short under it) fails
  // the piece as a view that could not be mapped.
  bool copied = false;
  if (view != nullptr) {
    copied = GuardedCopyToView(static_cast<unsigned char*>(view) + offset, source,
                               static_cast<std::uint32_t>(length));
    if (!copied) NoteOwnFailure(EFAULT);
    // The next pieces go straight into the granule while the platform
    // keeps it mapped, up to its end, or to the point where growth is due
    // (where fewer than a granule of the segment's length is left).
    if (UnmapViewOfFile(view) && copied &&
        KeptView(view, m_AllocationGranularity, &cursor.keptEpochWord, &cursor.keptEpoch)) {
      cursor.keptGranule = base;
      cursor.keptEnd = std::min(base + granularity, m_FileSize - granularity + 1);
      cursor.keptView = static_cast<unsigned char*>(view);
    }
  } else {
    NoteFailure();
  }
  (void)CloseHandle(mapping);
  if (!copied) return kAppendViewFailed;
  cursor.writePosition += length;
  cursor.totalAccepted += length;
  return length;
}

void SegmentEngine::DropKeptGranule() noexcept {
  cursor.keptGranule = -1;
  cursor.keptEnd = 0;
}

std::int64_t SegmentEngine::KeptCopyFailed() noexcept {
  // As a view the services mapped whose copy faulted: the file was cut
  // under it.
  DropKeptGranule();
  NoteOwnFailure(EFAULT);
  return kAppendViewFailed;
}

}  // namespace MemMappedFileIO::writer
