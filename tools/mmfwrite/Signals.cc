/*
 * Signal handlers here only set two flags, which ordinary code polls. InstallStopSignals must run
 * first: it sets the handlers, blocks their signals and hands back the mask that admits them
 * during a wait. Between waits, NotePendingStop picks up what is held back, StopRequested builds
 * on it, and TakeRotateRequest consumes the rotation flag.
 */
#include "Signals.h"

#include <csignal>

#include "MemMappedFileIO/core/System.h"

namespace mmfwrite {

namespace core = MemMappedFileIO::core;

namespace {

// The number of the stop signal, 0 for none; it is never reset here, so a stop stays requested.
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_rotate = 0;

extern "C" void OnStopSignal(int signal) { g_signal = signal; }
extern "C" void OnRotateSignal(int) { g_rotate = 1; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void Ignore(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)core::SetSignalAction(signal, &ignore, nullptr);
}

}  // namespace

void InstallStopSignals(sigset_t* waitMask) {
  sigset_t stop;
  sigemptyset(&stop);
  const auto install = [&stop](int signal, void (*handler)(int)) {
    struct sigaction old {};
    (void)core::SetSignalAction(signal, nullptr, &old);
    // Returning here also keeps the signal out of `stop`, so it is not blocked either.
    if (old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait ends at once
    (void)core::SetSignalAction(signal, &action, nullptr);
    sigaddset(&stop, signal);
  };
  for (const int signal : kStopSignals) install(signal, OnStopSignal);
  install(SIGUSR1, OnRotateSignal);
  Ignore(SIGUSR2);
  sigset_t previous;
  (void)core::ChangeSignalMask(SIG_BLOCK, &stop, &previous);
  *waitMask = previous;
  // Taken out of the earlier mask as well, so a stop signal that was already blocked at the start
  // still gets through during a wait.
  for (const int signal : kStopSignals) (void)sigdelset(waitMask, signal);
  (void)sigdelset(waitMask, SIGUSR1);
}

void IgnoreBrokenPipes() { Ignore(SIGPIPE); }

void NotePendingStop() {
  sigset_t pending;
  if (!core::PendingSignals(&pending).ok()) return;
  // Reading the pending set does not consume the signal. The array's order decides: with SIGINT
  // and SIGHUP both pending, SIGINT is noted. A stop returns before a pending rotation is looked
  // at.
  for (const int signal : kStopSignals) {
    if (sigismember(&pending, signal) == 1) {
      g_signal = signal;
      return;
    }
  }
  if (sigismember(&pending, SIGUSR1) == 1) {
    // Let it in for a moment: its handler runs before the mask is back.
    sigset_t rotate;
    sigemptyset(&rotate);
    sigaddset(&rotate, SIGUSR1);
    (void)core::ChangeSignalMask(SIG_UNBLOCK, &rotate, nullptr);
    (void)core::ChangeSignalMask(SIG_BLOCK, &rotate, nullptr);
  }
}

bool StopRequested() {
  NotePendingStop();
  return g_signal != 0;
}

int StopSignal() { return g_signal; }

bool TakeRotateRequest() {
  if (g_rotate == 0) return false;
  // Clearing the flag makes several SIGUSR1 before one call count as a single request.
  g_rotate = 0;
  return true;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace mmfwrite
