#include "structure.h"

namespace velko {

// Tagged reading order is not wired in yet: every page is laid out by geometry.
std::optional<ReadingOrder> ReadingOrder::from_structure(std::span<const StructElement>,
                                                         std::uint32_t,
                                                         std::span<const McidSpan>,
                                                         std::size_t) {
  return std::nullopt;
}

}  // namespace velko
