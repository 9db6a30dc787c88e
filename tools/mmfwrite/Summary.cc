#include "Summary.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Choices.h"
#include "Format.h"
#include "Times.h"

namespace mmfwrite {

namespace recording = MemMappedFileIO::recording;

std::string SummaryText(const std::vector<Segment>& segments, std::int64_t bytes, double seconds) {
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

std::string SegmentTimesJson(const recording::RecordInfo* info, std::int32_t counter) {
  std::string json;
  for (const auto& [name, times] :
       {std::pair{"first_time", &recording::RecordInfo::segmentFirstTimes},
        std::pair{"last_time", &recording::RecordInfo::segmentLastTimes}}) {
    const auto c = static_cast<std::size_t>(counter);
    const std::int64_t t =
        info != nullptr && counter >= 0 && c < (info->*times).size() ? (info->*times)[c] : 0;
    json += std::string(", \"") + name +
            "\": " + (t > 0 ? JsonString(mmfwrite::FormatTime(t, 9)) : "null");
    json += std::string(", \"") + name + "_ns\": " + (t > 0 ? std::to_string(t) : "null");
  }
  return json;
}

std::string SummaryJson(const Options& options, const std::vector<Segment>& segments,
                        std::int64_t bytes, double seconds, int status, const std::string& cause,
                        const std::string& message, int onCloseFailures) {
  recording::RecordInfo record;
  const bool timed = recording::ReadRecord(NamesOf(options), &record) == recording::Result::kOk;
  std::string json = "{\n";
  json += "  \"stem\": " + JsonString(options.stem) + ",\n";
  json += "  \"extension\": " + JsonString(options.extension) + ",\n";
  json += std::string("  \"enumerate_extension\": ") +
          (options.enumerateExtension ? "true" : "false") + ",\n";
  json += "  \"max_size\": " + std::to_string(options.maximumFileSize) + ",\n";
  json += "  \"step\": " + std::to_string(options.plan.step) + ",\n";
  json += "  \"segments\": [";
  bool first = true;
  std::int64_t count = 0;
  for (const Segment& s : segments) {
    if (!s.created) continue;
    ++count;
    json += first ? "\n" : ",\n";
    first = false;
    json += "    {\"path\": " + JsonString(s.path) + ", \"size\": " + std::to_string(s.size) +
            ", \"removed\": " + (s.removed ? "true" : "false") +
            SegmentTimesJson(timed ? &record : nullptr, s.counter) + "}";
  }
  json += first ? "],\n" : "\n  ],\n";
  json += "  \"segment_count\": " + std::to_string(count) + ",\n";
  json += "  \"total_bytes\": " + std::to_string(bytes) + ",\n";
  char number[64];
  std::snprintf(number, sizeof number, "%.6f", seconds);
  json += std::string("  \"seconds\": ") + number + ",\n";
  std::snprintf(number, sizeof number, "%.0f",
                seconds > 0.0 ? static_cast<double>(bytes) / seconds : 0.0);
  json += std::string("  \"bytes_per_second\": ") + number + ",\n";
  json += "  \"on_close_failures\": " + std::to_string(onCloseFailures) + ",\n";
  json += "  \"exit_cause\": " + JsonString(cause) + ",\n";
  json += "  \"message\": " + JsonString(message) + ",\n";
  json += "  \"exit_status\": " + std::to_string(status) + "\n";
  json += "}\n";
  return json;
}

}  // namespace mmfwrite
