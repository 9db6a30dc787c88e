// The few file operations on a recording's files by path.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "Record.h"

namespace MemMappedFileIO::recording::detail {

// A file whose length cannot be read gives -1, which sets it apart from an empty one, whose length
// is 0.
std::int64_t FileSize(const std::string& path) {
  std::int64_t size = -1;
  return core::PathLength(path, &size).ok() ? size : -1;
}

core::Status CutFile(const std::string& path, std::int64_t length) {
  core::File file;
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a reader; O_NOFOLLOW makes a
  // symbolic link fail, so that the cut never lands on the file it points to.
  if (core::Status s = core::File::Open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW, &file); !s.ok()) {
    return s;
  }
  return file.Cut(length);
}

core::Status SyncFileAndDirectory(const core::File& file) {
  if (core::Status s = file.Sync(); !s.ok()) return s;
  return core::SyncDirectoryOf(file.path());
}

core::Status SyncFileAndDirectory(const std::string& path) {
  core::File file;
  if (core::Status s = core::File::Open(path, O_RDONLY | O_NONBLOCK, &file); !s.ok()) return s;
  return SyncFileAndDirectory(file);
}

}  // namespace MemMappedFileIO::recording::detail
