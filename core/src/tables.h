// Table reconstruction: ruled tables from the page's drawn rules, borderless tables from
// rows of aligned text, and the table records the rest of the system shows.
#pragma once

#include <cstddef>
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

namespace tables {

// Grids drawn with rules, bottom of the page first.
std::vector<Grid> detect(std::span<const RuledLine> rules);

// Fills a ruled grid with the page's lines; returns the table and the indices of the
// lines placed in its cells (ascending, without duplicates).
std::pair<Table, std::vector<std::size_t>> fill(const Grid& grid,
                                                std::span<const TextLine> lines, bool rtl);

// Grids of text aligned in columns without rules, one item per glyph, top band first.
std::vector<Grid> detect_borderless(std::span<const Item> items);

}  // namespace tables
}  // namespace velko
