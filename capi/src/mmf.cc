// The C interface over MemMapFileIO. Each entry point catches everything the
// C++ side may raise (in practice std::bad_alloc from copying or composing
// names) and turns it into a result code, so that no exception unwinds into
// C frames or a foreign-function caller.
#include "MemMappedFileIO/mmf.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "AtExit.h"
#include "Calls.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/common/Utf.h"
#include "Text.h"

// The C handle: the writer and the in-flight mark of the calls on it.
struct mmf_writer {
  mmf_writer(std::int64_t maximumFileSize, std::int64_t fileSizeIncreaseSteps)
      : writer(maximumFileSize, fileSizeIncreaseSteps) {}

  MemMappedFileIO::MemMapFileIO writer;
  mutable MemMappedFileIO::capi::CallMark mark;
  MemMappedFileIO::capi::ExitEntry exitEntry;
};

namespace {

using MemMappedFileIO::MemMapFileIO;
using MemMappedFileIO::capi::InCall;
using MemMappedFileIO::capi::InCallAfterWait;
using MemMappedFileIO::capi::IsCount;

// The writer's append results pass through unchanged.
static_assert(MMF_MAPPING_FAILED == MemMappedFileIO::kAppendMappingFailed);
static_assert(MMF_VIEW_FAILED == MemMappedFileIO::kAppendViewFailed);
static_assert(MMF_NULL_DATA == MemMappedFileIO::kAppendNullData);

}  // namespace

extern "C" {

mmf_writer* mmf_create(int64_t maximum_file_size, int64_t file_size_increase_steps) {
  try {
    mmf_writer* writer = new (std::nothrow) mmf_writer(maximum_file_size, file_size_increase_steps);
    if (writer != nullptr) {
      MemMappedFileIO::capi::Enlist(&writer->exitEntry, writer,
                                    [](void* w) { mmf_close(static_cast<mmf_writer*>(w)); });
    }
    return writer;
  } catch (...) {
    return nullptr;
  }
}

int mmf_open_utf8(mmf_writer* writer, const char* path_without_extension, const char* extension,
                  int enumerate_extension) {
  if (writer == nullptr || path_without_extension == nullptr || extension == nullptr) {
    return MMF_NULL_ARGUMENT;
  }
  const InCall call(writer->mark);
  if (!call) return MMF_IN_USE;
  try {
    std::u16string path;
    std::u16string ext;
    if (!MemMappedFileIO::common::Utf8ToUtf16(path_without_extension, &path) ||
        !MemMappedFileIO::common::Utf8ToUtf16(extension, &ext)) {
      return MMF_INVALID_NAME;
    }
    writer->writer.OpenWriterW(path.c_str(), ext.c_str(), enumerate_extension != 0);
    return MMF_OK;
  } catch (...) {
    // Only allocation fails here: copying or converting the names (the
    // writer is as it was), or naming or creating the first segment (the
    // writer needs a close before it is used again).
    return MMF_NO_MEMORY;
  }
}

int mmf_open_utf16(mmf_writer* writer, const uint16_t* path_without_extension,
                   const uint16_t* extension, int enumerate_extension) {
  if (writer == nullptr || path_without_extension == nullptr || extension == nullptr) {
    return MMF_NULL_ARGUMENT;
  }
  // uint16_t and char16_t have the same size and representation.
  const auto* path = reinterpret_cast<const char16_t*>(path_without_extension);
  const auto* ext = reinterpret_cast<const char16_t*>(extension);
  // Refused here, as an invalid UTF-8 name is, rather than at the first
  // append when the segment cannot be named.
  if (!MemMappedFileIO::common::IsWellFormedUtf16(path) ||
      !MemMappedFileIO::common::IsWellFormedUtf16(ext)) {
    return MMF_INVALID_NAME;
  }
  const InCall call(writer->mark);
  if (!call) return MMF_IN_USE;
  try {
    writer->writer.OpenWriterW(path, ext, enumerate_extension != 0);
    return MMF_OK;
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int mmf_open_utf16_as_writer(mmf_writer* writer, const uint16_t* path_without_extension,
                             const uint16_t* extension, int enumerate_extension) {
  if (writer == nullptr || path_without_extension == nullptr || extension == nullptr) {
    return MMF_NULL_ARGUMENT;
  }
  const InCall call(writer->mark);
  if (!call) return MMF_IN_USE;
  try {
    writer->writer.OpenWriterW(reinterpret_cast<const char16_t*>(path_without_extension),
                               reinterpret_cast<const char16_t*>(extension),
                               enumerate_extension != 0);
    return MMF_OK;
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

int64_t mmf_append(mmf_writer* writer, const void* data, int64_t count) {
  if (!IsCount(count)) return MMF_INVALID_ARGUMENT;
  // A null handle behaves as a writer that is not open.
  if (writer == nullptr) return count;
  const InCall call(writer->mark);
  if (!call) return MMF_IN_USE;
  try {
    return writer->writer.Append(data, count);
  } catch (...) {
    // Composing the next segment's name at a rollover ran out of memory;
    // the bytes before it stay in the segments.
    return MMF_NO_MEMORY;
  }
}

int64_t mmf_append_inline(mmf_writer* writer, const void* data, int64_t count) {
  static_assert(MMF_NOT_INLINE == MemMappedFileIO::kAppendNotInline);
  if (writer == nullptr) return MMF_NOT_INLINE;
  const InCall call(writer->mark);
  if (!call) return MMF_NOT_INLINE;
  return writer->writer.TryAppendInline(data, count);
}

int64_t mmf_append_repeat(mmf_writer* writer, const void* data, int64_t count, int32_t repeat) {
  if (repeat <= 0) return MMF_OK;
  if (!IsCount(count)) return MMF_INVALID_ARGUMENT;
  if (writer == nullptr) return count;
  const InCall call(writer->mark);
  if (!call) return MMF_IN_USE;
  try {
    return writer->writer.Append(data, count, repeat);
  } catch (...) {
    return MMF_NO_MEMORY;
  }
}

// Close allocates nothing; the guard keeps the C boundary free of
// exceptions whatever the layers below do.
void mmf_close(mmf_writer* writer) {
  if (writer == nullptr) return;
  const InCallAfterWait call(writer->mark);
  try {
    writer->writer.Close();
  } catch (...) {
  }
}

void mmf_destroy(mmf_writer* writer) {
  if (writer == nullptr) return;
  // Never under another thread's call; the destructor closes the writer as
  // mmf_close does.
  MemMappedFileIO::capi::Unlist(&writer->exitEntry);
  writer->mark.EnterToRelease();
  delete writer;
}

void mmf_close_at_exit(void) { MemMappedFileIO::capi::CloseAtExit(); }

int mmf_last_error(const mmf_writer* writer) {
  if (writer == nullptr) return 0;
  const InCall call(writer->mark);
  return call ? writer->writer.LastFailure().error : 0;
}

size_t mmf_last_error_message(const mmf_writer* writer, char* buf, size_t size) {
  std::string text;
  if (writer != nullptr) {
    const InCall call(writer->mark);
    try {
      if (call) text = writer->writer.LastFailure().Message();
    } catch (...) {
      text.clear();  // out of memory for the words: an empty line
    }
  }
  return MemMappedFileIO::capi::CopyOut(text, buf, size);
}

const char* mmf_result_text(int64_t result) {
  if (result > 0) return "count handed back";
  switch (result) {
#define MMF_RESULT_CASE(name, value, text) \
  case (value):                            \
    return text;
    MMF_RESULTS(MMF_RESULT_CASE)
#undef MMF_RESULT_CASE
    default:
      return "unknown result";
  }
}

void mmf_set_default_prefetch(int enabled) { MemMapFileIO::SetDefaultPrefetch(enabled != 0); }

int64_t mmf_granularity(void) { return MemMapFileIO::GetSystemAllocationGranularity(); }

}  // extern "C"
