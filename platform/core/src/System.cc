/*
 * Wraps polling, signal, process, clock and terminal calls, made through the platform layer's
 * wrappers, and turns a failure into a Status that names the call. The plain queries return a
 * fallback value instead, such as 0 or -1. DirectoryWatch keeps its inotify descriptor in a File
 * and waits on it through WaitReadable.
 */
#include "MemMappedFileIO/core/System.h"

#include <fcntl.h>
#include <linux/membarrier.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "../../src/Syscalls.h"
#include "Retry.h"

namespace MemMappedFileIO::core {

namespace sys = platform::sys;

namespace {

timespec ToTimespec(std::chrono::nanoseconds d) {
  // ppoll rejects a negative timeout with EINVAL, so a deadline already past becomes a poll that
  // does not wait. In the split below, 1500000000 ns gives 1 s and 500000000 ns.
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  return {static_cast<time_t>(d.count() / 1000000000), static_cast<long>(d.count() % 1000000000)};
}

}  // namespace

Status WaitReadable(int fd, std::chrono::nanoseconds timeout, const sigset_t* mask, bool* ready) {
  pollfd p{fd, POLLIN, 0};
  const timespec ts = ToTimespec(timeout);
  // Not retried after a signal: the caller gets a failed Status with EINTR and *ready false. A
  // hang-up or error on the descriptor also counts as ready, so true does not promise data.
  const int rc = sys::Ppoll(&p, 1, &ts, mask);
  *ready = rc > 0;
  if (rc < 0) return Status::Failed(Syscall::kPpoll, errno);
  return {};
}

bool ProcessWideBarrier() {
  // The kernel refuses the private expedited barrier to a process that has not registered for it.
  // Registration is tried once, on the first call; if it fails, later calls return false without
  // another system call.
  static const bool registered = sys::Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
  return registered && sys::Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
}

std::int64_t WallClockNanoseconds() {
  timespec ts{};
  // 0 stands both for a clock that could not be read and for a time before 1970.
  if (sys::ClockGettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

Status DirectoryWatch::Open(const std::string& dir, std::uint32_t events, DirectoryWatch* out) {
  out->Close();
  const int fd = sys::InotifyInit1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Status::Failed(Syscall::kInotifyInit1, errno, dir);
  if (sys::InotifyAddWatch(fd, dir.c_str(), events) < 0) {
    // Taken before the Close below, which may overwrite errno.
    const Status failed = Status::Failed(Syscall::kInotifyAddWatch, errno, dir);
    (void)sys::Close(fd);
    return failed;
  }
  // The watch descriptor becomes a File, which closes it.
  File file;
  File::Adopt(fd, dir, &file);
  out->file_ = std::move(file);
  return {};
}

bool DirectoryWatch::Wait(std::chrono::microseconds timeout) {
  bool ready = false;
  if (!WaitReadable(file_.fd(), timeout, nullptr, &ready).ok() || !ready) return false;
  // Drain: the events only end the wait early; the caller looks at what
  // changed.
  alignas(inotify_event) char buffer[4096];
  std::size_t got = 0;
  // The descriptor is non-blocking, so an empty queue ends the drain instead of stalling it.
  while (file_.Read(buffer, sizeof buffer, &got).ok() && got > 0) {
  }
  return true;
}

std::int64_t OpenFileLimit() {
  struct rlimit nofile {};
  if (sys::Getrlimit(RLIMIT_NOFILE, &nofile) != 0) return -1;
  // No limit, or one too large for the result type, becomes INT64_MAX; -1 is kept for a failed
  // query.
  if (nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(nofile.rlim_cur);
}

// The call table's isatty entry returns 0 for a terminal and -1 otherwise, unlike libc's 1 and 0,
// hence the comparison with 0.
bool IsTerminal(int fd) { return sys::Isatty(fd) == 0; }

int TerminalColumns(int fd) {
  winsize size{};
  // A terminal may itself report a width of 0, so callers have to read 0 as unknown in either
  // case.
  if (sys::Ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

Status SetSignalAction(int signal, const struct sigaction* action, struct sigaction* old) {
  if (sys::Sigaction(signal, action, old) != 0) return Status::Failed(Syscall::kSigaction, errno);
  return {};
}

Status ChangeSignalMask(int how, const sigset_t* set, sigset_t* old) {
  if (sys::Sigprocmask(how, set, old) != 0) return Status::Failed(Syscall::kSigprocmask, errno);
  return {};
}

Status PendingSignals(sigset_t* out) {
  if (sys::Sigpending(out) != 0) return Status::Failed(Syscall::kSigpending, errno);
  return {};
}

Status Spawn(const char* path, char* const* argv, char* const* envp,
             const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes,
             pid_t* pid) {
  // posix_spawn returns its error number; the table entry has already moved it to errno, which
  // makes errno valid here.
  if (sys::PosixSpawn(pid, path, actions, attributes, argv, envp) != 0) {
    return Status::Failed(Syscall::kPosixSpawn, errno, path);
  }
  return {};
}

Status WaitForChild(pid_t pid, int* status) {
  // A signal handler can interrupt waitpid before the child ends; giving up then would leave the
  // child unreaped. *status receives the raw wait status, to be read with WIFEXITED and the like.
  if (RetryInterrupted([&] { return sys::Waitpid(pid, status, 0); }) < 0) {
    return Status::Failed(Syscall::kWaitpid, errno);
  }
  return {};
}

Status Fork(pid_t* pid) {
  *pid = sys::Fork();
  if (*pid < 0) return Status::Failed(Syscall::kFork, errno);
  return {};
}

Status MakePipe(File* readEnd, File* writeEnd) {
  int fds[2] = {-1, -1};
  // Both ends close on exec. A spawned program gets one only through a duplicate, such as a dup2
  // file action, since the copy does not carry the flag.
  if (sys::Pipe2(fds, O_CLOEXEC) != 0) return Status::Failed(Syscall::kPipe2, errno);
  File::Adopt(fds[0], "pipe", readEnd);
  File::Adopt(fds[1], "pipe", writeEnd);
  return {};
}

}  // namespace MemMappedFileIO::core
