#include "Run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Choices.h"
#include "Closer.h"
#include "Earlier.h"
#include "Input.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/common/Utf.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"
#include "MemMappedFileIO/platform/ViewGuard.h"
#include "Messages.h"
#include "Progress.h"
#include "Recovery.h"
#include "Rotation.h"
#include "ServiceNotify.h"
#include "Session.h"
#include "Signals.h"
#include "Spawner.h"
#include "Summary.h"

namespace mmfwrite {

namespace core = MemMappedFileIO::core;
namespace platform = MemMappedFileIO::platform;
namespace recording = MemMappedFileIO::recording;

namespace {

using Clock = std::chrono::steady_clock;

// Closed segments that may wait for their --on-close command.
constexpr std::size_t kCloseQueue = 64;

// Starts the process that starts the --on-close commands, when there are
// any: before any file of the recording is open, so that it holds none of
// them; after descriptors 0, 1 and 2 are open, so that its pipes are none
// of them.
void StartCommandSpawner(const Options& options) {
  if (!options.onClose) return;
  if (const std::string why = StartSpawner(); !why.empty()) {
    Err("mmfwrite: warning: cannot start the process that starts the --on-close commands (" + why +
        "): the tool starts them itself\n");
  }
}

// Names must be valid UTF-8 (the writer takes them as UTF-16); says which
// one is not, "" when both are.
std::string CheckNames(const Options& options) {
  std::u16string stem;
  std::u16string extension;
  if (!MemMappedFileIO::common::Utf8ToUtf16(options.stem, &stem)) return "STEM: not valid UTF-8";
  if (!MemMappedFileIO::common::Utf8ToUtf16(options.extension, &extension)) {
    return "EXT: not valid UTF-8";
  }
  return {};
}

// How a run ended, for the last lines and the JSON summary.
struct Ending {
  int status = 0;
  std::string cause = "done";
  std::string note;
  int onCloseFailures = 0;
};

// One recording run: the input, the session, the hooks, and what is said
// about them.
class Recording {
 public:
  explicit Recording(const Options& options) : options_(options), input_(options) {}

  // Returns the exit status.
  int Run();

 private:
  // Opens the input and the --summary-json file and checks the names;
  // 0 to go on, else the exit status, having said why.
  int Prepare();
  // The worker that runs the hooks and retention, when the options ask
  // for either.
  void StartCloser();
  // Opens the session, says what --append found, and runs the hooks the
  // runs before left pending.
  void Open();
  void SayContinued() const;
  // One pass of the loop: the next block in, and appended.
  // Returns false when the loop ends.
  bool Step();
  bool RotateIfDue();
  bool RotateIfAsked();
  bool Append(const unsigned char* data, std::int64_t n);
  // Closes the session and waits for the hooks.
  void Close();
  // The last lines and the summary; the exit status.
  int Report();
  Ending HowItEnded() const;
  void SaySummary(const Ending& ending, std::int64_t bytes) const;
  void WriteSummaryJson(const Ending& ending, std::int64_t bytes, int* status);

  // A line of the closer: the progress line cleared first on a terminal.
  std::function<void(const std::string&)> Sayer() const {
    return [terminal = terminal_](const std::string& line) {
      Err(std::string(terminal ? "\r\x1b[K" : "") + "mmfwrite: " + line + "\n");
    };
  }

  const Options& options_;
  Input input_;
  core::File summary_;
  sigset_t waitMask_{};
  Clock::time_point start_;
  bool terminal_ = false;
  std::optional<Progress> progress_;
  CloseSteps steps_;
  std::unique_ptr<Closer> closer_;
  std::optional<Session> session_;
  bool opened_ = false;
  std::string failure_;  // set when the recording failed
  // Whether the current segment received a byte, and when it ends by
  // --rotate-every.
  bool holdsData_ = false;
  std::optional<RotationSchedule> rotation_;
  ServiceNotify service_;
  int pendingFailures_ = 0;               // the runs before's hooks that failed or were not run
  std::size_t earlierRemoved_ = 0;        // segments of the runs before that retention removed
  std::vector<std::string> leftPending_;  // by a stop
  double seconds_ = 0.0;
};

int Recording::Run() {
  if (const int status = Prepare(); status != 0) return status;
  InstallStopSignals(&waitMask_);
  input_.Prepare(options_.plan.step);
  start_ = Clock::now();
  terminal_ = core::IsTerminal(STDERR_FILENO);
  if (const int status = ClearTheWay(options_, NamesOf(options_)); status != 0) {
    input_.Close();
    (void)summary_.Close();
    return status;
  }
  progress_.emplace(!options_.quiet && terminal_, start_, input_.KnownTotal());
  StartCloser();
  Open();
  while (opened_ && failure_.empty() && StopSignal() == 0) {
    if (!Step()) break;
  }
  Close();
  return Report();
}

int Recording::Prepare() {
  if (const std::string why = input_.Open(); !why.empty()) {
    // The command line is right; the file is not there to read.
    Err("mmfwrite: " + why + "\n");
    return kExitFailure;
  }
  std::string message = CheckNames(options_);
  if (message.empty() && options_.summaryJson) {
    if (const core::Status s =
            core::File::Open(*options_.summaryJson, O_WRONLY | O_CREAT | O_TRUNC, &summary_, 0644);
        !s.ok()) {
      message = "--summary-json: cannot open '" + *options_.summaryJson +
                "': " + std::strerror(s.error());
    }
  }
  if (!message.empty()) {
    input_.Close();
    Err("mmfwrite: " + message + "\n" + UsageLine() + "\n");
    return kExitBadArguments;
  }
  for (const std::string& warning : options_.plan.warnings) {
    Err("mmfwrite: warning: " + warning + "\n");
  }
  return 0;
}

void Recording::StartCloser() {
  // The worker starts with the stop signals blocked, as they are here, so
  // that they are always taken by this thread.
  steps_ = CloseStepsOf(options_);
  if (steps_.compress || steps_.command || steps_.Retains()) {
    closer_ = std::make_unique<Closer>(NamesOf(options_), steps_, kCloseQueue, Sayer(),
                                       NoteInRecord(NamesOf(options_), Sayer()));
  }
}

void Recording::Open() {
  session_.emplace(options_, closer_.get());
  const recording::Error openError = session_->Open();
  opened_ = openError.result == recording::Result::kOk;
  failure_ = openError.message;
  if (options_.rotateEvery) rotation_.emplace(*options_.rotateEvery, options_.rotateAlign);
  if (!opened_) return;
  service_.Ready(session_->CurrentPath());
  if (options_.append && !options_.quiet) SayContinued();
  // A continued recording: the hooks its killed recorder left pending run
  // first, in order, before any of this run's (the live recorder holds the
  // record meanwhile); then retention counts the earlier runs' segments.
  if (!session_->Continued()) return;
  const PendingHooks hooks = RunHooksLeftPending(options_, session_->names(), "--append");
  // Not run (said above): the run ends with a failure, as for a hook that
  // failed.
  pendingFailures_ = hooks.refusal.empty() ? hooks.failed : hooks.pending;
  if (closer_ && steps_.Retains()) closer_->CountEarlierRuns(session_->continued().firstCounter);
}

void Recording::SayContinued() const {
  const recording::ContinueReport& c = session_->continued();
  if (c.recovered) Err("mmfwrite: --append: its recorder had died: " + c.recovery.summary + "\n");
  Err(c.started ? std::string("mmfwrite: --append: no recording of these names yet: a new one "
                              "starts\n")
                : "mmfwrite: --append: continuing '" + recording::RecordPath(session_->names()) +
                      "' at segment " + std::to_string(c.firstCounter) + " after " +
                      std::to_string(c.totalBefore) + " bytes\n");
}

bool Recording::Step() {
  const Clock::time_point now = Clock::now();
  progress_->Update(now, session_->TotalAccepted(), session_->CurrentPath(),
                    session_->SegmentCount());
  service_.Alive(now);
  NotePendingStop();
  if (StopSignal() != 0) return false;
  const unsigned char* data = nullptr;
  std::int64_t n = 0;
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kProgressInterval);
  switch (input_.Next(session_->TotalAccepted(), waitMask_, timeout, &data, &n, &failure_)) {
    case Input::Got::kBlock:
      break;
    case Input::Got::kAgain:
      return true;  // a signal, or time to refresh the progress line
    case Input::Got::kEnd:
    case Input::Got::kFailed:
      return false;
  }
  return RotateIfDue() && RotateIfAsked() && Append(data, n);
}

// A segment that has held data for the rotation period, or past its clock
// boundary, ends before the next block, so that the next segment never
// starts empty.
bool Recording::RotateIfDue() {
  if (!rotation_) return true;
  rotation_->Tick();
  if (!holdsData_ || session_->WritePosition() <= 0 || !rotation_->Due()) return true;
  holdsData_ = false;
  if (const recording::Error e = session_->Rotate(); e.result != recording::Result::kOk) {
    failure_ = e.message;
    return false;
  }
  return true;
}

// SIGUSR1, also one that came with this block: the current segment ends
// before it, if it holds anything, so that the next one starts with the
// block and never stays empty (an empty one would only stand for "no
// data"). A stop signal seen here ends the loop after it.
bool Recording::RotateIfAsked() {
  NotePendingStop();
  if (!TakeRotateRequest() || session_->WritePosition() <= 0) return true;
  const std::string ended = session_->CurrentPath();
  if (const recording::Error e = session_->Rotate(); e.result != recording::Result::kOk) {
    failure_ = e.message;
    return false;
  }
  holdsData_ = false;
  if (!options_.quiet) {
    Err(std::string(terminal_ ? "\r\x1b[K" : "") + "mmfwrite: SIGUSR1: closed '" + ended +
        "', now writing '" + session_->CurrentPath() + "'\n");
  }
  return true;
}

bool Recording::Append(const unsigned char* data, std::int64_t n) {
  const std::int64_t before = session_->SegmentCount();
  std::int64_t result;
  if (input_.Mapped()) {
    const platform::GuardedSource guard(data, static_cast<std::size_t>(n));
    result = session_->Append(data, n);
    if (result == MemMappedFileIO::kAppendViewFailed && input_.Cut(n)) {
      failure_ = input_.ReadFailure(EFAULT, session_->TotalAccepted());
      return false;
    }
    input_.Consumed(n);
  } else {
    result = session_->Append(data, n);
  }
  if (result != 0) {
    failure_ = "write failed: " + session_->NoteFailure(result) + " (segment '" +
               session_->CurrentPath() + "', " + std::to_string(session_->TotalAccepted()) +
               " bytes safely written)";
    return false;
  }
  if (!holdsData_ || session_->SegmentCount() != before) {
    holdsData_ = true;
    if (rotation_) rotation_->Started();
  }
  return true;
}

void Recording::Close() {
  service_.Stopping();
  if (const recording::Error e = session_->Close(!failure_.empty());
      e.result != recording::Result::kOk && failure_.empty()) {
    failure_ = e.message;
  }
  input_.Close();
  if (closer_) {
    leftPending_ = closer_->Finish(StopRequested, kHookWait);
    earlierRemoved_ = closer_->removed().size();
    for (Segment& s : session_->segments()) {
      if (closer_->removed().count(s.path) != 0) {
        s.removed = true;
        --earlierRemoved_;
      }
    }
  }
  seconds_ = Seconds(Clock::now() - start_);
  progress_->Clear();
}

// The exit status, its cause and its note, the failure or the stop said.
Ending Recording::HowItEnded() const {
  Ending ending;
  if (!failure_.empty()) {
    Err("mmfwrite: " + failure_ + "\n");
    ending.status = kExitFailure;
    ending.cause = "failure";
    ending.note = failure_;
  } else if (const int signal = StopSignal(); signal != 0) {
    ending.status = 128 + signal;
    ending.cause = SignalName(signal);
    ending.note = std::string("stopped by ") + SignalName(signal) +
                  "; the writer was closed and the last segment trimmed";
    if (!options_.quiet) Err("mmfwrite: " + ending.note + "\n");
    SayLeftPending(leftPending_);
  }
  ending.onCloseFailures = (closer_ ? closer_->failures() : 0) + pendingFailures_;
  if (ending.status == 0 && ending.onCloseFailures > 0) {
    ending.status = kExitFailure;
    ending.cause = "on-close failed";
    ending.note = std::to_string(ending.onCloseFailures) +
                  (options_.compress ? " segment hook" : " --on-close command") +
                  (ending.onCloseFailures == 1 ? "" : "s") + " failed";
  }
  // A recording whose record went while it ran (a hook, or a hand, removed
  // it) can no longer be read, continued or recovered as one.
  recording::RecordInfo after;
  if (ending.status == 0 && !session_->segments().empty() &&
      recording::ReadRecord(session_->names(), &after) == recording::Result::kNoRecord) {
    ending.status = kExitFailure;
    ending.cause = "record gone";
    ending.note = "the record '" + recording::RecordPath(session_->names()) +
                  "' is gone (removed while the recording ran): its segments are no longer a "
                  "recording that can be read, continued or recovered";
    Err("mmfwrite: " + ending.note + "\n");
  }
  return ending;
}

int Recording::Report() {
  const Ending ending = HowItEnded();
  int status = ending.status;
  const std::int64_t bytes = session_->TotalAccepted();
  SaySummary(ending, bytes);
  // The segments must hold exactly the bytes appended.
  std::int64_t onDisk = 0;
  bool allThere = true;
  for (const Segment& s : session_->segments()) {
    if (!s.created) continue;
    if (s.size < 0) allThere = false;
    onDisk += s.size < 0 ? 0 : s.size;
  }
  if (failure_.empty() && allThere && onDisk != bytes) {
    Err("mmfwrite: the segments hold " + std::to_string(onDisk) + " bytes, but " +
        std::to_string(bytes) + " were written\n");
    status = kExitFailure;
  }
  WriteSummaryJson(ending, bytes, &status);
  return status;
}

void Recording::SaySummary(const Ending& ending, std::int64_t bytes) const {
  const std::vector<Segment>& segments = session_->segments();
  if (segments.empty() && !options_.quiet && ending.status == 0) {
    Err(session_->Continued() ? "mmfwrite: --append: no input: nothing appended, the recording is "
                                "as it was\n"
                              : "mmfwrite: no input: no segment was made\n");
  }
  // A recording that never started has nothing to sum up: the failure
  // said why.
  const bool anySegment =
      std::any_of(segments.begin(), segments.end(), [](const Segment& s) { return s.created; });
  if (!(opened_ || anySegment) || (options_.quiet && ending.status != kExitFailure)) return;
  Err(SummaryText(segments, bytes, seconds_));
  if (!session_->Continued() || !anySegment) return;
  const std::int32_t last = segments.back().counter;
  Err("mmfwrite: --append: this run wrote counters " +
      std::to_string(session_->continued().firstCounter) + " to " + std::to_string(last) +
      "; the recording holds " + std::to_string(session_->RecordingTotal()) + " bytes in " +
      std::to_string(last + 1) + " segments" +
      (earlierRemoved_ == 0
           ? std::string()
           : "; retention removed " + std::to_string(earlierRemoved_) + " of the earlier runs'") +
      "\n");
}

void Recording::WriteSummaryJson(const Ending& ending, std::int64_t bytes, int* status) {
  if (!summary_.IsOpen()) return;
  // The status the JSON gives is the one the checks above settled on.
  const std::string json = SummaryJson(options_, session_->segments(), bytes, seconds_, *status,
                                       ending.cause, ending.note, ending.onCloseFailures);
  const core::Status written = summary_.WriteAll(json.data(), json.size());
  if (!summary_.Close().ok() || !written.ok()) {
    Err("mmfwrite: --summary-json: cannot write '" + *options_.summaryJson + "'\n");
    if (*status == 0) *status = kExitFailure;
  }
}

// mmfwrite --recover, with the standard descriptors, the spawner and the
// stop signals a recording has: a stop signal ends the pending hooks it
// runs, as it ends a recording's.
int RecoverRun(const Options& options) {
  core::OpenStandardDescriptors();
  StartCommandSpawner(options);
  sigset_t waitMask;
  InstallStopSignals(&waitMask);
  return Recover(options);
}

}  // namespace

int Run(const Options& given) {
  IgnoreBrokenPipes();
  if (given.recover) return RecoverRun(given);
  Options options = given;
  if (options.append && !TakeRecordedSizes(&options)) return kExitFailure;
  if (!OpenStandardDescriptors(InputIsStdin(options))) {
    Err("mmfwrite: standard input is closed: nothing to record (give --input FILE or "
        "--generate SIZE, or redirect standard input)\n");
    return kExitFailure;
  }
  StartCommandSpawner(options);
  Recording recording(options);
  return recording.Run();
}

}  // namespace mmfwrite
