// The layer's handles: file objects and the mapping objects made over them,
// and the references that keep a file's descriptor (and its lock) alive.
#pragma once

#include <cstdint>
#include <string>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/platform/Win32File.h"

namespace MemMappedFileIO::platform {

enum class Kind : std::uint32_t {
  kFile = 0x46494C45u,     // "FILE"
  kMapping = 0x4D415050u,  // "MAPP"
  kDead = 0xDEADDEADu,
};

struct FileObject;
struct ViewSlot;

struct MappingObject {
  Kind kind = Kind::kDead;
  FileObject* file = nullptr;  // holds one reference while alive
  std::int64_t size = 0;       // mapping length, > 0
  bool writable = false;
};

struct FileObject {
  Kind kind = Kind::kFile;  // kDead once the handle is closed
  // The descriptor, a core File, which tracks the file's length (see
  // Length.h).
  core::File file;
  std::int64_t pointer = 0;  // file pointer, in [0, INT64_MAX]
  // The handle itself, each mapping over it and each live view of it hold
  // one reference; the descriptor, and with it the lock, goes when the last
  // one is dropped.
  int refs = 1;
  // UTF-8 path the file was opened by, for failure records.
  std::string path;
  // Whether the view cache prefetches this file's next window (see
  // Prefetch.h); set before the first view.
  bool prefetch = false;
  // Whether this file is served the plain way: no kept view and no trusted
  // length record, so that each service makes its system calls every time.
  // Only the test seam selects it (through the call-trace hook, see
  // CallTrace.h); the file's own calls read it, as the other fields here.
  bool plain = false;
  // A mapping object embedded in the file, handed out while free, so that
  // one mapping object per piece allocates nothing.
  MappingObject spare;
  // The view cache's slot of this file, or null (see ViewCache.h).
  ViewSlot* slot = nullptr;
  // Set in a forked child for the files its parent had open: the child's
  // copy of the descriptor is closed, and the file is not changed from here
  // (no growth, cut or view), so that the parent's data and lock stay as
  // the parent has them.
  bool inherited = false;
  // The list of open files, for the fork handler.
  FileObject* prevOpen = nullptr;
  FileObject* nextOpen = nullptr;
};

// The live file or mapping object behind a handle, or null for a pseudo
// handle or a handle of the other kind.
FileObject* AsFile(HANDLE h);
MappingObject* AsMapping(HANDLE h);

// A file object holding the handle's reference, with no descriptor yet;
// null when out of memory.
FileObject* NewFile();
// Frees a file object that never got a descriptor.
void DeleteUnopened(FileObject* file);
// Enters a file that got its descriptor into the list of open files.
void Register(FileObject* file);

// Calls `visit` for every file whose descriptor is open, under the lock of
// their list.
void ForEachOpenFile(void (*visit)(FileObject*));

// A mapping object over `file` (one more reference to it); null when out of
// memory.
MappingObject* NewMapping(FileObject* file, std::int64_t size, bool writable);
// Ends a mapping object and drops its reference.
void CloseMapping(MappingObject* mapping);

inline void Retain(FileObject* file) { ++file->refs; }
// Drops one reference; the last one closes the descriptor and frees the
// file object.
void Release(FileObject* file);

}  // namespace MemMappedFileIO::platform
