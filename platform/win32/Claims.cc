#include "Claims.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "Fork.h"
#include "Syscalls.h"

namespace MemMappedFileIO::platform::claims {

struct Claim {
  std::string path;
  Mode mode = Mode::kNew;
  bool pending = true;  // governs the next creation of the name
  int fd = -1;          // the hold; -1 when none
  Claim* prev = nullptr;
  Claim* next = nullptr;
};

namespace {

std::mutex g_mutex;
Claim* g_claims = nullptr;  // newest first; guarded by g_mutex
// Claims still pending, so that a create with none to honour takes no lock.
std::atomic<int> g_pending{0};
// Holds open now; guarded by g_mutex.
long g_holds = 0;

// The holds may take a quarter of the descriptors the process may open
// now, so that a long recording never runs its writer out of descriptors;
// past that, files are made but not held. Asked at each hold (the limit
// may change), one call per segment.
long HoldLimit() {
  struct rlimit nofile {};
  if (sys::Getrlimit(RLIMIT_NOFILE, &nofile) != 0) return 64;
  if (nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur > (1u << 20)) return 1L << 18;
  return static_cast<long>(nofile.rlim_cur / 4);
}

void DropHold(Claim* c) {
  if (c->fd < 0) return;
  (void)sys::Close(c->fd);
  c->fd = -1;
  --g_holds;
}

// In a forked child the parent's holds are closed at once, so that no
// share-mode lock outlives the parent's recorder because a child inherited
// it. close() directly: the seam's lock may be held by a thread that does
// not exist here.
const fork::Handlers kForkHandlers = {
    [] { g_mutex.lock(); },
    [] { g_mutex.unlock(); },
    [] {
      for (Claim* c = g_claims; c != nullptr; c = c->next) {
        if (c->fd >= 0) (void)::close(c->fd);
        c->fd = -1;
      }
      g_holds = 0;
      g_mutex.unlock();
    },
};

void Unpend(Claim* c) {
  if (!c->pending) return;
  c->pending = false;
  g_pending.fetch_sub(1, std::memory_order_relaxed);
}

Claim* Pending(const std::string& path) {
  for (Claim* c = g_claims; c != nullptr; c = c->next) {
    if (c->pending && c->path == path) return c;
  }
  return nullptr;
}

}  // namespace

Claim* Make(const std::string& path, Mode mode) noexcept {
  // Without the fork handlers a child would keep the holds until it exits.
  (void)fork::Join(fork::Stage::kClaims, &kForkHandlers);
  Claim* c = new (std::nothrow) Claim;
  if (c == nullptr) return nullptr;
  try {
    c->path = path;
  } catch (...) {
    delete c;
    return nullptr;
  }
  c->mode = mode;
  std::lock_guard<std::mutex> lock(g_mutex);
  c->next = g_claims;
  if (g_claims != nullptr) g_claims->prev = c;
  g_claims = c;
  g_pending.fetch_add(1, std::memory_order_relaxed);
  return c;
}

bool Held(const Claim* claim) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  return claim != nullptr && claim->fd >= 0;
}

bool LetGoIfRemoved(Claim* claim) noexcept {
  if (claim == nullptr) return true;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (claim->fd < 0) return true;
  struct stat st;
  if (sys::Fstat(claim->fd, &st) != 0 || st.st_nlink != 0) return false;
  DropHold(claim);
  return true;
}

void Release(Claim* claim) noexcept {
  if (claim == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Unpend(claim);
    if (claim->prev != nullptr) claim->prev->next = claim->next;
    if (claim->next != nullptr) claim->next->prev = claim->prev;
    if (g_claims == claim) g_claims = claim->next;
    DropHold(claim);
  }
  delete claim;
}

bool Find(const std::string& path, Mode* mode) noexcept {
  if (g_pending.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const Claim* c = Pending(path);
  if (c == nullptr) return false;
  *mode = c->mode;
  return true;
}

void Hold(const std::string& path, int fd) noexcept {
  if (g_pending.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  Claim* c = Pending(path);
  if (c == nullptr) return;
  Unpend(c);
  // A second descriptor of the same open file: the writer's lock belongs
  // to the open file, so it stays while either descriptor does. Never
  // standard input, output or error.
  if (g_holds >= HoldLimit()) return;
  c->fd = sys::Fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (c->fd >= 0) ++g_holds;
}

}  // namespace MemMappedFileIO::platform::claims
