// The process that starts the hook commands (--on-close).
//
// A process forked while the recording's files are open holds copies of
// their descriptors until it execs: the record's lock and the segments'
// locks live on those descriptions, so a recorder killed meanwhile would
// leave its recording "held" by the half-started command. Commands are
// therefore started by a helper process forked at the tool's start, before
// any file of the recording is open: it holds none of them, nor does
// anything it forks.
#pragma once

#include <string>

namespace mmfwrite {

// Forks the helper. Call once, at the start, before the recording's files
// are opened, while only one thread runs and descriptors 0, 1 and 2 are
// open. Returns an empty string when it runs, else why not (commands are
// then started by the tool itself).
std::string StartSpawner();

// Runs `command` with /bin/sh -c, `argument` as $1, standard input from
// /dev/null, no signal blocked and the signals the tool handles or ignores
// at their defaults, in a process group of its own; started by the helper
// when it runs. Waits for it to end, unless LeaveCommandsRunning is called
// meanwhile. Returns an empty string when it exited with status 0, else
// what went wrong ("exit status 3", "killed by signal 9", "could not be
// started: ...", or one for which CommandLeftRunning holds).
std::string RunCommand(const std::string& command, const std::string& argument);

// From now on a command that runs is no longer waited for (a stop of the
// recording waited long enough): RunCommand returns at once with an outcome
// for which CommandLeftRunning holds. Only with the helper; thread-safe.
void LeaveCommandsRunning();

// Whether LeaveCommandsRunning was called.
bool LeavingCommands();

// Whether `outcome` of RunCommand is a command left running.
bool CommandLeftRunning(const std::string& outcome);

}  // namespace mmfwrite
