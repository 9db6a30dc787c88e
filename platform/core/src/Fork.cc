/*
 * Keeps a list of what a forked child has to let go of: descriptors to close, ranges to replace
 * and hooks to run. GiveUpInChild adds a record and returns it as the handle that KeepInChild
 * later unlinks and frees. The fork handlers hold g_mutex across the fork, so the child finds the
 * list whole and walks it before unlocking.
 */
#include "MemMappedFileIO/core/Fork.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

#include "../../src/Fork.h"
#include "../../src/Syscalls.h"

namespace MemMappedFileIO::core {

struct ChildRelease {
  InChild what;
  ChildRelease* prev = nullptr;
  ChildRelease* next = nullptr;
};

namespace {

std::mutex g_mutex;
ChildRelease* g_releases = nullptr;  // guarded by g_mutex

// Through the real entries of the call table: the test seam's lock may be
// held by a thread that does not exist in the child.
void InForkedChild() {
  const platform::SyscallTable& calls = platform::sys::kRealSyscalls;
  for (ChildRelease* r = g_releases; r != nullptr; r = r->next) {
    if (r->what.fd >= 0) (void)calls.close(r->what.fd);
    // The record stays listed, so a child that forks again walks it again; -1 stops a second close
    // of a number that may belong to another file by then.
    r->what.fd = -1;
    if (r->what.range != nullptr) {
      (void)calls.mmap(r->what.range, r->what.length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    // Runs with g_mutex held: a hook that called GiveUpInChild or KeepInChild would deadlock.
    if (r->what.hook != nullptr) r->what.hook(r->what.arg);
  }
  g_mutex.unlock();
}

const platform::fork::Handlers kForkHandlers = {[] { g_mutex.lock(); }, [] { g_mutex.unlock(); },
                                                InForkedChild};

bool Joined() {
  static const bool joined =
      platform::fork::Join(platform::fork::Stage::kChildRelease, &kForkHandlers);
  return joined;
}

}  // namespace

ChildRelease* GiveUpInChild(const InChild& what) noexcept {
  if (!Joined()) return nullptr;
  auto* r = new (std::nothrow) ChildRelease;
  if (r == nullptr) return nullptr;
  r->what = what;
  std::lock_guard<std::mutex> lock(g_mutex);
  r->next = g_releases;
  if (g_releases != nullptr) g_releases->prev = r;
  g_releases = r;
  return r;
}

// Call this before closing the descriptor or unmapping the range. After a fork in between, the
// child would close a number, or map over an address, that may have been reused.
void KeepInChild(ChildRelease* release) noexcept {
  if (release == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (release->prev != nullptr) release->prev->next = release->next;
    if (release->next != nullptr) release->next->prev = release->prev;
    if (g_releases == release) g_releases = release->next;
  }
  delete release;
}

}  // namespace MemMappedFileIO::core
