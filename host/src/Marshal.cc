/*
 * Copies host strings into malloc memory and releases them with free, reporting each call to the
 * test seam when one is installed.
 */
#include "MemMappedFileIO/host/Marshal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "MarshalSeam.h"
#include "MemMappedFileIO/host/Exception.h"

namespace MemMappedFileIO::host {

namespace detail {

std::atomic<MarshalSeam*> g_marshalSeam{nullptr};

}  // namespace detail

namespace {

detail::MarshalSeam* Seam() { return detail::g_marshalSeam.load(std::memory_order_acquire); }

}  // namespace

IntPtr Marshal::StringToHGlobalUni(const String& text) {
  detail::MarshalSeam* seam = Seam();
  // Returning before FailCopy is asked means a null string does not use up a pending failure.
  if (text.IsNull()) {
    if (seam != nullptr) seam->Copied(nullptr, {}, false);
    return IntPtr::Zero;
  }
  const std::size_t units = text.Length() + 1;  // cannot overflow: the text exists
  // FailCopy is asked first, so a forced failure skips malloc; u"abc" otherwise asks for 4 units,
  // 8 bytes.
  void* copy =
      seam != nullptr && seam->FailCopy() ? nullptr : std::malloc(units * sizeof(char16_t));
  if (copy == nullptr) {
    if (seam != nullptr) seam->Copied(nullptr, text.View(), true);
    throw OutOfMemoryException();
  }
  auto* chars = static_cast<char16_t*>(copy);
  if (text.Length() > 0) std::memcpy(chars, text.Data(), text.Length() * sizeof(char16_t));
  chars[text.Length()] = u'\0';
  if (seam != nullptr) {
    try {
      seam->Copied(copy, text.View(), false);
    } catch (...) {
      std::free(copy);  // the caller gets the exception and holds nothing
      throw;
    }
  }
  return IntPtr(copy);
}

void Marshal::FreeHGlobal(IntPtr hglobal) noexcept {
  void* copy = hglobal.ToPointer();
  // Reported before the free: afterwards another thread's malloc could get the same address and be
  // recorded ahead of this release.
  if (detail::MarshalSeam* seam = Seam()) seam->Freed(copy);
  std::free(copy);
}

}  // namespace MemMappedFileIO::host
