/*
 * Turns a finished Document into pretty-printed JSON by streaming it through one Writer. to_json
 * opens the root object and walks the pages. write_page writes each page's fields and opens one
 * object per block, then picks the text, table or image writer from the block's variant
 * alternative; each of those starts with write_block_head. The Writer keeps one output string, a
 * stack of "nothing written yet" flags for the open containers, and a flag for a key still waiting
 * for its value. Callers must pair every begin with an end and follow each key with exactly one
 * value, because close reads the top of that stack unconditionally.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "images.h"

namespace velko::json {

namespace {

// The output buffer starts this large and grows as needed.
constexpr std::size_t kInitialCapacity = 128;
// Spaces of indentation per nesting level.
constexpr std::size_t kIndent = 2;

// A streaming pretty-printer: each member and element on its own line, nested two spaces
// deeper than its container; empty containers stay on one line ("[]").
class Writer {
 public:
  Writer() { out_.reserve(kInitialCapacity); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts an object member: separator, line break, indentation and the quoted key.
  void key(std::string_view k) {
    next_item();
    out_ += '"';
    out_ += k;  // keys are this module's own ASCII names
    out_ += "\": ";
    // Makes the next value skip its own separator and line break, so it stays on the key's line,
    // as in "text": "abc".
    pending_key_ = true;
  }

  void string(std::string_view s) {
    start_value();
    out_ += '"';
    append_string_body(s);
    out_ += '"';
  }
  void integer(std::uint64_t v) {
    start_value();
    out_ += std::to_string(v);
  }
  void boolean(bool v) {
    start_value();
    out_ += v ? "true" : "false";
  }
  void number(double v) {
    start_value();
    append_number(v);
  }
  // Written as the array [x0, y0, x1, y1], each coordinate as a float on its own line.
  void rect(const Rect& r) {
    begin_array();
    number(r.x0);
    number(r.y0);
    number(r.x1);
    number(r.y1);
    end_array();
  }

  // Called once, after the root container is closed; the buffer is moved out rather than copied.
  std::string take() { return std::move(out_); }

 private:
  void open(char bracket) {
    start_value();
    out_ += bracket;
    first_.push_back(true);
  }

  void close(char bracket) {
    // A container that got no items still has its flag set, so no line break goes before the
    // bracket and it reads "[]" or "{}".
    const bool empty = first_.back();
    first_.pop_back();
    // The flag is popped first, so the closing bracket is indented one level less than the
    // container's items. For the root object, members sit two spaces in and "}" sits at column
    // zero.
    if (!empty) newline();
    out_ += bracket;
  }

  // Before a value: inside an array it is an element of its own; after a key it follows
  // on the same line.
  void start_value() {
    if (pending_key_) {
      pending_key_ = false;
      return;
    }
    // At top level the stack is empty, so the root "{" gets no leading line break and the text
    // starts with it.
    if (!first_.empty()) next_item();
  }

  void next_item() {
    // The comma ends the previous item's line, before the break; the first item in a container
    // gets none.
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    newline();
  }

  void newline() {
    out_ += '\n';
    out_.append(first_.size() * kIndent, ' ');
  }

  // Shortest text that reads back to the same value, marked as a float.
  void append_number(double v) {
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out_ += text;
    // The shortest round-trip form of 3.0 is "3", so ".0" is added to give "3.0". A form such as
    // "1e+20" already marks a float and is left as it is.
    if (ec == std::errc() && text.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

  // JSON string escapes; everything else as UTF-8, ill-formed sequences as U+FFFD.
  void append_string_body(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t plain = i;
      while (i < s.size() && is_plain(static_cast<unsigned char>(s[i]))) ++i;
      out_.append(s.data() + plain, i - plain);
      if (i == s.size()) break;
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b >= 0x80) {
        const std::size_t start = i;
        // Bytes are replaced only when decoding yields U+FFFD and they are not themselves an
        // encoded U+FFFD, so a literal replacement character passes through unchanged.
        if (next_utf8(s, i) == 0xFFFD && s.substr(start, i - start) != "\uFFFD") {
          out_ += "\uFFFD";
        } else {
          out_.append(s.data() + start, i - start);
        }
        continue;
      }
      ++i;
      switch (b) {
        case '"': out_ += "\\\""; continue;
        case '\\': out_ += "\\\\"; continue;
        case '\b': out_ += "\\b"; continue;
        case '\t': out_ += "\\t"; continue;
        case '\n': out_ += "\\n"; continue;
        case '\f': out_ += "\\f"; continue;
        case '\r': out_ += "\\r"; continue;
        default: break;
      }
      out_ += "\\u00";  // the other control characters
      out_ += kHex[b >> 4];
      out_ += kHex[b & 15];
    }
  }

  // ASCII that goes into a JSON string as it is.
  static bool is_plain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool pending_key_ = false;
};

double line_confidence(const TextLine& line) {
  // A line with no glyphs counts as fully confident. Otherwise, 10 glyphs with 2 unresolved give 1
  // - 2/10 = 0.8.
  if (line.glyphs == 0) return 1.0;
  return 1.0 - static_cast<double>(line.unresolved) / static_cast<double>(line.glyphs);
}

void write_line(Writer& w, const TextLine& line) {
  w.begin_object();
  w.key("text");
  w.string(line.text);
  w.key("bbox");
  w.rect(line.bbox);
  w.key("baseline");
  w.number(line.baseline);
  w.key("font");
  w.string(line.style.font);
  w.key("size");
  w.number(line.style.size);
  w.key("color");
  w.string(line.style.color.to_css_hex());
  w.key("direction");
  w.string(line.rtl ? "rtl" : "ltr");
  w.key("confidence");
  w.number(line_confidence(line));
  w.end_object();
}

// Writes members only; the caller has already opened the block's object. The bbox member is left
// out when the pointer is null.
void write_block_head(Writer& w, std::size_t reading_index, const Rect* bbox,
                      std::string_view type) {
  w.key("reading_index");
  w.integer(reading_index);
  if (bbox) {
    w.key("bbox");
    w.rect(*bbox);
  }
  w.key("type");
  w.string(type);
}

void write_text_block(Writer& w, const TextBlock& b) {
  write_block_head(w, b.reading_index, &b.bbox, "text");
  w.key("text");
  w.string(b.text());
  w.key("confidence");
  w.number(b.confidence);
  w.key("lines");
  w.begin_array();
  for (const TextLine& line : b.lines) write_line(w, line);
  w.end_array();
}

void write_table_block(Writer& w, const TableBlock& b) {
  const Table& t = b.table;
  write_block_head(w, b.reading_index, &t.bbox, "table");
  w.key("confidence");
  w.number(t.confidence);
  w.key("row_count");
  w.integer(t.rows.size());
  w.key("column_count");
  w.integer(t.column_count());
  w.key("rows");
  w.begin_array();
  for (const std::vector<Cell>& row : t.rows) {
    w.begin_array();
    for (const Cell& cell : row) {
      w.begin_object();
      w.key("text");
      w.string(cell.text);
      w.key("row");
      w.integer(cell.row);
      w.key("column");
      w.integer(cell.column);
      w.key("bbox");
      w.rect(cell.bbox);
      w.end_object();
    }
    w.end_array();
  }
  w.end_array();
}

void write_image_block(Writer& w, const ImageBlock& b) {
  const PlacedImage& placed = b.image;
  // An image without a placement box passes null, so its block has no bbox key.
  write_block_head(w, b.reading_index, placed.bbox ? &*placed.bbox : nullptr, "image");
  w.key("is_background");
  w.boolean(b.is_background);
  if (const auto* image = std::get_if<Image>(&placed.image)) {
    w.key("width");
    w.integer(image->width);
    w.key("height");
    w.integer(image->height);
    w.key("format");
    w.string(format_text(image->format));
    w.key("file_name");
    w.string(image->file_name());
    w.key("dropped_transparency");
    w.boolean(image->dropped_transparency);
  } else {
    w.key("unsupported_reason");
    w.string(std::get<UnsupportedImage>(placed.image).reason);
  }
}

void write_page(Writer& w, const Page& page) {
  w.begin_object();
  w.key("number");
  w.integer(page.number);
  w.key("width");
  w.number(page.width);
  w.key("height");
  w.number(page.height);
  w.key("rotation");
  // Rotation is widened to 64 bits and multiplied by 90 to give degrees: a value of 3 is written
  // as 270.
  w.integer(std::uint64_t{page.rotation} * 90);
  w.key("verdict");
  w.string(verdict_text(page.assessment.verdict));
  w.key("confidence");
  w.number(page.assessment.confidence);
  w.key("reasons");
  w.begin_array();
  for (const std::string& reason : page.assessment.reasons) w.string(reason);
  w.end_array();
  w.key("tagged");
  w.boolean(page.tagged);
  w.key("blocks");
  w.begin_array();
  for (const Block& block : page.blocks) {
    // The object is opened and closed here, so the three block writers only add members to it.
    w.begin_object();
    if (const auto* text = std::get_if<TextBlock>(&block.value)) {
      write_text_block(w, *text);
    } else if (const auto* table = std::get_if<TableBlock>(&block.value)) {
      write_table_block(w, *table);
    } else {
      write_image_block(w, std::get<ImageBlock>(block.value));
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

// The root holds page_count and then the pages array, in the same order as doc.pages.
std::string to_json(const Document& doc) {
  Writer w;
  w.begin_object();
  w.key("page_count");
  w.integer(doc.pages.size());
  w.key("pages");
  w.begin_array();
  for (const Page& page : doc.pages) write_page(w, page);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace velko::json
