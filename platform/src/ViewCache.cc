#include "ViewCache.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "Length.h"
#include "MemMappedFileIO/platform/Prefetch.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "Syscalls.h"

namespace MemMappedFileIO::platform {

// What a slot holds. Only the transition out of kFree is shared among
// threads (any file may claim a free slot); every other one is made by the
// owning file's calls.
enum class SlotState : std::uint8_t {
  kFree,        // no owner
  kEmpty,       // owned, no window mapped
  kKept,        // owned, a window mapped, no view of it lent
  kLent,        // owned, a view inside the window is a live view of the caller
  kLentToDrop,  // lent; the window goes when the view is returned
  kOrphan,      // lent; the file handle is closed: window and slot go when returned
};

namespace views {
class Prefetcher;
}  // namespace views

// A file's window: an aligned stretch of address space (the reservation,
// PROT_NONE where no file is mapped) in which `window` maps `length` bytes
// of the file from `offset`, a multiple of the window size. Views of the
// writer's shape are served from it as addresses inside it. With prefetch
// the reservation holds two windows: the current one and the next, which a
// helper thread maps and faults in ahead of the writer.
struct ViewSlot {
  std::atomic<SlotState> state{SlotState::kFree};
  // The view lent out, or null. Read by every thread's Unmap scan.
  std::atomic<const void*> lent{nullptr};
  // The rest belongs to the owning file's calls.
  FileObject* owner = nullptr;
  unsigned char* reserve = nullptr;         // `windows` window sizes, aligned, or null
  unsigned char* window = nullptr;          // the current window within it
  int windows = 1;                          // 2 with prefetch
  std::int64_t offset = 0;                  // file offset of the window (kKept, kLent*)
  std::size_t length = 0;                   // bytes of the file mapped at `window`
  std::size_t populated = 0;                // bytes from the window's start faulted in
  views::Prefetcher* prefetcher = nullptr;  // the helper, with prefetch
  bool prefetchAsked = false;               // a next window was asked of the helper
  bool nextLost = false;                    // the other window's address range is no longer ours
};

namespace views {
namespace {

constexpr int kSlots = 64;
ViewSlot g_slots[kSlots];
std::atomic<int> g_slotsUsed{0};  // slots [0, g_slotsUsed) have been claimed

// The slot that lent this thread's last view: Unmap looks there first, so
// that returning a view needs no scan of the table.
[[gnu::tls_model("initial-exec")]] constinit thread_local ViewSlot* t_lastLender = nullptr;

struct PlainView {
  void* base;
  std::size_t length;
  FileObject* file;  // holds one reference while the view is mapped
};

std::mutex g_plainMutex;
std::vector<PlainView> g_plain;  // live plain views; few at any time

bool Lent(SlotState s) {
  return s == SlotState::kLent || s == SlotState::kLentToDrop || s == SlotState::kOrphan;
}

SlotState StateOf(const ViewSlot* slot) { return slot->state.load(std::memory_order_relaxed); }
void SetState(ViewSlot* slot, SlotState s) { slot->state.store(s, std::memory_order_release); }

// Width and alignment of windows: 2 MiB (the size of a large folio and of a
// huge page on x86-64 and arm64 with 4 KiB pages), or one granule where that
// is larger. A whole number of granules, so a granule never crosses one.
std::size_t WindowSize() {
  static const std::size_t size = std::max<std::size_t>(std::size_t{2} << 20, Granularity());
  return size;
}

std::size_t PageSize() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

// Address space for `count` windows, aligned to the window size so that the
// kernel can back them with large folios; nothing of the file is mapped yet.
unsigned char* Reserve(int count) {
  const std::size_t w = WindowSize();
  const std::size_t want = static_cast<std::size_t>(count) * w;
  void* raw =
      sys::Mmap(nullptr, want + w, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + w - 1) & ~(static_cast<std::uintptr_t>(w) - 1);
  // The unaligned head and tail go back; refusals leave them reserved, which
  // costs address space only.
  if (aligned > begin) (void)sys::Munmap(raw, aligned - begin);
  const std::uintptr_t tail = aligned + want;
  if (begin + want + w > tail) {
    (void)sys::Munmap(reinterpret_cast<void*>(tail), begin + want + w - tail);
  }
  return reinterpret_cast<unsigned char*>(aligned);
}

// Turns [at, at + bytes) of the reservation back into reserved address space,
// releasing the file pages mapped there. False when the system refused;
// the range may then be unmapped and must not be used again.
bool Unback(unsigned char* at, std::size_t bytes) {
  if (bytes == 0) return true;
  return sys::Mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0) != MAP_FAILED;
}

// A forked child must not inherit the file's pages: its writes would reach
// the parent's segment. A hint the kernel always takes; errno is kept.
void NotInherited(void* at, std::size_t bytes) {
  const int saved = errno;
  (void)sys::Madvise(at, bytes, MADV_DONTFORK);
  errno = saved;
}

// The window of the reservation that is not the current one (with prefetch).
unsigned char* OtherWindow(const ViewSlot* slot) {
  return slot->window == slot->reserve ? slot->reserve + WindowSize() : slot->reserve;
}

// --- Prefetch -----------------------------------------------------------------
//
// One helper thread per file whose views are served from windows, started
// with the first window. It takes one request at a time: map the next
// window of the file (never past the length the writer's thread saw) over
// the other half of the reservation, and fault its pages in. The writer's
// thread asks, and later takes the outcome; it waits for the helper to be
// idle before it cuts the file, drops the windows or closes the file, so the
// helper never works on a file that changes length under it or goes away.
// The helper blocks every signal, touches no page itself (faulting in is a
// system call, which reports a cut file as an error, never as SIGBUS), and
// makes its system calls through the same table as the rest of the layer. A
// failure is kept and reported by the writer's thread when it needs that
// window, as a view that could not be mapped. After fork() the child has no
// helper: its prefetchers are marked gone and never start another thread.

}  // namespace

class Prefetcher {
 public:
  struct Outcome {
    bool ready = false;  // the window below is mapped and faulted in
    bool failed = false;
    std::int64_t offset = -1;
    std::size_t length = 0;
    Status status;
  };

  // A helper for `fd`, running; null when no thread could be started.
  static Prefetcher* Start(int fd);

  // Asks for [offset, offset + length) of the file mapped at `at` and
  // faulted in. REQUIRES: the helper is idle (Take was called since the
  // last request).
  void Ask(unsigned char* at, std::int64_t offset, std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return;
    request_ = {at, offset, length};
    pending_ = true;
    wake_.notify_one();
  }

  // Waits until the helper is idle and takes the outcome of the last
  // request (none if it was not asked or already taken).
  Outcome Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return gone_ || (!pending_ && !busy_); });
    Outcome outcome = outcome_;
    outcome_ = Outcome();
    return outcome;
  }

  // Ends the helper (waiting for its current request) and frees it.
  void Stop();

 private:
  struct Request {
    unsigned char* at = nullptr;
    std::int64_t offset = 0;
    std::size_t length = 0;
  };

  explicit Prefetcher(int fd) : fd_(fd) {}
  static void* Main(void* self);
  void Run();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;  // both ways: a request, or idle again
  Request request_;
  Outcome outcome_;
  bool pending_ = false;
  bool busy_ = false;
  bool stop_ = false;
  bool gone_ = false;  // no helper thread (after fork, in the child)
  pthread_t thread_{};

  static std::mutex registryMutex_;
  static std::vector<Prefetcher*>* registry_;
};

std::mutex Prefetcher::registryMutex_;
std::vector<Prefetcher*>* Prefetcher::registry_ = nullptr;

void Prefetcher::BeforeFork() {
  registryMutex_.lock();
  if (registry_ != nullptr) {
    for (Prefetcher* p : *registry_) p->mutex_.lock();
  }
}

void Prefetcher::AfterForkInParent() {
  if (registry_ != nullptr) {
    for (Prefetcher* p : *registry_) p->mutex_.unlock();
  }
  registryMutex_.unlock();
}

void Prefetcher::AfterForkInChild() {
  // Only the forking thread lives on: no helper runs here, and none is
  // started for these files.
  if (registry_ != nullptr) {
    for (Prefetcher* p : *registry_) {
      p->gone_ = true;
      p->pending_ = p->busy_ = false;
      p->outcome_ = Outcome();
      p->mutex_.unlock();
    }
  }
  registryMutex_.unlock();
}

Prefetcher* Prefetcher::Start(int fd) {
  static const bool handlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
  if (!handlers) return nullptr;
  auto* p = new (std::nothrow) Prefetcher(fd);
  if (p == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    try {
      if (registry_ == nullptr) registry_ = new std::vector<Prefetcher*>();
      registry_->push_back(p);
    } catch (const std::bad_alloc&) {
      delete p;
      return nullptr;
    }
  }
  // The helper starts with every signal blocked: asynchronous signals stay
  // with the application's threads.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  const int rc = pthread_create(&p->thread_, nullptr, Main, p);
  if (masked) (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lock(registryMutex_);
      registry_->erase(std::find(registry_->begin(), registry_->end(), p));
    }
    delete p;
    return nullptr;
  }
  return p;
}

void Prefetcher::Stop() {
  bool join = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    join = !gone_;
    wake_.notify_all();
  }
  if (join) (void)pthread_join(thread_, nullptr);
  {
    std::lock_guard<std::mutex> lock(registryMutex_);
    registry_->erase(std::find(registry_->begin(), registry_->end(), this));
  }
  delete this;
}

void* Prefetcher::Main(void* self) {
  static_cast<Prefetcher*>(self)->Run();
  return nullptr;
}

void Prefetcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return pending_ || stop_; });
    if (stop_) return;
    const Request r = request_;
    pending_ = false;
    busy_ = true;
    lock.unlock();
    Outcome o;
    o.offset = r.offset;
    void* at = sys::Mmap(r.at, r.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                         static_cast<off_t>(r.offset));
    if (at == MAP_FAILED) {
      o.failed = true;
      o.status = Status::FromErrno(Syscall::kMmap);
    } else {
      NotInherited(at, r.length);
#if defined(MADV_HUGEPAGE)
      (void)sys::Madvise(at, r.length, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
      (void)sys::Madvise(at, r.length, MADV_POPULATE_WRITE);
#endif
      o.ready = true;
      o.length = r.length;
    }
    lock.lock();
    outcome_ = o;
    busy_ = false;
    wake_.notify_all();
  }
}

namespace {

// Waits for the slot's helper to be idle and forgets what it made.
void Quiesce(ViewSlot* slot) {
  if (slot->prefetcher == nullptr || !slot->prefetchAsked) return;
  const Prefetcher::Outcome o = slot->prefetcher->Take();
  slot->prefetchAsked = false;
  if (o.failed) slot->nextLost = true;  // a failed fixed mapping may have left a hole
}

// Gives up the reservation: unmapped if possible, abandoned (left to go with
// the process) if not.
void Unreserve(ViewSlot* slot) {
  BumpViewEpoch();
  Quiesce(slot);
  if (slot->reserve != nullptr) {
    const bool both = slot->windows == 2 && !slot->nextLost;
    // Should munmap refuse, the file pages at least go (a mapping holds the
    // file open, and with it the lock); the address space stays reserved.
    if (sys::Munmap(both ? slot->reserve : slot->window,
                    static_cast<std::size_t>(both ? 2 : 1) * WindowSize()) != 0) {
      (void)Unback(slot->window, slot->length);
      if (both) (void)Unback(OtherWindow(slot), WindowSize());
    }
  }
  slot->reserve = slot->window = nullptr;
  slot->nextLost = false;
  slot->length = 0;
}

// Unmaps the window with its reservation; the next window reserves anew.
// Windows go this way only when the file is cut, closed or switched to the
// plain path; moving on to the next window replaces the mapping in place.
void DropWindow(ViewSlot* slot) {
  Unreserve(slot);
  slot->populated = 0;
}

void FreeSlot(ViewSlot* slot) {
  Unreserve(slot);
  if (slot->prefetcher != nullptr) {
    slot->prefetcher->Stop();
    slot->prefetcher = nullptr;
  }
  slot->lent.store(nullptr, std::memory_order_release);
  slot->owner = nullptr;
  SetState(slot, SlotState::kFree);
}

// A free slot, now owned and empty; null when the table is full.
ViewSlot* ClaimSlot() {
  for (int i = 0; i < kSlots; ++i) {
    SlotState expected = SlotState::kFree;
    if (g_slots[i].state.load(std::memory_order_relaxed) == SlotState::kFree &&
        g_slots[i].state.compare_exchange_strong(expected, SlotState::kEmpty,
                                                 std::memory_order_acq_rel)) {
      int used = g_slotsUsed.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !g_slotsUsed.compare_exchange_weak(used, i + 1, std::memory_order_release,
                                                std::memory_order_relaxed)) {
      }
      return &g_slots[i];
    }
  }
  return nullptr;
}

// The window goes now, or (lent) when its view is returned.
void Retire(ViewSlot* slot) {
  switch (StateOf(slot)) {
    case SlotState::kKept:
      DropWindow(slot);
      SetState(slot, SlotState::kEmpty);
      break;
    case SlotState::kLent:
      SetState(slot, SlotState::kLentToDrop);
      break;
    default:
      break;
  }
}

// The slot of `file`, claimed if it has none; null when the file's handle is
// closed or the table is full.
ViewSlot* SlotOf(FileObject* file) {
  if (file->slot != nullptr) return file->slot;
  if (file->kind != Kind::kFile) return nullptr;
  ViewSlot* slot = ClaimSlot();
  if (slot == nullptr) return nullptr;
  slot->owner = file;
  slot->windows = 1;
  if (file->prefetch) {
    slot->prefetcher = Prefetcher::Start(file->fd);
    if (slot->prefetcher != nullptr) slot->windows = 2;
  }
  file->slot = slot;
  return slot;
}

void* MapRange(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot,
               Status* status) {
  void* base = sys::Mmap(nullptr, bytes, prot, MAP_SHARED, file->fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) {
    *status = Status::FromErrno(Syscall::kMmap);
    return nullptr;
  }
  NotInherited(base, bytes);
  return base;
}

// Hints, whose refusal changes nothing but speed (a kernel without them
// answers EINVAL).
void Advise(void* at, std::size_t bytes, int advice) {
  const int saved = errno;
  (void)sys::Madvise(at, bytes, advice);
  errno = saved;
}

enum class Lend { kServed, kFailed, kNotCached };

// `bytes` rounded up to whole pages, at most `cap`.
std::size_t RoundUpToPage(std::size_t bytes, std::size_t cap) {
  const std::size_t page = PageSize();
  return std::min(cap, (bytes + page - 1) & ~(page - 1));
}

// With prefetch: asks the helper for the window after the current one at
// `start`, as far as the file's length `known` reaches into it.
void AskForNext(ViewSlot* slot, std::uint64_t start, std::int64_t known) {
  if (slot->prefetcher == nullptr || slot->prefetchAsked || slot->nextLost) return;
  const std::size_t w = WindowSize();
  const std::uint64_t next = start + w;
  if (known <= static_cast<std::int64_t>(next)) return;  // the file ends before it
  const std::size_t length = RoundUpToPage(static_cast<std::size_t>(std::min<std::uint64_t>(
                                               static_cast<std::uint64_t>(known) - next, w)),
                                           w);
  slot->prefetcher->Ask(OtherWindow(slot), static_cast<std::int64_t>(next), length);
  slot->prefetchAsked = true;
}

// Gives up a reservation whose current window's range is no longer known to
// be ours. The helper's window, still ours, lets go of the file too.
void AbandonReservation(ViewSlot* slot) {
  BumpViewEpoch();
  Quiesce(slot);
  if (slot->windows == 2 && !slot->nextLost && sys::Munmap(OtherWindow(slot), WindowSize()) != 0) {
    (void)Unback(OtherWindow(slot), WindowSize());
  }
  slot->reserve = slot->window = nullptr;
  slot->nextLost = false;
}

// Makes the window of `slot` map [start, start + length) of the file, where
// start is a multiple of the window size: extends the mapped part when the
// window already maps the beginning of that range, else maps it afresh over
// the reservation. On failure the window is dropped.
bool MapWindow(FileObject* file, ViewSlot* slot, std::int64_t start, std::size_t length,
               Status* status) {
  BumpViewEpoch();
  const bool extend = StateOf(slot) == SlotState::kKept && slot->offset == start &&
                      slot->length > 0 && slot->length < length;
  const std::size_t from = extend ? slot->length : 0;
  // The file pages mapped before go back to reserved address space first,
  // while the range is surely ours: whichever way the fixed mapping below
  // fails, no page of the file stays mapped (a mapping holds the file open,
  // and with it the lock).
  if (!extend && slot->length > 0 && !Unback(slot->window, slot->length)) {
    *status = Status::FromErrno(Syscall::kMmap);
    (void)sys::Munmap(slot->window, slot->length);
    AbandonReservation(slot);
    slot->length = 0;
    return false;
  }
  void* at = sys::Mmap(slot->window + from, length - from, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, file->fd, static_cast<off_t>(start + from));
  if (at == MAP_FAILED) {
    *status = Status::FromErrno(Syscall::kMmap);
    // A failed fixed mapping may have unmapped what was there: the
    // reservation is no longer known to be ours. The part an extension left
    // alone still is, and lets go of the file.
    if (extend && sys::Munmap(slot->window, from) != 0) (void)Unback(slot->window, from);
    AbandonReservation(slot);
    slot->length = 0;
    return false;
  }
  NotInherited(at, length - from);
#if defined(MADV_HUGEPAGE)
  // Large folios for the file's pages where the filesystem offers them
  // (ext4 faults a window in a few steps instead of page by page).
  Advise(at, length - from, MADV_HUGEPAGE);
#endif
  if (!extend) slot->populated = 0;
  slot->offset = start;
  slot->length = length;
  // A new mapping: the guard looks at this thread's signal mask again.
  RecheckThreadSignalMask();
  return true;
}

// Serves the view from the file's window, mapping or extending the window
// when it does not cover the view. kNotCached: the window cannot serve this
// view (not the writer's shape, or one is lent already); the caller maps a
// plain view.
Lend LendView(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot, void** out,
              Status* status) {
  if ((prot & PROT_WRITE) == 0) return Lend::kNotCached;
  const std::size_t w = WindowSize();
  const std::uint64_t start = offset & ~static_cast<std::uint64_t>(w - 1);
  if (offset + bytes > start + w) return Lend::kNotCached;  // crosses a window
  ViewSlot* slot = SlotOf(file);
  if (slot == nullptr) return Lend::kNotCached;
  const SlotState state = StateOf(slot);
  if (Lent(state)) return Lend::kNotCached;  // the caller holds two views at once
  const std::size_t end = static_cast<std::size_t>(offset - start) + bytes;
  if (state != SlotState::kKept || static_cast<std::uint64_t>(slot->offset) != start ||
      slot->length < end) {
    if (slot->reserve == nullptr) {
      slot->reserve = Reserve(slot->windows);
      if (slot->reserve == nullptr) return Lend::kNotCached;
      slot->window = slot->reserve;
      slot->length = 0;
      slot->populated = 0;
    }
    const bool moving =
        state != SlotState::kKept || static_cast<std::uint64_t>(slot->offset) != start;
    if (moving && slot->prefetchAsked) {
      // The helper's window, if it is the one needed now: taken without a
      // system call on this thread.
      const Prefetcher::Outcome o = slot->prefetcher->Take();
      slot->prefetchAsked = false;
      if (o.failed) {
        slot->nextLost = true;  // a failed fixed mapping may have left a hole
        if (static_cast<std::uint64_t>(o.offset) == start) {
          *status = o.status;
          return Lend::kFailed;
        }
      } else if (o.ready && static_cast<std::uint64_t>(o.offset) == start) {
        // The window left behind is the helper's next one to map over.
        BumpViewEpoch();
        slot->window = OtherWindow(slot);
        slot->offset = o.offset;
        slot->length = o.length;
        slot->populated = o.length;
        SetState(slot, SlotState::kKept);
        RecheckThreadSignalMask();  // a new mapping for this thread's copies
      }
    }
    // The window reaches as far into the file as its real length allows,
    // and never past it: a page past the end of file is SIGBUS. The view
    // itself lies within the length the mapping object saw.
    Status lengthStatus;
    const std::int64_t known = length::Known(file, &lengthStatus);
    if (StateOf(slot) != SlotState::kKept || static_cast<std::uint64_t>(slot->offset) != start ||
        slot->length < end) {
      std::size_t length = end;
      if (known > static_cast<std::int64_t>(start)) {
        const auto inFile = static_cast<std::uint64_t>(known) - start;
        length = static_cast<std::size_t>(std::clamp<std::uint64_t>(inFile, end, w));
      }
      // Whole pages (the tail of a last page that the file ends in reads as
      // zeros and is not SIGBUS), so that the window can be extended in
      // place.
      length = RoundUpToPage(length, w);
      if (!MapWindow(file, slot, static_cast<std::int64_t>(start), length, status)) {
        SetState(slot, SlotState::kEmpty);
        return Lend::kFailed;
      }
      SetState(slot, SlotState::kKept);
    }
    AskForNext(slot, start, known);
  }
  unsigned char* view = slot->window + (offset - start);
#if defined(MADV_POPULATE_WRITE)
  // The pages of the window not handed out before, faulted in writable in
  // one call for the whole mapped window rather than one per view (or one
  // fault per page as the copy reaches them): consecutive appends fill every
  // granule of the window.
  if (end > slot->populated) {
    const std::size_t from = std::max(slot->populated, static_cast<std::size_t>(offset - start));
    Advise(slot->window + from, slot->length - from, MADV_POPULATE_WRITE);
    slot->populated = slot->length;
  }
#endif
  SetState(slot, SlotState::kLent);
  slot->lent.store(view, std::memory_order_release);
  Retain(file);  // a lent view is a live view, as a plain one
  t_lastLender = slot;
  *out = view;
  return Lend::kServed;
}

void* MapPlain(FileObject* file, std::uint64_t offset, std::size_t bytes, int prot,
               Status* status) {
  void* base = MapRange(file, offset, bytes, prot, status);
  if (base == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_plainMutex);
    try {
      g_plain.push_back({base, bytes, file});
    } catch (const std::bad_alloc&) {
      (void)sys::Munmap(base, bytes);
      *status = Status::Refuse(ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
      return nullptr;
    }
  }
  // The view keeps the file from being cut under it, also after its mapping
  // handle is closed.
  Retain(file);
  return base;
}

// Takes back the view lent from `slot` if it is `base`; false otherwise.
bool ReturnTo(ViewSlot* slot, const void* base) {
  if (slot->lent.load(std::memory_order_acquire) != base) return false;
  // Only this file's calls can hold this address: the slot is ours.
  const SlotState state = StateOf(slot);
  if (!Lent(state)) return false;
  FileObject* owner = slot->owner;
  slot->lent.store(nullptr, std::memory_order_release);
  if (state == SlotState::kLent) {
    SetState(slot, SlotState::kKept);
  } else if (state == SlotState::kOrphan) {
    FreeSlot(slot);
  } else {
    DropWindow(slot);
    SetState(slot, SlotState::kEmpty);
  }
  Release(owner);  // the live view's reference; may free a closed file
  return true;
}

// Takes back a view lent from a slot: false when `base` is no lent view.
bool ReturnLent(const void* base) {
  if (ViewSlot* hint = t_lastLender; hint != nullptr && ReturnTo(hint, base)) return true;
  const int used = g_slotsUsed.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    if (ReturnTo(&g_slots[i], base)) return true;
  }
  return false;
}

}  // namespace

DWORD Granularity() {
  static const DWORD granularity = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    const DWORD minimum = 65536;
    return page > static_cast<long>(minimum) ? static_cast<DWORD>(page) : minimum;
  }();
  return granularity;
}

void* Map(FileObject* file, std::uint64_t offset, std::size_t bytes, bool writable,
          Status* status) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  if (!sys::PlainPath()) {
    void* lent = nullptr;
    switch (LendView(file, offset, bytes, prot, &lent, status)) {
      case Lend::kServed:
        return lent;
      case Lend::kFailed:
        return nullptr;
      case Lend::kNotCached:
        break;
    }
  } else if (file->slot != nullptr) {
    // The kept view goes first, so that the file still holds one view at
    // most.
    Retire(file->slot);
  }
  return MapPlain(file, offset, bytes, prot, status);
}

Status Unmap(const void* base) {
  Status status;
  if (base != nullptr && ReturnLent(base)) return status;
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
  if (view.base == nullptr) return Status::Refuse(ERROR_INVALID_PARAMETER, EINVAL);
  if (sys::Munmap(view.base, view.length) != 0) {
    // The view ends all the same: its range is made reserved address space,
    // which lets go of the file, so that it can be cut and closed.
    status = Status::FromErrno(Syscall::kMunmap);
    (void)Unback(static_cast<unsigned char*>(view.base), view.length);
  }
  Release(view.file);
  return status;
}

void DropPast(FileObject* file, std::int64_t end) {
  BumpViewEpoch();
  ViewSlot* slot = file->slot;
  if (slot == nullptr) return;
  if (slot->prefetcher != nullptr && slot->reserve != nullptr) {
    // The helper stops before the cut, and its window goes: it may reach
    // past the new end.
    Quiesce(slot);
    if (!slot->nextLost && !Unback(OtherWindow(slot), WindowSize())) slot->nextLost = true;
  }
  if (StateOf(slot) != SlotState::kKept) return;
  if (slot->offset + static_cast<std::int64_t>(slot->length) <= end) return;  // still within
  // No window may reach past the end of file: it keeps the whole pages
  // before the new end, or goes.
  const std::size_t page = PageSize();
  const std::int64_t inFile = end - slot->offset;
  const std::size_t keep = inFile <= 0 ? 0 : static_cast<std::size_t>(inFile) & ~(page - 1);
  if (keep > 0 && Unback(slot->window + keep, slot->length - keep)) {
    slot->length = keep;
    slot->populated = std::min(slot->populated, keep);
    return;
  }
  DropWindow(slot);
  SetState(slot, SlotState::kEmpty);
}

void Detach(FileObject* file) {
  BumpViewEpoch();
  ViewSlot* slot = file->slot;
  if (slot == nullptr) return;
  file->slot = nullptr;
  if (slot->prefetcher != nullptr) {
    // The helper ends before the file is closed.
    Quiesce(slot);
    slot->prefetcher->Stop();
    slot->prefetcher = nullptr;
  }
  if (Lent(StateOf(slot))) {
    SetState(slot, SlotState::kOrphan);
    return;
  }
  FreeSlot(slot);
}

void BeforeFork() { g_plainMutex.lock(); }

void AfterForkInParent() { g_plainMutex.unlock(); }

void AfterForkInChild() {
  // The views were not inherited (MADV_DONTFORK) and the helper threads do
  // not exist here: every slot starts afresh, its address ranges forgotten
  // rather than unmapped (they may hold the child's own mappings by now).
  for (ViewSlot& slot : g_slots) {
    slot.lent.store(nullptr, std::memory_order_relaxed);
    slot.owner = nullptr;
    slot.reserve = slot.window = nullptr;
    slot.length = slot.populated = 0;
    slot.prefetcher = nullptr;
    slot.prefetchAsked = slot.nextLost = false;
    slot.state.store(SlotState::kFree, std::memory_order_relaxed);
  }
  t_lastLender = nullptr;
  g_plain.clear();
  g_plainMutex.unlock();
  // The parent's views are not this process's.
  BumpViewEpoch();
}

}  // namespace views

namespace epoch_detail {
std::atomic<std::uint64_t> g_viewEpoch{0};
}  // namespace epoch_detail

bool KeptView(const void* view, std::size_t bytes, std::uint64_t* epoch) noexcept {
  // The view just returned came from the slot that lent this thread's last
  // view, if from any: a plain view lies in no kept window (both were
  // mapped at once).
  const ViewSlot* slot = views::t_lastLender;
  if (slot == nullptr || sys::PlainPath() ||
      slot->state.load(std::memory_order_relaxed) != SlotState::kKept) {
    return false;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(view);
  const auto window = reinterpret_cast<std::uintptr_t>(slot->window);
  if (at < window || at - window > slot->length || bytes > slot->length - (at - window)) {
    return false;
  }
  *epoch = ViewEpoch();
  return true;
}

void SetFilePrefetch(HANDLE handle, bool enabled) noexcept {
  if (FileObject* file = AsFile(handle)) file->prefetch = enabled;
}

}  // namespace MemMappedFileIO::platform
