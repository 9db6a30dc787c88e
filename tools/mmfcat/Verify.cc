/*
 * Opens the recording, checks its segments, prints one summary line and turns the outcome into the
 * exit status.
 */
#include "Verify.h"

#include <cstdio>
#include <string>

#include "MemMappedFileIO/RecordingReader.h"
#include "Tool.h"

namespace mmfcat {

namespace rec = MemMappedFileIO::recording;

int Verify(const rec::Names& names) {
  rec::Reader reader;
  WithDecoder(reader);
  rec::OpenOptions options;
  // Without this, Open refuses a recording that has segments removed by retention.
  options.skipRemoved = true;
  if (reader.Open(names, options) != rec::Result::kOk) {
    SayError(reader.LastError().message);
    return kExitFailure;
  }
  rec::VerifyReport report;
  const rec::Result r = reader.Verify(&report);
  // A bad checksum still goes on to the summary; any other failure ends here, with nothing on
  // standard output.
  if (r != rec::Result::kOk && r != rec::Result::kBadChecksum) {
    SayError(reader.LastError().message);
    return kExitFailure;
  }
  // Counters joined by spaces: with 4 and 5 unchecked, the summary reads "2 unchecked (4 5)".
  std::string unchecked;
  for (const std::int32_t c : report.unchecked) {
    if (!unchecked.empty()) unchecked += ' ';
    unchecked += std::to_string(c);
  }
  if (!reader.HasRecord()) {
    std::printf("no record (%s): nothing to check against\n", rec::RecordPath(names).c_str());
  }
  std::printf("%d segments checked, %d bad, %zu unchecked%s%s%s", report.checked, report.bad,
              report.unchecked.size(), unchecked.empty() ? "" : " (", unchecked.c_str(),
              unchecked.empty() ? "" : ")");
  if (report.removed > 0) std::printf(", %d removed by retention", report.removed);
  std::printf("\n");
  // Comes after the summary, so that the counts are printed for a bad recording too.
  if (r == rec::Result::kBadChecksum) {
    std::fprintf(stderr, "mmfcat: first bad segment: %s\n", reader.LastError().message.c_str());
    return kExitFailure;
  }
  // Nothing checked is not a good recording: it is an unverified one.
  return report.checked == 0 && !report.unchecked.empty() ? kExitUnchecked : 0;
}

}  // namespace mmfcat
