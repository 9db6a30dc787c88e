#include "Buffer.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

// Measured with python/bench/append_bench.py --gil (python/bench/README.md).
// Alone, a release costs too little to measure against any copy. Beside a
// thread that runs Python code, the appender waits up to the switch
// interval (5 ms) for the GIL after each release: up to 1 MiB blocks that
// cut its rate to a third, from 4 MiB on it cost little. Two appending
// threads gain from it at every size. 1 MiB releases it as often as a
// file with a 1 MiB buffer does (once per flush).
std::atomic<std::int64_t> g_threshold{std::int64_t{1} << 20};

}  // namespace

std::int64_t GilReleaseThreshold() { return g_threshold.load(std::memory_order_relaxed); }

void SetGilReleaseThreshold(std::int64_t bytes) {
  g_threshold.store(bytes, std::memory_order_relaxed);
}

BufferView::BufferView(py::handle object, int flags) {
  if (PyObject_GetBuffer(object.ptr(), &m_View, flags) != 0) throw py::error_already_set();
}

bool HoldsObjects(const Py_buffer& view) {
  if (view.format == nullptr) return false;
  // Field names of a struct format stand between colons; they are not codes.
  bool inName = false;
  for (const char* p = view.format; *p != '\0'; ++p) {
    if (*p == ':') {
      inName = !inName;
    } else if (!inName && *p == 'O') {
      return true;
    }
  }
  return false;
}

void RaiseObjectBuffer(py::handle object) {
  throw py::type_error(std::string("cannot append an array of Python objects (") +
                       Py_TYPE(object.ptr())->tp_name +
                       " of format 'O'): its bytes are pointers, not data");
}

}  // namespace mmfpy
