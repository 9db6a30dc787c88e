#include "MemMappedFileIO/MemMapFileIO.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/platform/Failure.h"
#include "MemMappedFileIO/platform/Handover.h"
#include "MemMappedFileIO/platform/Prefetch.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"

namespace MemMappedFileIO {

using namespace platform;

namespace {

constexpr std::int32_t kMaxCounter = std::numeric_limits<std::int32_t>::max();

// The prefetch setting new writers start with.
std::atomic<bool> g_defaultPrefetch{false};

// The guarded copy into the kept granule, which the inline Append reaches
// through the writer's m_KeptCopy.
bool CopyIntoKeptView(void* destination, const void* source, std::size_t length) {
  return GuardedCopyToView(destination, source, length);
}

// The public header holds the handle and the move method in plain types.
static_assert(std::is_same_v<HANDLE, void*>);
static_assert(std::is_same_v<DWORD, std::uint32_t>);

}  // namespace

MemMapFileIO::MemMapFileIO(std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps)
    : m_MaximumFileSize(maximumFileSize),
      m_KeptEpochWord(&kNoKeptView),
      m_KeptCopy(CopyIntoKeptView) {
  m_Prefetch = g_defaultPrefetch.load(std::memory_order_relaxed);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  m_AllocationGranularity = info.dwAllocationGranularity;
  m_FileSizeIncreaseSteps =
      GrowthStepFor(fileSizeIncreaseSteps, static_cast<std::int64_t>(m_AllocationGranularity));
}

std::int64_t MemMapFileIO::GrowthStepFor(std::int64_t fileSizeIncreaseSteps,
                                         std::int64_t granularity) noexcept {
  std::int64_t steps = fileSizeIncreaseSteps / granularity;
  // A quotient of 0 gives one granule. A negative one (an argument at or
  // below the negated granularity) would give a step the append path cannot
  // work with, so it gives one granule too.
  if (steps <= 0) steps = 1;
  return steps * granularity;
}

MemMapFileIO::~MemMapFileIO() { Close(); }

namespace {

// The segment name for one counter value, in either code unit: the counter
// in decimal, no fill, no grouping; left out for counter 0 unless it is part
// of the extension.
template <typename Char>
std::basic_string<Char> SegmentName(std::basic_string_view<Char> path,
                                    std::basic_string_view<Char> extension,
                                    bool enumerateExtension, std::int32_t fileCounter) {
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

std::u16string MemMapFileIO::SegmentFileName(std::u16string_view stem,
                                             std::u16string_view extension,
                                             bool enumerateExtension, std::int32_t counter) {
  return SegmentName(stem, extension, enumerateExtension, counter);
}

std::string MemMapFileIO::SegmentFileName(std::string_view stem, std::string_view extension,
                                          bool enumerateExtension, std::int32_t counter) {
  return SegmentName(stem, extension, enumerateExtension, counter);
}

std::int32_t MemMapFileIO::SegmentCounterOf(std::string_view name, std::string_view stem,
                                            std::string_view extension,
                                            bool enumerateExtension) {
  // Split the name into stem, extension and the digits SegmentName puts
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

std::int32_t MemMapFileIO::SegmentCounterDigits(std::string_view digits,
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

std::u16string MemMapFileIO::BuildFileName() const {
  return SegmentName<char16_t>(m_FilepathWithoutExtension, m_FileExtension, m_EnumerateExtension,
                               m_FileCounter);
}

std::int32_t MemMapFileIO::CurrentSegmentCounter() const {
  return m_hFile == nullptr ? -1 : m_CurrentCounter;
}

std::u16string MemMapFileIO::CurrentSegmentName() const {
  if (CurrentSegmentCounter() < 0) return {};
  return SegmentName<char16_t>(m_FilepathWithoutExtension, m_FileExtension, m_EnumerateExtension,
                               m_CurrentCounter);
}

void MemMapFileIO::OpenNextFile() {
  m_SegmentFailed = false;
  if (m_FileCounter == kMaxCounter) {
    // The counter cannot name another segment: refuse the creation, which
    // then behaves as one that failed.
    m_hFile = INVALID_HANDLE_VALUE;
    m_CurrentCounter = m_FileCounter;
    NoteOwnFailure(EOVERFLOW);
  } else {
    // Composing the name may throw std::bad_alloc; nothing has changed then.
    const std::u16string name = BuildFileName();
    // The observer may ask that a file already of the name be left alone.
    m_hFile = m_Observer == nullptr
                  ? CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                  : CreateSegmentFile(name.c_str(), FILE_SHARE_READ,
                                      m_Observer->CreateModeOf(m_FileCounter));
    m_CurrentCounter = m_FileCounter;
    ++m_FileCounter;
    if (m_hFile == INVALID_HANDLE_VALUE) NoteFailure();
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
  m_WritePosition = 0;
}

void MemMapFileIO::NoteFailure() noexcept {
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
    if (m_LastFailure.path.empty() && m_CurrentCounter >= 0) {
      (void)common::Utf16ToUtf8(CurrentSegmentName().c_str(), &m_LastFailure.path);
    }
  } catch (...) {
    // Out of memory describing it: the errno stays, the words may not.
  }
}

void MemMapFileIO::NoteOwnFailure(int error) noexcept {
  if (m_SegmentFailed) return;
  m_LastFailure.error = error;
  m_LastFailure.service.clear();
  m_LastFailure.systemCall.clear();
  m_LastFailure.path.clear();
  try {
    if (m_CurrentCounter >= 0) {
      (void)common::Utf16ToUtf8(CurrentSegmentName().c_str(), &m_LastFailure.path);
    }
  } catch (...) {
  }
}

void MemMapFileIO::OpenWriterW(const char16_t* filepathWithoutExtension,
                               const char16_t* fileExtension, bool enumerateExtension) {
  if (filepathWithoutExtension == nullptr || fileExtension == nullptr) return;
  // Copy both names before changing anything, so that a failed copy leaves
  // the writer as it was.
  std::u16string path(filepathWithoutExtension);
  std::u16string extension(fileExtension);

  // An open writer finishes its current segment first; the counter runs on.
  if (m_IsOpen) {
    CloseFile();
  } else {
    m_TotalAccepted = 0;
    m_LastFailure = WriterFailure{};
  }

  m_FilepathWithoutExtension = std::move(path);
  m_FileExtension = std::move(extension);
  m_EnumerateExtension = enumerateExtension;
  OpenNextFile();
  if (m_hFile != nullptr) {
    // One growth step measured against the empty segment.
    Grow(m_WritePosition - m_FileSize + m_FileSizeIncreaseSteps);
  }
  m_IsOpen = true;
}

void MemMapFileIO::Close() {
  // Closing the segment is CloseFile's; Close also leaves the Open state and
  // starts the names again.
  CloseFile();
  m_IsOpen = false;
  m_FileCounter = 0;
}

bool MemMapFileIO::SetNextSegmentCounter(std::int32_t counter) noexcept {
  // The largest counter names no segment: OpenNextFile refuses it.
  if (m_IsOpen || counter < 0 || counter == kMaxCounter) return false;
  m_FileCounter = counter;
  return true;
}

void MemMapFileIO::CloseFile() {
  DropKeptGranule();
  if (m_hFile == nullptr) return;
  if (m_IsOpen) Trim();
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
  m_Observer->SegmentFinished(m_CurrentCounter, m_WritePosition, std::move(file));
}

void writer::SetSegmentObserver(MemMapFileIO& writer, SegmentObserver* observer) noexcept {
  writer.m_Observer = observer;
}

void MemMapFileIO::Trim() {
  ChangeLength(m_WritePosition, FILE_BEGIN);
  m_FileSize = m_WritePosition;
}

void MemMapFileIO::ChangeLength(std::int64_t length, std::uint32_t moveMethod) {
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

void MemMapFileIO::EnsureSpace(std::int64_t bytesToWrite) {
  if (m_hFile == nullptr) OpenNextFile();
  const auto granularity = static_cast<std::int64_t>(m_AllocationGranularity);
  if (m_FileSize >= m_WritePosition + granularity) return;

  const std::int64_t step = m_FileSizeIncreaseSteps;
  if (m_MaximumFileSize < m_FileSize + step) {
    // One more step would pass the limit: finish this segment, start the
    // next. (CloseFile trims once more; the second cut changes nothing.)
    Trim();
    CloseFile();
    OpenNextFile();
  }
  if (m_hFile != nullptr) Grow(m_WritePosition - m_FileSize + bytesToWrite);
}

void MemMapFileIO::Grow(std::int64_t need) {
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

std::int64_t MemMapFileIO::AppendThroughView(const unsigned char* source,
                                             std::int64_t remaining) {
  EnsureSpace(remaining);
  const auto granularity = static_cast<std::int64_t>(m_AllocationGranularity);
  const std::int64_t offset = m_WritePosition & (granularity - 1);
  // The piece ends at the granule's end; compared without forming
  // offset + remaining, which could overflow for a count near the limit.
  std::int64_t length = remaining;
  if (remaining > granularity - offset) length = granularity - offset;

  HANDLE mapping = CreateFileMappingW(m_hFile, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  if (mapping == nullptr) {
    NoteFailure();
    return kAppendMappingFailed;
  }

  // The start of the granule that holds the write position.
  const std::int64_t base = m_WritePosition - offset;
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
        KeptView(view, m_AllocationGranularity, &m_KeptEpochWord, &m_KeptEpoch)) {
      m_KeptGranule = base;
      m_KeptEnd = std::min(base + granularity, m_FileSize - granularity + 1);
      m_KeptView = static_cast<unsigned char*>(view);
    }
  } else {
    NoteFailure();
  }
  (void)CloseHandle(mapping);
  if (!copied) return kAppendViewFailed;
  return length;
}

bool MemMapFileIO::InKeptGranule() const noexcept {
  return m_WritePosition < m_KeptEnd &&
         m_KeptEpoch == m_KeptEpochWord->load(std::memory_order_relaxed);
}

void MemMapFileIO::DropKeptGranule() noexcept {
  m_KeptGranule = -1;
  m_KeptEnd = 0;
}

std::int64_t MemMapFileIO::KeptCopyFailed() noexcept {
  // As a view the services mapped whose copy faulted: the file was cut
  // under it.
  DropKeptGranule();
  NoteOwnFailure(EFAULT);
  return kAppendViewFailed;
}

std::int64_t MemMapFileIO::AppendSlow(const void* data, std::int64_t numberOfBytes) {
  if (!m_IsOpen) return numberOfBytes;
  if (numberOfBytes <= 0) return numberOfBytes;
  if (data == nullptr) return kAppendNullData;

  // The granularity is a power of two (a page size, at least 64 KiB) and the
  // write position is never negative, so its offset within the granule is a
  // mask, which spares a 64-bit division per piece.
  const auto granularity = static_cast<std::int64_t>(m_AllocationGranularity);
  const auto* source = static_cast<const unsigned char*>(data);
  std::int64_t remaining = numberOfBytes;
  while (remaining > 0) {
    const std::int64_t offset = m_WritePosition & (granularity - 1);
    std::int64_t length;
    // A piece within the granule written last, whose view the platform
    // still keeps mapped, when no growth is due: exactly what the services
    // would do for it is the copy.
    if (InKeptGranule()) {
      length = remaining;
      if (remaining > granularity - offset) length = granularity - offset;
      if (!GuardedCopyToView(m_KeptView + offset, source, static_cast<std::size_t>(length))) {
        return KeptCopyFailed();
      }
    } else {
      length = AppendThroughView(source, remaining);
      if (length < 0) return length;
    }
    m_WritePosition += length;
    m_TotalAccepted += length;
    source += length;
    remaining -= length;
  }
  return remaining;
}

std::int64_t MemMapFileIO::Append(const void* data, std::int64_t numberOfBytes,
                                  std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t result = Append(data, numberOfBytes);
    if (result != 0) return result;
  }
  return 0;
}

void MemMapFileIO::SetDefaultPrefetch(bool enabled) noexcept {
  g_defaultPrefetch.store(enabled, std::memory_order_relaxed);
}

std::int64_t MemMapFileIO::GetSystemAllocationGranularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return static_cast<std::int64_t>(info.dwAllocationGranularity);
}

}  // namespace MemMappedFileIO
