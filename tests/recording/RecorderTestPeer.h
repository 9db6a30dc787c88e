// The sync points of a recorder's threads, for tests that wait for them
// instead of polling the record: a pass of the periodic flusher, the sum of
// a finished segment.
#pragma once

#include <cstdint>

#include "MemMappedFileIO/Recorder.h"
#include "recorder/Checksummer.h"
#include "recorder/Flusher.h"

namespace MemMappedFileIO::recording {

class RecorderTestPeer {
 public:
  // The number of the flusher's next pass, the first to begin after this
  // call; 0 without a flusher.
  static std::uint64_t NextFlushPass(const Recorder& r) {
    return r.m_Flusher ? r.m_Flusher->NextPass() : 0;
  }
  // Waits until flusher pass `pass` has ended: true once it has, false
  // without a flusher or when the flusher stopped first.
  static bool WaitForFlushPass(const Recorder& r, std::uint64_t pass) {
    return r.m_Flusher && pass > 0 && r.m_Flusher->WaitForPass(pass);
  }
  // Waits until the sum of segment `counter` (or of a later one) has
  // ended: its CRC written, or the segment left unchecked. False without
  // a checksum thread or when it ended first.
  static bool WaitForChecksum(const Recorder& r, std::int32_t counter) {
    return r.m_Checksummer && r.m_Checksummer->WaitForSum(counter);
  }
};

}  // namespace MemMappedFileIO::recording
