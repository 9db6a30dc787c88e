/*
 * Owns a shared mapping of a file range, with a null data_ marking an empty object. A move empties
 * the source, so a Reset there unmaps nothing. Map empties its target first and fills it only
 * after mmap succeeds, so a failure leaves the target empty.
 */
#include "MemMappedFileIO/core/Mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "../../src/Syscalls.h"
#include "Retry.h"

namespace MemMappedFileIO::core {

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      name_(std::move(other.name_)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // Unmaps the range held so far, which would otherwise leak; the self test above keeps an
    // object from unmapping its own range.
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    name_ = std::move(other.name_);
  }
  return *this;
}

Status Mapping::Map(const File& file, std::int64_t offset, std::size_t length, bool writable,
                    Mapping* out) {
  return Map(file.fd(), file.path(), offset, length, writable, Use::kInPlace, out);
}

Status Mapping::Map(int fd, const std::string& name, std::int64_t offset, std::size_t length,
                    bool writable, Use use, Mapping* out) {
  out->Reset();
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = platform::sys::Mmap(nullptr, length, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return Status::Failed(Syscall::kMmap, errno, name);
  out->data_ = p;
  out->size_ = length;
  out->name_ = name;
  if (use == Use::kSequentialRead) {
    // Advice only: readahead may run far ahead, and the pages need not
    // stay mapped in a forked child.
    (void)platform::sys::Madvise(p, length, MADV_SEQUENTIAL);
    (void)platform::sys::Madvise(p, length, MADV_DONTFORK);
  }
  return {};
}

Status Mapping::Populate(std::size_t from, std::size_t bytes) const {
#if defined(MADV_POPULATE_READ)
  if (data_ == nullptr || bytes == 0) return {};
  // madvise wants a page-aligned start, so round down and lengthen the range by what that adds.
  // With 4096-byte pages, from = 5000 and bytes = 100 give start 4096 and a length of 1004.
  const std::size_t start = from & ~(PageSize() - 1);
  const int rc = RetryInterrupted([&] {
    return platform::sys::Madvise(static_cast<char*>(data_) + start, from + bytes - start,
                                  MADV_POPULATE_READ);
  });
  // A kernel that does not know MADV_POPULATE_READ answers EINVAL. That counts as success, because
  // the pages are still faulted in on first access.
  if (rc != 0 && errno != EINVAL) return Status::Failed(Syscall::kMadvise, errno, name_);
#else
  (void)from;
  (void)bytes;
#endif
  return {};
}

std::size_t Mapping::PageSize() noexcept {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    // The mask in Populate needs a nonzero power of two, so a failed sysconf falls back to 4096.
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

void Mapping::Reset() noexcept {
  if (data_ == nullptr) return;
  // A refusal leaves the range mapped, which costs address space only.
  (void)platform::sys::Munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

}  // namespace MemMappedFileIO::core
