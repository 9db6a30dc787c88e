// One run of mmfwrite from its command line: a recording, or --recover.
#pragma once

#include "Options.h"

namespace mmfwrite {

// Records the input into the segments the options name (or recovers them
// with --recover), says how it went on standard error, and writes the
// --summary-json file.
// Returns the exit status.
int Run(const Options& given);

}  // namespace mmfwrite
