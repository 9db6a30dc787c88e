// Test seam of the host layer: records Marshal's calls and makes
// StringToHGlobalUni fail on demand. Process-wide; safe to use while other
// threads call Marshal, but meant to be driven from one test thread. It
// watches Marshal from its first use on (any function here, or a
// ScopedMarshalSeam): copies made before that are not counted. Test
// programs only: the shipped library does not hold it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MemMappedFileIO::host::testing {

enum class MarshalOp { kStringToHGlobalUni, kFreeHGlobal };

// One call as Marshal saw it. `address` is the copy made or released (null
// for a null string, and when the copy raised); `text` the UTF-16 text
// copied (StringToHGlobalUni only); `raised` whether the call threw.
struct MarshalCall {
  MarshalOp op;
  const void* address = nullptr;
  std::u16string text;
  bool raised = false;
};

void StartRecordingMarshal();
std::vector<MarshalCall> StopRecordingMarshal();

// The nth StringToHGlobalUni call from now (1 = the next) throws
// host::OutOfMemoryException as if no memory were left. Once.
void FailStringToHGlobalUni(int nth = 1);

// Copies made by StringToHGlobalUni and not yet released, process-wide,
// since the seam's first use.
std::int64_t OutstandingHGlobals();

// Stops recording and removes a pending failure at the end of a scope.
class ScopedMarshalSeam {
 public:
  ScopedMarshalSeam();
  ~ScopedMarshalSeam();
  ScopedMarshalSeam(const ScopedMarshalSeam&) = delete;
  ScopedMarshalSeam& operator=(const ScopedMarshalSeam&) = delete;
};

}  // namespace MemMappedFileIO::host::testing
