// The prefetch helper: one thread per file whose views are served from
// windows with prefetch on (see Prefetch.h), started with the first window.
//
// It takes one request at a time: map the next window of the file (never
// past the length the writer's thread saw) over the other half of the
// reservation, and fault its pages in. The writer's thread asks, and later
// takes the outcome; it waits for the helper to be idle before it cuts the
// file, drops the windows or closes the file, so the helper never works on a
// file that changes length under it or goes away. The helper blocks every
// signal, touches no page itself (faulting in is a system call, which
// reports a cut file as an error, never as SIGBUS), and makes its system
// calls through the same table as the rest of the layer. A failure is kept
// and reported by the writer's thread when it needs that window, as a view
// that could not be mapped. After fork() the child has no helper: its
// prefetchers are marked gone and never start another thread.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Errors.h"
#include "Fork.h"

namespace MemMappedFileIO::platform::views {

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
  void Ask(unsigned char* at, std::int64_t offset, std::size_t length);

  // Waits until the helper is idle and takes the outcome of the last
  // request (none if it was not asked or already taken).
  Outcome Take();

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
  // Around fork() (Fork.h): the registry and every helper's lock are held
  // across it; in the child every helper is marked gone.
  static void LockAll();
  static void UnlockAll();
  static void GoneInChild();
  static const fork::Handlers kForkHandlers;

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

}  // namespace MemMappedFileIO::platform::views
