#include "List.h"

#include <cstdio>
#include <string>
#include <vector>

#include "MemMappedFileIO/RecordingReader.h"
#include "MemMappedFileIO/SegmentLife.h"
#include "Times.h"
#include "Tool.h"

namespace mmfcat {

namespace rec = MemMappedFileIO::recording;

namespace {

// The time columns of --list for a record that holds times (format version
// 3): the header, or segment `counter`'s first and last byte times; "" for
// other records.
std::string TimeColumns(const rec::RecordInfo* info, std::int32_t counter) {
  if (info == nullptr || info->version < 3) return "";
  if (counter < 0) {
    return "  " + std::string(24 - 10, ' ') + "first byte" + "  " + std::string(24 - 9, ' ') +
           "last byte";
  }
  std::string columns;
  for (const std::vector<std::int64_t>* times :
       {&info->segmentFirstTimes, &info->segmentLastTimes}) {
    const auto c = static_cast<std::size_t>(counter);
    const std::int64_t t = c < times->size() ? (*times)[c] : 0;
    const std::string text = t > 0 ? mmfwrite::FormatTime(t, 3) : "-";
    columns += "  " + std::string(text.size() < 24 ? 24 - text.size() : 0, ' ') + text;
  }
  return columns;
}

// The hook state --list shows beside segment `counter`, as the record notes
// it: failed, or pending (a closed segment whose hook has not finished: it
// runs now, or its recorder died first); "" otherwise.
std::string HookMark(const rec::RecordInfo* info, std::int32_t counter) {
  if (info == nullptr || info->version < 3 || info->hookMode == rec::HookMode::kNone) return "";
  const rec::SegmentLife life = rec::LifeOf(*info, counter);
  if (!life.HookOwed(info->hookMode)) return "";
  return life.hook == rec::HookStage::kFailed
             ? "  (hook failed: mmfwrite --recover or --append runs it again)"
             : "  (hook pending)";
}

// The record's line: its state, segments and bytes, or that there is none.
void PrintRecord(const rec::Names& names, const rec::Reader& reader) {
  if (!reader.HasRecord()) {
    std::printf("no record (%s): segments as they stand\n", rec::RecordPath(names).c_str());
    return;
  }
  const rec::RecordInfo& info = reader.Record();
  const char* state = info.state == rec::RecordState::kClosed ? "closed"
                      : info.locked                           ? "live (a recorder is writing it)"
                                    : "live, recorder gone (recover with mmfwrite --recover)";
  std::printf("record %s: %s, %d segments, %lld bytes\n", rec::RecordPath(names).c_str(), state,
              info.counter + 1, static_cast<long long>(info.total));
}

// The table of segments, retention's removals marked, then the total.
void PrintSegments(const rec::Reader& reader) {
  const rec::RecordInfo* timed = reader.HasRecord() ? &reader.Record() : nullptr;
  std::printf("%10s %14s %14s%s  %s\n", "counter", "size", "bytes", TimeColumns(timed, -1).c_str(),
              "segment");
  for (const rec::SegmentInfo& s : reader.Segments()) {
    const std::string times = TimeColumns(timed, s.counter);
    if (s.removed) {
      std::printf("%10d %14s %14lld%s  %s  (removed by retention)\n", s.counter, "-",
                  static_cast<long long>(s.length), times.c_str(), s.path.c_str());
      continue;
    }
    // The size of a segment at its hook's output is that file's.
    const std::string at = s.output.empty() ? "" : "  (at its hook's output " + s.output + ")";
    const std::string hook = HookMark(timed, s.counter);
    std::printf("%10d %14lld %14lld%s  %s%s%s\n", s.counter, static_cast<long long>(s.size),
                static_cast<long long>(s.length), times.c_str(), s.path.c_str(), at.c_str(),
                hook.c_str());
  }
  if (reader.RemovedBytes() > 0) {
    std::printf("total %lld bytes, of them %lld in segments removed by retention\n",
                static_cast<long long>(reader.TotalBytes()),
                static_cast<long long>(reader.RemovedBytes()));
  } else {
    std::printf("total %lld bytes\n", static_cast<long long>(reader.TotalBytes()));
  }
}

}  // namespace

int List(const rec::Names& names) {
  rec::Reader reader;
  WithDecoder(reader);
  // The listing shows what retention removed, marked; a gap is an error.
  rec::OpenOptions options;
  options.skipRemoved = true;
  const rec::Result r = reader.Open(names, options);
  if (r != rec::Result::kOk) {
    SayError(reader.LastError().message);
    return kExitFailure;
  }
  if (reader.HasRecord() && reader.Record().version == 0) {
    std::printf("record %s: empty (its recorder stopped while starting): nothing recorded\n",
                rec::RecordPath(names).c_str());
    return 0;
  }
  PrintRecord(names, reader);
  PrintSegments(reader);
  return 0;
}

}  // namespace mmfcat
