#include "Earlier.h"

#include <string>
#include <vector>

#include "Choices.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "Messages.h"
#include "Plan.h"

namespace mmfwrite {

namespace recording = MemMappedFileIO::recording;

namespace {

// --append with no file of the names: a new recording starts, unless the
// names' recording is there under the other naming mode (the option was
// forgotten or added), which --append would not continue.
int AppendToNothing(const recording::Names& names) {
  recording::Names other = names;
  other.enumerateExtension = !names.enumerateExtension;
  recording::RecordInfo info;
  if (recording::ReadRecord(other, &info) == recording::Result::kNoRecord) return 0;
  Err("mmfwrite: --append: the recording '" + recording::RecordPath(other) +
      "' names its segments " +
      (other.enumerateExtension ? "STEM.EXT0, STEM.EXT1, ..." : "STEM.EXT, STEM1.EXT, ...") +
      ": give the same naming as it (" + (other.enumerateExtension ? "with" : "without") +
      " --enumerate-extension)\n");
  return kExitFailure;
}

// Whether `files` are only an empty record (a recorder stopped inside its
// start): it holds nothing recorded, and the new recorder takes it over.
bool OnlyAnEmptyRecord(const std::vector<recording::RecordingFile>& files, bool hasRecord,
                       const recording::RecordInfo& info) {
  return files.size() == 1 && files.front().counter < 0 && files.front().size == 0 && hasRecord &&
         info.version == 0 && !info.locked;
}

// --overwrite: removes the earlier recording whole.
int Overwrite(const Options& options, const recording::Names& names, std::size_t files) {
  recording::Error error;
  if (recording::RemoveRecordingFiles(names, &error) != recording::Result::kOk) {
    Err("mmfwrite: --overwrite: cannot remove the earlier recording: " + error.message + "\n");
    return kExitFailure;
  }
  if (!options.quiet) {
    Err("mmfwrite: --overwrite: removed the earlier recording (" + std::to_string(files) +
        (files == 1 ? " file)\n" : " files)\n"));
  }
  return 0;
}

// The refusal, or with --append the go-ahead, for the earlier recording's
// `files`; `read` is what reading its record gave.
int Refuse(const Options& options, const std::vector<recording::RecordingFile>& files,
           recording::Result read, const recording::RecordInfo& info,
           const recording::Error& readError) {
  const bool hasRecord = read == recording::Result::kOk;
  std::vector<std::string> paths;
  for (const recording::RecordingFile& f : files) paths.push_back(f.path);
  const std::string list = QuotedList(paths);
  // Without a record that can be read, where the data ends is unknown:
  // nothing to continue.
  const std::string noRecord = read == recording::Result::kNoRecord
                                   ? "no record beside them, so where their data ends is unknown"
                                   : "its record cannot be read (" + readError.message + ")";
  if (options.append) {
    if (hasRecord) return 0;  // the recorder continues it (recovering it first)
    Err("mmfwrite: --append: files of these names exist: " + list + ", but " + noRecord +
        ": nothing to continue; give --overwrite to replace them, or other names\n");
    return kExitFailure;
  }
  const bool died = hasRecord && info.state == recording::RecordState::kLive;
  Err("mmfwrite: a recording of these names exists: " + list +
      (!hasRecord ? "; " + noRecord + ": give --overwrite to replace it, or other names\n"
       : died     ? "; its recorder died: mmfwrite --recover trims it; give --append to "
                    "recover and continue it, --overwrite to replace it, or other names\n"
                  : "; give --append to continue it, --overwrite to replace it, or other "
                    "names\n"));
  return kExitFailure;
}

}  // namespace

int ClearTheWay(const Options& options, const recording::Names& names) {
  std::vector<recording::RecordingFile> files;
  recording::Error error;
  if (recording::ListRecordingFiles(names, &files, &error) != recording::Result::kOk) {
    Err("mmfwrite: cannot look for an earlier recording: " + error.message + "\n");
    return kExitFailure;
  }
  if (files.empty()) return options.append ? AppendToNothing(names) : 0;
  recording::RecordInfo info;
  recording::Error readError;
  const recording::Result read = recording::ReadRecord(names, &info, &readError);
  const bool hasRecord = read == recording::Result::kOk;
  if (OnlyAnEmptyRecord(files, hasRecord, info)) return 0;
  if (hasRecord && info.locked) {
    Err(std::string("mmfwrite: ") +
        (options.overwrite ? "--overwrite: cannot remove the earlier recording: "
         : options.append  ? "--append: cannot continue the recording: "
                           : "") +
        "the recording '" + recording::RecordPath(names) +
        "' is held by a live recorder; stop it first, or choose other names\n");
    return kExitFailure;
  }
  if (options.overwrite) return Overwrite(options, names, files.size());
  return Refuse(options, files, read, info, readError);
}

bool TakeRecordedSizes(Options* options) {
  recording::RecordInfo info;
  if (recording::ReadRecord(NamesOf(*options), &info) != recording::Result::kOk ||
      info.version == 0) {
    return true;  // nothing recorded: the command line's sizes, as for a new recording
  }
  if (!options->maximumFileSizeGiven) options->maximumFileSize = info.maximumFileSize;
  if (!options->step) options->step = info.growthStep;
  if (std::optional<std::string> error = PlanSegments(
          options->maximumFileSize, options->step,
          MemMappedFileIO::MemMapFileIO::GetSystemAllocationGranularity(), &options->plan)) {
    Err("mmfwrite: --append: the recording's sizes do not fit this system: " + *error + "\n");
    return false;
  }
  return true;
}

}  // namespace mmfwrite
