/*
 * Keeps caller-owned entries in a mutex-guarded linked list. Once CloseAtExit has run, a normal
 * exit walks the list, newest first, and closes each owner. Unlist waits for that walk to end.
 */
#include "AtExit.h"

#include <cstdlib>
#include <mutex>

namespace MemMappedFileIO::capi {

namespace {

// Never destroyed: the exit handler and the last releases may run after
// the library's static objects would be.
std::mutex& ListMutex() noexcept {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

ExitEntry* g_First = nullptr;  // under ListMutex()

// The lock is held throughout, so a close callback must not call Enlist or Unlist.
void CloseListed() noexcept {
  const std::lock_guard<std::mutex> lock(ListMutex());
  for (ExitEntry* e = g_First; e != nullptr; e = e->next) e->close(e->owner);
}

}  // namespace

// The entry must not be listed already: enlisting the head again would link it to itself.
void Enlist(ExitEntry* entry, void* owner, void (*close)(void* owner)) noexcept {
  const std::lock_guard<std::mutex> lock(ListMutex());
  entry->owner = owner;
  entry->close = close;
  entry->previous = nullptr;
  entry->next = g_First;
  if (g_First != nullptr) g_First->previous = entry;
  g_First = entry;
}

void Unlist(ExitEntry* entry) noexcept {
  const std::lock_guard<std::mutex> lock(ListMutex());
  if (entry->previous != nullptr) {
    // Neither linked nor first means already unlisted, so a repeated call changes nothing.
    entry->previous->next = entry->next;
  } else if (g_First == entry) {
    g_First = entry->next;
  }
  if (entry->next != nullptr) entry->next->previous = entry->previous;
  entry->previous = entry->next = nullptr;
}

void CloseAtExit() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] { (void)std::atexit(CloseListed); });
  } catch (...) {
  }
}

}  // namespace MemMappedFileIO::capi
