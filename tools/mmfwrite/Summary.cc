/*
 * Renders the list of segments and the run's totals as text for people and as JSON for programs,
 * leaving out segments marked as not created in both. The JSON also reads the recording's record
 * from disk for each segment's times, through AddSegmentTimes, which SegmentTimesJson shares.
 */
#include "Summary.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Choices.h"
#include "Format.h"
#include "Times.h"

namespace mmfwrite {

namespace recording = MemMappedFileIO::recording;

std::string SummaryText(const std::vector<Segment>& segments, std::int64_t bytes, double seconds) {
  // The first pass finds the longest path and the count, since the headline comes before the list.
  // With paths of 9 and 11 bytes, the shorter gets 2 bytes of padding and the sizes line up.
  std::size_t width = 0;
  std::int64_t count = 0;
  for (const Segment& s : segments) {
    if (!s.created) continue;
    ++count;
    width = std::max(width, s.path.size());
  }
  std::string text = "mmfwrite: " + std::to_string(bytes) + " bytes (" + FormatBytes(bytes) +
                     ") in " + std::to_string(count) + (count == 1 ? " segment, " : " segments, ") +
                     FormatDuration(seconds) + ", " + FormatRate(bytes, seconds) + "\n";
  for (const Segment& s : segments) {
    if (!s.created) continue;
    text += "  " + s.path + std::string(width - s.path.size(), ' ') + "  ";
    text += s.size < 0 ? "(not created)" : std::to_string(s.size);
    if (s.removed) text += "  (removed by --keep)";
    text += "\n";
  }
  return text;
}

// Sets each time twice, as text and as nanoseconds, or both as null when it is unknown.
void AddSegmentTimes(const recording::RecordInfo* info, std::int32_t counter, Json* segment) {
  for (const auto& [name, times] :
       {std::pair{"first_time", &recording::RecordInfo::segmentFirstTimes},
        std::pair{"last_time", &recording::RecordInfo::segmentLastTimes}}) {
    const auto c = static_cast<std::size_t>(counter);
    // The counter indexes the record's lists, each checked on its own length: counter 2 in a list
    // of 2 entries gives 0, hence null, while the other list may still have a time.
    const std::int64_t t =
        info != nullptr && counter >= 0 && c < (info->*times).size() ? (info->*times)[c] : 0;
    (*segment)[name] = t > 0 ? Json(mmfwrite::FormatTime(t, 9)) : Json(nullptr);
    (*segment)[std::string(name) + "_ns"] = t > 0 ? Json(t) : Json(nullptr);
  }
}

std::string SegmentTimesJson(const recording::RecordInfo* info, std::int32_t counter) {
  Json times = Json::object();
  AddSegmentTimes(info, counter, &times);
  std::string json;
  for (const auto& item : times.items()) {
    // Every member starts with a comma, so the result continues an object that already has one and
    // does not stand alone.
    json += ", " + JsonString(item.key()) + ": " + DumpJsonInline(item.value());
  }
  return json;
}

std::string SummaryJson(const Options& options, const std::vector<Segment>& segments,
                        std::int64_t bytes, double seconds, int status, const std::string& cause,
                        const std::string& message, int onCloseFailures) {
  recording::RecordInfo record;
  // A record that cannot be read does not fail the summary; its times become null.
  const bool timed = recording::ReadRecord(NamesOf(options), &record) == recording::Result::kOk;
  Json json = Json::object();
  json["stem"] = options.stem;
  json["extension"] = options.extension;
  json["enumerate_extension"] = options.enumerateExtension;
  json["max_size"] = options.maximumFileSize;
  json["step"] = options.plan.step;
  Json list = Json::array();
  for (const Segment& s : segments) {
    if (!s.created) continue;
    Json segment = {{"path", s.path}, {"size", s.size}, {"removed", s.removed}};
    AddSegmentTimes(timed ? &record : nullptr, s.counter, &segment);
    list.push_back(std::move(segment));
  }
  // Counted before the list is moved from, and so without the skipped segments.
  const std::size_t count = list.size();
  json["segments"] = std::move(list);
  json["segment_count"] = count;
  json["total_bytes"] = bytes;
  // For example, 1.23456789 becomes 1.234568.
  json["seconds"] = std::round(seconds * 1e6) / 1e6;  // to the microsecond, as it always was
  // Uses the unrounded seconds, and gives 0 for a run of no duration to avoid dividing by zero;
  // 1000 bytes in 3 seconds give 333.
  json["bytes_per_second"] =
      seconds > 0.0 ? std::llround(static_cast<double>(bytes) / seconds) : std::int64_t{0};
  json["on_close_failures"] = onCloseFailures;
  json["exit_cause"] = cause;
  json["message"] = message;
  json["exit_status"] = status;
  return DumpJsonLines(json) + "\n";
}

}  // namespace mmfwrite
