// The read-only Python objects a Document hands out: Page, Line, TextBlock, ImageBlock,
// TableBlock and Cell. Each is built once, when its Document is constructed, and owns its
// values outright, so it outlives the Document that made it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "document.h"

namespace velko_py {

namespace py = pybind11;

// Python text from the engine's UTF-8; an ill-formed sequence becomes U+FFFD instead of
// an error.
py::str to_str(std::string_view utf8);

// A final class of the package `velko`: its qualified name reads velko.<name> and it cannot
// be subclassed. With a `constructor`, calling the class runs it and it alone: the instance
// comes out of it complete, and __init__ (object's) does nothing, so a Document can neither
// be seen half-built nor be built again. Without one, calling the class raises
// TypeError("cannot create 'velko.<name>' instances").
template <class T>
py::class_<T> velko_class(py::module_& m, const char* name, const char* qualified,
                          const char* doc, newfunc constructor = nullptr) {
  py::class_<T> cls(m, name, doc, py::is_final(),
                    py::custom_type_setup([qualified, constructor](PyHeapTypeObject* heap) {
                      PyTypeObject* type = &heap->ht_type;
                      type->tp_name = qualified;
                      if (constructor) {
                        type->tp_new = constructor;
                        type->tp_init = PyBaseObject_Type.tp_init;
                      } else {
#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
                        type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
                      }
                    }));
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
  if (!constructor) reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_new = nullptr;
#endif
  cls.attr("__module__") = "velko";
  return cls;
}

// Runs a method body, turning a C++ exception into the pending Python error; returns the
// new reference, or null with the error set.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return py::object(body()).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The C++ object behind `self`.
template <class T>
const T& self_of(PyObject* self) {
  return py::handle(self).cast<const T&>();
}

// Installs methods written against the C API (a null-named entry ends the table), so that
// they are built-in method descriptors: their "name($self, ...)\n--\n\n" docstrings give
// the text signatures, and arguments are parsed and refused as built-ins do.
void add_methods(py::handle cls, PyMethodDef* defs);

// Registers Page, Line, TextBlock, ImageBlock, TableBlock and Cell, in this order.
void register_page_classes(py::module_& m);

// Converts one finished engine page, with all its lines, blocks, tables and images.
py::object convert_page(const velko::Page& page);

// The file-system path of a str or os.PathLike argument, as the OS expects it. Raises
// TypeError naming the argument for anything else (`expected` says what is accepted),
// ValueError for an embedded null byte.
std::string path_argument(const py::handle& obj, const char* func,
                          const char* expected = "str or os.PathLike");

// "{:.2}" with halves to the even neighbour, as the representations print confidences.
std::string fixed2(double v);

}  // namespace velko_py
