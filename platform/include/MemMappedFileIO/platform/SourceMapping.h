// A read-only mapping of a stretch of a regular file, for a tool that
// appends a file's bytes straight from its page cache instead of reading them
// into a buffer first.
//
// The file may be cut under the mapping by another process: reading a page
// past its new end raises SIGBUS. Populate reports such a cut as an error
// (the kernel's fault-in call returns it), and a copy from the mapping made
// under a GuardedSource scope over Data() fails instead of raising SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::platform {

class SourceMapping {
 public:
  SourceMapping() = default;
  ~SourceMapping() { Unmap(); }
  SourceMapping(const SourceMapping&) = delete;
  SourceMapping& operator=(const SourceMapping&) = delete;

  // Maps [offset, offset + length) of the open descriptor `fd` for reading,
  // in place of any stretch mapped before. 0, or the errno of the refusal
  // (nothing is mapped then). REQUIRES: offset is a multiple of the page
  // size; length > 0.
  int Map(int fd, std::int64_t offset, std::size_t length);

  // Faults in [from, from + bytes) of the mapped stretch for reading, in one
  // system call. 0, or the errno: EFAULT when the file no longer reaches
  // that far. A kernel without the call (EINVAL) counts as 0: the pages then
  // fault in as the copy reaches them.
  int Populate(std::size_t from, std::size_t bytes);

  // Ends the mapping; nothing when none is made.
  void Unmap();

  // The byte at the stretch's offset, or null when nothing is mapped.
  const unsigned char* Data() const { return data_; }
  std::size_t Length() const { return length_; }

  // Page size: what offsets must be a multiple of.
  static std::size_t PageSize();

 private:
  unsigned char* data_ = nullptr;
  std::size_t length_ = 0;
};

// The length of the regular file open on `fd` (what SourceMapping can map),
// or -1 when `fd` is no regular file or its length cannot be read.
std::int64_t RegularFileLength(int fd);

}  // namespace MemMappedFileIO::platform
