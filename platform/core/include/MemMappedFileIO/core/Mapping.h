// A mapped range of a file (mmap), unmapped when the Mapping goes. Through
// the platform's call table like every call of the core. Internal to the
// library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Status.h"

namespace MemMappedFileIO::core {

class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Reset(); }
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  // Maps `length` bytes of `file` from `offset` (a multiple of the page
  // size), shared, readable and, when `writable`, writable.
  static Status Map(const File& file, std::int64_t offset, std::size_t length, bool writable,
                    Mapping* out);

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool IsMapped() const noexcept { return data_ != nullptr; }
  // Unmaps the range; a reset Mapping maps nothing.
  void Reset() noexcept;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace MemMappedFileIO::core
