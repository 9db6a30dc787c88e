// A mapped range of a file (mmap), unmapped when the Mapping goes. Through
// the platform's call table like every call of the core. Internal to the
// library.
//
// The file may be cut under the mapping by another process: touching a page
// past its new end raises SIGBUS. Populate reports such a cut as an error
// (the kernel's fault-in call returns it); a copy out of a mapping made
// under a GuardedSource scope fails instead of raising SIGBUS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

  // How the mapping is used.
  enum class Use {
    kInPlace,         // read (and written) where it lies, as the kernel sees fit
    kSequentialRead,  // read front to back once; not inherited by a forked child
  };

  // Maps `length` bytes of `file` from `offset`, shared, readable and, when
  // `writable`, writable, in place of any range mapped before.
  // REQUIRES: offset is a multiple of PageSize(); length > 0.
  // Returns ok with *out mapped;
  // Returns mmap's failure (nothing mapped then).
  static Status Map(const File& file, std::int64_t offset, std::size_t length, bool writable,
                    Mapping* out);
  // Map for a descriptor the caller holds, named `name` in the Status.
  static Status Map(int fd, const std::string& name, std::int64_t offset, std::size_t length,
                    bool writable, Use use, Mapping* out);

  // Faults in [from, from + bytes) of the range for reading, in one system
  // call. A kernel without that call (EINVAL) counts as success: the pages
  // then fault in as they are reached.
  // Returns ok;
  // Returns EFAULT (kMadvise) when the file no longer reaches that far.
  Status Populate(std::size_t from, std::size_t bytes) const;

  // The page size: what offsets must be a multiple of.
  static std::size_t PageSize() noexcept;

  void* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool IsMapped() const noexcept { return data_ != nullptr; }
  // Unmaps the range; a reset Mapping maps nothing.
  void Reset() noexcept;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::string name_;
};

}  // namespace MemMappedFileIO::core
