/*
 * Owns one shared memory mapping: a null data_ means none, and moves hand the range over so that
 * it is unmapped once.
 */
#include "MemMappedFileIO/core/Mapping.h"

#include <sys/mman.h>

#include <utility>

#include "../../src/Syscalls.h"

namespace MemMappedFileIO::core {

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Status Mapping::Map(const File& file, std::int64_t offset, std::size_t length, bool writable,
                    Mapping* out) {
  out->Reset();
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p =
      platform::sys::Mmap(nullptr, length, prot, MAP_SHARED, file.fd(), static_cast<off_t>(offset));
  // mmap fails with MAP_FAILED, which is not null; storing it would make IsMapped true. `out` was
  // reset beforehand, so it stays empty on failure.
  if (p == MAP_FAILED) return Status::Failed(Syscall::kMmap, errno, file.path());
  out->data_ = p;
  out->size_ = length;
  return {};
}

void Mapping::Reset() noexcept {
  // Makes repeated resets and the destruction of a moved-from Mapping do nothing.
  if (data_ == nullptr) return;
  (void)platform::sys::Munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace MemMappedFileIO::core
