// Blocks from Python objects, with no copy of our own: the buffer protocol
// hands out the exporter's memory, and the writer copies it straight into
// the mapped view. Also the per-object lock that keeps a writer, recorder
// or reader to one caller at a time once calls run without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace mmfpy {

// Blocks of at least this many bytes (1 MiB) are copied with the GIL
// released; see Buffer.cc for the measurement. Changed by the benchmark
// only, through _native._set_gil_release_threshold.
std::int64_t GilReleaseThreshold();
void SetGilReleaseThreshold(std::int64_t bytes);

// One buffer-protocol view of an object, released on destruction.
class BufferView {
 public:
  // flags as for PyObject_GetBuffer; raises (error_already_set) when the
  // object offers no such buffer.
  BufferView(pybind11::handle object, int flags);
  ~BufferView() { PyBuffer_Release(&m_View); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  const Py_buffer& view() const { return m_View; }

 private:
  Py_buffer m_View;
};

// Calls sink(pointer, length) for each contiguous run of the buffer's
// bytes, in C (row-major) order, the order bytes(memoryview(obj)) gives;
// a C-contiguous buffer is one run. Stops at the first result other than 0
// and returns it; 0 when every run went in. Empty runs are not handed on.
template <class Sink>
std::int64_t ForEachRun(const Py_buffer& view, Sink&& sink) {
  if (view.len == 0) return 0;
  if (view.strides == nullptr || PyBuffer_IsContiguous(&view, 'C')) {
    return sink(view.buf, static_cast<std::int64_t>(view.len));
  }
  // The trailing dimensions that are laid out densely form one run.
  int outer = view.ndim;
  Py_ssize_t run = view.itemsize;
  while (outer > 0 && view.strides[outer - 1] == run) {
    --outer;
    run *= view.shape[outer];
  }
  // Odometer over the outer dimensions (none have length 0: len > 0).
  Py_ssize_t index[PyBUF_MAX_NDIM] = {};
  const char* base = static_cast<const char*>(view.buf);
  for (;;) {
    const char* p = base;
    for (int d = 0; d < outer; ++d) p += index[d] * view.strides[d];
    if (std::int64_t r = sink(p, static_cast<std::int64_t>(run)); r != 0) return r;
    int d = outer - 1;
    while (d >= 0 && ++index[d] == view.shape[d]) index[d--] = 0;
    if (d < 0) return 0;
  }
}

// Whether the buffer's items are (or hold) Python object pointers, format
// 'O' (an object-dtype array): their bytes are addresses, not data.
bool HoldsObjects(const Py_buffer& view);
// Raises TypeError for such an object.
[[noreturn]] void RaiseObjectBuffer(pybind11::handle object);

// Appends the bytes of `object` (anything with the buffer protocol) through
// append(pointer, length), run by run, with the GIL released when the block
// reaches the threshold. Returns the first result other than 0, or 0.
template <class Append>
std::int64_t AppendObject(pybind11::handle object, Append&& append) {
  BufferView buffer(object, PyBUF_STRIDES | PyBUF_FORMAT);
  if (HoldsObjects(buffer.view())) RaiseObjectBuffer(object);
  if (buffer.view().len >= GilReleaseThreshold()) {
    pybind11::gil_scoped_release release;
    return ForEachRun(buffer.view(), append);
  }
  return ForEachRun(buffer.view(), append);
}

// A mutex taken without ever blocking while the GIL is held: when another
// thread holds it (in a call that released the GIL), the GIL is released
// for the wait. So a second thread calling the same object waits its turn
// instead of racing it, and no thread waits for the lock holding the GIL
// the holder may need.
class CallLock {
 public:
  class Held {
   public:
    explicit Held(CallLock& lock) : m_Lock(lock.m_Mutex, std::try_to_lock) {
      if (!m_Lock.owns_lock()) {
        pybind11::gil_scoped_release release;
        m_Lock.lock();
      }
    }

   private:
    std::unique_lock<std::mutex> m_Lock;
  };

  // f() with the lock held.
  template <class F>
  auto Run(F&& f) {
    Held held(*this);
    return f();
  }

 private:
  std::mutex m_Mutex;
};

}  // namespace mmfpy
