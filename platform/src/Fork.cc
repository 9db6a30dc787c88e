#include "Fork.h"

#include <pthread.h>

#include <array>
#include <cstddef>
#include <mutex>

namespace MemMappedFileIO::platform::fork {
namespace {

constexpr std::size_t kStages = static_cast<std::size_t>(Stage::kCount);

// Guards the table; held from before fork() until after it, so that a stage
// joining meanwhile waits, and a fork sees every stage's before and after.
std::mutex g_mutex;
std::array<const Handlers*, kStages> g_stages{};

void Before() {
  g_mutex.lock();
  for (const Handlers* h : g_stages) {
    if (h != nullptr && h->before != nullptr) h->before();
  }
}

void InParent() {
  for (std::size_t i = kStages; i-- > 0;) {
    if (const Handlers* h = g_stages[i]; h != nullptr && h->inParent != nullptr) h->inParent();
  }
  g_mutex.unlock();
}

void InChild() {
  for (std::size_t i = kStages; i-- > 0;) {
    if (const Handlers* h = g_stages[i]; h != nullptr && h->inChild != nullptr) h->inChild();
  }
  g_mutex.unlock();
}

}  // namespace

bool Join(Stage stage, const Handlers* handlers) {
  static const bool registered = ::pthread_atfork(Before, InParent, InChild) == 0;
  if (!registered) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stages[static_cast<std::size_t>(stage)] = handlers;
  return true;
}

}  // namespace MemMappedFileIO::platform::fork
