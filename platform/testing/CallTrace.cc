// The test seam's use of the call-trace hook: the trace of the services the
// layer is called for, and the plain path, which each file created while it
// is selected is put on as the hook sees its CreateFileW.

#include "../win32/CallTrace.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../win32/Handles.h"
#include "MemMappedFileIO/platform/Testing.h"
#include "MemMappedFileIO/platform/ViewEpoch.h"

namespace MemMappedFileIO::platform::testing {
namespace {

std::mutex g_mutex;
bool g_tracing = false;            // under g_mutex
std::vector<ServiceCall> g_calls;  // under g_mutex
std::atomic<bool> g_plain{false};

void OnCall(Service service, bool ok, const void* handle, std::int64_t arg1, std::int64_t arg2,
            const std::string* name) {
  if (service == Service::kCreateFileW && ok && g_plain.load(std::memory_order_relaxed)) {
    // The handle is the file object; no other call of it has been made yet.
    if (FileObject* file = AsFile(const_cast<void*>(handle))) file->plain = true;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_tracing) {
    g_calls.push_back({service, arg1, arg2, ok, handle, name != nullptr ? *name : std::string()});
  }
}

// The hook is in place while either use needs it. REQUIRES: g_mutex held.
void PlaceHook() {
  const bool needed = g_tracing || g_plain.load(std::memory_order_relaxed);
  calltrace::g_hook.store(needed ? OnCall : nullptr, std::memory_order_relaxed);
}

void SetPlain(FileObject* file) { file->plain = true; }
void SetKept(FileObject* file) { file->plain = false; }

}  // namespace

// A piece written into a kept view makes no service call: switching the
// hook or the plain path makes the next one reach the services, so that the
// trace (or the plain path) starts with it.
void StartCallTrace() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_tracing = true;
  PlaceHook();
  BumpViewEpochs();
}

std::vector<ServiceCall> StopCallTrace() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tracing = false;
  PlaceHook();
  BumpViewEpochs();
  std::vector<ServiceCall> out;
  out.swap(g_calls);
  return out;
}

void UsePlainPath(bool on) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_plain.store(on, std::memory_order_relaxed);
  PlaceHook();
  // The files open now change with the switch too.
  ForEachOpenFile(on ? SetPlain : SetKept);
  BumpViewEpochs();
}

bool PlainPathInUse() { return g_plain.load(std::memory_order_relaxed); }

}  // namespace MemMappedFileIO::platform::testing
