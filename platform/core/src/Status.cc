/*
 * Builds the failure values: Failed records the system call by name and id, while the Refused
 * forms leave those fields at their defaults and one of them adds a reason. An error of 0 is
 * stored as EIO, so none of them carries 0.
 */
#include "MemMappedFileIO/core/Status.h"

#include <cerrno>

namespace MemMappedFileIO::core {

Status Status::Failed(Syscall call, int error, std::string_view path) {
  Status status;
  // A failed call with no errno still failed: EIO names it.
  status.cause_.error = error != 0 ? error : EIO;
  status.cause_.systemCall = platform::SyscallName(call);
  status.call_ = call;
  status.cause_.path.assign(path);
  return status;
}

Status Status::Refused(int error, std::string_view path) {
  Status status;
  status.cause_.error = error != 0 ? error : EIO;
  status.cause_.path.assign(path);
  return status;
}

Status Status::Refused(Refusal why, int error, std::string_view path) {
  Status status = Refused(error, path);
  status.refusal_ = why;
  return status;
}

}  // namespace MemMappedFileIO::core
