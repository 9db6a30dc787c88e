// Runs the mmfwrite binary the way a user does: arguments, standard input
// from a file, a pipe or /dev/null, standard output and standard error
// captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace mmf_test {

struct ToolLaunch {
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
  bool unprivileged = false;  // run as nobody when started as root
  std::string captureDir;     // where stdout and stderr are captured
};

// Exit status of a launch whose tmpfs could not be mounted.
inline constexpr int kToolCannotMount = 77;

struct ToolResult {
  ChildResult end;
  std::string out;
  std::string err;
};

// A running mmfwrite.
class ToolProcess {
 public:
  explicit ToolProcess(const ToolLaunch& launch);
  ~ToolProcess();

  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Write end of the standard input pipe (stdinPipe), or -1.
  int stdinFd() const { return stdin_; }
  // Writes all of data to the pipe; false when the tool stopped reading.
  bool Feed(const unsigned char* data, std::size_t n);
  void CloseStdin();
  // Bytes written to the pipe that the tool has not read yet.
  int Unread() const;
  void Signal(int signal) const;
  // Waits for the tool to end, closing standard input first unless told
  // not to (then it stays open until CloseStdin or destruction).
  ToolResult Wait(bool closeStdin = true);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string outPath_;
  std::string errPath_;
};

ToolResult RunTool(const ToolLaunch& launch);

// The lines of a text.
std::vector<std::string> Lines(const std::string& text);

}  // namespace mmf_test
