// Hand-built finished documents for the export tests: lines, text, table and image blocks
// and page assessments put together directly, without a PDF.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "document.h"

namespace velko::test {

// Every line gets font F1, baseline 700, box {100,698,300,710} and a glyph count of 10 whatever
// its text. Only text, size, colour and direction vary.
inline TextLine text_line(std::string text, double size = 10, bool rtl = true,
                          Color color = Gray{0}) {
  TextLine line;
  line.text = std::move(text);
  line.style.font = "F1";
  line.style.size = size;
  line.style.color = color;
  line.baseline = 700;
  line.bbox = Rect{100, 698, 300, 710};
  line.glyphs = 10;
  line.rtl = rtl;
  return line;
}

inline Block text_block(std::vector<TextLine> lines, double confidence = 1.0) {
  TextBlock b;
  b.lines = std::move(lines);
  // The block box {100,650,300,710} shares its top with the fixed box that `text_line` gives each
  // line.
  b.bbox = Rect{100, 650, 300, 710};
  b.confidence = confidence;
  return Block{std::move(b)};
}

// A table of the given cell texts, row by row; cells in reading order.
inline Table table_of(const std::vector<std::vector<std::string>>& texts, double confidence = 1.0) {
  Table t;
  t.bbox = Rect{50, 400, 550, 500};
  t.confidence = confidence;
  for (std::size_t r = 0; r < texts.size(); ++r) {
    std::vector<Cell> row;
    for (std::size_t c = 0; c < texts[r].size(); ++c) {
      // Column c spans x 50+100c to 150+100c, and row r spans y 480−20r to 500−20r, so rows run
      // down from the table's top at 500. For example, r=1, c=2 gives {250,460,350,480}.
      row.push_back(Cell{texts[r][c], Rect{50.0 + 100 * c, 480.0 - 20 * r, 150.0 + 100 * c,
                                           500.0 - 20 * r},
                         r, c});
    }
    t.rows.push_back(std::move(row));
  }
  return t;
}

// A reading index of 0 is a placeholder; `page_of` renumbers it.
inline Block table_block(Table t) { return Block{TableBlock{std::move(t), 0}}; }

inline Image png_image(std::string name, Bytes data, std::uint32_t w, std::uint32_t h) {
  Image img;
  img.name = std::move(name);
  img.data = std::move(data);
  img.width = w;
  img.height = h;
  img.format = ImageFormat::Png;
  return img;
}

inline Block image_block(ExtractedImage image, std::optional<Rect> bbox = Rect{0, 0, 100, 50},
                         bool background = false) {
  // The default box is 100 by 50 at the origin. A null `bbox` gives an image with no placement,
  // and the reading index 0 is renumbered by `page_of`.
  return Block{ImageBlock{PlacedImage{bbox, std::move(image)}, 0, background}};
}

// A page whose lines are the lines of its text blocks; reading indices are numbered.
inline Page page_of(std::vector<Block> blocks, std::uint32_t number = 1,
                    Verdict verdict = Verdict::Ok, double confidence = 1.0,
                    std::vector<std::string> reasons = {}) {
  Page page;
  std::vector<TextLine> lines;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Each block's reading index becomes its position in the list, whatever its kind. This needs
    // every Block alternative to have a `reading_index`.
    std::visit([i](auto& b) { b.reading_index = i; }, blocks[i].value);
    if (const auto* t = std::get_if<TextBlock>(&blocks[i].value)) {
      // Lines are copied, not moved, because the blocks keep their own lines when they move into
      // the page below.
      lines.insert(lines.end(), t->lines.begin(), t->lines.end());
    }
  }
  page.lines = std::move(lines);
  page.blocks = std::move(blocks);
  page.assessment.verdict = verdict;
  page.assessment.confidence = confidence;
  page.assessment.reasons = std::move(reasons);
  // The number goes into both the assessment and the page, and every page is 595 by 842.
  page.assessment.page = number;
  page.width = 595;
  page.height = 842;
  page.number = number;
  return page;
}

inline Document document_of(std::vector<Page> pages) {
  Document doc;
  doc.pages = std::move(pages);
  return doc;
}

}  // namespace velko::test
