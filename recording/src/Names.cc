// Names of a recording's files, listing and removal.
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recording.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

using detail::SetError;

std::string SegmentPath(const Names& names, std::int32_t counter) {
  return MemMapFileIO::SegmentFileName(names.stem, names.extension, names.enumerateExtension,
                                       counter);
}

std::string RecordPath(const Names& names) {
  return names.stem + "." + names.extension + (names.enumerateExtension ? "#" : "") + ".mmfrec";
}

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
    const std::int32_t counter = MemMapFileIO::SegmentCounterOf(name, base, names.extension,
                                                                   names.enumerateExtension);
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
