/*
 * Cuts forked children off from registered descriptors and mapped pages. KeepFromChildren links a
 * record into a mutex-guarded list, and the fork handlers hold that mutex across fork() so the
 * child finds the list whole. The child then walks it, while the parent only unlocks.
 */
#include "MemMappedFileIO/platform/Inheritance.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "Fork.h"

namespace MemMappedFileIO::platform::inheritance {

struct Parted {
  int fd = -1;
  void* page = nullptr;
  std::size_t length = 0;
  void (*inChild)(void*) = nullptr;
  void* arg = nullptr;
  Parted* prev = nullptr;
  Parted* next = nullptr;
};

namespace {

std::mutex g_mutex;
Parted* g_parted = nullptr;  // guarded by g_mutex

// close() and mmap() directly: the test seam's lock may be held by a thread
// that does not exist in the child.
void InChild() {
  for (Parted* p = g_parted; p != nullptr; p = p->next) {
    if (p->fd >= 0) (void)::close(p->fd);
    p->fd = -1;
    // MAP_FIXED puts zeroed private memory at the same address, so pointers into the page stay
    // usable without reaching the parent's mapping.
    if (p->page != nullptr) {
      (void)::mmap(p->page, p->length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    // Runs with g_mutex held: a callback that called KeepFromChildren or Forget would deadlock.
    if (p->inChild != nullptr) p->inChild(p->arg);
  }
  g_mutex.unlock();
}

const fork::Handlers kForkHandlers = {[] { g_mutex.lock(); }, [] { g_mutex.unlock(); }, InChild};

bool Joined() {
  static const bool joined = fork::Join(fork::Stage::kInheritance, &kForkHandlers);
  return joined;
}

}  // namespace

Parted* KeepFromChildren(int fd, void* page, std::size_t length, void (*inChild)(void*),
                         void* arg) noexcept {
  if (!Joined()) return nullptr;
  Parted* p = new (std::nothrow) Parted;
  if (p == nullptr) return nullptr;
  p->fd = fd;
  p->page = page;
  p->length = length;
  p->inChild = inChild;
  p->arg = arg;
  std::lock_guard<std::mutex> lock(g_mutex);
  p->next = g_parted;
  if (g_parted != nullptr) g_parted->prev = p;
  g_parted = p;
  return p;
}

// Leaves descriptor and page to the caller. Forget before closing, or a later child may close an
// unrelated file that reused the number.
void Forget(Parted* parted) noexcept {
  if (parted == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (parted->prev != nullptr) parted->prev->next = parted->next;
    if (parted->next != nullptr) parted->next->prev = parted->prev;
    if (g_parted == parted) g_parted = parted->next;
  }
  delete parted;
}

}  // namespace MemMappedFileIO::platform::inheritance
