// The errors of the recording layer, filled in one form.
#include <cstring>
#include <string>

#include "Record.h"

namespace MemMappedFileIO::recording::detail {

// Fills the caller's Error, if one was passed, and returns the result unchanged, so a failing call
// can report and return in one statement. The core::Status overload goes through the errno one.
Result SetError(Error* error, Result result, int errnum, const std::string& path,
                const std::string& what) {
  if (error == nullptr) return result;
  error->result = result;
  error->error = errnum;
  error->service.clear();
  error->systemCall.clear();
  error->path = path;
  if (result == Result::kOk) {
    error->message.clear();
    return result;
  }
  // Path "a.rec", what "cannot open" and ENOENT give "a.rec: cannot open (No such file or
  // directory)".
  std::string message = path.empty() ? what : path + ": " + what;
  if (errnum != 0) {
    message += " (";
    message += std::strerror(errnum);
    message += ")";
  }
  error->message = std::move(message);
  return result;
}

Result SetError(Error* error, Result result, const core::Status& status, const std::string& path,
                const std::string& what) {
  if (error == nullptr) return result;
  SetError(error, result, status.error(), path, what);
  // Must follow the call above, which clears this field.
  error->systemCall = status.systemCall();
  return result;
}

}  // namespace MemMappedFileIO::recording::detail
