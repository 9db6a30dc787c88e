// Runs a tool binary (mmfwrite, mmfcat) the way a user does: arguments,
// standard input from a file, a pipe or /dev/null, standard output and
// standard error captured as they come (standard error on a terminal if
// asked). Tests wait for what the tool says, for its exit, or for the state
// of its recording, never for a length of time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace mmf_test {

struct ToolLaunch {
  std::string program;              // path of the binary
  std::vector<std::string> args;    // without the program name
  std::string stdinFile;            // read standard input from this file
  bool stdinPipe = false;           // or from a pipe the test writes to
  bool stdinClosed = false;         // or start with descriptor 0 closed
  std::int64_t fileSizeLimit = -1;  // RLIMIT_FSIZE for the tool, if >= 0
  // A tmpfs of this size (e.g. "1M") mounted on tmpfsDir for the tool
  // alone, in a mount namespace of its own. The tool exits with
  // kToolCannotMount when the machine does not permit it.
  std::string tmpfsDir;
  std::string tmpfsSize;
  // Run as nobody when started as root. The program and every directory
  // the tool uses must be reachable by nobody: see PrepareForNobody.
  bool unprivileged = false;
  // Standard error on a pseudo-terminal 200 columns wide instead of a pipe.
  bool stderrTerminal = false;
  // Or on a pipe whose reading end is closed before the tool starts: every
  // write to it fails (EPIPE, with SIGPIPE).
  bool stderrLost = false;
  // NAME=VALUE entries put before the test's own environment (the first of
  // a name wins).
  std::vector<std::string> env;
};

// Exit status of a launch whose tmpfs could not be mounted, and of one whose
// program could not be started.
inline constexpr int kToolCannotMount = 77;
inline constexpr int kToolCannotStart = 121;

struct ToolResult {
  ChildResult end;
  std::string out;
  std::string err;  // what the terminal showed, with stderrTerminal
};

// A running tool.
class ToolProcess {
 public:
  explicit ToolProcess(const ToolLaunch& launch);
  // Kills the tool if it still runs.
  ~ToolProcess();

  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Writes all of data to the standard input pipe; false when the tool
  // stopped reading.
  bool Feed(const unsigned char* data, std::size_t n);
  void CloseStdin();
  void Signal(int signal) const;

  // Waits until `done` holds for what the tool wrote to standard error
  // (standard output) so far, tried again at each new piece of output, or
  // until the tool's output ends or a minute passes; returns whether it
  // held.
  bool WaitForErr(const std::function<bool(const std::string&)>& done);
  bool WaitForOut(const std::function<bool(const std::string&)>& done);
  // WaitForErr for a piece of text.
  bool WaitForErr(const std::string& text);

  // Waits for the tool to end, closing standard input first unless told
  // not to (then it stays open until CloseStdin or destruction). A tool
  // that does not end within 120 s is killed and fails the test.
  ToolResult Wait(bool closeStdin = true);

  // Waits for the tool itself to end (a process it started may keep its
  // output open longer) and reaps it, standard input left open; Wait then
  // gives its output. A tool that does not end within 120 s is killed and
  // fails the test.
  ChildResult WaitForExit();

 private:
  void Drain();
  bool WaitFor(const std::string& stream, const std::function<bool(const std::string&)>& done);

  std::string name_;  // the program's file name, for messages
  pid_t pid_ = -1;
  int status_ = 0;  // the wait status once reaped (pid_ is then -1)
  bool reaped_ = false;
  int pidFd_ = -1;
  int stdin_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;

  std::mutex mutex_;
  std::condition_variable grew_;
  std::string out_;       // guarded by mutex_
  std::string err_;       // guarded by mutex_
  bool drained_ = false;  // guarded by mutex_: both streams ended
  std::thread drainer_;
};

ToolResult RunTool(const ToolLaunch& launch);

// Makes `launch` runnable as nobody: when the test runs as root, copies the
// program into `place`, a directory made here that everyone may enter, and
// launches the copy. Returns an empty string when nobody can reach the copy
// and each of `dirs` (every directory above them must let others pass),
// else the reason, for a skip.
std::string PrepareForNobody(ToolLaunch* launch, const std::filesystem::path& place,
                             const std::vector<std::filesystem::path>& dirs);

// The lines of a text.
std::vector<std::string> Lines(const std::string& text);

}  // namespace mmf_test
