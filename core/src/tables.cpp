#include "tables.h"

namespace velko::tables {

// Table detection is not wired in yet: no page has grids, so every page reads as text.
std::vector<Grid> detect(std::span<const RuledLine>) { return {}; }

std::pair<Table, std::vector<std::size_t>> fill(const Grid& grid, std::span<const TextLine>,
                                                bool) {
  Table t;
  t.bbox = grid.bbox;
  t.confidence = grid.confidence;
  return {std::move(t), {}};
}

std::vector<Grid> detect_borderless(std::span<const Item>) { return {}; }

}  // namespace velko::tables
