#include "Handles.h"

#include <new>

#include "Syscalls.h"

namespace MemMappedFileIO::platform {

namespace {
bool IsPseudoHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
}  // namespace

FileObject* AsFile(HANDLE h) {
  if (IsPseudoHandle(h)) return nullptr;
  auto* file = static_cast<FileObject*>(h);
  return file->kind == Kind::kFile ? file : nullptr;
}

MappingObject* AsMapping(HANDLE h) {
  if (IsPseudoHandle(h)) return nullptr;
  auto* mapping = static_cast<MappingObject*>(h);
  return mapping->kind == Kind::kMapping ? mapping : nullptr;
}

FileObject* NewFile() { return new (std::nothrow) FileObject; }

void DeleteUnopened(FileObject* file) {
  file->kind = Kind::kDead;
  delete file;
}

MappingObject* NewMapping(FileObject* file, std::int64_t size, bool writable) {
  MappingObject* mapping = &file->spare;
  if (mapping->kind != Kind::kDead) {  // the spare is in use
    mapping = new (std::nothrow) MappingObject;
    if (mapping == nullptr) return nullptr;
  }
  mapping->kind = Kind::kMapping;
  mapping->file = file;
  mapping->size = size;
  mapping->writable = writable;
  Retain(file);
  return mapping;
}

void CloseMapping(MappingObject* mapping) {
  FileObject* file = mapping->file;
  mapping->kind = Kind::kDead;
  if (mapping != &file->spare) delete mapping;
  Release(file);
}

void Release(FileObject* file) {
  if (--file->refs != 0) return;
  // The handle is closed (it held a reference) and with it the file's slot
  // was given up. Closing the descriptor drops the flock. close() is not
  // retried on EINTR: on Linux the descriptor is gone either way.
  (void)sys::Close(file->fd);
  file->kind = Kind::kDead;
  delete file;
}

}  // namespace MemMappedFileIO::platform
