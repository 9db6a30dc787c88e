#include "Create.h"

#include <cerrno>

namespace MemMappedFileIO::platform::create {
namespace {

// The layer's form of a refused creation. A refusal no system call made
// (what the name already is) denies access, or says that the file exists.
Status FromCreate(Status status) {
  if (status.ok() || status.call() != Syscall::kCount || status.error() == EEXIST) return status;
  return Status::Refused(Refusal::kDenied, status.error(), status.path());
}

}  // namespace

Status OpenLocked(const std::string& path, core::CreateMode mode, bool shareWrite,
                  core::File* out) {
  return FromCreate(core::File::Create(
      path, mode, shareWrite ? core::Share::kWrite : core::Share::kExclusive, out));
}

}  // namespace MemMappedFileIO::platform::create
