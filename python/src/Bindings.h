// The parts of the extension module memmappedfileio._native.
#pragma once

#include <pybind11/pybind11.h>

namespace mmfpy {

void BindWriter(pybind11::module_& m);
void BindRecording(pybind11::module_& m);

}  // namespace mmfpy
