// The summary of a run: the lines on standard error, and the JSON of
// --summary-json.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Json.h"
#include "MemMappedFileIO/Recording.h"
#include "Options.h"

namespace mmfwrite {

// One segment of this run.
struct Segment {
  std::int32_t counter = -1;
  std::string path;
  std::int64_t size = -1;  // on disk once closed; -1 while open or unknown
  bool created = true;     // false: the writer could not make it
  bool removed = false;    // by --keep
};

// The summary: totals, then each segment with its size on disk.
std::string SummaryText(const std::vector<Segment>& segments, std::int64_t bytes, double seconds);

// A segment's first and last byte times as the record holds them, added to
// its JSON object: ISO 8601 UTC to the nanosecond, and the nanoseconds since
// the epoch; null where unknown (a record without times, the time not
// written). `info` is null when the record could not be read.
void AddSegmentTimes(const MemMappedFileIO::recording::RecordInfo* info, std::int32_t counter,
                     Json* segment);

// Returns the same members as text to follow the others of a segment's
// object: ", \"first_time\": ...".
std::string SegmentTimesJson(const MemMappedFileIO::recording::RecordInfo* info,
                             std::int32_t counter);

// The summary as one JSON object (its members in the order mmfwrite(1)
// lists them): the options that shape the segments, each segment (with its
// times from the record), the totals, and how the run ended: its exit
// `status`, its `cause` ("done", "failure", "SIGINT", ...), the `message`
// that says what ended it, the hooks that failed.
std::string SummaryJson(const Options& options, const std::vector<Segment>& segments,
                        std::int64_t bytes, double seconds, int status, const std::string& cause,
                        const std::string& message, int onCloseFailures);

}  // namespace mmfwrite
