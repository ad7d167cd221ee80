// glyph_unicode, glyph_outline and the simple-font kashida reading over arbitrary bytes: a
// TrueType program must never crash, over-read or take unbounded time. Tables located once
// must read exactly as tables looked up for each glyph.
#include <cstddef>
#include <cstdint>

#include "truetype.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> font(data, size);
  const velko::TrueTypeTables tables(font);
  velko::GlyphUnicode map = velko::glyph_unicode(font);
  std::size_t budget = 256;
  map.for_each([&](std::uint16_t g, char32_t) {
    if (budget > 0) {
      --budget;
      if (tables.outline(g) != velko::glyph_outline(font, g)) __builtin_trap();
    }
  });
  for (std::uint16_t g : {0, 1, 2, 0xFFFE, 0xFFFF}) {
    if (tables.outline(g) != velko::glyph_outline(font, g)) __builtin_trap();
  }
  for (const char* tag : {"cmap", "head", "loca", "glyf", "maxp"}) {
    auto t = velko::table(font, tag);
    const auto& located = std::string_view(tag) == "cmap"   ? tables.cmap
                          : std::string_view(tag) == "head" ? tables.head
                          : std::string_view(tag) == "loca" ? tables.loca
                          : std::string_view(tag) == "glyf" ? tables.glyf
                                                            : tables.maxp;
    if (t.has_value() != located.has_value() || (t && t->data() != located->data())) __builtin_trap();
  }
  const auto glyphs = velko::simple_code_glyphs(tables);
  for (std::uint16_t g : glyphs) {
    if (g != 0) (void)velko::is_baseline_bar(tables, g);
  }
  return 0;
}
