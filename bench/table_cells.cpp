// Prints the tables velko finds in each PDF given, as one JSON object per file: per page,
// each table's box, confidence and rows of cell texts (used by bench/accuracy.py).
//   bench_table_cells FILE.pdf ...
// With --grids FILE.pdf PAGE it instead shows how one page's tables were found: the ruled
// lines, the merged boundaries, and the ruled and borderless grids before filling.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content.h"
#include "document.h"
#include "font.h"
#include "parser.h"
#include "tables.h"

namespace {

// Quotes a string for JSON by escaping only quotes, backslashes and bytes below 0x20; every other
// byte, UTF-8 sequences included, is copied as it stands.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string rect_json(const velko::Rect& r) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "[%.2f, %.2f, %.2f, %.2f]", r.x0, r.y0, r.x1, r.y1);
  return buf;
}

// Builds {"confidence": c, "bbox": [...], "rows": [[...], ...]}, with each row an array of its
// cells' quoted texts and ", " written before every element but the first.
std::string table_json(const velko::Table& t) {
  char head[64];
  std::snprintf(head, sizeof head, "{\"confidence\": %.4f, \"bbox\": ", t.confidence);
  std::string out = head + rect_json(t.bbox) + ", \"rows\": [";
  for (std::size_t r = 0; r < t.rows.size(); ++r) {
    out += r ? ", [" : "[";
    for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
      out += (c ? ", " : "") + json_string(t.rows[r][c].text);
    }
    out += "]";
  }
  return out + "]}";
}

void print_grid(const velko::Grid& g) {
  std::printf("  %s grid conf %.3f bbox %s\n    xs:", g.ruled ? "ruled" : "borderless",
              g.confidence, rect_json(g.bbox).c_str());
  for (double x : g.xs) std::printf(" %.2f", x);
  std::printf("\n    ys:");
  for (double y : g.ys) std::printf(" %.2f", y);
  std::printf("\n");
}

// Runs the page pipeline step by step for one page and prints each intermediate result of the
// table code; returns 1 when the file cannot be opened or any of the page's fonts, content or
// forms cannot be read.
int show_grids(const char* path, std::uint32_t page) {
  auto pdf = velko::Pdf::open(path);
  if (!pdf) {
    std::fprintf(stderr, "%s\n", pdf.error().message().c_str());
    return 1;
  }
  auto raw = pdf.value().page_raw_fonts(page);
  auto content = pdf.value().page_content(page);
  auto forms = pdf.value().page_forms(page);
  if (!raw || !content || !forms) {
    std::fprintf(stderr, "page %u cannot be read\n", page);
    return 1;
  }
  std::vector<velko::FontInfo> infos;
  // The font infos are copied out before the raw fonts are moved into the FontMap, since the
  // interpreter takes both.
  for (const auto& f : raw.value()) infos.push_back(f.info);
  velko::FontMap fonts = velko::FontMap::from_raw(std::move(raw).value());
  velko::PageGlyphs g = velko::interpret_with_forms(content.value(), infos, forms.value(), fonts);
  std::printf("%zu ruled lines\n", g.ruled_lines.size());
  for (const auto& r : g.ruled_lines) {
    std::printf("  (%.2f, %.2f) - (%.2f, %.2f)\n", r.x0, r.y0, r.x1, r.y1);
  }
  // Horizontal boundaries are merged and printed first, then vertical ones.
  for (bool horizontal : {true, false}) {
    auto merged = velko::tables::merge(g.ruled_lines, horizontal);
    std::printf("%zu merged %s boundaries\n", merged.size(), horizontal ? "horizontal" : "vertical");
    for (const auto& b : merged) {
      std::printf("  at %.2f from %.2f to %.2f\n", b.position, b.start, b.end);
    }
  }
  std::printf("ruled grids:\n");
  for (const auto& grid : velko::tables::detect(g.ruled_lines)) print_grid(grid);
  std::vector<velko::Item> items;
  for (const auto& gl : g.glyphs) {
    // Each glyph becomes an Item spanning its advance across and one type size up from its
    // baseline, followed by the size itself.
    items.push_back({gl.x, gl.x + gl.width, gl.y, gl.y + gl.style.size, gl.style.size});
  }
  // Rows grouped by baseline have split rows joined before their regular bands are counted;
  // borderless detection then starts again from the items alone.
  const auto rows = velko::tables::join_split_rows(velko::tables::group_rows_by_baseline(items));
  std::printf("%zu glyph rows, %zu regular bands\n", rows.size(),
              velko::tables::regular_bands(rows).size());
  std::printf("borderless grids:\n");
  for (const auto& grid : velko::tables::detect_borderless(items)) print_grid(grid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The page number goes through atoi, so a non-numeric argument reads as page 0.
  if (argc >= 4 && std::string_view(argv[1]) == "--grids") {
    return show_grids(argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])));
  }
  int status = 0;
  // A file that fails to open is reported and skipped, the remaining files are still printed, and
  // the exit status becomes 1.
  for (int i = 1; i < argc; ++i) {
    auto doc = velko::Document::open(argv[i]);
    if (!doc) {
      std::fprintf(stderr, "%s\n", doc.error().message().c_str());
      status = 1;
      continue;
    }
    std::string pages;
    // Only TableBlock blocks contribute, so a page with no tables still appears with "tables": [].
    for (const velko::Page& page : doc.value().pages) {
      std::string tables;
      for (const velko::Block& b : page.blocks) {
        if (const auto* t = std::get_if<velko::TableBlock>(&b.value)) {
          tables += (tables.empty() ? "" : ", ") + table_json(t->table);
        }
      }
      pages += (pages.empty() ? "" : ", ") + std::string("{\"page\": ") +
               std::to_string(page.number) + ", \"tables\": [" + tables + "]}";
    }
    // One JSON object per input file, each on its own line.
    std::printf("{\"file\": %s, \"pages\": [%s]}\n", json_string(argv[i]).c_str(), pages.c_str());
  }
  return status;
}
