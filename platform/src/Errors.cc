#include "Errors.h"

#include "MemMappedFileIO/platform/Failure.h"

namespace MemMappedFileIO::platform {

[[gnu::tls_model("initial-exec")]] constinit thread_local DWORD t_lastError = ERROR_SUCCESS;

namespace {
// Touched only when a service fails, or when a caller asks for it.
thread_local FailureRecord t_failure;
}  // namespace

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

void Fail(Service service, const Status& status, const std::string* path) noexcept {
  t_lastError = status.code;
  FailureRecord& record = t_failure;
  record.service = ServiceName(service);
  record.systemCall = status.call;
  record.error = status.error;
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

const FailureRecord& LastFailureRecord() noexcept { return t_failure; }

void ClearLastFailureRecord() noexcept {
  FailureRecord& record = t_failure;
  record.service = nullptr;
  record.systemCall = nullptr;
  record.error = 0;
  record.path.clear();
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

}  // namespace MemMappedFileIO::platform
