// The signals mmfwrite takes: SIGINT, SIGTERM and SIGHUP stop it, SIGUSR1
// starts the next segment, SIGUSR2 and SIGPIPE are ignored.
//
// The stop signals and SIGUSR1 are blocked except while the tool waits for
// input, so a signal never interrupts an append: it ends the loop between
// two blocks (a wait it interrupts, or a check for pending signals before
// each block).
#pragma once

#include <signal.h>

namespace mmfwrite {

// Installs the stop handler for the stop signals and the rotation handler
// for SIGUSR1 and blocks them; fills *waitMask with the mask to wait for
// input under, which lets them in. A signal that was ignored when the tool
// started (a background job, nohup) stays ignored. SIGUSR2 is ignored.
void InstallStopSignals(sigset_t* waitMask);

// Ignores SIGPIPE: a standard error whose reader has gone is not a failure
// of the recording. Writes to it fail (EPIPE) and are let go; the exit
// status is the recording's.
void IgnoreBrokenPipes();

// Notes a stop signal that is pending while blocked. A wait that finds
// input ready at once restores the blocked mask without running the
// handler, so under a steady stream a signal is only seen here. A pending
// SIGUSR1 is let in, so that its request is noted.
void NotePendingStop();

// Whether a stop signal has come (and is now noted), for the waits outside
// the input loop: for room in a full hook queue, for the hooks at the end.
bool StopRequested();

// The stop signal noted so far; 0 while none has come.
int StopSignal();

// Whether SIGUSR1 asked for the next segment since the last call.
bool TakeRotateRequest();

// "SIGINT", "SIGTERM", "SIGHUP"; "a signal" for others.
const char* SignalName(int signal);

}  // namespace mmfwrite
