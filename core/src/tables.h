// Table reconstruction: ruled tables from the page's drawn rules, borderless tables from
// rows of aligned text, and the table records the rest of the system shows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arabic.h"
#include "content.h"
#include "layout.h"
#include "types.h"

namespace velko {

// One rule after merging: its cross coordinate and its extent along the rule.
struct Boundary {
  double position = 0;  // y for a horizontal rule, x for a vertical one
  double start = 0;
  double end = 0;
};

// The skeleton of one detected table.
struct Grid {
  std::vector<double> xs;  // column edges, ascending
  std::vector<double> ys;  // row edges, descending (top first)
  Rect bbox;
  double confidence = 0;  // how much of the grid was actually drawn
  bool ruled = true;      // false for grids found from aligned text
};

// One cell of a reconstructed table.
struct Cell {
  std::string text;  // the cell's lines joined by one space
  Rect bbox;
  std::size_t row = 0;     // 0 at the top
  std::size_t column = 0;  // reading order: 0 is the rightmost cell on a right-to-left page
};

struct Table {
  std::vector<std::vector<Cell>> rows;  // top row first, cells in reading order
  Rect bbox;
  double confidence = 0;

  // Cells of the first row; 0 for a table without rows.
  std::size_t column_count() const { return rows.empty() ? 0 : rows.front().size(); }
};

// One line of boxes found by baseline, for borderless tables.
struct Row {
  std::vector<Item> items;
  double baseline = 0;  // y0 of the first box placed in the row; never updated afterwards
  double top = 0;       // largest y1 of its boxes
  double bottom = 0;    // smallest y0 of its boxes
};

namespace tables {

// ---- Ruled tables

// Grids drawn with rules, bottom of the page first.
std::vector<Grid> detect(std::span<const RuledLine> rules);

// The rules of one direction (horizontal: wider than tall) as boundaries sorted by
// position, rules whose positions lie within the merge tolerance of a boundary's first
// rule folded into it. Rules with a coordinate that is not finite have no place and are
// left out.
std::vector<Boundary> merge(std::span<const RuledLine> rules, bool horizontal);

// The upper median of the distances between consecutive boundaries; 0 for fewer than two.
double median_gap(std::span<const Boundary> horizontals);

// Runs of horizontal boundaries (ascending) close enough and overlapping enough to belong
// to one table; runs of fewer than three are dropped.
std::vector<std::vector<Boundary>> group_rows(std::span<const Boundary> horizontals,
                                              double median_gap);

// The grid of one run of horizontal boundaries and the vertical boundaries that span it;
// nothing when fewer than three rules of a direction are long enough.
std::optional<Grid> build_grid(std::span<const Boundary> group,
                               std::span<const Boundary> verticals);

// Fills a ruled grid with the page's lines; returns the table and the indices of the
// lines placed in its cells (ascending, without duplicates).
std::pair<Table, std::vector<std::size_t>> fill(const Grid& grid,
                                                std::span<const TextLine> lines, bool rtl);

// For every cell of the grid, row by row from the top and within a row in reading order
// (column 0 the rightmost when `rtl`), the indices of the points (x[i], y[i]) that lie in
// the cell's box, edges included, ascending. A point on an edge shared by two cells is in
// both; a point with a NaN coordinate is in none.
std::vector<std::vector<std::size_t>> cell_members(const Grid& grid, std::span<const double> x,
                                                   std::span<const double> y, bool rtl);

// The grid's cell boxes in the order cell_members gives them.
Rect cell_box(const Grid& grid, std::size_t row, std::size_t column, bool rtl);

// ---- Borderless tables

// Grids of text aligned in columns without rules, one item per glyph, top band first.
std::vector<Grid> detect_borderless(std::span<const Item> items);

// A glyph's box as borderless detection sees it: its advance across, its type size up from
// the baseline.
inline Item glyph_box(const Glyph& g) {
  return Item{g.x, g.x + g.width, g.y, g.y + g.style.size, g.style.size};
}

// detect_borderless of the glyphs' boxes, the boxes made as they are read.
std::vector<Grid> detect_borderless(std::span<const Glyph> glyphs);

// Whether one pass over the boxes shows that detect_borderless finds no grid among them:
// every box is finite, the rows they are made into are known without making them, and at
// most one has a hole as wide as the narrowest column gap any band may ask for. False says
// nothing. Pages of prose are told so.
bool no_borderless_grid_in_one_pass(std::span<const Item> items);

// The boxes as rows by baseline, top of the page first; boxes with equal baselines keep
// their order.
std::vector<Row> group_rows_by_baseline(std::span<const Item> items);

// join_split_rows(group_rows_by_baseline(items)), each row measured as it is filled.
std::vector<Row> rows_by_baseline_joined(std::span<const Item> items);
std::vector<Row> rows_by_baseline_joined(std::span<const Glyph> glyphs);

// Joins each row with the following ones while their baselines are close and they do not
// overlap horizontally (one table row set in pieces at slightly different heights).
std::vector<Row> join_split_rows(std::vector<Row> rows);

// The rows cut into runs of regular spacing, each of at least five rows, top first.
std::vector<std::span<const Row>> regular_bands(std::span<const Row> rows);

// The grid one band of rows holds, if any.
std::optional<Grid> grid_from_band(std::span<const Row> band);

// The column boundaries, ascending, on which enough of the rows agree that a strip at
// least `min_gap` wide between `lo` and `hi` is empty.
std::vector<double> voted_boundaries(std::span<const Row> rows, double lo, double hi,
                                     double min_gap);

// Whether the row agrees with the boundaries: it straddles none, leaves gaps at least
// `min_gap` wide where it has boxes on both sides, and occupies enough of the columns.
bool row_fits(const Row& row, std::span<const double> boundaries, double min_gap);

// Whether the row may fit some boundaries at `min_gap`: it has a hole that wide between its
// boxes. When not, row_fits is false for every three or more ascending boundaries.
bool row_may_fit(const Row& row, double min_gap);

// Whether two rows at least five apart may fit columns of that gap, as the first and last
// of a grid's rows must.
bool fitting_rows_far_enough_apart(std::span<const Row> band, double min_gap);

// Whether median_size(band) is shown, by counting the sizes below it, to be at least `size`
// (a number); false says nothing.
bool median_size_at_least(std::span<const Row> band, double size);

// A value the narrowest column gap grid_from_band asks of the band (a share of its median
// size) is at least, when one count of its sizes shows it; nothing otherwise.
std::optional<double> narrowest_gap_at_least(std::span<const Row> band);

// The upper median of the boxes' type sizes (total order), at least 1; 10 without boxes.
double median_item_size(std::span<const Item> items);

// median_item_size over all the boxes of the band's rows.
double median_size(std::span<const Row> band);

}  // namespace tables
}  // namespace velko
