#include "Names.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

// The name as a str, checked for null characters.
py::str NameText(py::handle name, const char* what) {
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("fspath")(name);
  if (py::isinstance<py::bytes>(path)) path = os.attr("fsdecode")(path);
  py::str text(path);
  if (text.attr("find")(py::str("\0", 1)).cast<Py_ssize_t>() >= 0) {
    throw py::value_error(std::string(what) + ": embedded null character");
  }
  return text;
}

// Encodes strictly: a lone surrogate (a byte of a name that was not UTF-8,
// after os.fsdecode) has no place in the writer's Unicode names.
py::bytes Encode(const py::str& text, const char* encoding, const char* what) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), encoding, "strict");
  if (bytes == nullptr) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + ": not valid Unicode");
  }
  return py::reinterpret_steal<py::bytes>(bytes);
}

}  // namespace

std::u16string Utf16Name(py::handle name, const char* what) {
  const std::string units = Encode(NameText(name, what), "utf-16-le", what);
  std::u16string out(units.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(units[2 * i]) |
                                   static_cast<unsigned char>(units[2 * i + 1]) << 8);
  }
  return out;
}

std::string Utf8Name(py::handle name, const char* what) {
  return Encode(NameText(name, what), "utf-8", what);
}

}  // namespace mmfpy
