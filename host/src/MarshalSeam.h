// Where Marshal reports to the test seam.
#pragma once

#include <atomic>
#include <string_view>

namespace MemMappedFileIO::host::detail {

// What the test seam sees of Marshal. Installed by the seam, which only test
// programs link; null in every other program, where it costs Marshal one
// load per call.
class MarshalSeam {
 public:
  virtual ~MarshalSeam() = default;
  // Whether this copy is to fail as if no memory were left; consumes the
  // pending failure.
  virtual bool FailCopy() = 0;
  // StringToHGlobalUni made `copy` of `text`; `copy` is null for the null
  // string and when the call raised.
  virtual void Copied(const void* copy, std::u16string_view text, bool raised) = 0;
  // FreeHGlobal released `copy` (null: IntPtr::Zero). Must not throw.
  virtual void Freed(const void* copy) noexcept = 0;
};

extern std::atomic<MarshalSeam*> g_marshalSeam;

}  // namespace MemMappedFileIO::host::detail
