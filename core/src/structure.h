// Reading order from a tagged document's structure tree: the page's glyphs as runs, one
// per block-level element, in the order the tree states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "content.h"
#include "types.h"

namespace velko {

// One run of content: glyph-index ranges [start, end) that belong to one element.
struct StructRun {
  std::string role;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t depth = 0;
};

struct ReadingOrder {
  std::vector<StructRun> runs;  // in tree order, none with empty ranges

  // The page's reading order from the structure tree, or nothing when the page's tagging
  // does not cover enough of its glyphs.
  static std::optional<ReadingOrder> from_structure(std::span<const StructElement> elements,
                                                    std::uint32_t page,
                                                    std::span<const McidSpan> spans,
                                                    std::size_t glyph_count);
};

}  // namespace velko
