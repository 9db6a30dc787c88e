/*
 * Finishes what a dead recorder left behind and reports it on standard error. Recover has the
 * recording repaired first, then locks its record, runs the pending hooks and turns the outcome
 * into an exit status. RunHooksLeftPending does the hook part alone and takes no lock itself, so
 * its caller must already hold the record.
 */
#include "Recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Choices.h"
#include "MemMappedFileIO/core/File.h"
#include "Messages.h"
#include "Signals.h"

namespace mmfwrite {

namespace core = MemMappedFileIO::core;
namespace recording = MemMappedFileIO::recording;

namespace {

// "1 closed segment", "3 closed segments".
std::string ClosedSegments(int n) {
  return std::to_string(n) + (n == 1 ? " closed segment" : " closed segments");
}

// The lines about what the pending hooks found and did, or why they did
// not run; `context` opens them.
void SayPendingHooks(const Options& options, const PendingHooks& hooks,
                     const std::string& context) {
  // Quiet mode drops the notes about work that went well, here and below; refusals, hooks that
  // were not run and failed hooks are still reported.
  if (hooks.foundDone > 0 && !options.quiet) {
    Err("mmfwrite: " + context + ": the hooks of " + ClosedSegments(hooks.foundDone) +
        " had finished (the output in place, the segment gone): noted done\n");
  }
  if (hooks.temporariesRemoved > 0 && !options.quiet) {
    Err("mmfwrite: " + context + ": removed the unfinished --compress output of " +
        ClosedSegments(hooks.temporariesRemoved) + "\n");
  }
  if (hooks.pending == 0) return;
  const std::string segments = ClosedSegments(hooks.pending);
  // The refusal is tested before ran == 0, so its reason is given instead of the advice to use
  // --recover.
  if (!hooks.refusal.empty()) {
    Err("mmfwrite: " + context + ": " + segments +
        " with a pending hook, not run: " + hooks.refusal + "\n");
  } else if (hooks.ran == 0) {
    Err("mmfwrite: " + segments + (hooks.pending == 1 ? " has" : " have") +
        " a hook that never finished; run them with: mmfwrite --recover" +
        (options.enumerateExtension ? " --enumerate-extension " : " ") + hooks.options + " " +
        options.stem + " " + options.extension + "\n");
  } else if (!options.quiet || hooks.failed > 0) {
    Err("mmfwrite: " + context + ": ran the pending hooks of " + segments + ", " +
        std::to_string(hooks.failed) + " failed\n");
  }
}

// Takes the lock of the record of `names` into *hold, as a live recorder
// holds it; empty when it did, else why not.
std::string HoldRecord(const recording::Names& names, core::File* hold) {
  const std::string path = recording::RecordPath(names);
  struct stat st {};
  // O_NOFOLLOW makes the open fail on a symbolic link, and the check below turns away anything but
  // a regular file before a lock is tried.
  core::Status s = core::File::Open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, hold);
  if (s.ok() && (!hold->Stat(&st).ok() || !S_ISREG(st.st_mode))) return "not a regular file";
  if (s.ok()) s = hold->Lock();
  if (s.ok()) return std::string();
  if (s.error() == EAGAIN || s.error() == EACCES) return "held by a live recorder";
  return std::strerror(s.error());
}

}  // namespace

// Names the signal from StopSignal(), so a list that is not empty belongs to a run that a stop
// ended.
void SayLeftPending(const std::vector<std::string>& left) {
  if (left.empty()) return;
  Err("mmfwrite: " + std::string(SignalName(StopSignal())) + ": the hooks of " +
      std::to_string(left.size()) + (left.size() == 1 ? " segment are" : " segments are") +
      " left pending in the record (--append, or --recover, with the same hook options "
      "runs them): " +
      QuotedList(left) + "\n");
}

PendingHooks RunHooksLeftPending(const Options& options, const recording::Names& names,
                                 const std::string& context) {
  const PendingHooks hooks = RunPendingHooks(
      names, CloseStepsOf(options),
      [](const std::string& line) { Err("mmfwrite: " + line + "\n"); }, StopRequested, kHookWait);
  SayLeftPending(hooks.leftPending);
  // After a stop the counts are not summed up; the line above has named the segments still
  // waiting.
  if (StopSignal() == 0) SayPendingHooks(options, hooks, context);
  return hooks;
}

int Recover(const Options& options) {
  const recording::Names names = NamesOf(options);
  recording::RecoveryReport report;
  recording::Error error;
  const recording::Result result = recording::Recover(names, &report, &error);
  if (result != recording::Result::kOk) {
    Err("mmfwrite: --recover: " + (report.summary.empty() ? error.message : report.summary) + "\n");
    return kExitFailure;
  }
  if (!options.quiet) Err("mmfwrite: " + report.summary + "\n");
  // Lives outside the if below, so the lock lasts until the Close that follows the hooks.
  core::File hold;
  if (const std::string why = HoldRecord(names, &hold); !why.empty()) {
    Err("mmfwrite: --recover: cannot hold '" + recording::RecordPath(names) +
        "' to run its pending hooks: " + why + "\n");
    return kExitFailure;
  }
  const PendingHooks hooks = RunHooksLeftPending(options, names, "--recover");
  (void)hold.Close();
  // A stop takes precedence over failed hooks in the status: SIGINT, signal 2, gives 130.
  if (const int signal = StopSignal(); signal != 0) {
    if (!options.quiet) {
      Err(std::string("mmfwrite: --recover: stopped by ") + SignalName(signal) +
          "; the recording is closed\n");
    }
    return 128 + signal;
  }
  // Pending hooks that were merely counted, for want of hook options, are no failure: 3 pending
  // with no refusal and 0 failed return 0, while 1 failed returns kExitFailure.
  return hooks.pending > 0 && (!hooks.refusal.empty() || hooks.failed > 0) ? kExitFailure : 0;
}

}  // namespace mmfwrite
