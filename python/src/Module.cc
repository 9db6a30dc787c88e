// memmappedfileio._native: the library's writer and recording layer for
// Python. The package memmappedfileio (memmappedfileio/__init__.py) is its
// public face.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "Bindings.h"
#include "Buffer.h"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
  m.doc() = "The native part of memmappedfileio; use the package itself.";
  // The docstrings start with the Python signature; pybind11's own, with
  // C++ type names, would come first otherwise.
  py::options options;
  options.disable_function_signatures();
  mmfpy::BindWriter(m);
  mmfpy::BindRecording(m);
  m.def("_gil_release_threshold", &mmfpy::GilReleaseThreshold,
        "Blocks of at least this many bytes are appended with the GIL released.");
  m.def(
      "_set_gil_release_threshold",
      [](std::int64_t bytes) {
        if (bytes < 0) throw py::value_error("the threshold must be >= 0");
        mmfpy::SetGilReleaseThreshold(bytes);
      },
      py::arg("bytes"), "For the benchmark: changes the threshold for the whole process.");
}
