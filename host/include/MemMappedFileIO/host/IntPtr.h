// host::IntPtr: a plain address as the host hands it over.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemMappedFileIO::host {

class IntPtr {
 public:
  // The null address.
  constexpr IntPtr() noexcept = default;
  constexpr IntPtr(std::nullptr_t) noexcept {}  // NOLINT: implicit on purpose
  // Any data pointer. The address is kept, never read through by IntPtr.
  IntPtr(const void* address) noexcept  // NOLINT: implicit on purpose
      : m_Address(const_cast<void*>(address)) {}

  // The plain address.
  [[nodiscard]] void* ToPointer() const noexcept { return m_Address; }
  [[nodiscard]] std::int64_t ToInt64() const noexcept {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(m_Address));
  }

  friend bool operator==(IntPtr, IntPtr) = default;

  static const IntPtr Zero;

 private:
  void* m_Address = nullptr;
};

inline const IntPtr IntPtr::Zero{};

}  // namespace MemMappedFileIO::host
