// Names of a recording's files, listing and removal.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include "MemMappedFileIO/Recording.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

using detail::SetError;

std::string SegmentPath(const Names& names, std::int32_t counter) {
  const std::string digits = std::to_string(counter);
  if (names.enumerateExtension) return names.stem + "." + names.extension + digits;
  return names.stem + (counter > 0 ? digits : std::string()) + "." + names.extension;
}

std::string RecordPath(const Names& names) {
  return names.stem + "." + names.extension + (names.enumerateExtension ? "#" : "") + ".mmfrec";
}

namespace {

// The counter a file name carries as a segment of `names`, or -1. Only the
// writer's own form counts: decimal without leading zeros, in range, and 0
// only where the mode writes it.
std::int32_t CounterOf(const std::string& name, const std::string& base,
                       const std::string& extension, bool enumerate) {
  std::string_view digits;
  const std::string dotExt = "." + extension;
  if (enumerate) {
    if (name.size() <= base.size() + dotExt.size()) return -1;
    if (name.compare(0, base.size(), base) != 0) return -1;
    if (name.compare(base.size(), dotExt.size(), dotExt) != 0) return -1;
    digits = std::string_view(name).substr(base.size() + dotExt.size());
  } else {
    if (name.size() < base.size() + dotExt.size()) return -1;
    if (name.compare(0, base.size(), base) != 0) return -1;
    if (name.compare(name.size() - dotExt.size(), dotExt.size(), dotExt) != 0) return -1;
    digits = std::string_view(name).substr(base.size(), name.size() - base.size() - dotExt.size());
    if (digits.empty()) return 0;
  }
  if (digits.empty() || digits.size() > 10) return -1;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  if (digits.size() > 1 && digits[0] == '0') return -1;
  if (!enumerate && digits == "0") return -1;  // counter 0 carries no number
  std::int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (value > std::numeric_limits<std::int32_t>::max()) return -1;
  return static_cast<std::int32_t>(value);
}

}  // namespace

Result ListRecordingFiles(const Names& names, std::vector<RecordingFile>* files, Error* error) {
  files->clear();
  namespace fs = std::filesystem;
  const fs::path stem(names.stem);
  const std::string base = stem.filename().string();
  fs::path dir = stem.parent_path();
  if (dir.empty()) dir = ".";
  const std::string record = RecordPath(names);
  if (const std::int64_t size = detail::FileSize(record); size >= 0) {
    files->push_back({record, -1, size});
  }
  std::vector<std::string> entries;
  if (core::Status s = core::ListDirectory(dir.string(), &entries); !s.ok()) {
    if (s.error() == ENOENT) return Result::kOk;
    return SetError(error, Result::kIoError, s, dir.string(), "cannot list the directory");
  }
  std::vector<RecordingFile> segments;
  for (const std::string& name : entries) {
    const std::int32_t counter = CounterOf(name, base, names.extension, names.enumerateExtension);
    if (counter < 0) continue;
    const std::string path = SegmentPath(names, counter);
    const std::int64_t size = detail::FileSize(path);
    if (size < 0) continue;
    segments.push_back({path, counter, size});
  }
  std::sort(segments.begin(), segments.end(),
            [](const RecordingFile& a, const RecordingFile& b) { return a.counter < b.counter; });
  files->insert(files->end(), segments.begin(), segments.end());
  return Result::kOk;
}

Result RemoveRecordingFiles(const Names& names, Error* error) {
  std::vector<RecordingFile> files;
  if (Result r = ListRecordingFiles(names, &files, error); r != Result::kOk) return r;
  // Hold the recording's lock while removing, so that no recorder starts
  // on names half removed.
  detail::RecordFile record;
  const std::string recordPath = RecordPath(names);
  Error openError;
  const Result opened = detail::OpenRecord(recordPath, names, false, true, &record, &openError);
  if (opened == Result::kBusy) {
    if (error != nullptr) *error = openError;
    return Result::kBusy;
  }
  Result result = Result::kOk;
  for (const RecordingFile& f : files) {
    if (f.counter < 0) continue;
    if (core::Status s = core::Remove(f.path); !s.ok() && s.error() != ENOENT) {
      result = SetError(error, Result::kIoError, s, f.path, "cannot remove");
      break;
    }
  }
  if (result == Result::kOk && !files.empty() && files.front().counter < 0) {
    if (core::Status s = core::Remove(recordPath); !s.ok() && s.error() != ENOENT) {
      result = SetError(error, Result::kIoError, s, recordPath, "cannot remove");
    }
  }
  detail::CloseRecord(&record);
  return result;
}

Result ReadRecord(const Names& names, RecordInfo* info, Error* error) {
  detail::RecordFile file;
  const std::string path = RecordPath(names);
  if (Result r = detail::OpenRecord(path, names, false, false, &file, error); r != Result::kOk) {
    return r;
  }
  const Result r = detail::ReadInfo(file, info, error);
  if (r != Result::kOk && error != nullptr) error->path = path;
  detail::CloseRecord(&file);
  return r;
}

}  // namespace MemMappedFileIO::recording
