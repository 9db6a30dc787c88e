// Why a call of the library failed: the service or step that failed, the
// system call that refused, its errno and the file concerned.
//
// One type for every layer: the writer's last failure (WriterFailure), the
// recording layer's errors and the tools' messages carry it, built where the
// system call failed.
#pragma once

#include <string>

#include "MemMappedFileIO/Export.h"

namespace MemMappedFileIO {

struct Cause {
  std::string service;     // what failed, e.g. "CreateFileW"; empty if none
  std::string systemCall;  // system call that refused, e.g. "open"; empty if none
  int error = 0;           // errno; 0 when there was no failure
  std::string path;        // UTF-8 path of the file concerned; may be empty

  // One line for people, e.g. "/data/run.dat: Is a directory (CreateFileW:
  // open)"; a file locked by another writer reads "/data/run.dat: held by
  // another writer (CreateFileW: fcntl)". Empty when error is 0.
  MMF_API std::string Message() const;
};

}  // namespace MemMappedFileIO
