// Stand-in over the C interface until the MMFWriter facade is available:
// same naming, same append results turned into the same messages.
#include "StreamWriter.h"

#include <new>
#include <stdexcept>

#include "MemMappedFileIO/mmf.h"

namespace mmfwrite {

struct StreamWriter::Impl {
  mmf_writer* writer = nullptr;
};

StreamWriter::StreamWriter(std::int64_t maximumFileSize, std::int64_t step)
    : impl_(std::make_unique<Impl>()) {
  impl_->writer = mmf_create(maximumFileSize, step);
  // Throwing from the constructor skips the destructor, so mmf_destroy is not called here; impl_
  // still frees itself.
  if (impl_->writer == nullptr) throw std::bad_alloc();
}

// Defined here because impl_ can only be deleted where Impl is a complete type.
StreamWriter::~StreamWriter() { mmf_destroy(impl_->writer); }

void StreamWriter::Open(const std::string& stem, const std::string& extension,
                        bool enumerateExtension) {
  if (mmf_open_utf8(impl_->writer, stem.c_str(), extension.c_str(),
                    enumerateExtension ? 1 : 0) != MMF_OPEN_OK) {
    // Every result but MMF_OPEN_OK ends in this one text; the code itself is not passed on.
    throw std::runtime_error("Unexpected internal Error");
  }
}

void StreamWriter::Append(const void* data, std::int64_t bytes) {
  const std::int64_t result = mmf_append(impl_->writer, data, bytes);
  // The sign alone picks the message: above zero is a block error, below zero an allocation error,
  // and zero is success.
  if (result > 0) throw std::runtime_error("Internal memory Block Error !!! ");
  if (result < 0) throw std::runtime_error("Internal memory Allocation Error !!! ");
}

void StreamWriter::Close() { mmf_close(impl_->writer); }

std::int64_t StreamWriter::Granularity() { return mmf_granularity(); }

}  // namespace mmfwrite
