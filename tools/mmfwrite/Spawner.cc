#include "Spawner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"

extern char** environ;

namespace mmfwrite {
namespace {

namespace core = MemMappedFileIO::core;

// What the helper says of a command, as two 32-bit numbers.
enum class Reply : std::int32_t {
  kStarted = 1,     // value: its process id
  kEnded = 2,       // value: its wait status
  kNotStarted = 3,  // value: errno of posix_spawn
  kNotWaited = 4,   // value: errno of waitpid
};

constexpr const char kLeftRunning[] = "left running";
// How often a wait for a command looks whether it should stop waiting.
constexpr auto kLook = std::chrono::milliseconds(50);

// The helper, as the tool sees it: requests go down one pipe, replies come
// up the other. Guarded by g_mutex: one command at a time.
std::mutex g_mutex;
core::File g_requests;
core::File g_replies;
std::atomic<bool> g_leave{false};

// Starts the command; *pid receives it.
core::Status Start(const std::string& command, const std::string& argument, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return core::Status::Failed({}, ENOMEM);
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return core::Status::Failed({}, ENOMEM);
  }
  // The recording's input is not the command's.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Those the tool or the helper ignores (SIGUSR2, SIGPIPE, ...) too.
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string sh = "/bin/sh";
  std::string dashC = "-c";
  std::string cmd = command;
  std::string zero = "mmfwrite";
  std::string one = argument;
  char* argv[] = {sh.data(), dashC.data(), cmd.data(), zero.data(), one.data(), nullptr};
  const core::Status spawned = core::Spawn("/bin/sh", argv, environ, &actions, &attributes, pid);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

std::string Outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::string();
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Reads exactly `count` bytes; false at the end or on an error.
bool ReadFull(const core::File& from, void* buffer, std::size_t count) {
  auto* at = static_cast<char*>(buffer);
  while (count > 0) {
    std::size_t got = 0;
    const core::Status s = from.Read(at, count, &got);
    if (!s.ok() && s.error() == EINTR) continue;
    if (!s.ok() || got == 0) return false;
    at += got;
    count -= got;
  }
  return true;
}

bool ReadString(const core::File& from, std::string* out) {
  std::uint32_t length = 0;
  if (!ReadFull(from, &length, sizeof length)) return false;
  out->assign(length, '\0');
  return length == 0 || ReadFull(from, out->data(), length);
}

bool WriteString(const core::File& to, const std::string& text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  return to.WriteAll(&length, sizeof length).ok() && to.WriteAll(text.data(), text.size()).ok();
}

bool SendReply(const core::File& to, Reply kind, std::int32_t value) {
  const std::int32_t words[2] = {static_cast<std::int32_t>(kind), value};
  return to.WriteAll(words, sizeof words).ok();
}

// The helper's life: one command at a time, until the tool's end of the
// request pipe closes (the tool ended, or was killed). A stop signal meant
// for the tool (a Ctrl-C to the terminal's process group) leaves it be: it
// ends with the tool, once the command it waits for has.
[[noreturn]] void Serve(const core::File& requests, const core::File& replies) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2}) {
    (void)core::SetSignalAction(s, &ignore, nullptr);
  }
  // The recording's input is not the helper's: a producer whose recorder
  // is gone sees its pipe break, whatever command still runs.
  core::File input;
  core::File::Adopt(STDIN_FILENO, "standard input", &input);
  (void)input.Close();
  core::OpenStandardDescriptors();
  for (;;) {
    std::string command;
    std::string argument;
    if (!ReadString(requests, &command) || !ReadString(requests, &argument)) break;
    pid_t pid = -1;
    if (const core::Status s = Start(command, argument, &pid); !s.ok()) {
      if (!SendReply(replies, Reply::kNotStarted, s.error())) break;
      continue;
    }
    (void)SendReply(replies, Reply::kStarted, pid);
    int status = 0;
    const core::Status waited = core::WaitForChild(pid, &status);
    if (!SendReply(replies, waited.ok() ? Reply::kEnded : Reply::kNotWaited,
                   waited.ok() ? status : waited.error())) {
      break;
    }
  }
  ::_exit(0);
}

// Runs the command through the helper. REQUIRES: g_mutex held, the helper
// runs.
std::string RunThroughHelper(const std::string& command, const std::string& argument) {
  const std::string gone = "could not be waited for: the process that starts the commands ended";
  if (!WriteString(g_requests, command) || !WriteString(g_requests, argument)) {
    return "could not be started: the process that starts the commands ended";
  }
  pid_t pid = -1;
  for (;;) {
    bool ready = false;
    const core::Status s =
        core::WaitReadable(g_replies.fd(), std::chrono::nanoseconds(kLook), nullptr, &ready);
    if (!s.ok() && s.error() != EINTR)
      return std::string("could not be waited for: ") + std::strerror(s.error());
    if (!ready) {
      if (g_leave.load()) {
        // The helper still waits for it; its replies go nowhere once the
        // tool has ended, and no other command follows.
        return std::string(kLeftRunning) +
               (pid > 0 ? " (process " + std::to_string(pid) + ")" : "");
      }
      continue;
    }
    std::int32_t words[2] = {0, 0};
    if (!ReadFull(g_replies, words, sizeof words)) return gone;
    switch (static_cast<Reply>(words[0])) {
      case Reply::kStarted:
        pid = words[1];
        continue;
      case Reply::kEnded:
        return Outcome(words[1]);
      case Reply::kNotStarted:
        return std::string("could not be started: ") + std::strerror(words[1]);
      case Reply::kNotWaited:
        return std::string("could not be waited for: ") + std::strerror(words[1]);
    }
    return gone;
  }
}

}  // namespace

std::string StartSpawner() {
  core::File requestsIn;
  core::File requestsOut;
  core::File repliesIn;
  core::File repliesOut;
  if (core::Status s = core::MakePipe(&requestsIn, &requestsOut); !s.ok()) {
    return std::strerror(s.error());
  }
  if (core::Status s = core::MakePipe(&repliesIn, &repliesOut); !s.ok()) {
    return std::strerror(s.error());
  }
  pid_t pid = -1;
  if (core::Status s = core::Fork(&pid); !s.ok()) return std::strerror(s.error());
  if (pid == 0) {
    (void)requestsOut.Close();
    (void)repliesIn.Close();
    Serve(requestsIn, repliesOut);
  }
  // Not waited for: it ends when the request pipe closes with the tool,
  // after the command it may still wait for; init reaps it.
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_requests = std::move(requestsOut);
  g_replies = std::move(repliesIn);
  return std::string();
}

std::string RunCommand(const std::string& command, const std::string& argument) {
  {
    const std::lock_guard<std::mutex> lock(g_mutex);
    if (g_requests.IsOpen()) return RunThroughHelper(command, argument);
  }
  pid_t pid = -1;
  if (const core::Status s = Start(command, argument, &pid); !s.ok()) {
    return std::string("could not be started: ") + std::strerror(s.error());
  }
  int status = 0;
  if (const core::Status waited = core::WaitForChild(pid, &status); !waited.ok()) {
    return std::string("could not be waited for: ") + std::strerror(waited.error());
  }
  return Outcome(status);
}

void LeaveCommandsRunning() { g_leave.store(true); }

bool LeavingCommands() { return g_leave.load(); }

bool CommandLeftRunning(const std::string& outcome) { return outcome.rfind(kLeftRunning, 0) == 0; }

}  // namespace mmfwrite
