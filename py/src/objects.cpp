/*
 * Turns one parsed velko page into Python objects and registers the Python classes that expose
 * them. convert_page converts each line and block into a plain struct (Line, TextBlock,
 * ImageBlock, TableBlock, Cell), casts it to a Python object, and keeps those objects in the
 * Page's vectors; image and table blocks are the very objects held in `blocks`, shared into
 * `images` and `tables`. A Strings cache scoped to one page makes equal texts, fonts and colours
 * share one Python str. The register_* functions, run together by register_page_classes, expose
 * each struct's fields as read-only properties with __repr__ and __str__, and add_methods attaches
 * the raw CPython methods ImageBlock.save and TableBlock.to_rows.
 */
#include "objects.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace velko_py {

namespace {

// A line's representation quotes at most this many characters of its text, a text block's
// as many of the block's text.
constexpr std::size_t kReprChars = 30;

// Order is (x0, y0, x1, y1), the same order every bbox property documents.
py::tuple rect_tuple(const velko::Rect& r) { return py::make_tuple(r.x0, r.y0, r.x1, r.y1); }

// Builds a fresh list on every call, so a caller who appends to or clears a returned list leaves
// the stored vector untouched; the elements are the same Python objects, not new ones.
py::list list_of(const std::vector<py::object>& items) {
  py::list out(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out[i] = items[i];
  }
  return out;
}

// --- quoted literals ----------------------------------------------------------------------

// Letters, marks, digits, punctuation, symbols and the plain space; not controls, format
// characters, surrogates, private use, unassigned code points or other separators.
bool is_printable(char32_t c) {
  // Decides by Unicode general category. For example, U+00A0 is a space separator but not U' ', so
  // it is escaped, and U+200B is a format character, so it is escaped too.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return true;
  }
}

void append_quoted_char(std::string& out, char32_t c) {
  switch (c) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    default: break;
  }
  // A combining character is written out, so that it cannot fuse with the quote or the
  // character before it and hide in the representation.
  if (!is_printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  velko::append_utf8(out, c);
}

// The first `limit` characters of the text between double quotes, escaped, followed by
// `ellipsis` when characters were left out. Read from the str itself, so that asking for a
// representation does not make Python keep a UTF-8 copy of every text.
std::string quoted(const py::str& text, std::size_t limit = static_cast<std::size_t>(-1),
                   std::string_view ellipsis = "") {
  // The length counts code points, not UTF-8 bytes, and the default limit of the largest size_t
  // means the whole text. With 45 characters and a limit of 30, characters 0 to 29 are quoted and
  // the ellipsis follows the closing quote.
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  const std::size_t n = std::min(static_cast<std::size_t>(length), limit);
  std::string out = "\"";
  for (std::size_t i = 0; i < n; ++i) {
    append_quoted_char(out, PyUnicode_READ_CHAR(text.ptr(), static_cast<Py_ssize_t>(i)));
  }
  out += '"';
  // The ellipsis is added only when characters were cut, so short texts show no marker.
  if (n < static_cast<std::size_t>(length)) out += ellipsis;
  return out;
}

// --- the classes --------------------------------------------------------------------------

struct Line {
  py::str text;
  py::str font;
  py::str color;
  double baseline = 0;
  double size = 0;
  // Defaults to full trust; convert_line overwrites it from the glyph counts.
  double confidence = 1.0;
  bool rtl = false;
};

// The Line objects held here are converted separately from the page's own lines, so they are
// distinct objects that share only their strs.
struct TextBlock {
  std::vector<py::object> lines;
  py::str text;
  velko::Rect bbox;
  std::size_t reading_index = 0;
  double confidence = 1.0;
};

// `decoded` decides which fields carry meaning: width, height, data, format and file_name when
// true, unsupported_reason when false.
struct ImageBlock {
  std::optional<velko::Rect> bbox;
  std::size_t reading_index = 0;
  bool is_background = false;
  bool decoded = false;
  bool dropped_transparency = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  velko::Bytes data;
  py::object format;              // str, or None when undecoded
  py::object file_name;           // str, or None when undecoded
  py::object unsupported_reason;  // str when undecoded, else None
};

struct Cell {
  py::str text;
  velko::Rect bbox;
  std::size_t row = 0;
  std::size_t column = 0;
};

// Each inner vector is one row of Cell objects, in the order the table supplied them.
struct TableBlock {
  std::vector<std::vector<py::object>> rows;  // Cell objects
  velko::Rect bbox;
  std::size_t reading_index = 0;
  std::size_t column_count = 0;
  double confidence = 0;
};

// images and tables hold references to objects that are also in blocks, so the same ImageBlock is
// reachable from both lists.
struct Page {
  py::str text;
  py::str verdict;
  std::vector<py::object> reasons;
  std::vector<py::object> lines;
  std::vector<py::object> blocks;
  std::vector<py::object> images;
  std::vector<py::object> tables;
  double width = 0;
  double height = 0;
  double confidence = 0;
  std::uint32_t number = 0;
  // Degrees, already multiplied out from quarter turns by convert_page.
  int rotation = 0;
  bool needs_ocr = false;
  bool tagged = false;
};

// Casting a non-Cell object here makes pybind11 throw a cast error.
const Cell& cell_of(const py::object& o) { return o.cast<const Cell&>(); }

// The cell texts of one row, as a new list.
py::list row_texts(const std::vector<py::object>& row) {
  py::list out(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) out[i] = cell_of(row[i]).text;
  return out;
}

// --- conversion ---------------------------------------------------------------------------

// One Python str per distinct text of a page: a line's text is shared by the Line of the
// page and the Line of its block, and font names and colours by every line set in them.
class Strings {
 public:
  // A hit returns the str created earlier for those bytes, so equal texts become one Python
  // object. The lookup takes the string_view without building a std::string; only a miss stores a
  // copy of the key.
  py::str get(std::string_view utf8) {
    auto it = cache_.find(utf8);
    if (it != cache_.end()) return it->second;
    py::str s = to_str(utf8);
    cache_.emplace(std::string(utf8), s);
    return s;
  }

 private:
  // Transparent hashing, together with std::equal_to<>, lets find accept a string_view directly;
  // without both, each lookup would need a temporary std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, py::str, Hash, std::equal_to<>> cache_;
};

// Confidence is the share of resolved glyphs: 40 glyphs with 10 unresolved gives 1 - 10/40 = 0.75.
// A line with no glyphs counts as fully trusted, which also avoids dividing by zero.
py::object convert_line(const velko::TextLine& l, Strings& strings) {
  Line line;
  line.text = strings.get(l.text);
  line.font = strings.get(l.style.font);
  line.color = strings.get(l.style.color.to_css_hex());
  line.baseline = l.baseline;
  line.size = l.style.size;
  line.confidence =
      l.glyphs == 0 ? 1.0 : 1.0 - static_cast<double>(l.unresolved) / static_cast<double>(l.glyphs);
  line.rtl = l.rtl;
  return py::cast(std::move(line));
}

py::object convert_text_block(const velko::TextBlock& b, Strings& strings) {
  TextBlock block;
  block.lines.reserve(b.lines.size());
  for (const velko::TextLine& l : b.lines) block.lines.push_back(convert_line(l, strings));
  // The joined block text goes straight through to_str rather than the cache, so it is a separate
  // str from the page's text.
  block.text = to_str(b.text());
  block.bbox = b.bbox;
  block.reading_index = b.reading_index;
  block.confidence = b.confidence;
  return py::cast(std::move(block));
}

// The three optional strings start as None, and only one branch then fills in its own, so a
// decoded image keeps unsupported_reason None while an undecoded one keeps format and file_name
// None.
py::object convert_image_block(const velko::ImageBlock& b) {
  ImageBlock block;
  block.bbox = b.image.bbox;
  block.reading_index = b.reading_index;
  block.is_background = b.is_background;
  block.format = py::none();
  block.file_name = py::none();
  block.unsupported_reason = py::none();
  if (const auto* image = std::get_if<velko::Image>(&b.image.image)) {
    block.decoded = true;
    block.dropped_transparency = image->dropped_transparency;
    block.width = image->width;
    block.height = image->height;
    block.data = image->data;
    block.format = to_str(velko::format_text(image->format));
    block.file_name = to_str(image->file_name());
  } else {
    // The image is not an Image here, so it is read as UnsupportedImage and only its reason is
    // kept.
    block.unsupported_reason = to_str(std::get<velko::UnsupportedImage>(b.image.image).reason);
  }
  return py::cast(std::move(block));
}

// Each velko cell becomes a Python Cell object with its text converted once; the rows keep the
// table's row order and in-row order.
py::object convert_table_block(const velko::TableBlock& b) {
  TableBlock block;
  block.rows.reserve(b.table.rows.size());
  for (const std::vector<velko::Cell>& row : b.table.rows) {
    std::vector<py::object> cells;
    cells.reserve(row.size());
    for (const velko::Cell& c : row) {
      cells.push_back(py::cast(Cell{to_str(c.text), c.bbox, c.row, c.column}));
    }
    block.rows.push_back(std::move(cells));
  }
  block.bbox = b.table.bbox;
  block.reading_index = b.reading_index;
  block.column_count = b.table.column_count();
  block.confidence = b.table.confidence;
  return py::cast(std::move(block));
}

// --- ImageBlock.save ----------------------------------------------------------------------

// OSError carrying the system's message alone: the class is exactly OSError whatever the
// failure, since a single argument never selects a subclass.
[[noreturn]] void raise_os_error(int err) {
  PyErr_SetObject(PyExc_OSError, to_str(std::strerror(err)).ptr());
  throw py::error_already_set();
}

// Opens for writing, creating the file with mode 0666 (reduced by the process umask) or truncating
// an existing one. Empty data still leaves an empty file behind.
void write_file(const std::string& path, const velko::Bytes& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) raise_os_error(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than asked for, so the loop advances by n and retries until
    // every byte is written.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted call has written nothing, so it is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close, since close can overwrite it and the reported message would
      // then be close's, not write's.
      const int err = errno;
      ::close(fd);
      raise_os_error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as well, since buffered data may only fail to reach the file at
  // that point.
  if (::close(fd) != 0) raise_os_error(errno);
}

// The path is read first, so a bad path argument is reported before the decoded check. An
// undecoded image raises ValueError carrying its own reason when that is a non-empty str, else a
// generic message, and nothing is written.
py::object save_image(const ImageBlock& self, const py::handle& path) {
  const std::string p = path_argument(path, "save");
  if (!self.decoded) {
    const bool has_reason = !self.unsupported_reason.is_none() && py::len(self.unsupported_reason) > 0;
    PyErr_SetObject(PyExc_ValueError, has_reason ? self.unsupported_reason.ptr()
                                                 : to_str("image was not decoded").ptr());
    throw py::error_already_set();
  }
  write_file(p, self.data);
  return py::none();
}

// Parses exactly one argument, positional or as `path`; the ":save" suffix names the method in
// parsing errors. On a parse failure nullptr is returned with the Python error already set.
PyObject* image_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:save", const_cast<char**>(keywords), &path)) {
    return nullptr;
  }
  return guarded([&] { return save_image(self_of<ImageBlock>(self), path); });
}

// The table ends with an all-null entry, which add_methods uses as its stop marker. The cast
// through void(*)() stores the three-argument function in the PyCFunction slot; METH_KEYWORDS
// makes CPython call it with kwargs.
PyMethodDef kImageMethods[] = {
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(image_save)),
     METH_VARARGS | METH_KEYWORDS,
     "save($self, path)\n--\n\nWrite the image to a file.\n\n"
     "Raises `ValueError` for an image that could not be decoded \u2014 the bytes\n"
     "simply do not exist, and writing an empty file would hide that."},
    {nullptr, nullptr, 0, nullptr},
};

// With METH_NOARGS CPython passes null as the second argument, so it is unnamed. Each call builds
// new lists of the cells' text strs.
PyObject* table_to_rows(PyObject* self, PyObject*) {
  return guarded([&] {
    const TableBlock& b = self_of<TableBlock>(self);
    py::list out(b.rows.size());
    for (std::size_t r = 0; r < b.rows.size(); ++r) out[r] = row_texts(b.rows[r]);
    return out;
  });
}

PyMethodDef kTableMethods[] = {
    {"to_rows", table_to_rows, METH_NOARGS,
     "to_rows($self)\n--\n\nThe table as a list of rows of strings \u2014 the shape "
     "`csv.writer` wants."},
    {nullptr, nullptr, 0, nullptr},
};

// --- registration -------------------------------------------------------------------------

void register_page(py::module_& m) {
  // Every property returns the stored value; the list properties go through list_of, so each
  // access gives a new list.
  auto cls = velko_class<Page>(m, "Page", "velko.Page", "One page of a document.");
  cls.def_property_readonly("number", [](const Page& p) { return p.number; }, "1-based page number.")
      .def_property_readonly("width", [](const Page& p) { return p.width; }, "Page width in points.")
      .def_property_readonly("height", [](const Page& p) { return p.height; },
                             "Page height in points.")
      .def_property_readonly("rotation", [](const Page& p) { return p.rotation; },
                             "Display rotation in degrees clockwise: 0, 90, 180 or 270.")
      .def_property_readonly(
          "text", [](const Page& p) { return p.text; },
          "The page's text, lines joined with newlines.\n\n"
          "Returned whatever the verdict \u2014 a caller who has checked `needs_ocr` may\n"
          "still want to inspect degraded text. It is `Document.text` that declines\n"
          "to hand back the untrustworthy pages.")
      .def_property_readonly("verdict", [](const Page& p) { return p.verdict; },
                             "`\"ok\"`, `\"degraded\"` or `\"needs_ocr\"`.")
      .def_property_readonly("needs_ocr", [](const Page& p) { return p.needs_ocr; },
                             "True when this page has no usable text layer and should go to OCR.")
      .def_property_readonly("confidence", [](const Page& p) { return p.confidence; },
                             "How far the extracted text can be trusted, 0.0 to 1.0.")
      .def_property_readonly("reasons", [](const Page& p) { return list_of(p.reasons); },
                             "Human-readable reasons behind the verdict; empty when the page is clean.")
      .def_property_readonly(
          "tagged", [](const Page& p) { return p.tagged; },
          "True when this page's reading order came from the document's own\n"
          "structure tree rather than from geometry.\n\n"
          "The lucky case: the writer stated the order and we followed it. `False`\n"
          "means we reconstructed it, which is best-effort.")
      .def_property_readonly("lines", [](const Page& p) { return list_of(p.lines); },
                             "The page's lines, in reading order \u2014 columns already resolved.")
      .def_property_readonly(
          "blocks", [](const Page& p) { return list_of(p.blocks); },
          "The page's content as typed blocks, in reading order.\n\n"
          "A mixed list of `TextBlock`, `ImageBlock` and `TableBlock`. Each carries\n"
          "a `kind` of `\"text\"`, `\"image\"` or `\"table\"`, so a caller can branch on\n"
          "that rather than on `isinstance`.")
      .def_property_readonly("images", [](const Page& p) { return list_of(p.images); },
                             "Just the images on this page.")
      .def_property_readonly("tables", [](const Page& p) { return list_of(p.tables); },
                             "Just the tables on this page.")
      .def("__repr__",
           [](const Page& p) {
             // Only the number and the rounded dimensions go through snprintf, which keeps the
             // buffer far from 160 bytes. Page 3 at 595.28 by 841.89 points with verdict "ok" and
             // confidence 1 gives "<Page 3 595x842pt ok confidence=1.00>".
             char buf[160];
             std::snprintf(buf, sizeof buf, "<Page %u %.0fx%.0fpt ", p.number, std::round(p.width),
                           std::round(p.height));
             return py::str("{}{} confidence={}>").format(buf, p.verdict, fixed2(p.confidence));
           })
      .def("__str__", [](const Page& p) { return p.text; });
}

void register_line(py::module_& m) {
  auto cls = velko_class<Line>(m, "Line", "velko.Line",
                               "One line of extracted text, with its geometry and styling.");
  cls.def_property_readonly("text", [](const Line& l) { return l.text; },
                            "The text, in logical order and normalised \u2014 base letters, not\n"
                            "presentation forms.")
      .def_property_readonly("baseline", [](const Line& l) { return l.baseline; },
                             "The y coordinate of the line's baseline, in PDF points from the bottom\n"
                             "of the page.")
      .def_property_readonly("direction",
                             [](const Line& l) { return py::str(l.rtl ? "rtl" : "ltr"); },
                             "`\"rtl\"` or `\"ltr\"`: the base direction this line was reordered with.")
      .def_property_readonly("font", [](const Line& l) { return l.font; },
                             "The font resource name most of the line was set in.")
      .def_property_readonly("size", [](const Line& l) { return l.size; },
                             "Effective type size in points \u2014 composed from the text matrix, not the\n"
                             "`Tf` operand, which is often a meaningless 1.")
      .def_property_readonly("color", [](const Line& l) { return l.color; },
                             "The line's colour as a CSS hex string, e.g. `\"#04684b\"`.")
      .def_property_readonly("confidence", [](const Line& l) { return l.confidence; },
                             "Fraction of this line's glyphs that resolved to characters, 0.0 to 1.0.")
      .def("__repr__",
           [](const Line& l) {
             // One decimal place, so a 12-point line reads "12.0pt".
             char size[64];
             std::snprintf(size, sizeof size, "%.1f", l.size);
             return to_str("<Line " + std::string(size) + "pt " + quoted(l.text, kReprChars, "\u2026") +
                           ">");
           })
      .def("__str__", [](const Line& l) { return l.text; });
}

void register_text_block(py::module_& m) {
  auto cls = velko_class<TextBlock>(m, "TextBlock", "velko.TextBlock",
                                    "A run of text: a paragraph, a heading, one card's contents.");
  cls.def_property_readonly("kind", [](const TextBlock&) { return py::str("text"); },
                            "Always `\"text\"`. Lets a caller sort a mixed list of blocks without\n"
                            "reaching for `isinstance`.")
      .def_property_readonly("reading_index", [](const TextBlock& b) { return b.reading_index; },
                             "Position in the page's reading order, counting from 0.")
      .def_property_readonly("bbox", [](const TextBlock& b) { return rect_tuple(b.bbox); },
                             "`(x0, y0, x1, y1)` in PDF points.")
      .def_property_readonly("text", [](const TextBlock& b) { return b.text; },
                             "The block's text, lines joined with newlines.")
      .def_property_readonly("confidence", [](const TextBlock& b) { return b.confidence; },
                             "Fraction of the block's glyphs that resolved, 0.0 to 1.0.")
      .def_property_readonly("lines", [](const TextBlock& b) { return list_of(b.lines); },
                             "The block's lines, in reading order.")
      .def("__repr__",
           [](const TextBlock& b) {
             // quoted cuts the text at kReprChars characters and gets no ellipsis of its own here;
             // the one after the closing quote comes from this concatenation.
             return to_str("<TextBlock " + std::to_string(b.reading_index) + " " +
                           quoted(b.text, kReprChars) + "\u2026>");
           })
      .def("__str__", [](const TextBlock& b) { return b.text; });
}

void register_image_block(py::module_& m) {
  auto cls = velko_class<ImageBlock>(m, "ImageBlock", "velko.ImageBlock", "A picture drawn on the page.");
  cls.def_property_readonly("kind", [](const ImageBlock&) { return py::str("image"); },
                            "Always `\"image\"`.")
      .def_property_readonly("reading_index", [](const ImageBlock& b) { return b.reading_index; },
                             "Position in the page's reading order.")
      .def_property_readonly(
          "bbox",
          [](const ImageBlock& b) -> py::object {
            // An absent rectangle is shown as None rather than a zero tuple.
            if (!b.bbox) return py::none();
            return rect_tuple(*b.bbox);
          },
          "`(x0, y0, x1, y1)` in PDF points, or `None` when we never saw the image\n"
          "drawn \u2014 almost certainly because it lives inside a form XObject we do\n"
          "not enter. Not proof it is absent from the page.")
      .def_property_readonly("is_background", [](const ImageBlock& b) { return b.is_background; },
                             "True when the image covers most of the page: a background, not a figure.")
      .def_property_readonly(
          "width",
          [](const ImageBlock& b) -> py::object {
            // Undecoded images report None instead of the zero width their struct holds.
            if (!b.decoded) return py::none();
            return py::int_(b.width);
          },
          "Pixel width, or `None` if the image could not be decoded.")
      .def_property_readonly(
          "height",
          [](const ImageBlock& b) -> py::object {
            if (!b.decoded) return py::none();
            return py::int_(b.height);
          },
          "Pixel height.")
      .def_property_readonly("format", [](const ImageBlock& b) { return b.format; },
                             "`\"jpg\"`, `\"jp2\"` or `\"png\"`, or `None` if undecoded.")
      .def_property_readonly("file_name", [](const ImageBlock& b) { return b.file_name; },
                             "A conventional file name such as `\"Im0.jpg\"`.")
      .def_property_readonly("unsupported_reason",
                             [](const ImageBlock& b) { return b.unsupported_reason; },
                             "Why the image could not be decoded, or `None` when it was.\n\n"
                             "Always one or the other: an undecodable image is reported with its\n"
                             "reason rather than dropped.")
      .def_property_readonly("dropped_transparency",
                             [](const ImageBlock& b) { return b.dropped_transparency; },
                             "True when the image declared an `/SMask` we did not composite.\n\n"
                             "Stronger than it sounds: a logo is routinely stored as a *blank* image\n"
                             "whose whole shape lives in the mask, so the extraction can be\n"
                             "byte-correct and visually empty.")
      .def_property_readonly(
          "data",
          [](const ImageBlock& b) -> py::object {
            // Builds a new bytes object from the stored data on every access.
            if (!b.decoded) return py::none();
            return py::bytes(reinterpret_cast<const char*>(b.data.data()), b.data.size());
          },
          "The encoded image file's bytes, ready to write to disk.")
      .def_property_readonly("text", [](const ImageBlock&) { return py::str(""); },
                             "Always empty: a picture contributes no text.\n\n"
                             "Present so that every block kind answers `text`, and a caller walking\n"
                             "`page.blocks` never has to special-case one.")
      .def("__repr__", [](const ImageBlock& b) {
        // Three shapes: decoded shows file name and pixel size, undecoded shows its reason, and
        // the bare index remains if neither applies.
        const std::string index = std::to_string(b.reading_index);
        if (b.decoded) {
          return py::str("<ImageBlock {} {} {}x{}>").format(index, b.file_name, b.width, b.height);
        }
        if (!b.unsupported_reason.is_none()) {
          return py::str("<ImageBlock {} undecoded: {}>").format(index, b.unsupported_reason);
        }
        return py::str("<ImageBlock {}>").format(index);
      });
  // Runs after the class object exists, since add_methods needs the type to build its descriptors.
  add_methods(cls, kImageMethods);
}

void register_table_block(py::module_& m) {
  auto cls = velko_class<TableBlock>(m, "TableBlock", "velko.TableBlock",
                                     "A table reconstructed from the lines ruled around it.");
  cls.def_property_readonly("kind", [](const TableBlock&) { return py::str("table"); },
                            "Always `\"table\"`.")
      .def_property_readonly("reading_index", [](const TableBlock& b) { return b.reading_index; },
                             "Position in the page's reading order.")
      .def_property_readonly("bbox", [](const TableBlock& b) { return rect_tuple(b.bbox); },
                             "`(x0, y0, x1, y1)` in PDF points.")
      .def_property_readonly("confidence", [](const TableBlock& b) { return b.confidence; },
                             "How much of the grid was actually drawn, 0.0 to 1.0.\n\n"
                             "Reconstruction is best-effort; this says how much to trust it.")
      .def_property_readonly("row_count", [](const TableBlock& b) { return b.rows.size(); },
                             "Number of rows.")
      .def_property_readonly("column_count", [](const TableBlock& b) { return b.column_count; },
                             "Number of columns.")
      .def_property_readonly(
          "rows",
          [](const TableBlock& b) {
            // The outer and inner lists are new on each access, but the Cell objects in them are
            // the stored ones.
            py::list out(b.rows.size());
            for (std::size_t r = 0; r < b.rows.size(); ++r) out[r] = list_of(b.rows[r]);
            return out;
          },
          "The cells, by row and then by column in reading order.")
      .def_property_readonly(
          "text",
          [](const TableBlock& b) {
            py::list rows(b.rows.size());
            const py::str tab("\t");
            // Cells of a row are joined by tabs, then rows by newlines: rows [a, b] and [c, d]
            // give "a\tb\nc\td", and a table with no rows gives "".
            for (std::size_t r = 0; r < b.rows.size(); ++r) rows[r] = tab.attr("join")(row_texts(b.rows[r]));
            return py::str("\n").attr("join")(rows);
          },
          "The table flattened: cells joined by tabs, rows by newlines.\n\n"
          "Every block kind exposes `text`, so a caller can walk `page.blocks` and\n"
          "join them without asking what each one is \u2014 which is exactly what\n"
          "`page.text` does.")
      .def("__repr__", [](const TableBlock& b) {
        // For example "<TableBlock 2 3x4 confidence=0.75>": reading index, row count by column
        // count, then two-decimal confidence.
        return to_str("<TableBlock " + std::to_string(b.reading_index) + " " +
                      std::to_string(b.rows.size()) + "x" + std::to_string(b.column_count) +
                      " confidence=" + fixed2(b.confidence) + ">");
      });
  add_methods(cls, kTableMethods);
}

void register_cell(py::module_& m) {
  auto cls = velko_class<Cell>(m, "Cell", "velko.Cell", "One cell of a reconstructed table.");
  cls.def_property_readonly("text", [](const Cell& c) { return c.text; },
                            "The cell's text, its lines joined with spaces.")
      .def_property_readonly("row", [](const Cell& c) { return c.row; },
                             "Row index, counting from the top.")
      .def_property_readonly("column", [](const Cell& c) { return c.column; },
                             "Column index **in reading order** \u2014 0 is the rightmost cell on an\n"
                             "Arabic page, the leftmost on a Latin one.")
      .def_property_readonly("bbox", [](const Cell& c) { return rect_tuple(c.bbox); },
                             "`(x0, y0, x1, y1)` in PDF points from the bottom-left of the page.")
      .def("__repr__",
           [](const Cell& c) {
             // Unlike Line, the cell text is quoted in full, with no character limit.
             return to_str("<Cell r" + std::to_string(c.row) + " c" + std::to_string(c.column) +
                           " " + quoted(c.text) + ">");
           })
      .def("__str__", [](const Cell& c) { return c.text; });
}

}  // namespace

// Invalid UTF-8 becomes U+FFFD through the "replace" handler rather than raising; only a failed
// allocation reaches the throw. reinterpret_steal adopts the new reference so it is released
// exactly once.
py::str to_str(std::string_view utf8) {
  PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Always two decimals, e.g. 1 gives "1.00" and 0.25 gives "0.25".
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Walks the table up to the entry with a null name. A METH_CLASS entry becomes a class-method
// descriptor, any other an instance-method descriptor, which is then set as a class attribute;
// reinterpret_steal takes over the new descriptor's reference.
void add_methods(py::handle cls, PyMethodDef* defs) {
  for (PyMethodDef* def = defs; def->ml_name; ++def) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* descr = (def->ml_flags & METH_CLASS) != 0 ? PyDescr_NewClassMethod(type, def)
                                                        : PyDescr_NewMethod(type, def);
    if (!descr) throw py::error_already_set();
    cls.attr(def->ml_name) = py::reinterpret_steal<py::object>(descr);
  }
}

// Each register function creates one class on the module; these have to exist before convert_page
// casts structs of these types.
void register_page_classes(py::module_& m) {
  register_page(m);
  register_line(m);
  register_text_block(m);
  register_image_block(m);
  register_table_block(m);
  register_cell(m);
}

// The Strings cache lives only for this call, so strs are shared within one page but not across
// pages. Blocks keep the page's order, and each image or table object is also appended to its own
// list.
py::object convert_page(const velko::Page& page) {
  Strings strings;
  Page p;
  p.lines.reserve(page.lines.size());
  for (const velko::TextLine& l : page.lines) p.lines.push_back(convert_line(l, strings));
  p.blocks.reserve(page.blocks.size());
  for (const velko::Block& block : page.blocks) {
    if (const auto* text = std::get_if<velko::TextBlock>(&block.value)) {
      p.blocks.push_back(convert_text_block(*text, strings));
    } else if (const auto* image = std::get_if<velko::ImageBlock>(&block.value)) {
      p.blocks.push_back(convert_image_block(*image));
      p.images.push_back(p.blocks.back());
    } else {
      p.blocks.push_back(convert_table_block(std::get<velko::TableBlock>(block.value)));
      p.tables.push_back(p.blocks.back());
    }
  }
  p.text = to_str(page.text());
  p.verdict = to_str(velko::verdict_text(page.assessment.verdict));
  p.reasons.reserve(page.assessment.reasons.size());
  for (const std::string& r : page.assessment.reasons) p.reasons.push_back(to_str(r));
  p.width = page.width;
  p.height = page.height;
  p.confidence = page.assessment.confidence;
  p.number = page.number;
  // Quarter turns become degrees: a stored 3 gives 270.
  p.rotation = page.rotation * 90;
  p.needs_ocr = page.needs_ocr();
  p.tagged = page.tagged;
  return py::cast(std::move(p));
}

}  // namespace velko_py
