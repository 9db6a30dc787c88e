// The record's times: each segment's first-byte and last-byte times and
// the time points between, written as the appends pass growth steps.
#include <algorithm>

#include "../Lifecycle.h"
#include "Checksummer.h"
#include "Internal.h"

namespace MemMappedFileIO::recording {

namespace {

// The least time between two points of a segment.
constexpr std::int64_t kPointInterval = 1000000000;

}  // namespace

void Recorder::StartTimeIndex() {
  // A point may mark every growth step, or with more steps in a segment
  // than points, every k-th.
  const detail::RecordPage* page = m_Record->file.page;
  const std::int64_t step = page->growthStep > 0 ? page->growthStep : 1;
  const std::int64_t limit = page->maximumFileSize;
  const std::int64_t steps = std::max<std::int64_t>(1, limit / step + (limit % step != 0));
  m_TimePoints = m_Record->file.timePoints;
  m_PointStride = m_TimePoints > 0 ? (steps + m_TimePoints - 1) / m_TimePoints * step : 0;
  m_ClockTotal = -1;
  m_ClockTime = 0;
  StartSegmentTimes();
}

void Recorder::StartSegmentTimes() {
  m_PointCount = 0;
  m_LastPointTime = 0;
  m_LastPointOffset = 0;
  m_TimeMark = m_TimePoints > 0 ? 0 : INT64_MAX;
}

void Recorder::NoteTime(std::int64_t start, std::int64_t position, std::int64_t now) {
  if (now <= 0) now = core::WallClockNanoseconds();
  m_ClockTotal = m_Total;
  m_ClockTime = now;
  core::Status s;
  if (now <= 0) {
    // No clock: a first-byte time taken later would be wrong.
    if (m_PointCount == 0) m_PointCount = m_TimePoints;
  } else if (m_PointCount == 0) {
    s = detail::StartSegment(m_Record->file, m_Counter, now);
    m_PointCount = 1;
    m_LastPointTime = now;
  } else if (m_PointCount < m_TimePoints && now - m_LastPointTime >= kPointInterval &&
             start > m_LastPointOffset) {
    s = detail::AddTimePoint(m_Record->file, m_Counter, m_PointCount, TimePoint{now, start});
    ++m_PointCount;
    m_LastPointTime = now;
    m_LastPointOffset = start;
  }
  if (!s.ok()) {
    // Reported at Close, as a table entry that could not be written; the
    // segment gets no further point.
    Defer(detail::SetError(&m_Error, Result::kIoError, s, m_RecordPath,
                           "cannot write the segment table"));
    m_PointCount = m_TimePoints;
  }
  m_TimeMark = m_PointCount >= m_TimePoints
                   ? INT64_MAX
                   : (position + m_PointStride - 1) / m_PointStride * m_PointStride;
}

std::int64_t Recorder::LastAppendTime(std::int64_t total) const {
  // No append since the last clock reading: that reading.
  if (m_ClockTotal == total) return m_ClockTime;
  // Else the first look of the checksum thread (every few milliseconds
  // while idle) that saw that total, else now.
  std::int64_t time = 0;
  if (!m_Checksummer || m_Checksummer->SeenTotal(&time) != total || time <= 0) {
    time = core::WallClockNanoseconds();
  }
  return std::max(time, m_LastPointTime);
}

}  // namespace MemMappedFileIO::recording
