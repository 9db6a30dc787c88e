#include "MemMappedFileIO/platform/SourceMapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Syscalls.h"

namespace MemMappedFileIO::platform {

int SourceMapping::Map(int fd, std::int64_t offset, std::size_t length) {
  Unmap();
  void* at = sys::Mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (at == MAP_FAILED) return errno;
  data_ = static_cast<unsigned char*>(at);
  length_ = length;
  const int saved = errno;
  // Read front to back, once: readahead may run far ahead, and the pages
  // need not stay mapped in this process (nor in a forked child) after use.
  (void)sys::Madvise(at, length, MADV_SEQUENTIAL);
  (void)sys::Madvise(at, length, MADV_DONTFORK);
  errno = saved;
  return 0;
}

int SourceMapping::Populate(std::size_t from, std::size_t bytes) {
#if defined(MADV_POPULATE_READ)
  if (data_ == nullptr || bytes == 0) return 0;
  const std::size_t page = PageSize();
  const std::size_t start = from & ~(page - 1);
  int rc;
  do {
    rc = sys::Madvise(data_ + start, from + bytes - start, MADV_POPULATE_READ);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINVAL) return errno;
#else
  (void)from;
  (void)bytes;
#endif
  return 0;
}

void SourceMapping::Unmap() {
  if (data_ == nullptr) return;
  // A refusal leaves the range mapped read-only, which costs address space
  // only; the pages belong to the page cache, not to this process.
  (void)sys::Munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

std::size_t SourceMapping::PageSize() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::int64_t RegularFileLength(int fd) {
  struct stat st;
  if (sys::Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace MemMappedFileIO::platform
