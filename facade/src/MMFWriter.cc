#include "MemMappedFileIO/MMFWriter.h"

#include <atomic>
#include <memory>
#include <new>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "StringToCharW.h"
#include "WriterHooks.h"

namespace MemMappedFileIO {

namespace facade::detail {

std::atomic<testing::WriterHooks*> g_writerHooks{nullptr};

}  // namespace facade::detail

namespace {

// The test seam's hooks; null outside the tests.
const facade::testing::WriterHooks* Hooks() {
  return facade::detail::g_writerHooks.load(std::memory_order_acquire);
}

// Storage for one writer; null when none can be obtained.
void* AllocateWriter() {
  if (const auto* hooks = Hooks(); hooks != nullptr && hooks->allocate) {
    return hooks->allocate(sizeof(MemMapFileIO));
  }
  return ::operator new(sizeof(MemMapFileIO), std::nothrow);
}

void DeallocateWriter(void* storage) noexcept {
  if (const auto* hooks = Hooks(); hooks != nullptr && hooks->deallocate) {
    hooks->deallocate(storage);
  } else {
    ::operator delete(storage);
  }
}

MemMapFileIO* ConstructWriter(void* storage, std::int64_t maximumFileSize,
                              std::int64_t fileSizeIncreaseSteps) {
  if (const auto* hooks = Hooks(); hooks != nullptr && hooks->construct) {
    return hooks->construct(storage, maximumFileSize, fileSizeIncreaseSteps);
  }
  return new (storage) MemMapFileIO(maximumFileSize, fileSizeIncreaseSteps);
}

void OpenWriter(MemMapFileIO& writer, const char16_t* filepathWithoutExtension,
                const char16_t* fileExtension, bool enumerateExtension) {
  if (const auto* hooks = Hooks(); hooks != nullptr && hooks->openWriter) {
    hooks->openWriter(writer, filepathWithoutExtension, fileExtension, enumerateExtension);
  } else {
    writer.OpenWriterW(filepathWithoutExtension, fileExtension, enumerateExtension);
  }
}

[[noreturn]] void ThrowNoWriter() { throw host::Exception(u"Unexpected internal Error"); }

// The writer's cause of a failed piece as the inner exception, or null when
// there is none to give (a negative count, null data) or it cannot be made.
std::shared_ptr<const host::Exception> Cause(const MemMapFileIO& writer, std::int64_t result) {
  if (result != kAppendMappingFailed && result != kAppendViewFailed) return nullptr;
  const WriterFailure& failure = writer.LastFailure();
  if (failure.error == 0) return nullptr;
  try {
    return std::make_shared<const host::IOException>(host::String(failure.Message()),
                                                     failure.error);
  } catch (...) {
    return nullptr;  // the fixed message goes out all the same
  }
}

[[noreturn]] void ThrowAppendFailed(const MemMapFileIO& writer, std::int64_t result) {
  if (result > 0) throw host::Exception(u"Internal memory Block Error !!! ");
  throw host::Exception(u"Internal memory Allocation Error !!! ", Cause(writer, result));
}

}  // namespace

MMFWriter::MMFWriter(std::int64_t AIMaximumFileSize, std::int64_t AIFileSizeIncreaseSteps)
    : m_NativePart(nullptr) {
  // An exception from the allocation leaves with nothing obtained.
  void* storage = AllocateWriter();
  if (storage == nullptr) return;  // no storage: no writer, no exception
  MemMapFileIO* writer;
  try {
    writer = ConstructWriter(storage, AIMaximumFileSize, AIFileSizeIncreaseSteps);
  } catch (...) {
    DeallocateWriter(storage);  // no writer was made: no destructor runs
    throw;
  }
  m_NativePart = writer;
}

MMFWriter::~MMFWriter() { Release(); }

void MMFWriter::Open(const host::String& AIFilepathWithoutExtension,
                     const host::String& AIFileExtension, bool AIEnumerateExtension) {
  const host::KeepAliveScope keepAlive(this);
  MemMapFileIO* writer = m_NativePart;
  if (writer == nullptr) ThrowNoWriter();
  if (AIFilepathWithoutExtension.IsNull()) {
    throw host::ArgumentNullException(u"AIFilepathWithoutExtension");
  }
  if (AIFileExtension.IsNull()) throw host::ArgumentNullException(u"AIFileExtension");
  // Made extension first; destroyed in reverse order, path first, whether
  // the path copy or the open raises or not.
  const facade::StringToCharW extension(AIFileExtension);
  const facade::StringToCharW filepath(AIFilepathWithoutExtension);
  OpenWriter(*writer, filepath, extension, AIEnumerateExtension);
}

void MMFWriter::Close() {
  const host::KeepAliveScope keepAlive(this);
  MemMapFileIO* writer = m_NativePart;
  if (writer == nullptr) ThrowNoWriter();
  writer->Close();
}

void MMFWriter::Append(host::IntPtr AIData, std::int64_t AINumberOfBytesToAppend) {
  const host::KeepAliveScope keepAlive(this);
  MemMapFileIO* writer = m_NativePart;
  if (writer == nullptr) ThrowNoWriter();
  const std::int64_t result = writer->Append(AIData.ToPointer(), AINumberOfBytesToAppend);
  if (result != 0) ThrowAppendFailed(*writer, result);
}

void MMFWriter::TestAppend(host::IntPtr AIData, std::int64_t AINumberOfBytesToAppend,
                           std::int32_t AICount) {
  const host::KeepAliveScope keepAlive(this);
  MemMapFileIO* writer = m_NativePart;
  if (writer == nullptr) ThrowNoWriter();
  const std::int64_t result = writer->Append(AIData.ToPointer(), AINumberOfBytesToAppend, AICount);
  if (result != 0) ThrowAppendFailed(*writer, result);
}

std::int64_t MMFWriter::GetSystemAllocationGranularity() {
  return MemMapFileIO::GetSystemAllocationGranularity();
}

void MMFWriter::Dispose() {
  Dispose(true);  // virtual: a derived override runs
  host::GC::SuppressFinalize(this);
}

void MMFWriter::Dispose(bool disposing) {
  Release();
  // The release cannot raise, so the base finalization always follows it.
  if (!disposing) host::Object::Finalize();
}

void MMFWriter::Finalize() { Dispose(false); }

void MMFWriter::Release() noexcept {
  MemMapFileIO* writer = m_NativePart;
  if (writer == nullptr) return;
  writer->~MemMapFileIO();
  DeallocateWriter(writer);
  m_NativePart = nullptr;
}

}  // namespace MemMappedFileIO
