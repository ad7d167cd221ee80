// Table detection on hostile and large pages: how the cost grows with the number of rules
// and glyphs. Each case runs at two or more sizes, so the growth shows beside the times.
//   bench_tables [repeat]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "content.h"
#include "font.h"
#include "tables.h"

using namespace velko;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Rect kPage{0, 0, 595, 842};

FontMap bench_fonts() {
  // Codes 1..20 are Arabic letters, 32 a space, 48..57 ASCII digits.
  std::string chars;
  int n = 0;
  char buf[64];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(buf, sizeof buf, "<%02X> <%04X>\n", 1 + i, 0x0628 + i);
    chars += buf;
    ++n;
  }
  for (int d = 0; d < 10; ++d) {
    std::snprintf(buf, sizeof buf, "<%02X> <%04X>\n", 48 + d, 0x30 + d);
    chars += buf;
    ++n;
  }
  std::snprintf(buf, sizeof buf, "<%02X> <%04X>\n", 32, 0x20);
  chars += buf;
  ++n;
  const std::string cmap = "1 begincodespacerange <00> <FF> endcodespacerange\n" +
                           std::to_string(n) + " beginbfchar\n" + chars + "endbfchar\n";
  RawFont f;
  f.info.name = "F1";
  f.info.subtype = "TrueType";
  f.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
  std::vector<RawFont> raw;
  raw.push_back(std::move(f));
  return FontMap::from_raw(std::move(raw));
}

Glyph glyph(std::uint32_t code, double x, double y, double width, double size) {
  Glyph g;
  g.style.font = "F1";
  g.style.size = size;
  g.code = code;
  g.x = x;
  g.y = y;
  g.width = width;
  return g;
}

// Best of `repeat` runs, in milliseconds.
double time_ms(int repeat, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
  }
  return best;
}

// n rules at random on an A4 page, half of them horizontal.
std::vector<RuledLine> random_rules(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> x(0, 595), y(0, 842), len(4, 600);
  std::vector<RuledLine> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = x(rng), b = y(rng), l = len(rng);
    out.push_back(i % 2 ? RuledLine{a, b, a + l, b} : RuledLine{a, b, a, b + l});
  }
  return out;
}

// Triples of horizontal rules 3 points apart, the triples 100 points apart, and as many
// vertical rules 3 points apart crossing all of them: every triple is a table candidate
// that every vertical rule spans (the case that costs rules times tables when done
// naively).
std::vector<RuledLine> crossed_triples(std::size_t n) {
  std::vector<RuledLine> out;
  const std::size_t triples = n / 6;
  const double height = static_cast<double>(triples) * 106;
  const double width = static_cast<double>(n / 2) * 3;
  for (std::size_t t = 0; t < triples; ++t) {
    for (int k = 0; k < 3; ++k) {
      const double yy = static_cast<double>(t) * 106 + 3.0 * k;
      out.push_back({0, yy, width, yy});
    }
  }
  for (std::size_t v = 0; v < n / 2; ++v) {
    const double xx = 3.0 * static_cast<double>(v);
    out.push_back({xx, -1, xx, height + 1});
  }
  return out;
}

// Rules that are no rules: NaN ends, zero length, drawn backwards, infinite.
std::vector<RuledLine> broken_rules(std::size_t n) {
  std::vector<RuledLine> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i % 800);
    switch (i % 4) {
      case 0: out.push_back({kNaN, p, 100, p}); break;
      case 1: out.push_back({p, p, p, p}); break;
      case 2: out.push_back({500, p, 100, p - 0.1}); break;
      default: out.push_back({-INFINITY, p, INFINITY, p}); break;
    }
  }
  return out;
}

// A ruled mesh of k by k cells 12 points square with one digit per cell, and one rule
// down the whole page beside it (which becomes one more, empty, column).
PageGlyphs ruled_mesh(int k) {
  PageGlyphs page;
  const double size = 12.0;
  for (int i = 0; i <= k; ++i) {
    const double p = 10 + size * i;
    page.ruled_lines.push_back({10, p, 10 + size * k, p});
    page.ruled_lines.push_back({p, 10, p, 10 + size * k});
  }
  page.ruled_lines.push_back({5, -1e6, 5, 1e6});
  for (int r = 0; r < k; ++r) {
    for (int c = 0; c < k; ++c) {
      page.glyphs.push_back(glyph(48 + static_cast<std::uint32_t>((r + c) % 10),
                                  10 + size * c + 3, 10 + size * r + 3, 5, 8));
    }
  }
  return page;
}

// A borderless table of `rows` rows and four columns of Arabic words, 14 points apart.
PageGlyphs borderless_band(int rows) {
  PageGlyphs page;
  for (int r = 0; r < rows; ++r) {
    const double y = 14.0 * (rows - r);
    for (int c = 0; c < 4; ++c) {
      for (int g = 0; g < 6; ++g) {
        page.glyphs.push_back(glyph(1 + static_cast<std::uint32_t>((r + c + g) % 20),
                                    100 + 60.0 * c + 5 * g, y, 5, 10));
      }
    }
  }
  return page;
}

// Prose: 45 lines of Arabic words in one column, no table.
PageGlyphs prose(unsigned seed) {
  PageGlyphs page;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, 99);
  for (int line = 0; line < 45; ++line) {
    double x = 560;
    const double y = 800 - 16.0 * line;
    while (x > 60) {
      const int r = pick(rng);
      const bool space = r < 15;
      const double w = space ? 3 : 5.5;
      x -= w;
      page.glyphs.push_back(glyph(space ? 32 : 1 + static_cast<std::uint32_t>(r % 20), x, y, w, 11));
    }
  }
  return page;
}

std::vector<Item> items_of(const PageGlyphs& page) {
  std::vector<Item> items;
  for (const Glyph& g : page.glyphs) {
    items.push_back({g.x, g.x + g.width, g.y, g.y + g.style.size, g.style.size});
  }
  return items;
}

std::size_t table_count(const std::vector<Block>& blocks) {
  std::size_t n = 0;
  for (const Block& b : blocks) n += std::holds_alternative<TableBlock>(b.value) ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeat = argc > 1 ? std::atoi(argv[1]) : 3;
  const FontMap fonts = bench_fonts();
  if (argc > 3 && std::string(argv[2]) == "--random-rules") {
    // For profiling detection over many rules.
    const auto rules = random_rules(static_cast<std::size_t>(std::atol(argv[3])), 7);
    std::size_t grids = 0;
    for (int i = 0; i < repeat; ++i) grids += tables::detect(rules).size();
    return grids == 0 ? 0 : 1;
  }
  if (argc > 2 && std::string(argv[2]) == "--prose-only") {
    // For profiling the cost on a page without tables.
    const auto items = items_of(prose(3));
    std::size_t grids = 0;
    for (int i = 0; i < repeat; ++i) grids += tables::detect_borderless(items).size();
    return grids == 0 ? 0 : 1;
  }
  std::printf("best of %d runs; times in ms\n\n", repeat);

  std::printf("%-44s %10s %10s %8s\n", "case", "input", "ms", "grids");
  for (std::size_t n : {10000u, 20000u, 40000u, 80000u, 160000u}) {
    const auto rules = random_rules(n, 7);
    std::size_t grids = 0;
    const double ms = time_ms(repeat, [&] { grids = tables::detect(rules).size(); });
    std::printf("%-44s %10zu %10.2f %8zu\n", "detect: random rules on a page", n, ms, grids);
  }
  for (std::size_t n : {6000u, 12000u, 24000u, 48000u}) {
    const auto rules = crossed_triples(n);
    std::size_t grids = 0;
    const double ms = time_ms(repeat, [&] { grids = tables::detect(rules).size(); });
    std::printf("%-44s %10zu %10.2f %8zu\n", "detect: every rule crossing every table", n, ms,
                grids);
  }
  for (std::size_t n : {50000u, 100000u, 200000u}) {
    const auto rules = broken_rules(n);
    std::size_t grids = 0;
    const double ms = time_ms(repeat, [&] { grids = tables::detect(rules).size(); });
    std::printf("%-44s %10zu %10.2f %8zu\n", "detect: NaN, zero, backward, infinite rules", n,
                ms, grids);
  }
  for (int k : {50, 100, 200}) {
    const PageGlyphs page = ruled_mesh(k);
    std::size_t tables_found = 0;
    const double ms = time_ms(repeat, [&] {
      tables_found = table_count(blocks::assemble(page, fonts, {}, kPage, nullptr).first);
    });
    char name[64];
    std::snprintf(name, sizeof name, "assemble: ruled mesh %dx%d, a digit a cell", k, k);
    std::printf("%-44s %10zu %10.2f %8zu\n", name, page.glyphs.size(), ms, tables_found);
  }
  for (int rows : {1250, 2500, 5000}) {
    const PageGlyphs page = borderless_band(rows);
    const auto items = items_of(page);
    std::size_t grids = 0;
    const double detect_ms =
        time_ms(repeat, [&] { grids = tables::detect_borderless(items).size(); });
    char name[64];
    std::snprintf(name, sizeof name, "detect_borderless: band of %d rows", rows);
    std::printf("%-44s %10zu %10.2f %8zu\n", name, items.size(), detect_ms, grids);
    std::size_t tables_found = 0;
    const double ms = time_ms(repeat, [&] {
      tables_found = table_count(blocks::assemble(page, fonts, {}, kPage, nullptr).first);
    });
    std::snprintf(name, sizeof name, "assemble: band of %d rows", rows);
    std::printf("%-44s %10zu %10.2f %8zu\n", name, items.size(), ms, tables_found);
  }

  // The share of a page without tables that table detection takes.
  const PageGlyphs page = prose(3);
  const auto items = items_of(page);
  const double detect_ms = time_ms(repeat * 10, [&] {
    (void)tables::detect(page.ruled_lines);
    (void)tables::detect_borderless(items);
  });
  const double assemble_ms =
      time_ms(repeat * 10, [&] { (void)blocks::assemble(page, fonts, {}, kPage, nullptr); });
  std::printf("\nprose page, %zu glyphs: table detection %.3f ms of %.3f ms assembly (%.1f %%)\n",
              page.glyphs.size(), detect_ms, assemble_ms, 100 * detect_ms / assemble_ms);
  return 0;
}
