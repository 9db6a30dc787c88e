/*
 * Maps the next stretch of a file over a given address range on a helper thread and faults it in
 * ahead of use. Ask stores one request under the mutex and wakes Run, which does the system calls
 * with the mutex released and then publishes an outcome; Take waits for that and empties it. Start
 * enters each helper in a registry, which the fork handlers walk to hold every helper's lock
 * across the fork and to mark the child's copies gone.
 */
#include "Prefetcher.h"

#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "Reservation.h"
#include "Syscalls.h"

namespace MemMappedFileIO::platform::views {

std::mutex Prefetcher::registryMutex_;
std::vector<Prefetcher*>* Prefetcher::registry_ = nullptr;
const fork::Handlers Prefetcher::kForkHandlers{LockAll, UnlockAll, GoneInChild};

void Prefetcher::Ask(unsigned char* at, std::int64_t offset, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // In a forked child no thread would serve the request, so it is dropped and the next Take
  // returns an empty outcome at once.
  if (gone_) return;
  request_ = {at, offset, length};
  pending_ = true;
  wake_.notify_one();
}

Prefetcher::Outcome Prefetcher::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [&] { return gone_ || (!pending_ && !busy_); });
  Outcome outcome = outcome_;
  outcome_ = Outcome();
  return outcome;
}

void Prefetcher::LockAll() {
  // The registry lock comes first, then the helpers' locks; Start and Stop never hold both kinds
  // together, so this order cannot deadlock with them.
  registryMutex_.lock();
  if (registry_ != nullptr) {
    for (Prefetcher* p : *registry_) p->mutex_.lock();
  }
}

void Prefetcher::UnlockAll() {
  if (registry_ != nullptr) {
    for (Prefetcher* p : *registry_) p->mutex_.unlock();
  }
  registryMutex_.unlock();
}

void Prefetcher::GoneInChild() {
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
  static const bool handlers = fork::Join(fork::Stage::kPrefetchers, &kForkHandlers);
  if (!handlers) return nullptr;
  auto* p = new (std::nothrow) Prefetcher(fd);
  if (p == nullptr) return nullptr;
  {
    // Registered before its thread exists, so a fork never meets a running helper that the
    // handlers do not know.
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
    // In a forked child thread_ names a thread of the parent, which must not be joined.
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
    // Stop wins over a request not yet begun, which is dropped; one already being mapped is
    // finished first.
    if (stop_) return;
    const Request r = request_;
    pending_ = false;
    busy_ = true;
    // Mapping and faulting in can be slow; with the mutex free, a fork or a Stop can take it
    // meanwhile.
    lock.unlock();
    Outcome o;
    o.offset = r.offset;
    void* at = sys::Mmap(r.at, r.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_,
                         static_cast<off_t>(r.offset));
    if (at == MAP_FAILED) {
      o.failed = true;
      o.status = Status::Failed(Syscall::kMmap, errno);
    } else {
      NotInherited(at, r.length);
#if defined(MADV_HUGEPAGE)
      (void)sys::Madvise(at, r.length, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
      (void)sys::Madvise(at, r.length, MADV_POPULATE_WRITE);
#endif
      // Refused advice does not matter here: the mapping stands, and pages not yet present fault
      // in on first touch.
      o.ready = true;
      o.length = r.length;
    }
    lock.lock();
    outcome_ = o;
    busy_ = false;
    wake_.notify_all();
  }
}

}  // namespace MemMappedFileIO::platform::views
