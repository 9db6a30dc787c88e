#include "Buffer.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

// Measured with python/bench/append_bench.py --gil (python/bench/README.md):
// from 64 KiB on, a release costs under 1 % of the copy.
std::atomic<std::int64_t> g_threshold{std::int64_t{64} << 10};

}  // namespace

std::int64_t GilReleaseThreshold() { return g_threshold.load(std::memory_order_relaxed); }

void SetGilReleaseThreshold(std::int64_t bytes) {
  g_threshold.store(bytes, std::memory_order_relaxed);
}

BufferView::BufferView(py::handle object, int flags) {
  if (PyObject_GetBuffer(object.ptr(), &m_View, flags) != 0) throw py::error_already_set();
}

}  // namespace mmfpy
