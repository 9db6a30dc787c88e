// What mmfwrite's command line chooses, in the terms of the recording
// layer and of the closer.
#pragma once

#include "Closer.h"
#include "MemMappedFileIO/Recording.h"
#include "Options.h"

namespace mmfwrite {

// The names of the recording: STEM, EXT and the naming mode.
MemMappedFileIO::recording::Names NamesOf(const Options& options);

// What is done with each closed segment.
CloseSteps CloseStepsOf(const Options& options);

// What the record says runs on each closed segment.
MemMappedFileIO::recording::HookMode HookModeOf(const Options& options);

}  // namespace mmfwrite
