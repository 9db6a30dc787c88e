/*
 * Keeps one status line on standard error, rewritten in place. Update rebuilds the whole text from
 * the totals it is handed, and Clear wipes it so that other output starts on a blank row. When
 * disabled, neither writes anything.
 */
#include "Progress.h"

#include <unistd.h>

#include <cstdio>

#include "Format.h"
#include "MemMappedFileIO/core/File.h"
#include "MemMappedFileIO/core/System.h"
#include "Messages.h"

namespace mmfwrite {

namespace core = MemMappedFileIO::core;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

Progress::Progress(bool enabled, Clock::time_point start, std::optional<std::int64_t> total)
    : enabled_(enabled), start_(start), total_(total), windowStart_(start), lastDraw_(start) {
  if (!enabled_) return;
  if (const int columns = core::TerminalColumns(STDERR_FILENO); columns > 0) {
    columns_ = static_cast<std::size_t>(columns);
  }
}

void Progress::Update(Clock::time_point now, std::int64_t bytes, const std::string& segment,
                      std::int64_t segments) {
  if (!enabled_ || now - lastDraw_ < kProgressInterval) return;
  const double window = Seconds(now - windowStart_);
  const std::string rate = FormatRate(bytes - windowBytes_, window);
  // Draws within the first second share one window, which steadies the rate; only then does a new
  // window start.
  if (window >= 1.0) {
    windowStart_ = now;
    windowBytes_ = bytes;
  }
  const double elapsed = Seconds(now - start_);
  std::string line = FormatBytes(bytes) + " written  " + rate;
  if (total_ && *total_ > 0) {
    char share[16];
    std::snprintf(share, sizeof share, "%.1f%%",
                  100.0 * static_cast<double>(bytes) / static_cast<double>(*total_));
    line += std::string("  ") + share;
    // Assumes the average pace holds: 25 of 100 bytes in 10 s leave 10 * 75 / 25 = 30 s.
    if (bytes > 0 && elapsed > 0.0) {
      const double left =
          elapsed * static_cast<double>(*total_ - bytes) / static_cast<double>(bytes);
      line += "  " + FormatDuration(left) + " left";
    }
  }
  line += "  segment " + core::BaseName(segment) + "  (" + std::to_string(segments) +
          (segments == 1 ? " segment" : " segments") + ", " + FormatDuration(elapsed) + ")";
  // A free last column keeps the line from wrapping onto a row that "\r" cannot return from: 80
  // columns keep 79 bytes.
  if (line.size() >= columns_) line.resize(columns_ - 1);
  Err("\r" + line + "\x1b[K");
  drawn_ = true;
  lastDraw_ = now;
}

void Progress::Clear() {
  if (drawn_) Err("\r\x1b[K");
  drawn_ = false;
}

}  // namespace mmfwrite
