// CMap::parse over arbitrary bytes, then lookups of codes the CMap mentions and of codes at
// the edges of every range. The range index must answer exactly as a visit of every range.
#include <cstddef>
#include <cstdint>

#include "font.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velko::CMap cmap = velko::CMap::parse(std::span(data, size));
  velko::CMap plain;
  plain.ranges = cmap.ranges;  // not indexed: every range is visited
  auto check = [&](std::uint32_t code) {
    if (cmap.get(code) != (cmap.chars.count(code) ? cmap.get(code) : plain.get(code))) {
      __builtin_trap();
    }
  };
  std::size_t budget = 4096;
  for (const auto& [code, text] : cmap.chars) {
    if (budget-- == 0) break;
    (void)cmap.get(code);
  }
  budget = 1024;  // the plain lookup visits every range
  for (const auto& r : cmap.ranges) {
    if (budget-- == 0) break;
    for (std::uint32_t code : {r.lo - 1, r.lo, r.lo + 1, r.hi - 1, r.hi, r.hi + 1}) check(code);
  }
  for (std::uint32_t code : {0u, 1u, 0xFFu, 0xFFFFu, 0xFFFFFFFFu}) check(code);
  return 0;
}
