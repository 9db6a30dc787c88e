// Test seam of the facade: replaces how MMFWriter obtains and constructs its
// writer and how it opens it. An empty hook means the real behaviour. Hooks
// are process-wide and read by the finalizer thread too (release steps);
// change them only while no MMFWriter is in use, and restore them after the
// finalizers have run (ScopedHooks does both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace MemMappedFileIO {
class MemMapFileIO;
}

namespace MemMappedFileIO::facade::testing {

struct WriterHooks {
  // Storage for one writer: null for no storage; may throw.
  std::function<void*(std::size_t size)> allocate;
  // Releases storage from `allocate`.
  std::function<void(void* storage)> deallocate;
  // Constructs the writer in `storage` with the two sizes; may throw.
  std::function<MemMapFileIO*(void* storage, std::int64_t maximumFileSize,
                              std::int64_t fileSizeIncreaseSteps)>
      construct;
  // Stands for the writer's OpenWriterW; may throw.
  std::function<void(MemMapFileIO& writer, const char16_t* filepathWithoutExtension,
                     const char16_t* fileExtension, bool enumerateExtension)>
      openWriter;
};

WriterHooks& Hooks();

// Waits for pending finalizers, then empties every hook.
void ResetHooks();

class ScopedHooks {
 public:
  ScopedHooks() = default;
  ~ScopedHooks() { ResetHooks(); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

}  // namespace MemMappedFileIO::facade::testing
