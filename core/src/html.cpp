#include "html.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include "images.h"

namespace velko {

namespace {

// A type size is a heading size when it is at least this multiple of the body size.
constexpr double kHeadingRatio = 1.15;
// Heading levels stop at h6: the sixth and every smaller heading size share it.
constexpr std::uint8_t kDeepestLevel = 6;
// Text colours lighter than this relative luminance (0..1) are left to the stylesheet, so
// white or near-white text cannot vanish against a light page.
constexpr double kLightestColour = 0.85;
// Rec. 709 luma weights of red, green and blue.
constexpr double kLumaRed = 0.2126;
constexpr double kLumaGreen = 0.7152;
constexpr double kLumaBlue = 0.0722;
// A key of this value or more no longer fits 64 bits.
constexpr double kKeyLimit = 18446744073709551616.0;  // 2^64

constexpr std::string_view kStylesheet = R"css(
:root { color-scheme: light dark; }
body {
  margin: 0 auto; padding: 2rem 1rem; max-width: 46rem;
  font-family: 'Noto Naskh Arabic', 'Amiri', 'Segoe UI', system-ui, sans-serif;
  font-size: 1.05rem; line-height: 1.9;
}
.page { position: relative; padding-top: 2.5rem; }
.page + .page { border-top: 1px solid rgba(128,128,128,.35); margin-top: 3rem; }
.page-number {
  position: absolute; top: .75rem; inset-inline-end: 0;
  font-size: .75rem; opacity: .5; font-family: system-ui, sans-serif;
}
h1, h2, h3, h4, h5, h6 { line-height: 1.4; margin: 1.6em 0 .6em; }
p { margin: 0 0 1em; }
table { border-collapse: collapse; margin: 1.5em 0; width: 100%; font-size: .95rem; }
th, td { border: 1px solid rgba(128,128,128,.45); padding: .4em .6em; text-align: start; }
th { font-weight: 600; background: rgba(128,128,128,.12); }
img { max-width: 100%; height: auto; margin: 1em 0; }
img.background { opacity: .55; }
.needs-ocr, .undecoded {
  font-family: system-ui, sans-serif; font-size: .85rem;
  opacity: .7; font-style: italic;
}
)css";

// Characters (Unicode scalar values) of UTF-8 text: every byte that does not continue a
// sequence starts one.
std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// Copies the UTF-8 sequence starting at text[i] and moves i past it; an ill-formed
// sequence is written as U+FFFD, so the page is valid UTF-8 whatever the engine's strings hold.
void append_checked_sequence(std::string& out, std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  if (next_utf8(text, i) == 0xFFFD && text.substr(start, i - start) != "\uFFFD") {
    out += "\uFFFD";
    return;
  }
  out.append(text.data() + start, i - start);
}

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      append_checked_sequence(out, text, i);
      continue;
    }
    switch (b) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += static_cast<char>(b);
    }
    ++i;
  }
}

void append_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// Two decimals; an exact half rounds to the even neighbour (printf's rounding).
void append_fixed2(std::string& out, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  out += buf;
}

// Standard base64 with padding, written at its exact length into `out`.
void append_base64(std::string& out, const Bytes& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* w = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    *w++ = kAlphabet[(v >> 18) & 63];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

struct Direction {
  std::string_view lang;
  std::string_view dir;
};

// Arabic when more than half the document's characters sit on right-to-left lines.
Direction document_direction(const Document& doc) {
  std::uint64_t total = 0, rtl = 0;
  for (const Page& page : doc.pages) {
    for (const TextLine& line : page.lines) {
      const std::uint64_t n = char_count(line.text);
      total += n;
      if (line.rtl) rtl += n;
    }
  }
  if (rtl > total - rtl) return {"ar", "rtl"};
  return {"en", "ltr"};
}

struct Context {
  const HtmlOptions& options;
  const Headings& headings;
  Direction direction;
};

// A style attribute for coloured text; black and very light colours get none.
void append_colour_style(std::string& out, const Color& colour) {
  const std::array<std::uint8_t, 3> rgb = colour.to_rgb8();
  if (rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0) return;
  const double luminance = (kLumaRed * rgb[0] + kLumaGreen * rgb[1] + kLumaBlue * rgb[2]) / 255.0;
  if (luminance > kLightestColour) return;
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  out += " style=\"color:";
  out += hex;
  out += '"';
}

void write_text_block(std::string& out, const TextBlock& block, const Context& ctx) {
  if (block.lines.empty()) return;
  const TextLine& first = block.lines.front();
  const auto level = ctx.headings.levels.find(html::size_key(first.style.size));
  std::string tag = "p";
  if (level != ctx.headings.levels.end()) {
    tag = "h";
    tag += static_cast<char>('0' + level->second);  // levels run from 1 to 6
  }
  out += '<';
  out += tag;
  if (ctx.options.include_color) append_colour_style(out, first.style.color);
  if (!first.rtl) out += " dir=\"ltr\"";
  if (block.confidence < 1) {
    out += " data-confidence=\"";
    append_fixed2(out, block.confidence);
    out += '"';
  }
  out += '>';
  for (std::size_t i = 0; i < block.lines.size(); ++i) {
    if (i) out += ' ';
    append_escaped(out, block.lines[i].text);
  }
  out += "</";
  out += tag;
  out += ">\n";
}

// The header is every row down to the first complete one: a row with cells, all of
// them filled. Returns the number of header rows (0: no header).
std::size_t header_rows(const Table& table) {
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const std::vector<Cell>& row = table.rows[r];
    const bool complete = !row.empty() && std::all_of(row.begin(), row.end(), [](const Cell& c) {
      return !c.text.empty();
    });
    if (complete) return r + 1;
  }
  return 0;
}

void write_table_block(std::string& out, const Table& table, const Context& ctx) {
  out += "<table dir=\"";
  out += ctx.direction.dir;
  out += "\" data-confidence=\"";
  append_fixed2(out, table.confidence);
  out += "\">\n";
  const std::size_t header = header_rows(table);
  bool body = false;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r == 0 && header > 0) out += "<thead>\n";
    if (r == header) {
      if (header > 0) out += "</thead>\n";
      out += "<tbody>\n";
      body = true;
    }
    const std::string_view tag = r < header ? "th" : "td";
    out += "<tr>";
    for (const Cell& cell : table.rows[r]) {
      out += '<';
      out += tag;
      out += '>';
      append_escaped(out, cell.text);
      out += "</";
      out += tag;
      out += '>';
    }
    out += "</tr>\n";
  }
  if (body) {
    out += "</tbody>\n";
  } else if (header > 0) {
    out += "</thead>\n";
  }
  out += "</table>\n";
}

void write_placeholder(std::string& out, std::string_view what) {
  out += "<p class=\"undecoded\">[image: ";
  append_escaped(out, what);
  out += "]</p>\n";
}

void write_image_block(std::string& out, const ImageBlock& block, const Context& ctx) {
  if (const auto* bad = std::get_if<UnsupportedImage>(&block.image.image)) {
    write_placeholder(out, bad->reason);
    return;
  }
  const Image& image = std::get<Image>(block.image.image);
  if (!ctx.options.include_images) {
    write_placeholder(out, image.file_name());
    return;
  }
  out += "<img";
  if (block.is_background) out += " class=\"background\"";
  out += " alt=\"";
  append_escaped(out, image.file_name());
  out += "\" width=\"";
  append_uint(out, image.width);
  out += "\" height=\"";
  append_uint(out, image.height);
  out += "\" src=\"data:";
  out += format_mime(image.format);
  out += ";base64,";
  append_base64(out, image.data);
  out += "\">\n";
}

void write_page(std::string& out, const Page& page, const Context& ctx) {
  out += "<section class=\"page\" id=\"page-";
  append_uint(out, page.number);
  out += "\" data-confidence=\"";
  append_fixed2(out, page.assessment.confidence);
  out += "\">\n<div class=\"page-number\">";
  append_uint(out, page.number);
  out += "</div>\n";
  if (page.needs_ocr()) {
    out += "<p class=\"needs-ocr\">No text layer on this page \u2014 it needs OCR.";
    if (!page.assessment.reasons.empty()) {
      out += " (";
      append_escaped(out, page.assessment.reasons.front());
      out += ')';
    }
    out += "</p>\n";
  }
  for (const Block& block : page.blocks) {
    if (const auto* text = std::get_if<TextBlock>(&block.value)) {
      write_text_block(out, *text, ctx);
    } else if (const auto* table = std::get_if<TableBlock>(&block.value)) {
      write_table_block(out, table->table, ctx);
    } else {
      write_image_block(out, std::get<ImageBlock>(block.value), ctx);
    }
  }
  out += "</section>\n";
}

}  // namespace

Headings Headings::analyse(const Document& doc) {
  std::map<std::uint64_t, std::uint64_t> chars_by_key;
  for (const Page& page : doc.pages) {
    for (const TextLine& line : page.lines) {
      chars_by_key[html::size_key(line.style.size)] += char_count(line.text);
    }
  }
  Headings h;
  if (chars_by_key.empty()) return h;
  // The body size carries the most characters; of equal counts the smaller size wins.
  auto body = chars_by_key.begin();
  for (auto it = chars_by_key.begin(); it != chars_by_key.end(); ++it) {
    if (it->second > body->second) body = it;
  }
  h.body_size = static_cast<double>(body->first) * 0.5;
  std::uint8_t next_level = 1;
  for (auto it = chars_by_key.rbegin(); it != chars_by_key.rend(); ++it) {
    if (static_cast<double>(it->first) * 0.5 < h.body_size * kHeadingRatio) break;
    h.levels[it->first] = next_level;
    next_level = std::min<std::uint8_t>(next_level + 1, kDeepestLevel);
  }
  return h;
}

std::vector<std::pair<double, std::uint8_t>> Headings::inferred() const {
  std::vector<std::pair<double, std::uint8_t>> out;
  out.reserve(levels.size());
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    out.emplace_back(static_cast<double>(it->first) * 0.5, it->second);
  }
  return out;
}

namespace html {

std::uint64_t size_key(double size) {
  const double doubled = std::round(size * 2.0);  // halves away from zero
  if (!(doubled > 0)) return 0;                   // negative, zero or NaN
  if (doubled >= kKeyLimit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(doubled);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string to_html(const Document& doc, const HtmlOptions& options) {
  const Headings headings = Headings::analyse(doc);
  const Context ctx{options, headings, document_direction(doc)};
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"";
  out += ctx.direction.lang;
  out += "\" dir=\"";
  out += ctx.direction.dir;
  out += "\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  append_escaped(out, options.title);
  out += "</title>\n<style>";
  out += kStylesheet;
  out += "</style>\n</head>\n<body>\n";
  for (const Page& page : doc.pages) write_page(out, page, ctx);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace html
}  // namespace velko
