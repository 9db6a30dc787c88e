/*
 * Starts a tool as a child process, collects what it prints and reports how it ended. The
 * constructor forks and then starts a drainer thread, which appends both output streams to out_
 * and err_ under mutex_, so the tool cannot block on a full pipe while the test is busy elsewhere.
 * The waits for output sleep on grew_ until a predicate on the text holds or the streams have
 * ended. Wait reaps the process first and joins the drainer second, so the text it copies is
 * complete.
 */
#include "support/ToolProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace mmf_test {

namespace {

constexpr auto kOutputWait = std::chrono::seconds(60);
// The failure message in WaitForExit spells this limit out; change both together.
constexpr auto kExitWait = std::chrono::seconds(120);

}  // namespace

ToolProcess::ToolProcess(const ToolLaunch& launch)
    : name_(std::filesystem::path(launch.program).filename().string()) {
  int inFds[2] = {-1, -1};
  int outFds[2] = {-1, -1};
  int errFds[2] = {-1, -1};  // with a terminal: master, slave
  // Close-on-exec leaves the tool only the dup2 copies, which lose the flag. Otherwise it would
  // hold the write end of its own stdin and never see its end.
  bool made =
      (!launch.stdinPipe || ::pipe2(inFds, O_CLOEXEC) == 0) && ::pipe2(outFds, O_CLOEXEC) == 0;
  if (made && launch.stderrTerminal) {
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 24;
    made = ::openpty(&errFds[0], &errFds[1], nullptr, nullptr, &size) == 0;
    if (made) {
      (void)::fcntl(errFds[0], F_SETFD, FD_CLOEXEC);
      (void)::fcntl(errFds[1], F_SETFD, FD_CLOEXEC);
    }
  } else if (made) {
    made = ::pipe2(errFds, O_CLOEXEC) == 0;
    // With the read end closed before the fork nobody can read stderr, so the tool's writes to it
    // raise SIGPIPE. The -1 tells Drain that this stream has already ended.
    if (made && launch.stderrLost) {
      ::close(errFds[0]);
      errFds[0] = -1;
    }
  }
  if (!made) {
    ADD_FAILURE() << "cannot make the tool's pipes: " << std::strerror(errno);
    for (const int fd : {inFds[0], inFds[1], outFds[0], outFds[1], errFds[0], errFds[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return;
  }

  // Everything the child needs is made before the fork: after it, in a
  // process that may run other threads, only async-signal-safe calls.
  std::vector<std::string> argv = {launch.program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must not change from here on.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string tmpfsOptions = "size=" + launch.tmpfsSize;
  // The environment, built before the fork: the child only calls execve.
  std::vector<std::string> env = launch.env;
  // The launch's own entries come first: a getenv that takes the first match finds them before an
  // inherited duplicate.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    int in = -1;
    if (launch.stdinPipe) {
      in = inFds[0];
    } else if (!launch.stdinFile.empty()) {
      in = ::open(launch.stdinFile.c_str(), O_RDONLY);
    } else {
      in = ::open("/dev/null", O_RDONLY);
    }
    // The child can report only through its exit code: 120 for a stdin that cannot be opened, 122
    // for ids that cannot be dropped.
    if (in < 0) ::_exit(120);
    ::dup2(in, STDIN_FILENO);
    ::dup2(outFds[1], STDOUT_FILENO);
    ::dup2(errFds[1], STDERR_FILENO);
    if (launch.stdinClosed) ::close(STDIN_FILENO);
    // Comes before the ids are dropped, because mounting needs privilege. Making the mounts
    // private keeps the tmpfs out of the parent's namespace.
    if (!launch.tmpfsDir.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", launch.tmpfsDir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  tmpfsOptions.c_str()) != 0) {
        ::_exit(kToolCannotMount);
      }
    }
    // The order matters: after setuid the process may no longer change its groups.
    if (launch.unprivileged && ::getuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(122);
      }
    }
    // Negative means no limit, while 0 is a real one. With 4096, a write starting at offset 4096
    // raises SIGXFSZ, or fails with EFBIG if that signal is ignored.
    if (launch.fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                         static_cast<rlim_t>(launch.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Start with default signal handling and nothing blocked, as from a shell.
    sigset_t none;
    // A signal mask and ignored signals survive execve, unlike handlers.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(kToolCannotStart);
  }
  // The parent must drop the child's ends: while it held a write end, Drain would never see the
  // end of that stream.
  if (inFds[0] >= 0) ::close(inFds[0]);
  ::close(outFds[1]);
  ::close(errFds[1]);
  stdin_ = inFds[1];
  outFd_ = outFds[0];
  errFd_ = errFds[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return;
  }
  // The exit is waited for on a descriptor that becomes readable then.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Started last, as Drain reads outFd_ and errFd_ without the lock.
  drainer_ = std::thread([this] { Drain(); });
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)Wait();
  }
  CloseStdin();
  if (drainer_.joinable()) drainer_.join();
}

void ToolProcess::Drain() {
  int fds[2] = {outFd_, errFd_};
  std::string* into[2] = {&out_, &err_};
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips a negative descriptor and leaves its revents 0, so one stream can end before the
    // other.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end, or EIO from a terminal whose other side is gone.
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // Locked only after the read, so a waiting test is never held up by a quiet tool.
      const std::lock_guard<std::mutex> lock(mutex_);
      into[i]->append(buffer, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  drained_ = true;
  grew_.notify_all();
}

// Blocks while the pipe is full and carries on after a partial write: if 65536 of 100000 bytes go
// out, 34464 remain.
bool ToolProcess::Feed(const unsigned char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(stdin_, data, n);
    if (w < 0 && errno == EINTR) continue;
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

void ToolProcess::Signal(int signal) const { ::kill(pid_, signal); }

// `done` runs with mutex_ held, so it must not call back into this object. Its final answer is
// returned, so output that ends without a match gives false at once, not after the full wait.
bool ToolProcess::WaitFor(const std::string& stream,
                          const std::function<bool(const std::string&)>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  grew_.wait_for(lock, kOutputWait, [&] { return drained_ || done(stream); });
  return done(stream);
}

bool ToolProcess::WaitForErr(const std::function<bool(const std::string&)>& done) {
  return WaitFor(err_, done);
}

bool ToolProcess::WaitForOut(const std::function<bool(const std::string&)>& done) {
  return WaitFor(out_, done);
}

// Searches all text so far, so a match may span two reads or predate the call.
bool ToolProcess::WaitForErr(const std::string& text) {
  return WaitForErr([&](const std::string& err) { return err.find(text) != std::string::npos; });
}

// Reaps once and keeps the status, so later calls return the same result. Without a pidfd, waitpid
// blocks with no time limit.
ChildResult ToolProcess::WaitForExit() {
  ChildResult end;
  if (pid_ > 0) {
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + kExitWait;
      int ready = 0;
      while (ready == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        ready = ::poll(&p, 1, static_cast<int>(left.count()));
        // An interrupted poll counts as not ready, and the loop goes on with the time left.
        if (ready < 0 && errno == EINTR) ready = 0;
      }
      if (ready == 0) {
        // Killed instead of hanging the test.
        ADD_FAILURE() << name_ << " did not end within 120 s; killed";
        ::kill(pid_, SIGKILL);
      }
      ::close(pidFd_);
      pidFd_ = -1;
    }
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may go to another process; the destructor must not kill it.
    pid_ = -1;
    reaped_ = true;
  }
  if (!reaped_) return end;
  if (WIFEXITED(status_)) {
    end.exited = true;
    end.exitCode = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    end.signal = WTERMSIG(status_);
  }
  return end;
}

ToolResult ToolProcess::Wait(bool closeStdin) {
  // A tool that reads its input to the end can finish only after this.
  if (closeStdin) CloseStdin();
  ToolResult result;
  if (pid_ <= 0 && !reaped_) return result;
  result.end = WaitForExit();
  // Left open when asked: a producer thread may still be writing to it.
  if (closeStdin) CloseStdin();
  if (drainer_.joinable()) drainer_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  result.out = out_;
  result.err = err_;
  return result;
}

ToolResult RunTool(const ToolLaunch& launch) {
  ToolProcess tool(launch);
  return tool.Wait();
}

// Returns an empty string on success or when not running as root, otherwise the reason. Only
// `place` and the copy are opened to others; `dirs` are just checked.
std::string PrepareForNobody(ToolLaunch* launch, const std::filesystem::path& place,
                             const std::vector<std::filesystem::path>& dirs) {
  namespace fs = std::filesystem;
  if (::getuid() != 0) return {};
  std::error_code ec;
  fs::create_directories(place, ec);
  const fs::path copy = place / fs::path(launch->program).filename();
  fs::copy_file(launch->program, copy, fs::copy_options::overwrite_existing, ec);
  // A failed create_directories shows up here too, as the copy then fails.
  if (ec) return "cannot copy " + launch->program + " to " + copy.string() + ": " + ec.message();
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                    fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(place, open, ec);
  fs::permissions(copy, open, ec);
  launch->program = copy.string();
  std::vector<fs::path> needed = dirs;
  needed.push_back(place);
  for (const fs::path& dir : needed) {
    // Each parent needs the search bit as well: /tmp/a/b checks /tmp/a/b, /tmp/a, /tmp and /.
    for (fs::path p = fs::absolute(dir); !p.empty(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
        return "nobody cannot enter " + p.string() +
               " (set MMF_TEST_TMPDIR to a directory other users may enter)";
      }
      // The root is its own parent, so the walk must stop here.
      if (p == p.parent_path()) break;
    }
  }
  return {};
}

// "a\n\nb\n" gives "a", "" and "b": the final newline adds no empty line, and empty text gives
// none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mmf_test
