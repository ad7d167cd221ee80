#include "blocks.h"

#include <algorithm>
#include <iterator>

#include "font.h"

namespace velko {

Lines::Lines(std::vector<TextLine> lines)
    : all_(std::make_shared<const std::vector<TextLine>>(std::move(lines))) {}

const std::vector<TextLine>& Lines::all() const {
  static const std::vector<TextLine> kNone;
  return all_ ? *all_ : kNone;
}

std::string TextBlock::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].text;
  }
  return out;
}

std::string TableBlock::text() const {
  std::string out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r) out += '\n';
    const std::vector<Cell>& row = table.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) out += '\t';
      out += row[c].text;
    }
  }
  return out;
}

std::string Block::text() const {
  return std::visit([](const auto& b) { return b.text(); }, value);
}

std::size_t Block::reading_index() const {
  return std::visit([](const auto& b) { return b.reading_index; }, value);
}

namespace blocks {

namespace {

// A table is kept only with at least this many non-empty cells...
constexpr std::size_t kMinFilledCells = 4;
// ...making up at least this share of all its cells.
constexpr double kMinFilledShare = 0.5;

// A point lies in at most this many cells of a ruled grid (four on a corner).
constexpr std::size_t kMostCellsPerPoint = 4;

// How far (points) a line may reach past a table's outer rule and still be the table's.
constexpr double kRuleOverhang = 1.0;

constexpr std::size_t kUnclaimed = static_cast<std::size_t>(-1);

// A text block of the listed page lines.
TextBlock text_block(const Lines::Store& page_lines, std::vector<std::uint32_t> picks,
                     const Rect& region_box, std::size_t index) {
  std::size_t unresolved = 0, glyphs = 0;
  for (std::uint32_t i : picks) {
    unresolved += (*page_lines)[i].unresolved;
    glyphs += (*page_lines)[i].glyphs;
  }
  TextBlock b;
  b.confidence = glyphs == 0 ? 1.0
                             : 1.0 - static_cast<double>(unresolved) / static_cast<double>(glyphs);
  b.lines = Lines(page_lines, std::move(picks));
  b.bbox = region_box;
  b.reading_index = index;
  return b;
}

// The page's images sorted into backgrounds, figures (which take part in layout) and
// images never seen drawn; each list keeps the images' order.
struct ImageRoles {
  std::vector<std::size_t> backgrounds;
  std::vector<std::size_t> figures;  // image index of each figure
  std::vector<Rect> figure_boxes;    // the same figures' boxes
  std::vector<std::size_t> unplaced;
};

ImageRoles classify_images(std::span<const PlacedImage> images, const Rect& page_box) {
  ImageRoles roles;
  const double page_area = (page_box.x1 - page_box.x0) * (page_box.y1 - page_box.y0);
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (!images[i].bbox) {
      roles.unplaced.push_back(i);
      continue;
    }
    const Rect& b = *images[i].bbox;
    bool background = false;
    if (page_area > 0) {
      const double w = std::max(0.0, std::min(b.x1, page_box.x1) - std::max(b.x0, page_box.x0));
      const double h = std::max(0.0, std::min(b.y1, page_box.y1) - std::max(b.y0, page_box.y0));
      background = w * h / page_area >= kBackgroundCoverage;
    }
    if (background) {
      roles.backgrounds.push_back(i);
    } else {
      roles.figures.push_back(i);
      roles.figure_boxes.push_back(b);
    }
  }
  return roles;
}

// Strict overlap on both axes.
bool boxes_overlap(const Rect& a, const Rect& b) {
  return a.x0 < b.x1 && a.x1 > b.x0 && a.y0 < b.y1 && a.y1 > b.y0;
}

// Ruled grids first, then every borderless grid that overlaps none already kept.
std::vector<Grid> page_grids(const PageGlyphs& page) {
  std::vector<Grid> grids = tables::detect(page.ruled_lines);
  for (Grid& b : tables::detect_borderless(std::span<const Glyph>(page.glyphs))) {
    bool overlaps = false;
    for (const Grid& kept : grids) overlaps = overlaps || boxes_overlap(b.bbox, kept.bbox);
    if (!overlaps) grids.push_back(std::move(b));
  }
  return grids;
}

bool table_is_credible(const Table& t, std::size_t taken_lines) {
  if (taken_lines == 0 || t.rows.empty()) return false;
  std::size_t cells = 0, filled = 0;
  for (const auto& row : t.rows) {
    for (const Cell& c : row) {
      ++cells;
      if (!c.text.empty()) ++filled;
    }
  }
  return filled >= kMinFilledCells &&
         static_cast<double>(filled) >= kMinFilledShare * static_cast<double>(cells);
}

// Whether a ruled grid has too many cells for the page ever to fill the share a table
// needs: a cell is filled by a line or a glyph in it, and each lies in one cell, or in up
// to four where its centre falls on a corner. Such grids (a mesh of rules over a page) are
// skipped before any cell is made.
bool cannot_be_filled(const Grid& grid, std::size_t glyphs) {
  if (grid.xs.size() < 2 || grid.ys.size() < 2) return false;
  const double cells =
      static_cast<double>(grid.xs.size() - 1) * static_cast<double>(grid.ys.size() - 1);
  return kMinFilledShare * cells > static_cast<double>(kMostCellsPerPoint * glyphs);
}

// The accepted tables (by grid position; rejected grids stay empty slots) and, per page
// line, the table that claimed it first.
struct Tables {
  std::vector<std::optional<Table>> by_grid;
  std::vector<std::size_t> claim;  // per line: grid index or kUnclaimed
};

// Whether the line lies between the grid's outer column edges, give or take a glyph
// reaching over a rule.
bool within_columns(const Grid& grid, const TextLine& line) {
  return line.bbox.x0 >= grid.bbox.x0 - kRuleOverhang &&
         line.bbox.x1 <= grid.bbox.x1 + kRuleOverhang;
}

// Whether one of the lines a ruled table took runs across one of its inner column rules.
// Line grouping does not see rules, so a row of cells can come out as one line; placed by
// its centre, it would put the text of several cells into one and leave the rest empty.
bool lines_cross_columns(const Grid& grid, std::span<const TextLine> lines,
                         std::span<const std::size_t> taken) {
  if (grid.xs.size() < 3) return false;
  const std::span<const double> inner(grid.xs.data() + 1, grid.xs.size() - 2);
  for (std::size_t i : taken) {
    const Rect& b = lines[i].bbox;
    // The first inner edge right of the line's left end; the line crosses it if it
    // reaches further right.
    const auto e = std::upper_bound(inner.begin(), inner.end(), b.x0);
    if (e != inner.end() && *e < b.x1) return true;
  }
  return false;
}

// The table of a borderless grid, read from the glyphs, and the page lines it takes over.
std::pair<Table, std::vector<std::size_t>> fill_from_glyphs(const Grid& grid,
                                                            GlyphCellReader& reader,
                                                            std::span<const TextLine> lines,
                                                            bool rtl);

Tables fill_tables(const std::vector<Grid>& grids, const PageGlyphs& page, const FontMap& fonts,
                   std::span<const TextLine> lines, arabic::GlyphTextCache* texts) {
  GlyphCellReader reader(page, fonts, texts);
  Tables out;
  out.by_grid.resize(grids.size());
  out.claim.assign(lines.size(), kUnclaimed);
  const bool rtl = !lines.empty() && lines.front().rtl;
  for (std::size_t gi = 0; gi < grids.size(); ++gi) {
    if (grids[gi].ruled && cannot_be_filled(grids[gi], page.glyphs.size())) continue;
    auto [table, taken] = grids[gi].ruled
                              ? tables::fill(grids[gi], lines, rtl)
                              : fill_from_glyphs(grids[gi], reader, lines, rtl);
    if (grids[gi].ruled && lines_cross_columns(grids[gi], lines, taken)) {
      // Read from the glyphs, the table holds only the part of a line inside its grid:
      // a line reaching out of the grid stays text rather than lose what lies outside.
      table.rows = glyph_cells(grids[gi], reader, rtl);
      std::erase_if(taken, [&](std::size_t i) { return !within_columns(grids[gi], lines[i]); });
    }
    if (!table_is_credible(table, taken.size())) continue;
    for (std::size_t li : taken) {
      if (li < out.claim.size() && out.claim[li] == kUnclaimed) out.claim[li] = gi;
    }
    out.by_grid[gi] = std::move(table);
  }
  return out;
}

}  // namespace

Block image_block(const PlacedImage& image, std::size_t reading_index, bool is_background) {
  return Block{ImageBlock{image, reading_index, is_background}};
}

CellGlyphs cell_glyphs(const PageGlyphs& page, const FontMap& fonts) {
  CellGlyphs out;
  out.prepared = arabic::apply_actual_text(page);
  arabic::anchor_zero_advance(out.prepared, fonts);
  out.cx.reserve(out.prepared.size());
  out.cy.reserve(out.prepared.size());
  for (const Placed& p : out.prepared) {
    out.cx.push_back(p.glyph->x + 0.5 * p.glyph->width);
    out.cy.push_back(p.glyph->y);
  }
  return out;
}

const CellGlyphs& GlyphCellReader::glyphs() {
  if (!glyphs_) glyphs_ = cell_glyphs(page_, fonts_);
  return *glyphs_;
}

arabic::GlyphTextCache* GlyphCellReader::texts() {
  if (texts_ != nullptr) return texts_;
  if (!own_texts_) own_texts_.emplace();
  return &*own_texts_;
}

// The glyphs are sorted into cells once for the whole grid, so a table of many cells
// costs no more than its glyphs.
std::vector<std::vector<Cell>> glyph_cells(const Grid& grid, GlyphCellReader& reader, bool rtl) {
  std::vector<std::vector<Cell>> rows;
  if (grid.xs.size() < 2 || grid.ys.size() < 2) return rows;
  const CellGlyphs& glyphs = reader.glyphs();
  const auto members = tables::cell_members(grid, glyphs.cx, glyphs.cy, rtl);
  const std::size_t columns = grid.xs.size() - 1;
  std::vector<const Placed*> inside;
  rows.reserve(grid.ys.size() - 1);
  for (std::size_t r = 0; r + 1 < grid.ys.size(); ++r) {
    std::vector<Cell> row;
    row.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      inside.clear();
      for (std::size_t i : members[r * columns + c]) inside.push_back(&glyphs.prepared[i]);
      std::string text;
      for (const std::vector<Placed>& line : arabic::group_pointed_into_lines(inside)) {
        if (auto built = arabic::build_line(line, reader.fonts(), reader.texts())) {
          if (!text.empty()) text += ' ';
          text += built->text;
        }
      }
      row.push_back(Cell{std::move(text), tables::cell_box(grid, r, c, rtl), r, c});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

std::pair<Table, std::vector<std::size_t>> fill_from_glyphs(const Grid& grid,
                                                            GlyphCellReader& reader,
                                                            std::span<const TextLine> lines,
                                                            bool rtl) {
  Table t;
  t.bbox = grid.bbox;
  t.confidence = grid.confidence;
  t.rows = glyph_cells(grid, reader, rtl);
  // The table takes the lines whose box overlaps its own and whose baseline lies within
  // it. A line box reaches a quarter of a type size below the baseline, so the line just
  // above a tightly set table (its title, trimmed off as not fitting the columns) overlaps
  // the table's top; its glyphs are in no cell, and taking it would lose its text.
  std::vector<std::size_t> taken;
  const Rect& g = grid.bbox;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Rect& b = lines[i].bbox;
    const double base = lines[i].baseline;
    if (b.x1 > g.x0 && b.x0 < g.x1 && b.y0 < g.y1 && b.y1 > g.y0 && base >= g.y0 &&
        base <= g.y1) {
      taken.push_back(i);
    }
  }
  return {std::move(t), std::move(taken)};
}

}  // namespace

std::pair<Table, std::vector<std::size_t>> fill_from_glyphs(const Grid& grid,
                                                            const PageGlyphs& page,
                                                            const FontMap& fonts,
                                                            std::span<const TextLine> lines,
                                                            bool rtl) {
  GlyphCellReader reader(page, fonts, nullptr);
  return fill_from_glyphs(grid, reader, lines, rtl);
}

std::pair<std::vector<Block>, Lines> assemble(
    const PageGlyphs& page, const FontMap& fonts, std::span<const PlacedImage> images,
    const Rect& page_box, const ReadingOrder* order, arabic::GlyphTextCache* texts) {
  const ImageRoles roles = classify_images(images, page_box);
  std::vector<Region> regions =
      arabic::reconstruct_regions(page, fonts, roles.figure_boxes, order, texts);

  // The page holds its lines once; text blocks list which of them they take.
  std::vector<TextLine> region_lines;
  std::size_t total = 0;
  for (const Region& r : regions) total += r.lines.size();
  region_lines.reserve(total);
  for (Region& r : regions) {
    std::move(r.lines.begin(), r.lines.end(), std::back_inserter(region_lines));
  }
  const Lines::Store all_lines =
      std::make_shared<const std::vector<TextLine>>(std::move(region_lines));

  Tables tables = fill_tables(page_grids(page), page, fonts, *all_lines, texts);

  std::vector<Block> out;
  for (std::size_t i : roles.backgrounds) out.push_back(image_block(images[i], out.size(), true));

  // Walk the regions in reading order; a table takes the place of its first claimed line.
  std::vector<bool> emitted(tables.by_grid.size(), false);
  std::vector<bool> figure_used(roles.figures.size(), false);
  std::uint32_t line_index = 0;
  for (Region& region : regions) {
    std::vector<std::uint32_t> pending;
    for (std::size_t k = 0; k < region.lines.size(); ++k) {
      const std::uint32_t li = line_index++;
      const std::size_t owner = tables.claim[li];
      if (owner == kUnclaimed) {
        pending.push_back(li);
        continue;
      }
      if (emitted[owner]) continue;
      emitted[owner] = true;
      if (!pending.empty()) {
        out.push_back(Block{text_block(all_lines, std::move(pending), region.bbox, out.size())});
        pending.clear();
      }
      out.push_back(Block{TableBlock{std::move(*tables.by_grid[owner]), out.size()}});
    }
    if (!pending.empty()) {
      out.push_back(Block{text_block(all_lines, std::move(pending), region.bbox, out.size())});
    }
    for (std::size_t f : region.figures) {
      if (f >= roles.figures.size() || figure_used[f]) continue;
      figure_used[f] = true;
      out.push_back(image_block(images[roles.figures[f]], out.size(), false));
    }
  }
  for (std::size_t f = 0; f < roles.figures.size(); ++f) {
    if (!figure_used[f]) out.push_back(image_block(images[roles.figures[f]], out.size(), false));
  }
  for (std::size_t i : roles.unplaced) out.push_back(image_block(images[i], out.size(), false));
  return {std::move(out), Lines(all_lines)};
}

}  // namespace blocks
}  // namespace velko
