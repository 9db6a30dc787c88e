// An earlier recording of the names a run is given: refused, replaced
// (--overwrite) or continued (--append).
#pragma once

#include "MemMappedFileIO/Recording.h"
#include "Options.h"

namespace mmfwrite {

// Refuses to start over an existing recording of the same names, or with
// --overwrite removes it entirely first. The refusal is one line that says
// what to do, not the usage: the command line was right, the names are
// taken.
// Returns 0 to go on;
// Returns the exit status otherwise, having said why.
int ClearTheWay(const Options& options, const MemMappedFileIO::recording::Names& names);

// With --append: the segment size limit and growth step of the recording
// being continued, where the command line gives none (a recording keeps
// its own).
// Returns true when *options holds the sizes to record with;
// Returns false, having said why, when they do not plan.
bool TakeRecordedSizes(Options* options);

}  // namespace mmfwrite
