// mmfwrite: records a byte stream into rolling segment files.
//
//   PRODUCER | mmfwrite [options] STEM EXT
//
// Reads standard input (or --input FILE, or generates --generate SIZE bytes)
// in large blocks and appends each block to the writer as it arrives. Writes
// nothing to standard output; progress (on a terminal), the summary and
// errors go to standard error.
//
// SIGINT, SIGTERM and SIGHUP are blocked except while the tool waits for
// input, so a signal never interrupts an append: it ends the loop between
// two blocks (a wait it interrupts, or a check for pending signals before
// each block), the writer is closed (trimming the last segment) and the
// summary printed. SIGUSR1, blocked the same way, starts the next segment
// with the next block; SIGUSR2 is ignored.
//
// Under systemd the tool tells the service manager when the recording is
// live (READY=1), pings its watchdog from the loop, and says when it stops.
//
// Which segment is current, and when one was closed, is read from the
// writer itself after every call; the tool keeps no copy of its naming or
// rollover rules.
//
// The units: Options (the command line) and Choices (what it chooses),
// Run (one run, its loop), Input, Session (the recorder and this run's
// segments), Signals, Progress, Earlier (an earlier recording of the
// names), Recovery (--recover, pending hooks), Summary, Closer (hooks,
// retention).
#include <unistd.h>

#include <exception>
#include <string>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/core/File.h"
#include "Messages.h"
#include "Options.h"
#include "Run.h"

using MemMappedFileIO::MemMapFileIO;
using mmfwrite::Err;
using mmfwrite::kExitBadArguments;
using mmfwrite::kExitFailure;
using mmfwrite::Options;
using mmfwrite::ParseOutcome;

int main(int argc, char** argv) {
  // An application may start threads: the next window of each segment is
  // mapped and faulted in ahead of the appends.
  MemMapFileIO::SetDefaultPrefetch(true);
  Options options;
  std::string message;
  switch (mmfwrite::ParseOptions(argc, argv, MemMapFileIO::GetSystemAllocationGranularity(),
                                 &options, &message)) {
    case ParseOutcome::kDone: {
      const bool ok =
          MemMappedFileIO::core::WriteAll(STDOUT_FILENO, message.data(), message.size()).ok();
      return ok ? 0 : kExitFailure;
    }
    case ParseOutcome::kBadArguments:
      Err("mmfwrite: " + message + "\n" + mmfwrite::UsageLine() + "\n");
      return kExitBadArguments;
    case ParseOutcome::kRun:
      break;
  }
  try {
    return mmfwrite::Run(options);
  } catch (const std::exception& e) {
    // Out of memory setting up.
    Err(std::string("mmfwrite: ") + e.what() + "\n");
    return kExitFailure;
  }
}
