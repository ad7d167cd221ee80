// Block assembly: a page's content as an ordered list of typed blocks (text, tables,
// images), each stamped with its position in the page's reading order, plus all the
// page's lines.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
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

// Lines held once and shared: a page's lines, and a text block's as a selection of its
// page's. Reads like a vector of lines; copies share the lines, which never change.
class Lines {
 public:
  using Store = std::shared_ptr<const std::vector<TextLine>>;

  // Reads the lines through their place in the selection.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = TextLine;
    using difference_type = std::ptrdiff_t;
    using pointer = const TextLine*;
    using reference = const TextLine&;

    const_iterator() = default;
    const_iterator(const Lines* lines, std::size_t i) : lines_(lines), i_(i) {}
    reference operator*() const { return (*lines_)[i_]; }
    pointer operator->() const { return &(*lines_)[i_]; }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { const_iterator t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { const_iterator t = *this; --i_; return t; }
    const_iterator& operator+=(difference_type n) { i_ += static_cast<std::size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= static_cast<std::size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const Lines* lines_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = const_iterator;

  Lines() = default;
  // Lines of its own, all of them.
  Lines(std::vector<TextLine> lines);  // NOLINT: reads as the vector it replaced
  Lines(std::initializer_list<TextLine> lines) : Lines(std::vector<TextLine>(lines)) {}
  // All of the shared lines.
  explicit Lines(Store all) : all_(std::move(all)) {}
  // The listed lines of the shared ones, in the order listed.
  Lines(Store all, std::vector<std::uint32_t> picks)
      : all_(std::move(all)), picks_(std::move(picks)), whole_(false) {}

  std::size_t size() const { return whole_ ? (all_ ? all_->size() : 0) : picks_.size(); }
  bool empty() const { return size() == 0; }
  const TextLine& operator[](std::size_t i) const { return (*all_)[whole_ ? i : picks_[i]]; }
  const TextLine& front() const { return (*this)[0]; }
  const TextLine& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Every shared line, whatever this selection takes of them.
  const std::vector<TextLine>& all() const;

 private:
  Store all_;
  std::vector<std::uint32_t> picks_;
  bool whole_ = true;
};

// A run of consecutive lines of one region.
struct TextBlock {
  Lines lines;  // in reading order, shared with the page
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
// the page, when it has a usable one; `texts` the document's table of glyph texts, when the
// page is one of a document's.
std::pair<std::vector<Block>, Lines> assemble(
    const PageGlyphs& page, const FontMap& fonts, std::span<const PlacedImage> images,
    const Rect& page_box, const ReadingOrder* order, arabic::GlyphTextCache* texts = nullptr);

// An image block holding a copy of the image.
Block image_block(const PlacedImage& image, std::size_t reading_index, bool is_background);

// The page's glyphs as cells read them: ActualText spans attached and marks without
// advance moved onto their hosts over the whole page (a mark's host may stand in another
// cell), each with the horizontal centre and baseline that place it in a cell.
struct CellGlyphs {
  std::vector<Placed> prepared;
  std::vector<double> cx, cy;
};

CellGlyphs cell_glyphs(const PageGlyphs& page, const FontMap& fonts);

// What reading a page's grids from its glyphs takes, made when the first grid needs it
// and shared by the rest: the prepared glyphs and one table of glyph texts (the
// document's when one is given, so that the codes the page's lines decoded are not
// decoded again). The page and fonts must outlive the reader.
class GlyphCellReader {
 public:
  GlyphCellReader(const PageGlyphs& page, const FontMap& fonts, arabic::GlyphTextCache* texts)
      : page_(page), fonts_(fonts), texts_(texts) {}

  const CellGlyphs& glyphs();
  const FontMap& fonts() const { return fonts_; }
  // The table the cells' lines read their glyphs' texts from: the document's, or one of
  // the reader's own.
  arabic::GlyphTextCache* texts();

 private:
  const PageGlyphs& page_;
  const FontMap& fonts_;
  arabic::GlyphTextCache* texts_;
  std::optional<CellGlyphs> glyphs_;
  std::optional<arabic::GlyphTextCache> own_texts_;
};

// The grid's cells by row, each holding the text of the page glyphs whose horizontal
// centre and baseline lie in its box: their lines (grouped by baseline, each read by
// itself) joined by single spaces.
std::vector<std::vector<Cell>> glyph_cells(const Grid& grid, GlyphCellReader& reader, bool rtl);

// Fills a borderless grid from the page glyphs; returns the table and the indices of the
// page lines it takes over.
std::pair<Table, std::vector<std::size_t>> fill_from_glyphs(const Grid& grid,
                                                            const PageGlyphs& page,
                                                            const FontMap& fonts,
                                                            std::span<const TextLine> lines,
                                                            bool rtl);

}  // namespace blocks
}  // namespace velko
