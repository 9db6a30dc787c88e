// MemMapFileIO: the writer's interface over its segment engine. It keeps
// the open state and the caller's UTF-16 names; everything about segments
// is the engine's.

#include "MemMappedFileIO/MemMapFileIO.h"

#include <atomic>
#include <limits>
#include <new>
#include <utility>

#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/platform/Win32File.h"
#include "MemMappedFileIO/writer/SegmentObserver.h"

namespace MemMappedFileIO {

namespace {

constexpr std::int32_t kMaxCounter = std::numeric_limits<std::int32_t>::max();

// The prefetch setting new writers start with.
std::atomic<bool> g_defaultPrefetch{false};

// A caller's UTF-16 name in the engine's form.
writer::SegmentEngine::Name EngineName(const std::u16string& name) {
  writer::SegmentEngine::Name converted;
  converted.wellFormed = common::Utf16ToUtf8(name, &converted.utf8);
  return converted;
}

}  // namespace

MemMapFileIO::MemMapFileIO(std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps)
    : m_Engine(maximumFileSize, fileSizeIncreaseSteps) {
  m_Engine.SetPrefetch(g_defaultPrefetch.load(std::memory_order_relaxed));
}

MemMapFileIO::~MemMapFileIO() { Close(); }

std::int64_t MemMapFileIO::GrowthStepFor(std::int64_t fileSizeIncreaseSteps,
                                         std::int64_t granularity) noexcept {
  return writer::SegmentEngine::GrowthStepFor(fileSizeIncreaseSteps, granularity);
}

std::u16string MemMapFileIO::SegmentFileName(std::u16string_view stem,
                                             std::u16string_view extension, bool enumerateExtension,
                                             std::int32_t counter) {
  return writer::SegmentEngine::SegmentFileName(stem, extension, enumerateExtension, counter);
}

std::string MemMapFileIO::SegmentFileName(std::string_view stem, std::string_view extension,
                                          bool enumerateExtension, std::int32_t counter) {
  return writer::SegmentEngine::SegmentFileName(stem, extension, enumerateExtension, counter);
}

std::int32_t MemMapFileIO::SegmentCounterOf(std::string_view name, std::string_view stem,
                                            std::string_view extension, bool enumerateExtension) {
  return writer::SegmentEngine::SegmentCounterOf(name, stem, extension, enumerateExtension);
}

std::int32_t MemMapFileIO::SegmentCounterDigits(std::string_view digits,
                                                bool enumerateExtension) noexcept {
  return writer::SegmentEngine::SegmentCounterDigits(digits, enumerateExtension);
}

std::int32_t MemMapFileIO::CurrentSegmentCounter() const {
  return m_Engine.HasSegment() ? m_Engine.CurrentCounter() : -1;
}

std::u16string MemMapFileIO::CurrentSegmentName() const {
  if (CurrentSegmentCounter() < 0) return {};
  return SegmentFileName(m_FilepathWithoutExtension, m_FileExtension, m_EnumerateExtension,
                         m_Engine.CurrentCounter());
}

void MemMapFileIO::OpenWriterW(const char16_t* filepathWithoutExtension,
                               const char16_t* fileExtension, bool enumerateExtension) {
  if (filepathWithoutExtension == nullptr || fileExtension == nullptr) return;
  // Copy and convert both names before changing anything, so that a failed
  // copy leaves the writer as it was. This is the one conversion: the
  // engine names every segment from the UTF-8 forms.
  std::u16string path(filepathWithoutExtension);
  std::u16string extension(fileExtension);
  writer::SegmentEngine::Name stem = EngineName(path);
  writer::SegmentEngine::Name extension8 = EngineName(extension);

  // An open writer finishes its current segment first; the counter runs on.
  if (m_IsOpen) {
    m_Engine.Finish();
  } else {
    m_Engine.cursor.totalAccepted = 0;
    m_Engine.ForgetFailure();
  }

  m_FilepathWithoutExtension = std::move(path);
  m_FileExtension = std::move(extension);
  m_EnumerateExtension = enumerateExtension;
  m_Engine.Start(std::move(stem), std::move(extension8), enumerateExtension);
  m_IsOpen = true;
}

void MemMapFileIO::Close() {
  // Closing the segment is the engine's; Close also leaves the Open state
  // and starts the names again.
  m_Engine.Finish();
  m_IsOpen = false;
  m_Engine.SetNextCounter(0);
}

bool MemMapFileIO::SetNextSegmentCounter(std::int32_t counter) noexcept {
  // The largest counter names no segment: the engine refuses it.
  if (m_IsOpen || counter < 0 || counter == kMaxCounter) return false;
  m_Engine.SetNextCounter(counter);
  return true;
}

void writer::SetSegmentObserver(MemMapFileIO& writer, SegmentObserver* observer) noexcept {
  writer.m_Engine.SetObserver(observer);
}

std::int64_t MemMapFileIO::KeptCopyFailed() noexcept { return m_Engine.KeptCopyFailed(); }

std::int64_t MemMapFileIO::AppendSlow(const void* data, std::int64_t numberOfBytes) {
  if (!m_IsOpen) return numberOfBytes;
  if (numberOfBytes <= 0) return numberOfBytes;
  if (data == nullptr) return kAppendNullData;

  const auto* source = static_cast<const unsigned char*>(data);
  std::int64_t remaining = numberOfBytes;
  while (remaining > 0) {
    const std::int64_t length = m_Engine.WritePiece(source, remaining);
    if (length < 0) return length;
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
  platform::SYSTEM_INFO info;
  platform::GetSystemInfo(&info);
  return static_cast<std::int64_t>(info.dwAllocationGranularity);
}

}  // namespace MemMappedFileIO
