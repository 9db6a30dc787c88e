// Path stems and extensions from Python: str, bytes or os.PathLike, as
// open() takes them. Bytes are decoded as os.fsdecode does; a name holding
// a null character, or one that is not valid Unicode, raises ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace mmfpy {

std::u16string Utf16Name(pybind11::handle name, const char* what);
std::string Utf8Name(pybind11::handle name, const char* what);

}  // namespace mmfpy
