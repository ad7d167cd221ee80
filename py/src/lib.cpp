// The Python extension module `velko`: a thin binding over the engine. The engine runs
// with the interpreter lock released; engine errors become the mapped Python exceptions.
#include <pybind11/pybind11.h>

#include <pythread.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "document.h"
#include "error.h"

namespace py = pybind11;

namespace {

PyObject* g_velko_error = nullptr;

// Raises the Python exception an engine error maps to, with the engine's message as the
// only argument (so no errno or filename attributes are set).
[[noreturn]] void raise_engine_error(const velko::Error& e) {
  PyObject* type = g_velko_error;
  switch (e.kind) {
    case velko::Error::Kind::Io:
      if (e.os_error == ENOENT) {
        type = PyExc_FileNotFoundError;
      } else if (e.os_error == EACCES || e.os_error == EPERM) {
        type = PyExc_PermissionError;
      } else {
        type = PyExc_OSError;
      }
      break;
    case velko::Error::Kind::Malformed:
      type = g_velko_error;
      break;
    case velko::Error::Kind::PageMissing:
      type = PyExc_IndexError;
      break;
    case velko::Error::Kind::Interrupted:
      type = PyExc_KeyboardInterrupt;
      break;
  }
  PyErr_SetString(type, e.message().c_str());
  throw py::error_already_set();
}

// Accepts str or os.PathLike (whose __fspath__ may give str or bytes) and returns the
// file-system encoding of the path, as the OS expects it. `expected` names what the
// function accepts, for the TypeError.
std::string path_argument(const py::handle& obj, const char* func,
                          const char* expected = "str or os.PathLike") {
  PyObject* fs = nullptr;
  if (PyUnicode_Check(obj.ptr())) {
    fs = obj.inc_ref().ptr();
  } else if (!PyBytes_Check(obj.ptr()) && PyObject_HasAttrString(obj.ptr(), "__fspath__")) {
    fs = PyOS_FSPath(obj.ptr());
    if (!fs) throw py::error_already_set();
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument 'path' must be %s, not %.200s", func, expected,
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object holder = py::reinterpret_steal<py::object>(fs);
  if (PyBytes_Check(fs)) return std::string(PyBytes_AS_STRING(fs), PyBytes_GET_SIZE(fs));
  PyObject* encoded = PyUnicode_EncodeFSDefault(fs);
  if (!encoded) throw py::error_already_set();
  py::object enc = py::reinterpret_steal<py::object>(encoded);
  return std::string(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
}

// A bytes-like object (bytes, bytearray, memoryview, any buffer) holding a whole PDF,
// copied while the lock is held: the engine then runs without it, and must not read memory
// that another thread may resize or rewrite meanwhile. Absent for anything else.
std::optional<velko::Bytes> bytes_argument(const py::handle& obj) {
  if (!PyObject_CheckBuffer(obj.ptr())) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FULL_RO) != 0) throw py::error_already_set();
  velko::Bytes data(static_cast<std::size_t>(view.len));
  // Also gathers a strided (non-contiguous) view into one run of bytes.
  const int copied = PyBuffer_ToContiguous(data.data(), &view, view.len, 'C');
  PyBuffer_Release(&view);
  if (copied != 0) throw py::error_already_set();
  return data;
}

// Lets Ctrl-C stop a long extraction. The engine asks between pages whether to stop; on
// the main thread (the only one Python delivers signals to) the answer comes from the
// interpreter's pending signals, which runs their handlers. The lock is taken at most once
// per kPollInterval, so the check costs nothing measurable. Made with the lock held.
class InterruptWatch {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{20};

  InterruptWatch() {
    py::object main = py::module_::import("threading").attr("main_thread")();
    main_thread_ = py::cast<unsigned long>(main.attr("ident")) == PyThread_get_thread_ident();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch() {
    if (!error_) return;
    py::gil_scoped_acquire gil;
    error_.reset();
  }

  // What the engine calls, with the lock released.
  velko::StopRequested callback() {
    if (!main_thread_) return {};
    return [this] { return stop_requested(); };
  }

  // With the lock held, after the engine stopped on request: raises what the signal
  // handler raised (KeyboardInterrupt for Ctrl-C).
  void raise_if_stopped() {
    if (!error_) return;
    error_->restore();
    error_.reset();
    throw py::error_already_set();
  }

 private:
  bool stop_requested() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll_ < kPollInterval) return false;
    last_poll_ = now;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    error_.emplace();  // fetches the exception the handler raised
    return true;
  }

  bool main_thread_ = false;
  std::chrono::steady_clock::time_point last_poll_{};
  std::optional<py::error_already_set> error_;
};

py::str extract_text(const py::object& path) {
  InterruptWatch watch;
  velko::Result<std::string> result = std::string();
  if (std::optional<velko::Bytes> data = bytes_argument(path)) {
    py::gil_scoped_release release;
    result = velko::extract_text_bytes(std::move(*data), watch.callback());
  } else {
    std::string p = path_argument(path, "extract_text", "str, os.PathLike or a bytes-like object");
    py::gil_scoped_release release;
    result = velko::extract_text(p, watch.callback());
  }
  if (!result) {
    watch.raise_if_stopped();
    raise_engine_error(result.error());
  }
  return py::str(result.value());
}

}  // namespace

PYBIND11_MODULE(_velko, m) {
  py::options options;
  options.disable_function_signatures();

  m.doc() = "The engine binding behind the package velko.";

  // The extension lives inside the package `velko`, which re-exports everything; the
  // public names are qualified as the package's own.
  g_velko_error = PyErr_NewExceptionWithDoc("velko.VelkoError", "Raised when a PDF cannot be parsed.",
                                            PyExc_Exception, nullptr);
  if (!g_velko_error) throw py::error_already_set();
  m.add_object("VelkoError", py::handle(g_velko_error));

  m.def("extract_text", &extract_text, py::arg("path"),
        "extract_text(path)\n--\n\nExtract a document's text in one call.\n\n"
        "Equivalent to `Document(path).text`, and the simplest way in.");
  m.attr("extract_text").attr("__module__") = "velko";
}
