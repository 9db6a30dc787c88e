#include "Create.h"

#include <cerrno>

#include "Claims.h"

namespace MemMappedFileIO::platform::create {
namespace {

// The layer's form of a refused creation. A refusal no system call made
// (what the name already is) denies access, or says that the file exists.
Status FromCreate(Status status) {
  if (status.ok() || status.call() != Syscall::kCount || status.error() == EEXIST) return status;
  return Status::Refused(Refusal::kDenied, status.error(), status.path());
}

}  // namespace

Status OpenLocked(const std::string& path, bool shareWrite, core::File* out) {
  claims::Mode claim = claims::Mode::kNew;
  const bool claimed = claims::Find(path, &claim);
  core::CreateMode mode = core::CreateMode::kAlways;
  if (claimed) {
    mode = claim == claims::Mode::kNew ? core::CreateMode::kNew : core::CreateMode::kSoleOrNew;
  }
  const Status status = FromCreate(core::File::Create(
      path, mode, shareWrite ? core::Share::kWrite : core::Share::kExclusive, out));
  if (status.ok() && claimed) claims::Hold(path, out->fd());
  return status;
}

}  // namespace MemMappedFileIO::platform::create
