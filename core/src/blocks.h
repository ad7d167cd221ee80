// Block assembly: a page's content as an ordered list of typed blocks (text, tables,
// images), each stamped with its position in the page's reading order, plus all the
// page's lines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "arabic.h"
#include "content.h"
#include "images.h"
#include "structure.h"
#include "tables.h"
#include "types.h"

namespace velko {

class FontMap;

// A run of consecutive lines of one region.
struct TextBlock {
  std::vector<TextLine> lines;  // owned copies, in reading order
  Rect bbox;                    // the whole region's box, also when it holds part of its lines
  std::size_t reading_index = 0;
  double confidence = 1.0;  // 1 - unresolved glyphs / glyphs of the lines

  // The lines' texts joined by line feeds.
  std::string text() const;
};

// One placed image.
struct ImageBlock {
  PlacedImage image;
  std::size_t reading_index = 0;
  bool is_background = false;  // covers at least 70 % of the page

  std::string text() const { return {}; }
};

// One reconstructed table.
struct TableBlock {
  Table table;
  std::size_t reading_index = 0;

  // Cells joined by tabs (empty cells included), rows by line feeds.
  std::string text() const;
};

// One block of a page, a closed set of kinds.
struct Block {
  std::variant<TextBlock, ImageBlock, TableBlock> value;

  std::string text() const;
  std::size_t reading_index() const;
};

namespace blocks {

// An image covering at least this share of the page box is a background, not a figure.
inline constexpr double kBackgroundCoverage = 0.7;

// The page's blocks in reading order and all its lines (every region's, in region order,
// including the lines tables took over). `order` is the structure tree's reading order of
// the page, when it has a usable one.
std::pair<std::vector<Block>, std::vector<TextLine>> assemble(
    const PageGlyphs& page, const FontMap& fonts, std::span<const PlacedImage> images,
    const Rect& page_box, const ReadingOrder* order);

// An image block holding a copy of the image.
Block image_block(const PlacedImage& image, std::size_t reading_index, bool is_background);

// Fills a borderless grid from the page glyphs; returns the table and the indices of the
// page lines it takes over.
std::pair<Table, std::vector<std::size_t>> fill_from_glyphs(const Grid& grid,
                                                            const PageGlyphs& page,
                                                            const FontMap& fonts,
                                                            std::span<const TextLine> lines,
                                                            bool rtl);

}  // namespace blocks
}  // namespace velko
