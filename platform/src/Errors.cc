#include "Errors.h"

#include "MemMappedFileIO/platform/Failure.h"

namespace MemMappedFileIO::platform {

[[gnu::tls_model("initial-exec")]] constinit thread_local DWORD t_lastError = ERROR_SUCCESS;

namespace {
// Set once the thread's record is destroyed: a writer closed after that (a
// static one, or one an exit handler closes) still fails its calls, into
// no record.
thread_local bool t_failureGone = false;
struct ThreadFailure {
  FailureRecord record;
  ~ThreadFailure() { t_failureGone = true; }
};
// Touched only when a service fails, or when a caller asks for it.
thread_local ThreadFailure t_failure;
const FailureRecord kNoRecord{};

// POSIX errors as the services' error codes.
DWORD ErrorFromErrno(int error) noexcept {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
    case EOVERFLOW:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_INVALID_NAME;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

DWORD ErrorCode(const Status& status) noexcept {
  switch (status.refusal()) {
    case Refusal::kNone:
      return ErrorFromErrno(status.error());
    case Refusal::kDenied:
      return ERROR_ACCESS_DENIED;
    case Refusal::kBadName:
      return ERROR_INVALID_NAME;
    case Refusal::kBadArgument:
      return ERROR_INVALID_PARAMETER;
    case Refusal::kNegativeSeek:
      return ERROR_NEGATIVE_SEEK;
    case Refusal::kInUse:
      return ERROR_USER_MAPPED_FILE;
    case Refusal::kEmptyMapping:
      return ERROR_FILE_INVALID;
    case Refusal::kMisaligned:
      return ERROR_MAPPED_ALIGNMENT;
  }
  return ERROR_GEN_FAILURE;
}

void Fail(Service service, const Status& status, const std::string* path) noexcept {
  t_lastError = ErrorCode(status);
  if (t_failureGone) return;
  FailureRecord& record = t_failure.record;
  record.service = ServiceName(service);
  record.call = status.call();
  record.systemCall = status.call() != Syscall::kCount ? SyscallName(status.call()) : nullptr;
  record.error = status.error();
  try {
    if (path != nullptr) {
      record.path = *path;
    } else {
      record.path.clear();
    }
  } catch (...) {
    record.path.clear();  // out of memory: the rest of the record still holds
  }
}

const FailureRecord& LastFailureRecord() noexcept {
  return t_failureGone ? kNoRecord : t_failure.record;
}

void ClearLastFailureRecord() noexcept {
  if (t_failureGone) return;
  FailureRecord& record = t_failure.record;
  record.service = nullptr;
  record.call = Syscall::kCount;
  record.systemCall = nullptr;
  record.error = 0;
  record.path.clear();
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

}  // namespace MemMappedFileIO::platform
