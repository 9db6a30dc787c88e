/*
 * Launches mmfwrite in a forked child and collects how it ended and what it printed. The
 * constructor sets up the child's descriptors, mounts, user and limits and then executes the tool,
 * whose output goes to two capture files. The test may feed or signal it meanwhile; Wait reaps it,
 * reads the captures and deletes them. pid_ is positive only while there is a child to reap, and
 * stdin_ is -1 when there is no pipe end to close.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

namespace mmf_test {

namespace {

std::string Slurp(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

ToolProcess::ToolProcess(const ToolLaunch& launch) {
  static int serial = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
  outPath_ = launch.captureDir + "/.stdout-" + tag;
  errPath_ = launch.captureDir + "/.stderr-" + tag;

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the write end out of the tool; holding a copy of its own, it would never
  // see the end of its input.
  if (launch.stdinPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> argv = {MMFWRITE_PATH};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());

  const std::string tmpfsOptions = "size=" + launch.tmpfsSize;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Child: only async-signal-safe calls from here on.
    int in = -1;
    if (launch.stdinPipe) {
      in = pipeFds[0];
    } else if (!launch.stdinFile.empty()) {
      in = ::open(launch.stdinFile.c_str(), O_RDONLY);
    } else {
      in = ::open("/dev/null", O_RDONLY);
    }
    // The captures are opened before the mount and the change of user, so neither can hide them or
    // deny access to them.
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit statuses 120 to 122 and kToolCannotMount mark a setup step that failed in the child.
    if (in < 0 || out < 0 || err < 0) ::_exit(120);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (launch.stdinClosed) ::close(STDIN_FILENO);
    if (!launch.tmpfsDir.empty()) {
      // The mounts are made private first, or the tmpfs could spread to the namespace the test
      // runs in.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", launch.tmpfsDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  tmpfsOptions.c_str()) != 0) {
        ::_exit(kToolCannotMount);
      }
    }
    if (launch.unprivileged && ::getuid() == 0) {
      // The groups go first: after setuid the process no longer has the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(122);
      }
    }
    if (launch.fileSizeLimit >= 0) {
      // The limit covers regular files the tool writes, the two captures included.
      const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                         static_cast<rlim_t>(launch.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Start with default signal handling and nothing blocked, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(121);
  }
  if (launch.stdinPipe) {
    ::close(pipeFds[0]);
    stdin_ = pipeFds[1];
  }
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  CloseStdin();
}

bool ToolProcess::Feed(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(stdin_, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A pipe without a reader gives EPIPE here only while the test process ignores or blocks
    // SIGPIPE; by default the signal ends the process.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void ToolProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

int ToolProcess::Unread() const {
  int n = 0;
  if (stdin_ < 0 || ::ioctl(stdin_, FIONREAD, &n) != 0) return -1;
  return n;
}

void ToolProcess::Signal(int signal) const { ::kill(pid_, signal); }

ToolResult ToolProcess::Wait(bool closeStdin) {
  // A tool that reads to the end of its input ends only after this.
  if (closeStdin) CloseStdin();
  ToolResult result;
  // No child was started, or an earlier Wait reaped it: the result stays empty.
  if (pid_ <= 0) return result;
  // A tool that does not end in time is killed, which fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    // Polled without blocking, so that the deadline can be checked between tries.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "mmfwrite did not end within 120 s; killed";
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The system may reuse a reaped pid, so the destructor must not signal it.
  pid_ = -1;
  // Left open when asked: a producer thread may still be writing to it.
  if (closeStdin) CloseStdin();
  if (WIFEXITED(status)) {
    result.end.exited = true;
    result.end.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.end.signal = WTERMSIG(status);
  }
  result.out = Slurp(outPath_);
  result.err = Slurp(errPath_);
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
  return result;
}

ToolResult RunTool(const ToolLaunch& launch) {
  ToolProcess tool(launch);
  return tool.Wait();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives a, an empty line and b; the last newline adds no line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mmf_test
