#include "PlainViews.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "Fork.h"
#include "Reservation.h"
#include "Syscalls.h"

namespace MemMappedFileIO::platform::views {
namespace {

struct PlainView {
  void* base;
  std::size_t length;
  FileObject* file;  // holds one reference while the view is mapped
};

std::mutex g_plainMutex;
std::vector<PlainView> g_plain;  // live plain views; few at any time

void LockPlainViews() { g_plainMutex.lock(); }
void UnlockPlainViews() { g_plainMutex.unlock(); }

// The views were not inherited (MADV_DONTFORK): a child forgets them.
void ForgetInChild() {
  g_plain.clear();
  g_plainMutex.unlock();
}

constexpr fork::Handlers kForkHandlers{LockPlainViews, UnlockPlainViews, ForgetInChild};

}  // namespace

void* MapPlain(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot,
               Status* status) {
  static const bool guarded = fork::Join(fork::Stage::kPlainViews, &kForkHandlers);
  (void)guarded;  // without it a child's list still names the parent's views
  void* base =
      sys::Mmap(nullptr, bytes, prot, MAP_SHARED, file->file.fd(), static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    *status = Status::Failed(Syscall::kMmap, errno);
    return nullptr;
  }
  NotInherited(base, bytes);
  {
    std::lock_guard<std::mutex> lock(g_plainMutex);
    try {
      g_plain.push_back({base, bytes, file});
    } catch (const std::bad_alloc&) {
      (void)sys::Munmap(base, bytes);
      *status = Status::Refused(ENOMEM);
      return nullptr;
    }
  }
  // The view keeps the file from being cut under it, also after its mapping
  // handle is closed.
  Retain(file);
  return base;
}

bool UnmapPlain(const void* base, Status* status) {
  PlainView view{nullptr, 0, nullptr};
  {
    std::lock_guard<std::mutex> lock(g_plainMutex);
    const auto it = std::find_if(g_plain.rbegin(), g_plain.rend(),
                                 [&](const PlainView& v) { return v.base == base; });
    if (it != g_plain.rend()) {
      view = *it;
      g_plain.erase(std::next(it).base());
    }
  }
  if (view.base == nullptr) return false;
  if (sys::Munmap(view.base, view.length) != 0) {
    // The view ends all the same: its range is made reserved address space,
    // which lets go of the file, so that it can be cut and closed.
    *status = Status::Failed(Syscall::kMunmap, errno);
    (void)Unback(static_cast<unsigned char*>(view.base), view.length);
  }
  Release(view.file);
  return true;
}

}  // namespace MemMappedFileIO::platform::views
