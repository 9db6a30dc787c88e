// Names of a recording's files, listing and removal.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "Lifecycle.h"
#include "MemMappedFileIO/MemMapFileIO.h"
#include "MemMappedFileIO/Recording.h"
#include "Record.h"

namespace MemMappedFileIO::recording {

using detail::SetError;

// The spelling is left to MemMapFileIO, whose SegmentCounterOf and SegmentCounterDigits read the
// counter back out of such names further down.
std::string SegmentPath(const Names& names, std::int32_t counter) {
  return MemMapFileIO::SegmentFileName(names.stem, names.extension, names.enumerateExtension,
                                       counter);
}

// Stem run and extension dat give run.dat.mmfrec, or run.dat#.mmfrec when the counter goes into
// the extension. The # keeps the two naming modes from sharing one record.
std::string RecordPath(const Names& names) {
  return names.stem + "." + names.extension + (names.enumerateExtension ? "#" : "") + ".mmfrec";
}

namespace {

// Length of the run of decimal digits that ends `text`.
std::size_t TrailingDigits(std::string_view text) {
  // Counts back from the end and may take in the whole text: run12 gives 2, 12 gives 2, run gives
  // 0.
  std::size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] >= '0' && text[text.size() - 1 - n] <= '9') {
    ++n;
  }
  return n;
}

// Calls visit(names, counter) for every name set and counter, in either
// naming mode, whose segment is the file `name` in the directory `dir`
// ("" or ending in '/'): run2.dat is counter 0 of run2 and counter 2 of
// run; run.dat12 is counter 12 of (run, dat) and 2 of (run, dat1).
template <typename Visit>
void ForEachOwnerName(const std::string& dir, const std::string& name, Visit visit) {
  // Each full stop is tried as the split, since stems and extensions may hold full stops
  // themselves: a.b.c is tried as stem a with extension b.c, and as stem a.b with extension c.
  for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string_view before = std::string_view(name).substr(0, dot);
    const std::string_view after = std::string_view(name).substr(dot + 1);
    // Counter before the full stop: before = stem + digits, after = extension.
    for (std::size_t n = 0, most = TrailingDigits(before); n <= most; ++n) {
      // Each possible number of trailing digits is tried, none included, as the stem may itself
      // end in digits. A negative answer means that the digits do not spell a counter in this
      // mode.
      const std::int32_t counter =
          MemMapFileIO::SegmentCounterDigits(before.substr(before.size() - n), false);
      if (counter < 0) continue;
      visit(
          Names{dir + std::string(before.substr(0, before.size() - n)), std::string(after), false},
          counter);
    }
    // Counter in the extension: before = stem, after = extension + digits.
    for (std::size_t n = 1, most = TrailingDigits(after); n <= most; ++n) {
      // Starts at one digit, so in this mode a name without a number at its end is offered to
      // nobody.
      const std::int32_t counter =
          MemMapFileIO::SegmentCounterDigits(after.substr(after.size() - n), true);
      if (counter < 0) continue;
      visit(Names{dir + std::string(before), std::string(after.substr(0, after.size() - n)), true},
            counter);
    }
  }
}

// Keeps the trailing slash, so that the length of the result is also where the file name starts:
// data/run gives data/, and run gives an empty string.
std::string DirectoryOf(const std::string& stem) {
  const std::size_t slash = stem.rfind('/');
  return slash == std::string::npos ? std::string() : stem.substr(0, slash + 1);
}

}  // namespace

// Returns the path of the claiming record, or an empty string when there is none. It may open one
// record for each other way to read the name, so callers do well to make cheaper tests first.
std::string detail::ClaimedByAnother(const Names& names, std::int32_t counter) {
  const std::string dir = DirectoryOf(names.stem);
  const std::string name = SegmentPath(names, counter).substr(dir.size());
  std::string claimant;
  ForEachOwnerName(dir, name, [&](const Names& other, std::int32_t otherCounter) {
    // The walk cannot be stopped from here; once a claimant is found the remaining calls return
    // without opening a record.
    if (!claimant.empty()) return;
    if (other.stem == names.stem && other.extension == names.extension &&
        other.enumerateExtension == names.enumerateExtension) {
      return;
    }
    RecordInfo info;
    // A record that is missing or cannot be read claims nothing.
    if (ReadRecord(other, &info) != Result::kOk) return;
    // Its segments so far, and while a recorder is live any it may make.
    if (otherCounter <= info.counter || (info.state == RecordState::kLive && info.locked)) {
      // Take run2.dat as counter 2 of run: it is also counter 0 of run2, so a record of run2 whose
      // last counter is 0 or more claims it.
      claimant = RecordPath(other);
    }
  });
  return claimant;
}

// The record, if there is one, comes first with counter -1, then the segments by rising counter.
// RemoveRecordingFiles relies on that order.
Result ListRecordingFiles(const Names& names, std::vector<RecordingFile>* files, Error* error) {
  files->clear();
  namespace fs = std::filesystem;
  const fs::path stem(names.stem);
  const std::string base = stem.filename().string();
  fs::path dir = stem.parent_path();
  if (dir.empty()) dir = ".";
  const std::string record = RecordPath(names);
  // A missing record is no error; the segments are still listed without it.
  if (const std::int64_t size = detail::FileSize(record); size >= 0) {
    files->push_back({record, -1, size});
  }
  std::vector<std::string> entries;
  if (core::Status s = core::ListDirectory(dir.string(), &entries); !s.ok()) {
    // A directory that does not exist holds no files, so the result is an empty list and not a
    // failure.
    if (s.error() == ENOENT) return Result::kOk;
    return SetError(error, Result::kIoError, s, dir.string(), "cannot list the directory");
  }
  std::vector<RecordingFile> segments;
  for (const std::string& name : entries) {
    const std::int32_t counter =
        MemMapFileIO::SegmentCounterOf(name, base, names.extension, names.enumerateExtension);
    if (counter < 0) continue;
    // Only files this recording may own: no link or other kind of file,
    // and none that another recording's record claims (run2.dat, say, is
    // run's counter 2 and run2's first segment).
    const std::string path = SegmentPath(names, counter);
    // The check of the file's kind comes first because it spares ClaimedByAnother, which may have
    // to open other records.
    if (!core::IsRegularEntry(path) || !detail::ClaimedByAnother(names, counter).empty()) continue;
    const std::int64_t size = detail::FileSize(path);
    // A file whose size cannot be read, for instance because it has gone since the directory was
    // listed, is left out.
    if (size < 0) continue;
    segments.push_back({path, counter, size});
  }
  // A directory listing comes in no useful order, and by name run10 would sort before run2; hence
  // the sort by counter.
  std::sort(segments.begin(), segments.end(),
            [](const RecordingFile& a, const RecordingFile& b) { return a.counter < b.counter; });
  files->insert(files->end(), segments.begin(), segments.end());
  return Result::kOk;
}

// Removes the segments first and the record last. If a segment cannot be removed, the record
// stays, and a later call can go on with what is left.
Result RemoveRecordingFiles(const Names& names, Error* error) {
  std::vector<RecordingFile> files;
  if (Result r = ListRecordingFiles(names, &files, error); r != Result::kOk) return r;
  // Hold the recording's lock while removing, so that no recorder starts
  // on names half removed.
  detail::RecordFile record;
  const std::string recordPath = RecordPath(names);
  Error openError;
  const Result opened =
      detail::OpenRecord(recordPath, names, false, true, &record, &openError, true);
  // Only a lock held elsewhere stops the removal. Other failures to open the record are passed
  // over, so the segments of a missing or damaged record can still be removed; openError keeps
  // such failures out of the caller's error.
  if (opened == Result::kBusy) {
    if (error != nullptr) *error = openError;
    return Result::kBusy;
  }
  Result result = Result::kOk;
  for (const RecordingFile& f : files) {
    if (f.counter < 0) continue;
    // A file that has already gone counts as removed.
    if (core::Status s = core::Remove(f.path); !s.ok() && s.error() != ENOENT) {
      result = SetError(error, Result::kIoError, s, f.path, "cannot remove");
      break;
    }
  }
  // The front entry has a negative counter only when the listing found a record.
  if (result == Result::kOk && !files.empty() && files.front().counter < 0) {
    if (core::Status s = core::Remove(recordPath); !s.ok() && s.error() != ENOENT) {
      result = SetError(error, Result::kIoError, s, recordPath, "cannot remove");
    }
  }
  // Closed only now, so that the lock lasts until the record file itself has been removed.
  detail::CloseRecord(&record);
  return result;
}

// Replaces each {} in the pattern: {}.zst with run1.dat gives run1.dat.zst. A pattern without {}
// comes back unchanged, and so names the same file for each segment.
std::string SegmentOutputPath(const std::string& pattern, const std::string& segmentPath) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // At the last character compare sees just one character, so a lone { at the end is copied like
    // any other.
    if (pattern.compare(i, 2, "{}") == 0) {
      out += segmentPath;
      // Steps over the closing brace; the loop's own increment steps over the opening one.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// An empty result means that no output place is known; SegmentLife::BytesAt then stays with the
// segment's own path.
std::string SegmentOutputPattern(const RecordInfo& info) {
  if (info.hookMode == HookMode::kZstd) return "{}.zst";
  if (info.hookMode == HookMode::kOutputPattern) return info.hookOutputPattern;
  return {};
}

std::int32_t SegmentCounter(const Names& names, const std::string& path) {
  const std::filesystem::path p(path);
  const std::filesystem::path stem(names.stem);
  // The directories are compared as written and not resolved: ./run1.dat does not belong to the
  // stem run, though both may mean the same place.
  if (p.parent_path() != stem.parent_path()) return -1;
  return MemMapFileIO::SegmentCounterOf(p.filename().string(), stem.filename().string(),
                                        names.extension, names.enumerateExtension);
}

namespace {

// Opens the record of `names` for a write (without its lock: its recorder
// may be live) and reads it; closed again when that fails.
Result OpenForUpdate(const Names& names, detail::RecordFile* record, RecordInfo* info,
                     Error* error) {
  const std::string recordPath = RecordPath(names);
  // On success the caller owns the open record and has to close it; on failure there is nothing
  // left for the caller to close.
  if (Result r = detail::OpenRecord(recordPath, names, true, false, record, error);
      r != Result::kOk) {
    return r;
  }
  if (Result r = detail::ReadInfo(*record, info, error); r != Result::kOk) {
    if (error != nullptr) error->path = recordPath;
    detail::CloseRecord(record);
    return r;
  }
  return Result::kOk;
}

}  // namespace

// Marks the segment in the record, then removes its file, then the output its hook moved it to. A
// segment already marked skips the first step, so a call that failed halfway can be repeated to
// finish the removal.
Result RetireSegment(const Names& names, std::int32_t counter, Error* error) {
  const std::string recordPath = RecordPath(names);
  detail::RecordFile record;
  RecordInfo info;
  if (Result r = OpenForUpdate(names, &record, &info, error); r != Result::kOk) return r;
  // Returns after the open go through this, so that the record is closed on each path.
  const auto done = [&](Result r) {
    detail::CloseRecord(&record);
    return r;
  };
  // The 0 only serves to build a path for the error message; a negative counter is refused just
  // below.
  const std::string path = SegmentPath(names, counter < 0 ? 0 : counter);
  const SegmentLife life = LifeOf(info, counter);
  if (counter < 0 || counter > info.counter || !life.Finished()) {
    return done(SetError(error, Result::kInvalidArgument, 0, path,
                         "not a finished segment of the recording"));
  }
  if (!life.Retired()) {
    // Where the record does not know the length, the file's size stands in for it. This has to
    // happen before the file is removed, as nothing could tell the length afterwards.
    const std::int64_t length = life.length >= 0 ? life.length : detail::FileSize(path);
    if (length < 0) {
      return done(SetError(error, Result::kMissingSegment, 0, path,
                           "missing, and its length is not in the record"));
    }
    // The mark goes in first: a reader that finds the file gone finds it.
    if (const detail::LifeChange c = detail::MarkRetired(record, counter, life, length); !c.ok()) {
      return done(c.refusal.empty() ? SetError(error, Result::kIoError, c.status, recordPath,
                                               "cannot mark the segment removed in the record")
                                    : SetError(error, Result::kInvalidArgument, 0, path,
                                               "not retired: " + c.refusal));
    }
  }
  if (core::Status s = core::Remove(path); !s.ok() && s.error() != ENOENT) {
    return done(SetError(error, Result::kIoError, s, path, "cannot remove"));
  }
  // Where the record says the hook moved the segment, its output goes
  // too: a regular file only, never a link or what it points to.
  const std::string output = life.BytesAt(path, SegmentOutputPattern(info));
  // Equal paths mean that the hook moved nothing or that no pattern is known, so the removal above
  // was all there was to do.
  if (output != path) {
    struct stat st;
    // Looks at the entry itself without following a link. An output that does not exist matches
    // none of the three branches and counts as removed.
    if (const core::Status s = core::LstatPath(output, &st); !s.ok() && s.error() != ENOENT) {
      return done(SetError(error, Result::kIoError, s, output, "cannot remove the hook's output"));
    } else if (s.ok() && !S_ISREG(st.st_mode)) {
      return done(SetError(error, Result::kIoError, 0, output,
                           "the hook's output is not a regular file; not removed"));
    } else if (s.ok()) {
      if (const core::Status r = core::Remove(output); !r.ok() && r.error() != ENOENT) {
        return done(SetError(error, Result::kIoError, r, output, "cannot remove"));
      }
    }
  }
  return done(SetError(error, Result::kOk, 0, "", ""));
}

// The caller's word is turned into an event and NoteHook encodes the resulting state afresh, so a
// word that HookStageOf does not know never reaches the record.
Result SetSegmentHookState(const Names& names, std::int32_t counter, std::uint32_t state,
                           Error* error) {
  const std::string recordPath = RecordPath(names);
  detail::RecordFile record;
  RecordInfo info;
  if (Result r = OpenForUpdate(names, &record, &info, error); r != Result::kOk) return r;
  const auto done = [&](Result r) {
    detail::CloseRecord(&record);
    return r;
  };
  // NoteHook refuses such a record too, but its refusal would be reported as kInvalidArgument;
  // tested here, it is kBadRecord.
  if (record.version < 3) {
    return done(SetError(error, Result::kBadRecord, 0, recordPath,
                         "a record of format version " + std::to_string(record.version) +
                             " has no place for a hook state"));
  }
  const std::string path = SegmentPath(names, counter < 0 ? 0 : counter);
  // The live segment, at info.counter, passes this test; among the segments in range only retired
  // ones are refused, by NoteHook.
  if (counter < 0 || counter > info.counter) {
    return done(
        SetError(error, Result::kInvalidArgument, 0, path, "not a segment of the recording"));
  }
  SegmentEvent event{};
  if (!HookEventOf(state, &event)) {
    return done(SetError(error, Result::kInvalidArgument, 0, path,
                         "hook state " + std::to_string(state) + " is not one a hook notes"));
  }
  const detail::LifeChange c = detail::NoteHook(record, counter, LifeOf(info, counter), event);
  // A refusal means that nothing was written and the request was at fault; a bad status further
  // down means that the write itself failed.
  if (!c.refusal.empty()) {
    return done(SetError(error, Result::kInvalidArgument, 0, path,
                         "hook state " + std::to_string(state) + " not noted: " + c.refusal));
  }
  if (!c.status.ok()) {
    return done(SetError(error, Result::kIoError, c.status, recordPath,
                         "cannot note the hook state in the record"));
  }
  return done(SetError(error, Result::kOk, 0, "", ""));
}

// Opens the record without asking for write access or the lock, so it can also be used while a
// recorder is live; ClaimedByAnother depends on that.
Result ReadRecord(const Names& names, RecordInfo* info, Error* error) {
  detail::RecordFile file;
  const std::string path = RecordPath(names);
  if (Result r = detail::OpenRecord(path, names, false, false, &file, error, true);
      r != Result::kOk) {
    return r;
  }
  const Result r = detail::ReadInfo(file, info, error);
  // The message from ReadInfo does not name the file, so the path is put in front here.
  if (r != Result::kOk && error != nullptr) {
    error->path = path;
    error->message = path + ": " + error->message;
  }
  detail::CloseRecord(&file);
  return r;
}

}  // namespace MemMappedFileIO::recording
