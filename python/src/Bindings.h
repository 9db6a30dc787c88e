// The parts of the extension module memmappedfileio._native.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace mmfpy {

void BindWriter(pybind11::module_& m);
void BindRecording(pybind11::module_& m);

namespace detail {

// (self, argument) -> (self's C++ object).*method(argument), with the C++
// exceptions turned into Python ones as pybind11 does.
// The C++ object of self, an instance of T (the method descriptor checked
// its type); raises TypeError when __init__ has not made it (T.__new__(T)).
template <class T>
T& Self(PyObject* self) {
  // Looked up once: the lookup by type is a hash table search.
  static pybind11::detail::type_info* const type = pybind11::detail::get_type_info(typeid(T));
  auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
  auto holder = instance->get_value_and_holder(type);
  if (!holder.holder_constructed()) throw pybind11::type_error("__init__ was not called");
  return *static_cast<T*>(holder.value_ptr());
}

template <class T, void (T::*method)(pybind11::handle)>
PyObject* CallOneArgument(PyObject* self, PyObject* argument) noexcept {
  try {
    (Self<T>(self).*method)(pybind11::handle(argument));
    Py_RETURN_NONE;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const pybind11::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace detail

// An int argument as a 64-bit count: TypeError for what is not an int,
// OverflowError for one outside the range of int64 (never taken modulo).
inline std::int64_t Int64Argument(pybind11::handle value, const char* name) {
  if (!PyLong_Check(value.ptr())) {
    throw pybind11::type_error(std::string(name) + " must be an int, not " +
                               Py_TYPE(value.ptr())->tp_name);
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError,
                    (std::string(name) + " does not fit in a signed 64-bit count").c_str());
    throw pybind11::error_already_set();
  }
  if (n == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
  return n;
}

// Adds a method of one argument as a plain CPython method (METH_O) instead
// of through pybind11's dispatcher, which costs several hundred
// nanoseconds a call: for the append methods, called once per block.
// `def` must outlive the class (a static).
template <class T, void (T::*method)(pybind11::handle)>
void AddOneArgumentMethod(pybind11::class_<T>& cls, PyMethodDef& def) {
  def.ml_meth = &detail::CallOneArgument<T, method>;
  def.ml_flags = METH_O;
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (descriptor == nullptr) throw pybind11::error_already_set();
  cls.attr(def.ml_name) = pybind11::reinterpret_steal<pybind11::object>(descriptor);
}

}  // namespace mmfpy
