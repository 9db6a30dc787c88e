// SIGBUS/SIGSEGV guard for copies into mapped views. See ViewGuard.h for the
// design and its hazards.

#include "MemMappedFileIO/platform/ViewGuard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace MemMappedFileIO::platform {
namespace {

// The copy armed on one thread. All fields are null/0 while nothing is armed.
// Written by the thread itself and read by the signal handler running on the
// same thread, so relaxed lock-free atomics plus signal fences suffice.
struct ArmedCopy {
  std::atomic<std::uintptr_t> begin{0};  // first destination byte
  std::atomic<std::uintptr_t> end{0};    // one past the last
  std::atomic<sigjmp_buf*> jump{nullptr};
};

// initial-exec: the TLS block exists from thread start, so the handler never
// makes the dynamic loader allocate one (not async-signal-safe).
[[gnu::tls_model("initial-exec")]] thread_local ArmedCopy t_armed;

std::atomic<std::uint64_t> g_faultsCaught{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<sigjmp_buf*>::is_always_lock_free);

// The handlers installed before ours. Written once, before ours is
// installed, and only read afterwards.
struct sigaction g_previousBus;
struct sigaction g_previousSegv;

// Hands a fault that is not ours to whatever was installed before.
void Forward(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = signal == SIGBUS ? g_previousBus : g_previousSegv;
  // si_code > 0: raised by the kernel for the faulting instruction.
  // Otherwise sent, by kill(), raise() or sigqueue().
  const bool sent = info == nullptr || info->si_code <= 0;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && sent) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action (also for an ignored fault, as the kernel does):
  // reinstate it and let the signal take effect. A fault re-runs the
  // faulting instruction on return and faults again; a sent signal is
  // raised again and delivered once this handler returns.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)sigaction(signal, &fallback, nullptr);
  if (sent) (void)raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  ArmedCopy& armed = t_armed;
  sigjmp_buf* const jump = armed.jump.load(std::memory_order_relaxed);
  if (jump != nullptr && info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (address >= armed.begin.load(std::memory_order_relaxed) &&
        address < armed.end.load(std::memory_order_relaxed)) {
      armed.jump.store(nullptr, std::memory_order_relaxed);
      armed.begin.store(0, std::memory_order_relaxed);
      armed.end.store(0, std::memory_order_relaxed);
      g_faultsCaught.fetch_add(1, std::memory_order_relaxed);
      // The kernel blocked the signal for this handler, and the jump point
      // was set without saving the mask: restore the mask in force when the
      // fault happened, or the next fault would kill the process.
      if (context != nullptr) {
        (void)pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
      }
      errno = savedErrno;
      siglongjmp(*jump, 1);
    }
  }
  errno = savedErrno;
  Forward(signal, info, context);
}

bool InstallOne(int signal, struct sigaction* previous) {
  // Read the previous handler before ours is in place, so that a fault on
  // another thread never finds it unset.
  if (sigaction(signal, nullptr, previous) != 0) return false;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(signal, &action, nullptr) == 0;
}

bool InstallHandlers() {
  const bool bus = InstallOne(SIGBUS, &g_previousBus);
  const bool segv = InstallOne(SIGSEGV, &g_previousSegv);
  return bus && segv;
}

// Restores the arming found on entry (null when none).
void Rearm(ArmedCopy& armed, std::uintptr_t begin, std::uintptr_t end, sigjmp_buf* jump) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed.jump.store(nullptr, std::memory_order_relaxed);
  armed.begin.store(begin, std::memory_order_relaxed);
  armed.end.store(end, std::memory_order_relaxed);
  armed.jump.store(jump, std::memory_order_relaxed);
}

}  // namespace

bool GuardedCopyToView(void* destination, const void* source, std::size_t length) {
  // Installed once per process; afterwards this is one load of the guard
  // variable. If installation failed the copy runs unguarded.
  static const bool installed = InstallHandlers();
  if (!installed) {
    std::memcpy(destination, source, length);
    return true;
  }

  ArmedCopy& armed = t_armed;
  // A signal handler may interrupt a guarded copy and make one of its own on
  // the same thread: keep the outer arming and put it back afterwards.
  const std::uintptr_t outerBegin = armed.begin.load(std::memory_order_relaxed);
  const std::uintptr_t outerEnd = armed.end.load(std::memory_order_relaxed);
  sigjmp_buf* const outerJump = armed.jump.load(std::memory_order_relaxed);

  sigjmp_buf jump;
  // savemask 0: no sigprocmask call here; the handler restores the mask.
  if (sigsetjmp(jump, 0) != 0) {
    // Back from the handler, which has disarmed this copy.
    Rearm(armed, outerBegin, outerEnd, outerJump);
    return false;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(destination);
  armed.jump.store(nullptr, std::memory_order_relaxed);
  armed.begin.store(begin, std::memory_order_relaxed);
  armed.end.store(begin + length, std::memory_order_relaxed);
  armed.jump.store(&jump, std::memory_order_relaxed);
  // Keep the compiler from moving the copy out of the armed span.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(destination, source, length);
  Rearm(armed, outerBegin, outerEnd, outerJump);
  return true;
}

std::uint64_t ViewFaultsCaught() { return g_faultsCaught.load(std::memory_order_relaxed); }

}  // namespace MemMappedFileIO::platform
