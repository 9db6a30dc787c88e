// The test seam's recording of the services the layer is called for.

#include "../src/Recording.h"

#include <mutex>
#include <string>
#include <vector>

#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"

namespace MemMappedFileIO::platform::testing {
namespace {

std::mutex g_mutex;
std::vector<ServiceCall> g_calls;

void Append(Service service, bool ok, const void* handle, std::int64_t arg1, std::int64_t arg2,
            const std::string* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back({service, arg1, arg2, ok, handle, name != nullptr ? *name : std::string()});
}

}  // namespace

void StartRecording() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  recording::g_hook.store(Append, std::memory_order_relaxed);
  // A piece from a kept view makes no service call: the next one reaches
  // the services, so that the recording starts with it.
  BumpViewEpoch();
}

std::vector<ServiceCall> StopRecording() {
  std::lock_guard<std::mutex> lock(g_mutex);
  recording::g_hook.store(nullptr, std::memory_order_relaxed);
  BumpViewEpoch();
  std::vector<ServiceCall> out;
  out.swap(g_calls);
  return out;
}

}  // namespace MemMappedFileIO::platform::testing
