/*
 * Turns a stored errno into one line of text: path, reason, then service and system call in
 * parentheses.
 */
#include "MemMappedFileIO/Cause.h"

#include <cerrno>
#include <system_error>

namespace MemMappedFileIO {

std::string Cause::Message() const {
  // An error of 0 gives empty text even when a path is set.
  if (error == 0) return {};
  std::string text = path;
  if (!text.empty()) text += ": ";
  // The writer's lock (a record lock, fcntl; flock in earlier versions).
  if ((systemCall == "fcntl" || systemCall == "flock") &&
      (error == EWOULDBLOCK || error == EAGAIN)) {
    text += "held by another writer";
  } else {
    text += std::generic_category().message(error);
  }
  // Without a service the system call is left out too, even when set.
  if (!service.empty()) {
    text += " (";
    text += service;
    if (!systemCall.empty()) {
      text += ": ";
      text += systemCall;
    }
    text += ")";
  }
  return text;
}

}  // namespace MemMappedFileIO
