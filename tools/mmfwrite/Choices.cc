/*
 * Turns the parsed options into the recording's names, the closer's steps and the record's hook
 * mode.
 */
#include "Choices.h"

namespace mmfwrite {

namespace recording = MemMappedFileIO::recording;

recording::Names NamesOf(const Options& options) {
  recording::Names names;
  names.stem = options.stem;
  names.extension = options.extension;
  names.enumerateExtension = options.enumerateExtension;
  return names;
}

CloseSteps CloseStepsOf(const Options& options) {
  CloseSteps steps;
  steps.compress = options.compress;
  // Any mode but "none" has the compressed output flushed before its segment is removed.
  steps.flush = options.sync != "none";
  steps.command = options.onClose;
  steps.output = options.onCloseOutput;
  steps.keep = options.keep;
  steps.keepSize = options.keepSize;
  steps.keepAge = options.keepAge;
  return steps;
}

recording::HookMode HookModeOf(const Options& options) {
  // The first match wins: compress with a command gives kZstd, which RunPendingHooks compares with
  // the compress it is given.
  if (options.compress) return recording::HookMode::kZstd;
  if (options.onCloseOutput) return recording::HookMode::kOutputPattern;
  if (options.onClose) return recording::HookMode::kOnClose;
  return recording::HookMode::kNone;
}

}  // namespace mmfwrite
