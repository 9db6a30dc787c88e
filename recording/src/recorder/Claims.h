// The names of the segments a recorder made or is about to make, each
// claimed before its writer creates it (see platform/Claims.h), and held
// once made.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "MemMappedFileIO/Recorder.h"
#include "MemMappedFileIO/platform/Claims.h"

namespace MemMappedFileIO::recording {

class MMF_LOCAL Recorder::Claims {
 public:
  // `newOnly`: every name must be made new (a recording that carries on).
  explicit Claims(Names names, bool newOnly = false);
  ~Claims();
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Claims segment `counter` unless it is already; false when out of
  // memory. A file of the name may be replaced (emptied, as by the
  // writer) only when it can be the recording's own: a regular file with
  // no other name that no other recording's record claims (an earlier
  // recording of the same names left it). Anything else, and a name that
  // appears later, must be made new.
  bool Claim(std::int32_t counter);

  // Whether the file of segment `counter` was made under its claim and is
  // held.
  bool Holds(std::int32_t counter) const;

  // Ends the claims of segments before `current` whose file was removed
  // (by --keep, say) or never made, so that a removed file's space is not
  // kept.
  void Prune(std::int32_t current);

 private:
  const Names m_Names;
  const bool m_NewOnly;
  // In counter order.
  std::vector<std::pair<std::int32_t, platform::claims::Claim*>> m_Claims;
};

}  // namespace MemMappedFileIO::recording
