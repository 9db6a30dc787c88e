// The core's calls that are not about one file: waiting for input, watching
// a directory, the terminal, signals and child processes. Through the
// platform's call table like every call of the core. Internal to the
// library.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/Status.h"

namespace MemMappedFileIO::core {

// Waits up to `timeout` for `fd` to become readable, with the signal mask
// `mask` (null: the current one) while waiting (ppoll). *ready tells whether
// it did; a signal ends the wait with EINTR.
Status WaitReadable(int fd, std::chrono::nanoseconds timeout, const sigset_t* mask, bool* ready);

// Events in one directory (inotify), used to end a wait early.
class DirectoryWatch {
 public:
  // Watches `dir` for `events` (IN_CREATE, IN_MODIFY, ...).
  static Status Open(const std::string& dir, std::uint32_t events, DirectoryWatch* out);
  bool IsOpen() const noexcept { return file_.IsOpen(); }
  void Close() { (void)file_.Close(); }
  // Waits up to `timeout` for an event and drains the queue; true when an
  // event came.
  bool Wait(std::chrono::microseconds timeout);

 private:
  File file_;
};

// The wall clock (CLOCK_REALTIME) in nanoseconds since the Unix epoch; 0
// when it cannot be read.
std::int64_t WallClockNanoseconds();

// Runs a full memory barrier on every thread of the process that is
// running (membarrier, private expedited; the first call registers the
// process): a thread's stores before its barrier are seen by the caller's
// loads after the call, and the thread's loads after its barrier see the
// caller's stores from before it. Lets a rare path pay for the fence a
// frequent one leaves out. false where the system has none or refuses it.
bool ProcessWideBarrier();

// The descriptors the process may open now (RLIMIT_NOFILE's soft limit):
// INT64_MAX when unlimited, -1 when it cannot be read.
std::int64_t OpenFileLimit();

// Whether `fd` is a terminal, and its width in columns (0 when unknown).
bool IsTerminal(int fd);
int TerminalColumns(int fd);

// sigaction, sigprocmask and sigpending.
Status SetSignalAction(int signal, const struct sigaction* action, struct sigaction* old);
Status ChangeSignalMask(int how, const sigset_t* set, sigset_t* old);
Status PendingSignals(sigset_t* out);

// Starts `path` with `argv` and `envp` (posix_spawn); *pid receives the
// child.
Status Spawn(const char* path, char* const* argv, char* const* envp,
             const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
             pid_t* pid);
// Waits for child `pid` to end; *status receives its wait status.
Status WaitForChild(pid_t pid, int* status);

// Forks the process (fork); *pid receives the child's id, 0 in the child.
Status Fork(pid_t* pid);

// Makes a pipe whose two ends are closed at exec (pipe2, O_CLOEXEC).
Status MakePipe(File* readEnd, File* writeEnd);

}  // namespace MemMappedFileIO::core
