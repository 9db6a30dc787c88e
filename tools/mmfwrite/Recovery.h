// mmfwrite --recover, and the hooks a killed recorder left pending, which
// --recover and --append run.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Closer.h"
#include "MemMappedFileIO/Recording.h"
#include "Options.h"

namespace mmfwrite {

// How long a stop signal waits for the hook that runs.
inline constexpr std::chrono::milliseconds kHookWait = std::chrono::seconds(5);

// Says which segments' hooks a stop left pending (`left`, in order), if
// any.
void SayLeftPending(const std::vector<std::string>& left);

// The hooks a killed recorder left pending, run when the command line
// gives them (--on-close, --compress), else counted in one line that says
// how to run them. A stop signal ends them as it ends this run's hooks
// (see Closer::Finish) and says which were left pending. `context`
// ("--recover", "--append") opens the lines of what was not run.
// Returns what they found and did.
PendingHooks RunHooksLeftPending(const Options& options,
                                 const MemMappedFileIO::recording::Names& names,
                                 const std::string& context);

// mmfwrite --recover: trims a crashed recording to its committed bytes,
// then runs the hooks it left pending. The record is held while they run,
// as a recorder holds it, so that a second --recover, or a recorder
// continuing the recording, never runs them as well.
// Returns the exit status.
int Recover(const Options& options);

}  // namespace mmfwrite
