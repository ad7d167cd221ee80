// The Python extension module `velko`: a thin binding over the engine. The engine runs
// with the interpreter lock released; engine errors become the mapped Python exceptions.
#include <pybind11/pybind11.h>

#include <pythread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "document.h"
#include "error.h"
#include "html.h"
#include "json.h"
#include "objects.h"

namespace py = pybind11;

namespace {

PyObject* g_velko_error = nullptr;
// A subclass of VelkoError: the file is encrypted and the password is missing or wrong.
PyObject* g_password_error = nullptr;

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
      type = e.needs_password ? g_password_error : g_velko_error;
      break;
    case velko::Error::Kind::OutOfMemory:
      type = g_velko_error;
      break;
    case velko::Error::Kind::PageMissing:
      type = PyExc_IndexError;
      break;
    case velko::Error::Kind::Interrupted:
      type = PyExc_KeyboardInterrupt;
      break;
  }
  // The message quotes the caller's path in the file system's bytes, which need not be
  // UTF-8; decoded as Python decodes file names, it shows the path as the caller wrote it.
  const std::string message = e.message();
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(message.data(),
                                                    static_cast<Py_ssize_t>(message.size()));
  if (!text) throw py::error_already_set();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  throw py::error_already_set();
}

}  // namespace

namespace velko_py {

// Accepts str or os.PathLike (whose __fspath__ may give str or bytes) and returns the
// file-system encoding of the path, as the OS expects it. `expected` names what the
// function accepts, for the TypeError.
std::string path_argument(const py::handle& obj, const char* func, const char* expected) {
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
  std::string path;
  if (PyBytes_Check(fs)) {
    path.assign(PyBytes_AS_STRING(fs), static_cast<std::size_t>(PyBytes_GET_SIZE(fs)));
  } else {
    PyObject* encoded = PyUnicode_EncodeFSDefault(fs);
    if (!encoded) throw py::error_already_set();
    py::object enc = py::reinterpret_steal<py::object>(encoded);
    path.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  }
  // The operating system would stop reading the name at a null byte and open another file.
  if (path.find('\0') != std::string::npos) {
    PyErr_Format(PyExc_ValueError, "%s() argument 'path': embedded null byte", func);
    throw py::error_already_set();
  }
  return path;
}

}  // namespace velko_py

namespace {

using velko_py::path_argument;
using velko_py::to_str;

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
    // threading knows the main thread. A program that has not imported it has started no
    // thread through it, so this is taken for the main one: importing threading here would
    // charge a program's first extraction some milliseconds, and wrongly watching another
    // thread costs only a poll, since pending signals are run on the main thread alone.
    PyObject* threading = PyImport_GetModule(py::str("threading").ptr());
    if (!threading) {
      if (PyErr_Occurred()) throw py::error_already_set();
      main_thread_ = true;
      return;
    }
    py::object main = py::reinterpret_steal<py::object>(threading).attr("main_thread")();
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

// Builds the str of a document's text as the engine hands over its pages, so that the
// text is never held twice, once as UTF-8 and once as str. Pages gather as UTF-8 up to
// kFlushBytes (without the lock), then are decoded and appended to the str with the lock
// taken. Decoding is to_str's, split only before an ASCII byte, where splitting cannot
// change what an ill-formed sequence decodes to.
//
// A text that needs more than one chunk goes into a str made with room for kRoomBytes at
// once: a block that large is always mapped on its own by the C library (above the largest
// size it ever takes from its heap, however large the blocks it has seen freed), so only
// the pages written count as memory, and trimming it at the end, or growing it past its
// room, remaps it in place instead of copying the whole text beside itself. A process
// whose address space is limited keeps it for its work: there the str is made to measure,
// and so it is wherever the room cannot be had.
class TextBuilder {
 public:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  static constexpr std::size_t kRoomBytes = std::size_t{40} << 20;

  TextBuilder() = default;
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  ~TextBuilder() { Py_XDECREF(text_); }  // destroyed with the lock held

  // What the engine calls, with the lock released. Throws std::bad_alloc when Python is
  // out of memory, which the engine reports as such.
  void add(std::string_view piece) {
    if (pending_.size() >= kFlushBytes && !piece.empty() &&
        static_cast<unsigned char>(piece.front()) < 0x80) {
      py::gil_scoped_acquire gil;
      if (!flush()) {
        PyErr_Clear();  // the engine reports it, as its own shortage
        throw std::bad_alloc();
      }
    }
    pending_ += piece;
  }

  // With the lock held, once the engine is done: the whole text.
  py::str finish() {
    if (!flush()) throw py::error_already_set();
    if (!text_) return py::str();
    if (PyUnicode_GET_LENGTH(text_) > length_ && PyUnicode_Resize(&text_, length_) < 0) {
      throw py::error_already_set();
    }
    PyObject* text = std::exchange(text_, nullptr);
    return py::reinterpret_steal<py::str>(text);
  }

 private:
  // Characters of room a str of this widest character holds in kRoomBytes; none where the
  // address space is limited.
  static Py_ssize_t room_for(Py_UCS4 widest) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return 0;
    const std::size_t width = widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4;
    return static_cast<Py_ssize_t>(kRoomBytes / width);
  }

  // A str of `size` characters up to `widest` (or, failing that, of `needed`) holding the
  // text so far; false, with the Python error set, on failure.
  bool remake(Py_ssize_t size, Py_ssize_t needed, Py_UCS4 widest) {
    PyObject* made = PyUnicode_New(size, widest);
    if (!made && size > needed && PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      made = PyUnicode_New(needed, widest);
    }
    if (!made) return false;
    if (text_ && PyUnicode_CopyCharacters(made, 0, text_, 0, length_) < 0) {
      Py_DECREF(made);
      return false;
    }
    Py_XDECREF(text_);
    text_ = made;
    return true;
  }

  // Room for at least `needed` characters: twice the room there was, or failing that just
  // what is needed; false, with the Python error set, on failure.
  bool grow(Py_ssize_t needed) {
    if (PyUnicode_Resize(&text_, std::max(needed, 2 * PyUnicode_GET_LENGTH(text_))) == 0) return true;
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    return PyUnicode_Resize(&text_, needed) == 0;
  }

  // Appends the gathered UTF-8 to the str; false, with the Python error set, on failure.
  bool flush() {
    if (pending_.empty()) return true;
    PyObject* chunk = PyUnicode_DecodeUTF8(pending_.data(), static_cast<Py_ssize_t>(pending_.size()),
                                           "replace");
    if (!chunk) return false;
    py::object held = py::reinterpret_steal<py::object>(chunk);
    const bool last = pending_.size() < kFlushBytes;
    pending_.clear();
    const Py_ssize_t added = PyUnicode_GET_LENGTH(chunk);
    const Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(chunk);
    if (!text_ && last) {
      // The whole text came in one chunk: it is the str.
      text_ = held.release().ptr();
      length_ = added;
      return true;
    }
    const Py_ssize_t needed = length_ + added;
    if (!text_ || PyUnicode_MAX_CHAR_VALUE(text_) < widest) {
      const Py_UCS4 kind = text_ ? std::max(widest, PyUnicode_MAX_CHAR_VALUE(text_)) : widest;
      if (!remake(std::max(needed, room_for(kind)), needed, kind)) return false;
    } else if (PyUnicode_GET_LENGTH(text_) < needed && !grow(needed)) {
      return false;
    }
    if (PyUnicode_CopyCharacters(text_, length_, chunk, 0, added) < 0) return false;
    length_ = needed;
    return true;
  }

  std::string pending_;
  PyObject* text_ = nullptr;  // owned; never seen by Python code until finish()
  Py_ssize_t length_ = 0;     // characters of text_ written; the rest is room
};

py::str extract_text(const py::object& path) {
  InterruptWatch watch;
  TextBuilder builder;
  const velko::TextSink sink = [&](std::string_view piece) { builder.add(piece); };
  velko::Result<std::monostate> result = std::monostate{};
  if (std::optional<velko::Bytes> data = bytes_argument(path)) {
    py::gil_scoped_release release;
    result = velko::extract_text_bytes_to(std::move(*data), sink, watch.callback());
  } else {
    std::string p = path_argument(path, "extract_text", "str, os.PathLike or a bytes-like object");
    py::gil_scoped_release release;
    result = velko::extract_text_to(p, sink, watch.callback());
  }
  if (!result) {
    watch.raise_if_stopped();
    raise_engine_error(result.error());
  }
  return builder.finish();
}

// The Python Document: the engine document, kept whole for the exports, and the Python
// objects converted from it once, at construction.
struct Document {
  py::str text;
  std::vector<std::uint32_t> pages_needing_ocr;
  std::vector<py::object> pages;
  velko::Document document;
  double confidence = 0;
};

// The password as the PDF library takes it: a str as UTF-8 (what encryption since PDF 2.0
// uses), bytes as given (for older files whose passwords are in another encoding).
std::string password_argument(const py::handle& obj) {
  if (obj.is_none()) return {};
  if (PyBytes_Check(obj.ptr())) {
    return std::string(PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr())));
  }
  if (!PyUnicode_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "from_bytes() argument 'password' must be str, bytes or None, not %.200s",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  return std::string(utf8, static_cast<std::size_t>(size));
}

Document convert_document(velko::Document engine_document);

Document open_document(const py::object& path) {
  InterruptWatch watch;
  velko::Result<velko::Document> opened = velko::Document();
  if (std::optional<velko::Bytes> data = bytes_argument(path)) {
    py::gil_scoped_release release;
    opened = velko::Document::open_bytes(std::move(*data), watch.callback());
  } else {
    const std::string p = path_argument(path, "Document", "str, os.PathLike or a bytes-like object");
    py::gil_scoped_release release;
    opened = velko::Document::open(p, watch.callback());
  }
  if (!opened) {
    watch.raise_if_stopped();
    raise_engine_error(opened.error());
  }
  return convert_document(std::move(opened).value());
}

// Document.from_bytes: only a bytes-like object, so that a str is never taken for the
// PDF's contents (or a path) by mistake.
Document open_document_bytes(const py::handle& data, const py::handle& password) {
  std::optional<velko::Bytes> bytes = bytes_argument(data);
  if (!bytes) {
    PyErr_Format(PyExc_TypeError, "from_bytes() argument 'data' must be a bytes-like object, not %.200s",
                 Py_TYPE(data.ptr())->tp_name);
    throw py::error_already_set();
  }
  const std::string pass = password_argument(password);
  InterruptWatch watch;
  velko::Result<velko::Document> opened = velko::Document();
  {
    py::gil_scoped_release release;
    opened = velko::Document::open_bytes(std::move(*bytes), watch.callback(), pass);
  }
  if (!opened) {
    watch.raise_if_stopped();
    raise_engine_error(opened.error());
  }
  return convert_document(std::move(opened).value());
}

Document convert_document(velko::Document engine_document) {
  Document doc;
  doc.document = std::move(engine_document);
  doc.pages.reserve(doc.document.pages.size());
  for (const velko::Page& page : doc.document.pages) {
    doc.pages.push_back(velko_py::convert_page(page));
  }
  doc.text = to_str(doc.document.text());
  doc.confidence = doc.document.confidence();
  doc.pages_needing_ocr = doc.document.pages_needing_ocr();
  return doc;
}

py::list page_list(const Document& d) {
  py::list out(d.pages.size());
  for (std::size_t i = 0; i < d.pages.size(); ++i) out[i] = d.pages[i];
  return out;
}

// An int argument that fits 32 unsigned bits; TypeError or OverflowError naming it.
std::uint32_t page_number_argument(const py::handle& obj) {
  if (!PyIndex_Check(obj.ptr()) || PyFloat_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "page() argument 'number' must be int, not %.200s",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
    PyErr_Format(PyExc_OverflowError,
                 "page() argument 'number' must be between 0 and 4294967295, not %S", index.ptr());
    throw py::error_already_set();
  }
  return static_cast<std::uint32_t>(v);
}

py::object find_page(const Document& d, const py::handle& number) {
  const std::uint32_t n = page_number_argument(number);
  for (std::size_t i = 0; i < d.pages.size(); ++i) {
    if (d.document.pages[i].number == n) return d.pages[i];
  }
  PyErr_Format(PyExc_IndexError, "no page %u", static_cast<unsigned>(n));
  throw py::error_already_set();
}

bool bool_argument(const py::handle& obj, const char* name) {
  if (!PyBool_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "to_html() argument '%s' must be bool, not %.200s", name,
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  return obj.ptr() == Py_True;
}

// The title as UTF-8. A lone surrogate passes through as its three bytes, which the
// export's escaping turns into U+FFFD, so no title can make rendering fail.
std::string title_argument(const py::handle& obj) {
  if (obj.is_none()) return "Extracted document";
  if (!PyUnicode_Check(obj.ptr())) {
    PyErr_Format(PyExc_TypeError, "to_html() argument 'title' must be str or None, not %.200s",
                 Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object bytes =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str render_html(const Document& d, const py::handle& include_images,
                    const py::handle& include_color, const py::handle& title) {
  velko::HtmlOptions options;
  options.include_images = bool_argument(include_images, "include_images");
  options.include_color = bool_argument(include_color, "include_color");
  options.title = title_argument(title);
  std::string out;
  {
    py::gil_scoped_release release;
    out = velko::html::to_html(d.document, options);
  }
  return to_str(out);
}

py::str render_json(const Document& d) {
  std::string out;
  {
    py::gil_scoped_release release;
    out = velko::json::to_json(d.document);
  }
  return to_str(out);
}

py::tuple heading_sizes(const Document& d) {
  const velko::Headings h = velko::Headings::analyse(d.document);
  py::list levels;
  for (const auto& [size, level] : h.inferred()) levels.append(py::make_tuple(size, int{level}));
  return py::make_tuple(h.body_size, levels);
}

using velko_py::guarded;
using velko_py::self_of;

PyObject* document_page(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"number", nullptr};
  PyObject* number = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:page", const_cast<char**>(keywords), &number)) {
    return nullptr;
  }
  return guarded([&] { return find_page(self_of<Document>(self), number); });
}

PyObject* document_to_html(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"include_images", "include_color", "title", nullptr};
  PyObject* include_images = Py_True;
  PyObject* include_color = Py_True;
  PyObject* title = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOO:to_html", const_cast<char**>(keywords),
                                   &include_images, &include_color, &title)) {
    return nullptr;
  }
  return guarded(
      [&] { return render_html(self_of<Document>(self), include_images, include_color, title); });
}

PyObject* document_to_json(PyObject* self, PyObject*) {
  return guarded([&] { return render_json(self_of<Document>(self)); });
}

PyObject* document_heading_sizes(PyObject* self, PyObject*) {
  return guarded([&] { return heading_sizes(self_of<Document>(self)); });
}

// A new Document of the listed pages (1-based numbers, in the order given), for exports of
// part of a document; what is derived from all pages (the text, the confidence, heading
// levels) is derived from these alone. An unknown number raises IndexError.
PyObject* document_select_pages(PyObject* self, PyObject* numbers) {
  return guarded([&] {
    const Document& d = self_of<Document>(self);
    velko::Document part;
    for (const py::handle& number : py::reinterpret_borrow<py::iterable>(numbers)) {
      const std::uint32_t n = page_number_argument(number);
      auto page = std::find_if(d.document.pages.begin(), d.document.pages.end(),
                               [n](const velko::Page& p) { return p.number == n; });
      if (page == d.document.pages.end()) {
        PyErr_Format(PyExc_IndexError, "no page %u", static_cast<unsigned>(n));
        throw py::error_already_set();
      }
      part.pages.push_back(*page);
    }
    return py::cast(convert_document(std::move(part)));
  });
}

PyObject* document_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "password", nullptr};
  PyObject* data = nullptr;
  PyObject* password = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:from_bytes", const_cast<char**>(keywords),
                                   &data, &password)) {
    return nullptr;
  }
  return guarded([&] { return py::cast(open_document_bytes(data, password)); });
}

template <class F>
PyCFunction with_keywords(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef kDocumentMethods[] = {
    {"page", with_keywords(document_page), METH_VARARGS | METH_KEYWORDS,
     "page($self, number)\n--\n\nLook up a page by its 1-based number.\n\n"
     "Raises `IndexError` if there is no such page."},
    {"to_html", with_keywords(document_to_html), METH_VARARGS | METH_KEYWORDS,
     "to_html($self, *, include_images=True, include_color=True, title=None)\n--\n\n"
     "Render the document as a complete, standalone HTML page.\n\n"
     "Reading order, headings inferred from type size, colour, tables with\n"
     "their direction stated, and images inlined as `data:` URIs.\n\n"
     "`include_images=False` leaves the pictures out, which for a\n"
     "picture-heavy document is the difference between a few kilobytes and a\n"
     "few megabytes."},
    {"heading_sizes", document_heading_sizes, METH_NOARGS,
     "heading_sizes($self)\n--\n\nThe type size the document's body text is set in, and "
     "the heading levels\ninferred from it.\n\n"
     "Returned as `(body_size, [(size, level), ...])`, largest first. A PDF\n"
     "never says \"this is a heading\" \u2014 it says some text is larger \u2014 so this\n"
     "is a guess, and one worth being able to inspect. A document that signals\n"
     "headings by weight or colour rather than size comes back with an empty\n"
     "list: flat, not wrong."},
    {"from_bytes", with_keywords(document_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_bytes($type, data, *, password=None)\n--\n\n"
     "Extract a PDF held in memory (bytes, bytearray, memoryview, any buffer).\n\n"
     "For documents read from an object store, a socket or an archive; the\n"
     "errors are those of `Document(path)`. `password` opens an encrypted\n"
     "file (a str, or bytes for a password in a legacy encoding); when it is\n"
     "missing or wrong, `PasswordError` is raised."},
    {"_select_pages", document_select_pages, METH_O, nullptr},
    {"to_json", document_to_json, METH_NOARGS,
     "to_json($self)\n--\n\nSerialize the extracted document as pretty-printed JSON.\n\n"
     "This is a presentation layer over the existing extraction model and\n"
     "does not rerun extraction or modify the extracted document."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* module_extract_text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:extract_text", const_cast<char**>(keywords),
                                   &path)) {
    return nullptr;
  }
  return guarded([&] { return extract_text(py::reinterpret_borrow<py::object>(path)); });
}

PyObject* document_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Document", const_cast<char**>(keywords),
                                   &path)) {
    return nullptr;
  }
  return guarded([&] { return py::cast(open_document(py::reinterpret_borrow<py::object>(path))); });
}

void register_document(py::module_& m) {
  auto cls = velko_py::velko_class<Document>(
      m, "Document", "velko.Document",
      "Document(path)\n--\n\nAn extracted PDF document.\n\n"
      "Extraction happens once, when the object is constructed, so every property\n"
      "below is a plain lookup that cannot fail.",
      document_new);
  cls.def_property_readonly(
          "text", [](const Document& d) { return d.text; },
          "The whole document's text, pages separated by a blank line.\n\n"
          "**Pages needing OCR contribute nothing.** A page whose text layer is\n"
          "missing or unreadable must not quietly return plausible-looking garbage\n"
          "that a caller mistakes for a result \u2014 see `pages_needing_ocr` for what\n"
          "was left out, or read `page.text` to see it anyway.")
      .def_property_readonly(
          "confidence", [](const Document& d) { return d.confidence; },
          "Mean per-page confidence, 0.0 to 1.0.\n\n"
          "Pages needing OCR count as 0, so a document that is half scans scores\n"
          "about 0.5 rather than a misleading 1.0.")
      .def_property_readonly(
          "pages_needing_ocr",
          [](const Document& d) {
            py::list out(d.pages_needing_ocr.size());
            for (std::size_t i = 0; i < d.pages_needing_ocr.size(); ++i) {
              out[i] = py::int_(d.pages_needing_ocr[i]);
            }
            return out;
          },
          "The 1-based numbers of the pages that `text` omitted. Hand these to an\n"
          "OCR engine.")
      .def_property_readonly("pages", &page_list, "Every page, in document order.")
      .def("__len__", [](const Document& d) { return d.pages.size(); })
      .def("__iter__", [](const Document& d) { return py::iter(page_list(d)); })
      .def("__repr__", [](const Document& d) {
        return py::str("<Document {} page(s), confidence={}, {} needing OCR>")
            .format(d.pages.size(), velko_py::fixed2(d.confidence), d.pages_needing_ocr.size());
      });
  velko_py::add_methods(cls, kDocumentMethods);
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
  g_password_error = PyErr_NewExceptionWithDoc(
      "velko.PasswordError", "Raised when an encrypted PDF's password is missing or wrong.",
      g_velko_error, nullptr);
  if (!g_password_error) throw py::error_already_set();
  m.add_object("PasswordError", py::handle(g_password_error));

  register_document(m);
  velko_py::register_page_classes(m);

  // A built-in function of module velko, like the classes.
  static PyMethodDef extract_text_def = {
      "extract_text", with_keywords(module_extract_text), METH_VARARGS | METH_KEYWORDS,
      "extract_text(path)\n--\n\nExtract a document's text in one call.\n\n"
      "Equivalent to `Document(path).text`, and the simplest way in."};
  m.attr("extract_text") = py::reinterpret_steal<py::object>(
      PyCFunction_NewEx(&extract_text_def, nullptr, py::str("velko").ptr()));
}
