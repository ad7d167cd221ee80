// Arabic line reconstruction: placed glyphs become lines of text in logical reading order
// (right-to-left runs, left-to-right digit and Latin runs, diacritics kept with their
// letters, presentation forms folded to base letters), and a page's glyphs become regions
// of such lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content.h"
#include "structure.h"
#include "types.h"

namespace velko {

class FontMap;

// One glyph on its way into a line, with its position in its own reading frame: `u` grows
// in the direction the glyph advances, `v` is the page coordinate across the baseline.
// The glyph itself is not copied: it stays in the page's glyph list (or in a changed copy
// the line code keeps), which must outlive every Placed pointing at it.
struct Placed {
  const Glyph* glyph = nullptr;
  std::optional<std::string> actual_text;  // replaces the decoded text when present
  double u = 0;
  double v = 0;
  bool anchored = false;    // u and v were moved onto a host glyph
  std::uint32_t index = 0;  // the glyph's place in the page's glyph list (emission order)
};

// One finished line.
struct TextLine {
  std::string text;  // logical order, NFKC, single spaces, trimmed; never empty
  Style style;       // the style most of the line's glyphs share
  double baseline = 0;
  Rect bbox;
  std::size_t unresolved = 0;  // glyphs whose code decoded to nothing (shown as U+FFFD)
  std::size_t glyphs = 0;      // glyphs given for this line
  bool rtl = false;            // holds right-to-left text and was reordered as such
};

// One block of the page as the layout sees it: lines and/or figures.
struct Region {
  std::vector<TextLine> lines;
  std::vector<std::size_t> figures;  // indices into the figure boxes, ascending
  Rect bbox;
};

namespace arabic {

// The texts of glyphs by font and code, each decoded and read once for all the pages of a
// document that show them: a book's pages show the same fonts' glyphs page after page.
// Kept by whoever reads a document's pages and handed to each page in turn, one page at a
// time (one table per document and thread). Glyphs are matched by their font itself, not
// by its resource name, which another page may give to a font of its own.
class GlyphTextCache {
 public:
  GlyphTextCache();
  ~GlyphTextCache();
  GlyphTextCache(GlyphTextCache&&) noexcept;
  GlyphTextCache& operator=(GlyphTextCache&&) noexcept;

  struct Store;
  Store& store() { return *store_; }

 private:
  std::unique_ptr<Store> store_;
};

// One Placed per glyph, in glyph order, with ActualText spans attached: the first glyph of
// a span carries its text, the others the empty text.
std::vector<Placed> apply_actual_text(const PageGlyphs& page);

// Moves zero-advance letters onto the wide glyph whose advance box they sit in.
void anchor_zero_advance(std::span<Placed> glyphs, const FontMap& fonts);

// Groups glyphs into lines by baseline: top line first, each line's glyphs by `u`.
std::vector<std::vector<Placed>> group_into_lines(std::span<const Placed> glyphs);
// The same for glyphs given by pointer (in the order a span would give them): each glyph is
// copied once, into its line.
std::vector<std::vector<Placed>> group_pointed_into_lines(std::vector<const Placed*> glyphs);

// The upper median of the glyphs' type sizes; 10 for no glyphs.
double median_text_size(std::span<const Placed> glyphs);

// Whether the text is a combining mark (after NFKC and leading spaces).
bool is_mark_glyph(std::string_view text);

// A line's text in NFKC.
std::u32string nfkc_of(const std::u32string& s);

// Builds one line's logical text, box, style and counts; nothing when the text is empty.
// The line is read by what it shows itself: its paragraph direction from its letters, its
// order (laid out for display, or written in reading order as OCR layers do) from the
// shapes of its words, its numbers from where its percent signs stand. The regions below
// read each line with what its region and page show as well.
// With VELKO_DBG set in the environment, hamza merges and doubled alef-with-hamza-below
// are reported on standard error. `texts`, when given, is the document's table of glyph
// texts, which the page's regions have filled already: the many small lines of a table's
// cells then find their glyphs' texts there rather than decode them anew, line by line.
// The line takes the table over for the rest of the page (one reader at a time).
std::optional<TextLine> build_line(std::span<const Placed> glyphs, const FontMap& fonts,
                                   GlyphTextCache* texts = nullptr);

// The page's regions in reading order: one per run of the structure tree's reading order
// when the page has one (figures then take no part; glyphs no run names are segmented by
// XY-cut and placed among the runs' regions by position, so untagged text is kept),
// otherwise segmented by XY-cut over the glyphs and the figure boxes. Every line is
// drafted before any is finished: how the page's producer laid out numbers, and whether a
// font's lines were written in reading order, show over the whole page; a line's
// paragraph direction over its region and column. `texts`, when given, is the document's
// table of glyph texts; otherwise the page's glyph texts are read for this page alone.
std::vector<Region> reconstruct_regions(const PageGlyphs& page, const FontMap& fonts,
                                        std::span<const Rect> figures,
                                        const ReadingOrder* order = nullptr,
                                        GlyphTextCache* texts = nullptr);

// One region per run of the reading order that yields lines, from the prepared glyphs;
// consecutive runs whose text meets on one printed line share a region.
std::vector<Region> regions_from_structure(std::span<const StructRun> runs,
                                           std::span<const Placed> prepared,
                                           const FontMap& fonts);

// The union of the lines' boxes and the listed figures' boxes; nothing when none.
std::optional<Rect> region_bbox(std::span<const TextLine> lines,
                                std::span<const std::size_t> figure_indices,
                                std::span<const Rect> figures);

// The text of the glyphs whose horizontal centre and baseline lie in `rect`, lines joined
// by single spaces.
std::string text_within(const PageGlyphs& page, const FontMap& fonts, const Rect& rect);

// The lines' texts joined by line feeds.
std::string lines_to_text(std::span<const TextLine> lines);

}  // namespace arabic
}  // namespace velko
