#include "Closer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"

extern char** environ;

namespace mmfwrite {

std::string RunOnClose(const std::string& command, const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return "could not be started: out of memory";
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return "could not be started: out of memory";
  }
  // The recording's input is not the command's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGUSR2, which the recorder ignores, too.
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string sh = "/bin/sh";
  std::string dashC = "-c";
  std::string cmd = command;
  std::string zero = "mmfwrite";
  // A relative path goes with ./ in front, so that a name starting with
  // '-' is never taken for an option by the command ("gzip $1").
  std::string one = path.empty() || path[0] == '/' || path.rfind("./", 0) == 0 ? path : "./" + path;
  char* argv[] = {sh.data(), dashC.data(), cmd.data(), zero.data(), one.data(), nullptr};
  pid_t pid = -1;
  const MemMappedFileIO::core::Status spawned =
      MemMappedFileIO::core::Spawn("/bin/sh", argv, environ, &actions, &attributes, &pid);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!spawned.ok()) return std::string("could not be started: ") + std::strerror(spawned.error());

  int status = 0;
  if (const MemMappedFileIO::core::Status waited =
          MemMappedFileIO::core::WaitForChild(pid, &status);
      !waited.ok()) {
    return std::string("could not be waited for: ") + std::strerror(waited.error());
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::string();
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

Closer::Closer(MemMappedFileIO::recording::Names names, std::optional<std::string> command,
               std::optional<std::int64_t> keep, std::size_t capacity,
               std::function<void(const std::string&)> say)
    : names_(std::move(names)),
      command_(std::move(command)),
      keep_(keep),
      capacity_(capacity),
      say_(std::move(say)),
      worker_([this] { Work(); }) {}

Closer::~Closer() { Finish(); }

void Closer::Closed(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.size() >= capacity_ && !warnedFull_) {
    warnedFull_ = true;
    lock.unlock();
    say_("--on-close: " + std::to_string(capacity_) +
         " closed segments are waiting for their command; the recording waits for them");
    lock.lock();
  }
  changed_.wait(lock, [this] { return queue_.size() < capacity_; });
  queue_.push_back(path);
  changed_.notify_all();
}

void Closer::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Closer::Work() {
  for (;;) {
    std::string path;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty() || finishing_; });
      if (queue_.empty()) return;
      path = queue_.front();
    }
    bool shipped = true;
    if (command_) {
      const std::string outcome = RunOnClose(*command_, path);
      if (!outcome.empty()) {
        ++failures_;
        shipped = false;
        say_("--on-close failed for '" + path + "': " + outcome +
             (keep_ ? "; the segment is kept" : ""));
      }
    }
    // A segment whose command failed stays, outside the count.
    if (shipped && keep_) {
      kept_.push_back(path);
      while (static_cast<std::int64_t>(kept_.size()) > *keep_) {
        const std::string oldest = kept_.front();
        kept_.pop_front();
        // Through the recording, whose record notes the removal, so that
        // readers tell it from a gap.
        namespace recording = MemMappedFileIO::recording;
        recording::Error error;
        if (recording::RetireSegment(names_, recording::SegmentCounter(names_, oldest), &error) ==
            recording::Result::kOk) {
          removed_.insert(oldest);
        } else {
          say_("--keep: cannot remove '" + oldest + "': " + error.message);
        }
      }
    }
    {
      // Taken off only now, so that a full queue counts the running command.
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.pop_front();
    }
    changed_.notify_all();
  }
}

}  // namespace mmfwrite
