#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "layout.h"

using velko::Item;
using namespace velko::layout;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A glyph box as region reconstruction builds it from an upright glyph.
Item glyph(double x, double y, double w, double size) {
  return Item{x, x + w, y - 0.25 * size, y + 0.75 * size, size};
}

// `lines` lines of text from x0 to x1 (glyphs 5 wide), baselines `pitch` apart downwards.
void column(std::vector<Item>& out, double x0, double x1, double top, int lines,
            double pitch, double size) {
  for (int l = 0; l < lines; ++l) {
    for (double x = x0; x + 5 <= x1 + 1e-9; x += 5) out.push_back(glyph(x, top - l * pitch, 5, size));
  }
}

// Which of the two sets each group belongs to: 0 for indices < split, 1 otherwise; -1 mixed.
std::vector<int> sides(const std::vector<Group>& groups, std::size_t split) {
  std::vector<int> s;
  for (const Group& g : groups) {
    int side = g.front() < split ? 0 : 1;
    for (std::size_t i : g) {
      if ((i < split ? 0 : 1) != side) side = -1;
    }
    s.push_back(side);
  }
  return s;
}

void expect_partition(const std::vector<Group>& groups, std::size_t n) {
  std::vector<int> seen(n, 0);
  for (const Group& g : groups) {
    EXPECT_FALSE(g.empty());
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    for (std::size_t i : g) {
      ASSERT_LT(i, n);
      ++seen[i];
    }
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
}

}  // namespace

TEST(Layout, TotalOrder) {
  const double ordered[] = {-kNaN, -kInf, -1.0, -0.0, 0.0, 1e-300, 1.0, kInf, kNaN};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      EXPECT_EQ(total_less(ordered[i], ordered[j]), i < j) << i << " " << j;
    }
  }
}

TEST(Layout, MedianSize) {
  struct Case {
    std::vector<double> sizes;
    double median;
  };
  const Case cases[] = {
      {{8, 10, 12, 14}, 12},   {{14, 8, 12}, 12},  {{7}, 7},
      {{0, 0, 0}, 10},         {{-3}, 10},         {{kNaN}, 10},
      {{kNaN, 5, 7}, 7},       {{5, 7, -kNaN}, 5}, {{kInf, 1, 2}, 2},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    Group g;
    for (double s : c.sizes) {
      g.push_back(items.size());
      items.push_back(Item{0, 1, 0, 1, s});
    }
    EXPECT_EQ(median_size(items, g), c.median);
  }
}

TEST(Layout, WidestGap) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> intervals;
    double min_side;
    std::optional<Gap> gap;
  };
  const Case cases[] = {
      {"single", {{0, 10}}, 0, std::nullopt},
      {"overlap", {{0, 10}, {5, 20}}, 0, std::nullopt},
      {"touching", {{0, 10}, {10, 20}}, 0, std::nullopt},
      {"one gap", {{0, 10}, {15, 20}}, 0, Gap{5, 10}},
      {"unsorted input", {{15, 20}, {0, 10}}, 0, Gap{5, 10}},
      {"widest wins", {{0, 10}, {12, 20}, {30, 40}}, 0, Gap{10, 20}},
      {"equal gaps lowest wins", {{0, 10}, {20, 30}, {40, 50}}, 0, Gap{10, 10}},
      {"reach spans nested box", {{0, 50}, {10, 20}, {60, 70}}, 0, Gap{10, 50}},
      {"side before too short", {{0, 4}, {10, 20}}, 5, std::nullopt},
      {"sides exactly enough", {{0, 5}, {10, 15}}, 5, Gap{5, 5}},
      {"side after too short", {{0, 10}, {15, 19}}, 5, std::nullopt},
      {"nan high skipped", {{0, 10}, {5, kNaN}, {20, 30}}, 0, Gap{10, 10}},
      {"nan low sorts last", {{0, 10}, {kNaN, 12}, {20, 30}}, 0, Gap{10, 10}},
      {"infinite", {{-kInf, 10}, {20, kInf}}, 0, Gap{10, 10}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    Group g;
    for (auto [lo, hi] : c.intervals) {
      g.push_back(items.size());
      items.push_back(Item{lo, hi, 0, 1, 10});
    }
    const auto got = widest_gap(items, g, Axis::Horizontal, c.min_side);
    ASSERT_EQ(got.has_value(), c.gap.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->width, c.gap->width) << c.name;
      EXPECT_EQ(got->start, c.gap->start) << c.name;
    }
    // The same intervals on the vertical axis give the same answer.
    std::vector<Item> turned;
    for (const Item& it : items) turned.push_back(Item{0, 1, it.x0, it.x1, 10});
    EXPECT_EQ(widest_gap(turned, g, Axis::Vertical, c.min_side).has_value(), c.gap.has_value())
        << c.name;
  }
}

TEST(Layout, SmallInputsAreOneGroup) {
  EXPECT_TRUE(segment({}, true).empty());
  for (std::size_t n = 1; n <= 3; ++n) {
    // Far apart: they would be cut if they were enough to be cut.
    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back(glyph(i * 500.0, i * 500.0, 5, 10));
    const auto groups = segment(items, false);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].size(), n);
  }
}

TEST(Layout, Columns) {
  struct Case {
    const char* name;
    double left_width;  // left column width
    double gutter;
    int lines;
    double size;
    bool rtl;
    std::vector<int> order;  // expected sides; {-1} means one mixed group
  };
  const Case cases[] = {
      // 3 lines are shorter than 8 sizes: the gutter must be 1.5 sizes
      {"ltr left first", 100, 15, 3, 10, false, {0, 1}},
      {"rtl right first", 100, 15, 3, 10, true, {1, 0}},
      {"gutter just short", 100, 14.9, 3, 10, false, {-1}},
      // 8 lines and more make a tall group: 0.9 sizes suffice
      {"tall group narrow gutter", 100, 9, 8, 10, true, {1, 0}},
      {"tall group gutter too narrow", 100, 8.9, 8, 10, true, {-1}},
      // a one-word column is narrower than five sizes
      {"narrow column not cut", 45, 30, 3, 10, false, {-1}},
      {"column exactly five sizes", 50, 30, 3, 10, false, {0, 1}},
      // zero sizes are measured as 10
      {"zero sizes", 100, 15, 3, 0, true, {1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    // Glyph boxes are drawn with a fixed 10-point box height so zero sizes keep geometry.
    column(items, 0, c.left_width, 100, c.lines, 12, 10);
    const std::size_t split = items.size();
    column(items, c.left_width + c.gutter, c.left_width + c.gutter + 100, 100, c.lines, 12, 10);
    for (Item& it : items) it.size = c.size;
    const auto groups = segment(items, c.rtl);
    expect_partition(groups, items.size());
    if (c.order == std::vector<int>{-1}) {
      EXPECT_EQ(groups.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(sides(groups, split), c.order) << c.name;
    }
  }
}

TEST(Layout, Rows) {
  struct Case {
    const char* name;
    double band;  // white space between the two paragraphs' boxes
    bool split;
  };
  const Case cases[] = {
      {"wide band", 30, true},
      {"band of exactly one size", 10, true},
      {"band under one size", 9.99, false},
      {"touching", 0, false},
      {"overlapping", -3, false},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    // Lines 10 apart: boxes touch, so a paragraph is never split inside.
    column(items, 0, 40, 200, 2, 10, 10);
    const std::size_t split = items.size();
    const double lower_top = 200 - 10 - 2.5 - c.band - 7.5;  // lower line's box top = upper bottom - band
    column(items, 0, 40, lower_top, 2, 10, 10);
    const auto groups = segment(items, true);
    expect_partition(groups, items.size());
    if (c.split) {
      EXPECT_EQ(sides(groups, split), (std::vector<int>{0, 1})) << c.name;  // upper first
    } else {
      EXPECT_EQ(groups.size(), 1u) << c.name;
    }
  }
}

TEST(Layout, EqualColumnAndRowGapsCutHorizontally) {
  struct Case {
    double right_x;  // where the right-hand boxes start; the row gap is 20
    bool rtl;
    std::vector<Group> groups;
  };
  const Case cases[] = {
      {70, false, {{2, 3}, {0, 1}}},  // column gap 20 == row gap 20: rows, upper first
      {70, true, {{2, 3}, {0, 1}}},
      {71, false, {{0, 2}, {1, 3}}},  // column gap 21 > 20: columns, left first
      {71, true, {{1, 3}, {0, 2}}},   // right first
  };
  for (const Case& c : cases) {
    const std::vector<Item> items = {
        {0, 50, 0, 10, 10},
        {c.right_x, c.right_x + 50, 0, 10, 10},
        {0, 50, 30, 40, 10},
        {c.right_x, c.right_x + 50, 30, 40, 10},
    };
    EXPECT_EQ(segment(items, c.rtl), c.groups) << c.right_x << " " << c.rtl;
  }
}

TEST(Layout, DepthLimit) {
  // 40 rows of four glyphs, equal bands between them: each cut peels off the lowest row,
  // so the chain of cuts goes as deep as it may and the rest stays whole.
  std::vector<Item> items;
  const int rows = 40;
  for (int r = 0; r < rows; ++r) {
    for (int k = 0; k < 4; ++k) items.push_back(glyph(k * 5.0, r * 30.0, 5, 10));
  }
  const auto groups = segment(items, false);
  expect_partition(groups, items.size());
  ASSERT_EQ(groups.size(), kMaxDepth + 1);
  // The first group is everything above the 24 peeled rows, top rows included.
  EXPECT_EQ(groups[0].size(), (rows - kMaxDepth) * 4u);
  EXPECT_EQ(groups[0].front(), kMaxDepth * 4u);
  // Then the peeled rows, upper first.
  for (std::size_t g = 1; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g], (Group{(kMaxDepth - g) * 4, (kMaxDepth - g) * 4 + 1,
                                (kMaxDepth - g) * 4 + 2, (kMaxDepth - g) * 4 + 3}));
  }
}

TEST(Layout, NestedLayoutsPartitionEverything) {
  // Recursive quadrants: columns in rows in columns, several levels deep.
  std::vector<Item> items;
  std::function<void(double, double, double, double, int)> fill =
      [&](double x0, double y0, double x1, double y1, int level) {
        if (level == 0 || x1 - x0 < 60) {
          column(items, x0, x1, y1 - 8, 3, 10, 10);
          return;
        }
        const double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
        fill(x0, y0, mx - 10, my - 12, level - 1);
        fill(mx + 10, y0, x1, my - 12, level - 1);
        fill(x0, my + 12, mx - 10, y1, level - 1);
        fill(mx + 10, my + 12, x1, y1, level - 1);
      };
  fill(0, 0, 2000, 2000, 5);
  const auto groups = segment(items, true);
  expect_partition(groups, items.size());
  EXPECT_GT(groups.size(), 100u);
}

TEST(Layout, BadCoordinatesNeverBreakThePartition) {
  std::mt19937 rng(7);
  const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1e308, -1e308};
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items;
    const int n = 4 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      auto pick = [&](double normal) {
        return rng() % 5 == 0 ? specials[rng() % std::size(specials)] : normal;
      };
      const double x = static_cast<double>(rng() % 500), y = static_cast<double>(rng() % 700);
      items.push_back(Item{pick(x), pick(x + 5), pick(y), pick(y + 10), pick(10)});
    }
    const auto groups = segment(items, round % 2 == 0);
    expect_partition(groups, items.size());
  }
}

TEST(Layout, ManyGlyphsOnOneLine) {
  std::vector<Item> items;
  for (int i = 0; i < 60000; ++i) items.push_back(glyph(i * 5.0, 100, 5, 10));
  for (int i = 0; i < 5000; ++i) items.push_back(glyph(i * 5.0, 100, 0, 0));  // zero-width
  const auto t0 = std::chrono::steady_clock::now();
  const auto groups = segment(items, true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  expect_partition(groups, items.size());
  EXPECT_EQ(groups.size(), 1u);
  EXPECT_LT(ms, 2000);
}

namespace {

// The segmentation written the plain way, re-sorting every group at every step with the
// public widest_gap; the engine keeps sorted orders across the recursion instead and must
// give the very same groups.
void reference_cut(std::span<const Item> items, Group group, bool rtl, std::size_t depth,
                   std::vector<Group>& out) {
  if (group.empty()) return;  // nothing makes no group
  if (depth >= kMaxDepth || group.size() <= 3) {
    out.push_back(group);
    return;
  }
  const double m = median_size(items, group);
  double top = NAN, bottom = NAN;
  for (std::size_t i : group) {
    if (!std::isnan(items[i].y1) && (std::isnan(top) || items[i].y1 > top)) top = items[i].y1;
    if (!std::isnan(items[i].y0) && (std::isnan(bottom) || items[i].y0 < bottom)) {
      bottom = items[i].y0;
    }
  }
  const double height = top - bottom;
  std::optional<Gap> column;
  if (height >= 1.8 * m) column = widest_gap(items, group, Axis::Horizontal, 5 * m);
  if (column && rtl) {
    Group by_y = group;
    std::stable_sort(by_y.begin(), by_y.end(), [&](std::size_t a, std::size_t b) {
      return total_less(items[a].y0, items[b].y0);
    });
    if (splits_verses(items, by_y, *column, m)) column.reset();
  }
  const std::optional<Gap> row = widest_gap(items, group, Axis::Vertical, 0);
  const double t = height < 8 * m ? 1.5 * m : 0.9 * m;
  int chosen = 0;  // 1 vertical cut, 2 horizontal cut
  if (column && row) {
    chosen = (column->width >= t && column->width > row->width) ? 1
             : row->width >= m                                   ? 2
             : column->width >= t                                ? 1
                                                                 : 0;
  } else if (column) {
    chosen = column->width >= t ? 1 : 0;
  } else if (row) {
    chosen = row->width >= m ? 2 : 0;
  }
  if (chosen == 0) {
    out.push_back(group);
    return;
  }
  const double start = chosen == 1 ? column->start : row->start;
  Group low, high;
  for (std::size_t i : group) {
    ((chosen == 1 ? items[i].x1 : items[i].y1) <= start ? low : high).push_back(i);
  }
  if (low.empty() || high.empty()) {
    out.push_back(group);
    return;
  }
  const bool high_first = chosen == 2 || rtl;
  reference_cut(items, high_first ? high : low, rtl, depth + 1, out);
  reference_cut(items, high_first ? low : high, rtl, depth + 1, out);
}

// The plain recursion's groups for the whole page.
std::vector<Group> plain_segments(const std::vector<Item>& items, bool rtl) {
  Group all(items.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<Group> out;
  reference_cut(items, all, rtl, 0, out);
  return out;
}

}  // namespace

TEST(Layout, SegmentMatchesThePlainRecursion) {
  std::mt19937 rng(1234);
  const double specials[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0};
  for (int round = 0; round < 300; ++round) {
    // Pages of a few columns of lines, words of random widths, some equal gaps, and now
    // and then a coordinate that is not a number.
    std::vector<Item> items;
    const int columns = 1 + static_cast<int>(rng() % 3);
    const int lines = 1 + static_cast<int>(rng() % 12);
    const double size = 6 + static_cast<double>(rng() % 10);
    for (int c = 0; c < columns; ++c) {
      for (int l = 0; l < lines; ++l) {
        double x = 50 + 200.0 * c;
        const double y = 700 - l * size * (1.2 + (rng() % 3) * 0.5);
        const int words = 1 + static_cast<int>(rng() % 5);
        for (int w = 0; w < words; ++w) {
          const double width = size * (1 + rng() % 4);
          items.push_back(Item{x, x + width, y - 0.25 * size, y + 0.75 * size, size});
          x += width + size * (rng() % 2 ? 0.3 : 1.0);
        }
      }
    }
    if (round % 5 == 0 && !items.empty()) {
      Item& it = items[rng() % items.size()];
      const double v = specials[rng() % 5];
      switch (rng() % 4) {
        case 0: it.x0 = v; break;
        case 1: it.x1 = v; break;
        case 2: it.y0 = v; break;
        default: it.y1 = v; break;
      }
    }
    for (bool rtl : {false, true}) {
      EXPECT_EQ(segment(items, rtl), plain_segments(items, rtl))
          << "round " << round << " rtl " << rtl;
    }
  }
}

// Pages of single glyphs as a page gives them: words whose glyphs touch or overlap
// (written left to right or right to left, kerned, now and then of another size or on a
// raised baseline), verse-like paired lines, figures, inverted and non-finite boxes.
// Segmentation works on runs of touching glyphs and must give the groups the plain
// recursion over single glyphs gives.
TEST(Layout, SegmentOverRunsMatchesThePlainRecursionOverGlyphs) {
  std::mt19937 rng(99);
  const double specials[] = {NAN, INFINITY, -INFINITY, -0.0};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 400; ++round) {
    std::vector<Item> items;
    // Gutters and line spacing around the thresholds, in steps of a tenth of the size.
    const int columns = 1 + pick(3);
    const int lines = 1 + pick(14);
    const double size = 6 + pick(8);
    const double gutter = size * 0.1 * (5 + pick(60));
    const double width = 40 + 10 * pick(15);
    const double pitch = size * 0.1 * (10 + pick(15));
    for (int l = 0; l < lines; ++l) {
      const double y = 700 - l * pitch - (pick(6) == 0 ? size * 0.1 * pick(10) : 0);
      for (int c = 0; c < columns; ++c) {
        const double left = 40 + c * (width + gutter);
        double x = left + (pick(4) == 0 ? size * pick(6) : 0);
        while (x < left + width) {
          const int glyphs = 1 + pick(7);
          const bool rtl_word = pick(2) == 0;
          // A word in a larger type now and then (a heading, a marker): medians move. Some
          // pages mix dozens of sizes.
          const double word_size = round % 7 == 0 ? size + 0.25 * pick(40)
                                   : pick(3) == 0  ? size * 1.5
                                                   : size;
          std::vector<Item> word;
          for (int g = 0; g < glyphs; ++g) {
            const double w = 0.5 * (1 + pick(2 * static_cast<int>(size)));
            const double s = pick(12) == 0 ? word_size + 2 : word_size;
            const double base = pick(15) == 0 ? y + 0.5 : y;
            word.push_back(glyph(x, base, w, s));
            x += w - (pick(8) == 0 ? 0.5 : 0.0);  // now and then kerned into the next
          }
          if (rtl_word) std::reverse(word.begin(), word.end());
          items.insert(items.end(), word.begin(), word.end());
          x += size * (pick(3) == 0 ? 0.0 : 0.3 + pick(2));
        }
      }
    }
    // A word turned a quarter: its glyphs' boxes share their height (the advance) while
    // their sizes differ.
    if (pick(2) == 0) {
      double x = 40 + pick(200);
      const double y = 700 - pitch * pick(lines + 1);
      for (int g = 2 + pick(6); g > 0; --g) {
        const double s = pick(2) ? size : size * 1.5;
        items.push_back(Item{x, x + s, y - 0.25 * 5, y + 0.75 * 5, s});
        x += s;
      }
    }
    for (int f = pick(3); f > 0; --f) {
      const double x0 = 40 + pick(300), y0 = 300 + pick(300);
      items.push_back(Item{x0, x0 + 20 + pick(80), y0, y0 + 20 + pick(80), size});
    }
    if (!items.empty() && round % 4 == 0) {
      Item& it = items[rng() % items.size()];
      const double v = specials[pick(4)];
      switch (pick(5)) {
        case 0: it.x0 = v; break;
        case 1: it.x1 = v; break;
        case 2: it.y0 = v; break;
        case 3: it.size = v; break;
        default: std::swap(it.x0, it.x1); break;
      }
    }
    for (bool rtl : {false, true}) {
      ASSERT_EQ(segment(items, rtl), plain_segments(items, rtl))
          << "round " << round << " rtl " << rtl;
    }
  }
}

// Two columns 20 apart, and inside the left one a word turned a quarter whose glyphs,
// all of one height, are mostly twice the type size: the group's median size is 20, so
// the gutter (under 1.5 sizes) is no column gap. Merging glyphs of different sizes into
// one run would count them all at the first glyph's size and cut the columns apart.
TEST(Layout, RunsOfMixedSizesKeepEverySize) {
  std::vector<Item> items;
  column(items, 0, 100, 700, 6, 12, 10);
  column(items, 120, 220, 700, 6, 12, 10);
  for (int g = 0; g < 250; ++g) {
    const double x = 0.1 * g, s = g == 0 ? 10 : 20;
    items.push_back(Item{x, x + s, 694 - 1.25, 694 + 3.75, s});
  }
  const std::vector<Group> expected = plain_segments(items, false);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(segment(items, false), expected);
}

namespace {

// A block of `columns` columns of `lines` lines in one type size, glyphs half a size wide,
// words a third of a size apart; the first line of each column is full, so the gutters
// show across the block exactly as wide as asked. Lines are written one after the other
// across the columns (`across`) or column by column, so a line's words and the next
// column's words on the same baseline follow each other in the glyph order.
struct Block {
  double size;
  int columns;
  int lines;
  double pitch;   // in sizes
  double gutter;  // in sizes
  double width;   // of a column, in sizes
};

void add_block(std::vector<Item>& items, const Block& b, double top, bool across,
               std::mt19937& rng) {
  const double s = b.size;
  auto add_line = [&](int c, int l) {
    const double left = 40 + c * (b.width + b.gutter) * s;
    const double right = left + b.width * s;
    const double y = top - l * b.pitch * s;
    double x = left;
    while (x + 0.5 * s <= right + 1e-9) {
      items.push_back(glyph(x, y, 0.5 * s, s));
      x += 0.5 * s;
      if (l > 0 && rng() % 4 == 0) x += s / 3;  // a word space
    }
  };
  if (across) {
    for (int l = 0; l < b.lines; ++l) {
      for (int c = 0; c < b.columns; ++c) add_line(c, l);
    }
  } else {
    for (int c = 0; c < b.columns; ++c) {
      for (int l = 0; l < b.lines; ++l) add_line(c, l);
    }
  }
}

}  // namespace

// Segmentation joins the words of a line into one run only where the space between them
// can never be a column gap, in any group: narrower than the narrowest column gap measured
// in the smallest type size on the page. Blocks whose gutters lie around 0.9 and 1.5 of
// their own size, in tall and short groups, in the page's type and in a smaller one (a
// footnote set in columns), with now and then a few tiny glyphs elsewhere on the page, must
// be cut as the plain recursion over single glyphs cuts them.
TEST(Layout, WordsJoinOnlyAcrossSpacesNoColumnGapCanBe) {
  std::mt19937 rng(2024);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const double sizes[] = {6, 8, 10, 12};
  int cut_within_a_line = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Item> items;
    double top = 700;
    for (int k = 1 + pick(3); k > 0; --k) {
      Block b;
      b.size = sizes[pick(4)];
      b.columns = 2 + pick(2);
      b.lines = 2 + pick(11);
      b.pitch = pick(2) ? 1.0 : 1.2;
      b.gutter = 0.8 + 0.02 * pick(41);
      b.width = 6 + pick(10);
      add_block(items, b, top, pick(4) != 0, rng);
      top -= (b.lines * b.pitch + 2 + pick(3)) * b.size;
    }
    for (int k = pick(4) == 0 ? 1 + pick(12) : 0; k > 0; --k) {
      items.push_back(glyph(20 + 3 * k, 40, 0.5, 0.5 + 0.5 * pick(3)));  // tiny glyphs
    }
    for (bool rtl : {false, true}) {
      const std::vector<Group> expected = plain_segments(items, rtl);
      ASSERT_EQ(segment(items, rtl), expected) << "round " << round << " rtl " << rtl;
      // Count the pages where some group holds part of a line: a gutter was cut.
      for (const Group& g : expected) {
        const Item& last = items[g.back()];
        if (g.back() + 1 < items.size() && items[g.back() + 1].y0 == last.y0 &&
            std::find(g.begin(), g.end(), g.back() + 1) == g.end()) {
          ++cut_within_a_line;
          break;
        }
      }
    }
  }
  // The cases must reach the threshold: many pages have gutters cut between words that
  // follow each other on one baseline.
  EXPECT_GT(cut_within_a_line, 100);
}

// Vocalised text written right to left: marks above and below their letters come between
// the letters in glyph order, most meeting their line, some clear of it, some in another
// size; lines tight enough that marks meet the next line; one or two sides with gutters
// from narrow to wide, ragged like hemistichs, and now and then a heading centred between
// them. The groups must be those of the plain recursion over single glyphs, and the verse
// test must see through the runs to the lines.
TEST(Layout, VocalisedPagesSegmentAsThePlainRecursion) {
  std::mt19937 rng(4242);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const double raise[] = {0.5, 0.8, 1.0, 1.3, -0.6, -1.2};
  int verse_pages = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Item> items;
    const double size = 8 + pick(8);
    const int lines = 2 + pick(12);
    const double pitch = size * (1.0 + 0.1 * pick(8));
    const int sides = 1 + pick(2);
    const double gutter = size * (0.5 + 0.25 * pick(24));
    const double width = size * (6 + pick(14));
    const int marks = pick(2) == 0 ? 3 : 0;  // one letter in this many carries a mark
    for (int l = 0; l < lines; ++l) {
      const double y = 700 - l * pitch;
      if (sides == 2 && pick(5) == 0) {
        const double centre = 40 + width + 0.5 * gutter;
        items.push_back(glyph(centre - size, y, 2 * size, size));
        continue;
      }
      for (int c = sides - 1; c >= 0; --c) {
        const double left = 40 + c * (width + gutter);
        const double end = left + size * pick(4);  // ragged at the end of the line
        double x = left + width;
        while (x > end + size) {
          for (int g = 1 + pick(6); g > 0 && x > end; --g) {
            const double w = size * (0.3 + 0.1 * pick(5));
            x -= w;
            items.push_back(glyph(x, y, w, size));
            if (marks > 0 && pick(marks) == 0) {
              const double s = pick(8) == 0 ? 0.7 * size : size;
              items.push_back(glyph(x + 0.25 * w, y + raise[pick(6)] * size, 0.5 * w, s));
            }
          }
          x -= pick(3) == 0 ? 0.0 : size * 0.3;
        }
      }
    }
    const std::vector<Group> ltr = plain_segments(items, false);
    const std::vector<Group> rtl = plain_segments(items, true);
    ASSERT_EQ(segment(items, false), ltr) << "round " << round;
    ASSERT_EQ(segment(items, true), rtl) << "round " << round;
    if (ltr.size() != rtl.size()) ++verse_pages;  // a gutter cut one way, not the other
  }
  // Many pages must be read as verse on a right-to-left page, for the test to reach it.
  EXPECT_GT(verse_pages, 20);
}

// A group's median can be smaller than most sizes on the page: where small boxes outnumber
// the others in it, or where the run's own boxes do. Boxes that follow each other on a line
// must then not be joined across a space that group cuts.
TEST(Layout, RunsNeverSpanTheCutOfASmallMedian) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::vector<Group> groups;
  };
  const Case cases[] = {
      // Three tiny boxes and two letters 2 apart: the median is 1, the letters' gap a column.
      {"small boxes outnumber the pair",
       {{0, 5, 0, 10, 10}, {7, 12, 0, 10, 10}, {1, 2, 2, 3, 1}, {8, 9, 2, 3, 1}, {9, 10, 5, 6, 1}},
       {{0, 2}, {1, 3, 4}}},
      // A word of three small letters with two larger boxes: the median is the word's size 2,
      // and the space of 4 before its last letter is a column gap.
      {"the run's own letters make the median",
       {{0, 6, 0, 2, 2}, {6, 12, 0, 2, 2}, {16, 28, 0, 2, 2}, {0, 12, 0, 5, 10}, {16, 28, 0, 5, 10}},
       {{0, 1, 3}, {2, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<Item> items = c.items;
    EXPECT_EQ(plain_segments(items, false), c.groups) << c.name;
    EXPECT_EQ(segment(items, false), c.groups) << c.name;
  }
}

// Boxes on a coarse grid of coordinates with signed zeros, infinities and NaN among them,
// mostly on shared lines of one size so that they join into runs: ties in every order,
// runs whose ends are equal but differently signed, degenerate and inverted boxes. The
// groups must be those of the plain recursion, bit for bit in their order.
TEST(Layout, DegenerateBoxesSegmentAsThePlainRecursion) {
  std::mt19937 rng(31337);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const double xs[] = {-0.0, 0.0, -20, -10, 3, 5, 8, 12, 20, 30, 60, 61, 90, 140};
  const double odd[] = {kNaN, -kNaN, kInf, -kInf, -0.0, 0.0};
  const double sizes[] = {0.5, 1, 2, 3, -1, 0.0, kNaN};  // few and small: medians sink
  for (int round = 0; round < 3000; ++round) {
    std::vector<Item> items;
    const int n = 4 + pick(40);
    const double size = pick(8) == 0 ? odd[pick(6)] : 2.0 + pick(10);
    for (int i = 0; i < n; ++i) {
      const double y = 10.0 * pick(6) + (pick(10) == 0 ? -0.0 : 0.0);
      Item it{xs[pick(14)], 0, y, y + 8, size};
      it.x1 = it.x0 + (pick(6) == 0 ? 0.0 : 2.0 + pick(12));
      if (pick(8) == 0) it.size = sizes[pick(7)];
      switch (pick(16)) {
        case 0: it.x0 = odd[pick(6)]; break;
        case 1: it.x1 = odd[pick(6)]; break;
        case 2: it.y0 = odd[pick(6)]; break;
        case 3: it.y1 = odd[pick(6)]; break;
        case 4: std::swap(it.x0, it.x1); break;
        default: break;
      }
      items.push_back(it);
    }
    for (bool rtl : {false, true}) {
      ASSERT_EQ(segment(items, rtl), plain_segments(items, rtl))
          << "round " << round << " rtl " << rtl;
    }
  }
}

namespace {

// A line from x0 to x1 of glyphs 5 wide on baseline y.
void line(std::vector<Item>& out, double x0, double x1, double y, double size = 10) {
  for (double x = x0; x + 5 <= x1 + 1e-9; x += 5) out.push_back(glyph(x, y, 5, size));
}

// The lines each group holds, as the baselines of its items (one per line).
std::vector<std::vector<double>> group_baselines(const std::vector<Group>& groups,
                                                 const std::vector<Item>& items) {
  std::vector<std::vector<double>> out;
  for (const Group& g : groups) {
    std::vector<double> b;
    for (std::size_t i : g) {
      const double y = items[i].y0 + 0.25 * items[i].size;
      if (std::find(b.begin(), b.end(), y) == b.end()) b.push_back(y);
    }
    out.push_back(b);
  }
  return out;
}

}  // namespace

// Verse set as two hemistichs side by side, with centred headings between its verses, on
// a right-to-left page: the gutter between the hemistichs is not cut, so every heading
// stays above its verses and every verse is one line read right then left.
TEST(Layout, VerseIsNotCutIntoColumns) {
  std::vector<Item> items;
  double y = 700;
  for (int poem = 0; poem < 2; ++poem) {
    line(items, 285, 315, y);  // a heading narrower than the gutter, centred in it
    y -= 20;
    for (int verse = 0; verse < 3; ++verse) {
      line(items, 345, 480 - 10 * verse, y);  // right hemistich
      line(items, 120 + 15 * verse, 265, y);  // left hemistich
      y -= 20;
    }
  }
  const auto groups = segment(items, true);
  expect_partition(groups, items.size());
  // Rows are 20 apart with boxes 10 tall: every row is its own group, in page order.
  std::vector<double> order;
  for (const auto& b : group_baselines(groups, items)) {
    ASSERT_EQ(b.size(), 1u);
    order.push_back(b.front());
  }
  ASSERT_EQ(order.size(), 8u);
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
  // A verse row is one group holding both hemistichs.
  for (const Group& g : groups) {
    const bool right = std::any_of(g.begin(), g.end(), [&](std::size_t i) { return items[i].x0 >= 345; });
    const bool left = std::any_of(g.begin(), g.end(), [&](std::size_t i) { return items[i].x1 <= 265; });
    EXPECT_EQ(right, left);
  }
}

TEST(Layout, VerseOrColumns) {
  struct Case {
    const char* name;
    bool rtl;
    double gutter;     // between the sides
    bool ragged;       // lines of different lengths
    int lines_right;
    int lines_left;
    bool verse;
  };
  const Case cases[] = {
      {"hemistichs across a wide gutter", true, 60, true, 4, 4, true},
      {"the same on a left-to-right page", false, 60, true, 4, 4, false},
      {"justified columns", true, 60, false, 4, 4, false},
      {"columns of unequal length", true, 60, true, 6, 4, false},
      {"narrow gutter", true, 20, true, 4, 4, false},
  };
  for (const Case& c : cases) {
    std::vector<Item> items;
    for (int l = 0; l < std::max(c.lines_right, c.lines_left); ++l) {
      const double y = 700 - 12.0 * l;
      const double cut = c.ragged ? 10.0 * (l % 3) : 0;
      if (l < c.lines_right) line(items, 300 + cut, 450, y);
      if (l < c.lines_left) line(items, 300 - c.gutter - 150, 300 - c.gutter - cut, y);
    }
    Group by_y(items.size());
    for (std::size_t i = 0; i < by_y.size(); ++i) by_y[i] = i;
    std::stable_sort(by_y.begin(), by_y.end(),
                     [&](std::size_t a, std::size_t b) { return items[a].y0 < items[b].y0; });
    const auto gap = widest_gap(items, by_y, Axis::Horizontal, 50);
    ASSERT_TRUE(gap.has_value()) << c.name;
    EXPECT_EQ(c.rtl && splits_verses(items, by_y, *gap, 10), c.verse) << c.name;
    const auto groups = segment(items, c.rtl);
    EXPECT_EQ(groups.size() == 1, c.verse) << c.name;
  }
}

// Sorting a line's glyphs by merging their runs must give exactly what a stable sort gives,
// ties in their first order included: inputs made of a few rising runs, of runs past the
// merging limit, falling and constant runs, and random orders, on keys drawn from few
// values so that ties are common.
TEST(StableSortRuns, MatchesStableSort) {
  std::uint32_t state = 7;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  using Item = std::pair<int, int>;  // (key, first position)
  const auto by_key = [](const Item& a, const Item& b) { return a.first < b.first; };
  for (int n = 0; n < 4000; ++n) {
    std::vector<Item> items;
    const int length = static_cast<int>(next() % 60);
    const int keys = 1 + static_cast<int>(next() % 12);
    const int breaks = static_cast<int>(next() % (2 * kMaxMergedRuns + 2));
    int key = static_cast<int>(next() % keys);
    for (int k = 0; k < length; ++k) {
      switch (n % 4) {
        case 0:  // rising runs, each starting again lower now and then
          if (static_cast<int>(next() % 60) < breaks) key = static_cast<int>(next() % keys);
          key += static_cast<int>(next() % 2);
          break;
        case 1: key -= static_cast<int>(next() % 2); break;
        case 2: break;
        default: key = static_cast<int>(next() % keys); break;
      }
      items.emplace_back(key, k);
    }
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), by_key);
    stable_sort_runs(items, by_key);
    ASSERT_EQ(items, expected) << "case " << n;
  }
}
