#include "Handles.h"

#include <unistd.h>

#include <mutex>
#include <new>
#include <utility>

#include "Fork.h"
#include "MemMappedFileIO/platform/Handover.h"

namespace MemMappedFileIO::platform {

namespace {

bool IsPseudoHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// The files whose descriptor is open, for the fork handler.
std::mutex g_openMutex;
FileObject* g_open = nullptr;

void LockOpenFiles() { g_openMutex.lock(); }
void UnlockOpenFiles() { g_openMutex.unlock(); }

// A child that does not exec lets go of its copies of the descriptors at
// once, so that the share-mode lock never outlives the parent's writer
// because a child inherited it (the lock belongs to the open file, which
// each copy keeps alive); the views were not inherited at all, and their
// slots are forgotten (Slots.h). close() directly: the test seam's lock may
// have been held by a thread that does not exist here.
void LetGoInChild() {
  for (FileObject* file = g_open; file != nullptr; file = file->nextOpen) {
    if (const int fd = file->file.Release(); fd >= 0) (void)::close(fd);
    file->inherited = true;
    file->slot = nullptr;
  }
  g_openMutex.unlock();
}

constexpr fork::Handlers kForkHandlers{LockOpenFiles, UnlockOpenFiles, LetGoInChild};

}  // namespace

FileObject* AsFile(HANDLE h) {
  if (IsPseudoHandle(h)) return nullptr;
  auto* file = static_cast<FileObject*>(h);
  return file->kind == Kind::kFile ? file : nullptr;
}

const core::File* FileOf(HANDLE h) noexcept {
  const FileObject* file = AsFile(h);
  return file != nullptr ? &file->file : nullptr;
}

bool TakeFile(HANDLE h, core::File* out) noexcept {
  FileObject* file = AsFile(h);
  if (file == nullptr || file->refs != 1 || file->inherited || !file->file.IsOpen()) return false;
  *out = std::move(file->file);
  return true;
}

MappingObject* AsMapping(HANDLE h) {
  if (IsPseudoHandle(h)) return nullptr;
  auto* mapping = static_cast<MappingObject*>(h);
  return mapping->kind == Kind::kMapping ? mapping : nullptr;
}

FileObject* NewFile() { return new (std::nothrow) FileObject; }

void Register(FileObject* file) {
  // Without the handlers a child keeps its copies until it exits or execs.
  static const bool handlers = fork::Join(fork::Stage::kOpenFiles, &kForkHandlers);
  (void)handlers;
  std::lock_guard<std::mutex> lock(g_openMutex);
  file->nextOpen = g_open;
  if (g_open != nullptr) g_open->prevOpen = file;
  g_open = file;
}

void ForEachOpenFile(void (*visit)(FileObject*)) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  for (FileObject* file = g_open; file != nullptr; file = file->nextOpen) visit(file);
}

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
  // was given up. Closing the descriptor drops the lock. close() is not
  // retried on EINTR: on Linux the descriptor is gone either way.
  {
    std::lock_guard<std::mutex> lock(g_openMutex);
    if (file->prevOpen != nullptr) file->prevOpen->nextOpen = file->nextOpen;
    if (file->nextOpen != nullptr) file->nextOpen->prevOpen = file->prevOpen;
    if (g_open == file) g_open = file->nextOpen;
  }
  (void)file->file.Close();  // none in a forked child
  file->kind = Kind::kDead;
  delete file;
}

}  // namespace MemMappedFileIO::platform
