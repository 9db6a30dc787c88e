#include "Names.h"

namespace py = pybind11;

namespace mmfpy {

namespace {

// The name as os.fspath gives it (str or bytes), checked for null characters.
py::object NameObject(py::handle name, const char* what) {
  py::object path = py::module_::import("os").attr("fspath")(name);
  const py::object null = py::isinstance<py::bytes>(path) ? py::object(py::bytes("\0", 1))
                                                          : py::object(py::str("\0", 1));
  if (path.attr("find")(null).cast<Py_ssize_t>() >= 0) {
    throw py::value_error(std::string(what) + ": embedded null character");
  }
  return path;
}

[[noreturn]] void RaiseNotUnicode(const char* what) {
  throw py::value_error(std::string(what) +
                        ": not valid Unicode (a byte that is not UTF-8); the writer names the "
                        "files it creates in UTF-16");
}

}  // namespace

std::u16string Utf16Name(py::handle name, const char* what) {
  py::object path = NameObject(name, what);
  if (py::isinstance<py::bytes>(path)) path = py::module_::import("os").attr("fsdecode")(path);
  // Strict: a lone surrogate (os.fsdecode's mark of a byte that was not
  // UTF-8) has no place in a UTF-16 name, and no file could carry it.
  PyObject* units = PyUnicode_AsEncodedString(path.ptr(), "utf-16-le", "strict");
  if (units == nullptr) {
    PyErr_Clear();
    RaiseNotUnicode(what);
  }
  const std::string bytes = py::reinterpret_steal<py::bytes>(units);
  std::u16string out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return out;
}

std::string FileSystemName(py::handle name, const char* what) {
  // os.fsencode raises UnicodeEncodeError (a ValueError) for a str the
  // filesystem encoding cannot carry, as open() does.
  return py::module_::import("os").attr("fsencode")(NameObject(name, what)).cast<std::string>();
}

std::string Utf8Name(py::handle name, const char* what) {
  std::string bytes = FileSystemName(name, what);
  PyObject* text =
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (text == nullptr) {
    PyErr_Clear();
    RaiseNotUnicode(what);
  }
  Py_DECREF(text);
  return bytes;
}

py::str PathText(const std::string& path) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace mmfpy
