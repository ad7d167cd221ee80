// HTML export: a finished document as one standalone page (embedded stylesheet, a section
// per page, paragraphs and headings, tables with a header, images inlined as data: URIs,
// a note on every page that needs OCR), and heading levels inferred from type size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document.h"

namespace velko {

// Heading levels inferred from type size over a whole document.
struct Headings {
  std::map<std::uint64_t, std::uint8_t> levels;  // size key (half points) -> level 1..6
  double body_size = 0.0;  // points; 0 for a document without lines

  static Headings analyse(const Document& doc);
  // (size in points, level) pairs, largest size first.
  std::vector<std::pair<double, std::uint8_t>> inferred() const;
};

struct HtmlOptions {
  std::string title;
  bool include_images = true;
  bool include_color = true;
};

namespace html {

// A type size in half points, rounded half away from zero; negative sizes and NaN give
// 0, sizes too large for the key saturate.
std::uint64_t size_key(double size);

// Text made safe for element content and quoted attribute values: the five markup
// characters become entities, ill-formed UTF-8 becomes U+FFFD, all else is copied.
std::string escape(std::string_view text);

// The whole page. Never fails.
std::string to_html(const Document& doc, const HtmlOptions& options);

}  // namespace html
}  // namespace velko
