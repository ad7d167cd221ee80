#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tables.h"

using namespace velko;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

RuledLine hrule(double y, double x0, double x1) { return {x0, y, x1, y}; }
RuledLine vrule(double x, double y0, double y1) { return {x, y0, x, y1}; }

void add(std::vector<RuledLine>& to, const std::vector<RuledLine>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Every horizontal rule spans the columns, every vertical one the rows.
std::vector<RuledLine> ruled_grid(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<RuledLine> out;
  for (double y : ys) out.push_back(hrule(y, xs.front(), xs.back()));
  for (double x : xs) out.push_back(vrule(x, ys.front(), ys.back()));
  return out;
}

// The same grid with each horizontal rule drawn cell by cell, as short segments.
std::vector<RuledLine> ruled_cell_by_cell(const std::vector<double>& xs,
                                          const std::vector<double>& ys) {
  std::vector<RuledLine> out;
  for (double y : ys) {
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) out.push_back(hrule(y, xs[k], xs[k + 1]));
  }
  for (double x : xs) {
    for (std::size_t k = 0; k + 1 < ys.size(); ++k) out.push_back(vrule(x, ys[k], ys[k + 1]));
  }
  return out;
}

std::vector<double> positions(const std::vector<Boundary>& bs) {
  std::vector<double> out;
  for (const Boundary& b : bs) out.push_back(b.position);
  return out;
}

TextLine line(std::string text, double x0, double x1, double baseline, double size = 10) {
  TextLine l;
  l.text = std::move(text);
  l.baseline = baseline;
  l.bbox = Rect{x0, baseline - 0.25 * size, x1, baseline + 0.75 * size};
  l.style.size = size;
  l.glyphs = 1;
  return l;
}

}  // namespace

// ---- merge, median_gap, group_rows

TEST(Merge, FoldsRulesWithinTwoPointsOfTheFirst) {
  struct Case {
    const char* name;
    std::vector<RuledLine> rules;
    bool horizontal;
    std::vector<Boundary> expected;
  };
  const std::vector<Case> cases = {
      {"2.0 apart merge", {hrule(100, 0, 50), hrule(102, 10, 80)}, true, {{100, 0, 80}}},
      {"2.01 apart stay apart",
       {hrule(100, 0, 50), hrule(102.01, 10, 80)},
       true,
       {{100, 0, 50}, {102.01, 10, 80}}},
      {"a chain 1.5 apart merges only within 2.0 of the first",
       {hrule(104.5, 0, 10), hrule(101.5, 0, 10), hrule(100, 0, 10), hrule(103, 0, 20)},
       true,
       {{100, 0, 10}, {103, 0, 20}}},
      {"cell-by-cell segments become one rule across the table",
       {hrule(100, 0, 50), hrule(100.4, 50, 100), hrule(99.8, 100, 150)},
       true,
       {{99.8, 0, 150}}},
      {"collinear rules of separate tables become one", {hrule(5, 0, 10), hrule(5, 200, 300)},
       true, {{5, 0, 300}}},
      {"a rule drawn right to left or downwards", {{300, 7, 0, 7}, {9, 50, 9, 10}}, true,
       {{7, 0, 300}}},
      {"vertical rules, sorted by x", {vrule(300, 0, 10), vrule(100, 5, 20)}, false,
       {{100, 5, 20}, {300, 0, 10}}},
      {"a zero-length rule counts as vertical", {{4, 4, 4, 4}}, false, {{4, 4, 4}}},
      {"a zero-length rule is no horizontal one", {{4, 4, 4, 4}}, true, {}},
      {"rules with NaN or infinite ends have no place",
       {{kNaN, 1, 50, 1}, {0, 2, kInf, 2}, {0, kNaN, 50, kNaN}, {-1e308, 3, 1e308, 3}},
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tables::merge(c.rules, c.horizontal);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].position, c.expected[i].position);
      EXPECT_EQ(got[i].start, c.expected[i].start);
      EXPECT_EQ(got[i].end, c.expected[i].end);
    }
  }
}

TEST(MedianGap, UpperMedianOfConsecutiveDistances) {
  auto at = [](std::vector<double> ps) {
    std::vector<Boundary> out;
    for (double p : ps) out.push_back({p, 0, 10});
    return out;
  };
  EXPECT_EQ(tables::median_gap(at({100, 130, 140, 160})), 20);  // gaps 30 10 20
  EXPECT_EQ(tables::median_gap(at({0, 10, 30})), 20);           // gaps 10 20: the upper one
  EXPECT_EQ(tables::median_gap(at({5})), 0);
}

TEST(GroupRows, SplitsWhereRulesStopBeingATable) {
  auto b = [](double p, double s = 0, double e = 100) { return Boundary{p, s, e}; };
  struct Case {
    const char* name;
    std::vector<Boundary> rules;
    double gap;
    std::vector<std::vector<double>> groups;
  };
  const std::vector<Case> cases = {
      {"regular rules form one group", {b(0), b(10), b(20), b(30)}, 10, {{0, 10, 20, 30}}},
      {"three median gaps above still joins", {b(0), b(10), b(20), b(50)}, 10,
       {{0, 10, 20, 50}}},
      {"more than three median gaps starts a new table",
       {b(0), b(10), b(20), b(50.5), b(60.5), b(70.5)},
       10,
       {{0, 10, 20}, {50.5, 60.5, 70.5}}},
      {"a rule not overlapping the previous one starts a new table",
       {b(0), b(10), b(20), b(30, 100, 200), b(40, 100, 200), b(50, 100, 200)},
       10,
       {{0, 10, 20}, {30, 40, 50}}},
      {"groups of fewer than three are dropped", {b(0), b(10), b(100), b(110), b(120)}, 10,
       {{100, 110, 120}}},
      {"spacing is not judged when the median gap is at most 1", {b(0), b(0.5), b(1), b(50)},
       0.5, {{0, 0.5, 1, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = tables::group_rows(c.rules, c.gap);
    ASSERT_EQ(got.size(), c.groups.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(positions(got[i]), c.groups[i]);
  }
}

// ---- detect and build_grid

TEST(Detect, GridsFromRules) {
  const std::vector<double> xs{100, 200, 300, 400}, ys{500, 520, 540, 560};
  struct Case {
    const char* name;
    std::vector<RuledLine> rules;
    std::size_t grids;
    std::vector<double> xs;  // of the first grid
    std::vector<double> ys;
    double confidence;
  };
  std::vector<RuledLine> short_column = ruled_grid(xs, ys);
  short_column.back() = vrule(400, 500, 545);  // three quarters of the height
  std::vector<RuledLine> short_row = ruled_grid(xs, ys);
  short_row[1] = hrule(520, 100, 325);  // three quarters of the width
  std::vector<RuledLine> too_short = ruled_grid(xs, ys);
  too_short.back() = vrule(400, 500, 529);  // under half the height: not an edge
  std::vector<RuledLine> far_vertical = ruled_grid(xs, ys);
  far_vertical.push_back(vrule(550, 400, 700));
  std::vector<RuledLine> two_rows_only = {hrule(500, 100, 400), hrule(560, 100, 400)};
  add(two_rows_only, {vrule(100, 500, 560), vrule(200, 500, 560), vrule(300, 500, 560)});

  const std::vector<Case> cases = {
      {"a 3 by 3 grid", ruled_grid(xs, ys), 1, xs, {560, 540, 520, 500}, 1.0},
      {"drawn cell by cell", ruled_cell_by_cell(xs, ys), 1, xs, {560, 540, 520, 500}, 1.0},
      {"a shorter column rule lowers the confidence", short_column, 1, xs,
       {560, 540, 520, 500}, 0.5 * (1.0 + (3 + 0.75) / 4)},
      {"a shorter row rule lowers the confidence", short_row, 1, xs, {560, 540, 520, 500},
       0.5 * ((3 + 0.75) / 4 + 1.0)},
      {"a rule under half the height is no edge", too_short, 1, {100, 200, 300},
       {560, 540, 520, 500}, 1.0},
      {"a vertical rule elsewhere spanning the table is an edge", far_vertical, 1,
       {100, 200, 300, 400, 550}, {560, 540, 520, 500}, 0.5 * (1.0 + (4 + 1.0) / 5)},
      {"a frame of top and bottom rules only", two_rows_only, 0, {}, {}, 0},
      {"two horizontal rules", ruled_grid(xs, {500, 560}), 0, {}, {}, 0},
      {"two vertical rules", ruled_grid({100, 400}, ys), 0, {}, {}, 0},
      {"no rules", {}, 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grids = tables::detect(c.rules);
    ASSERT_EQ(grids.size(), c.grids);
    if (grids.empty()) continue;
    EXPECT_EQ(grids[0].xs, c.xs);
    EXPECT_EQ(grids[0].ys, c.ys);
    EXPECT_DOUBLE_EQ(grids[0].confidence, c.confidence);
    EXPECT_TRUE(grids[0].ruled);
  }
  const Grid g = tables::detect(ruled_grid(xs, ys)).at(0);
  EXPECT_EQ(g.bbox, (Rect{100, 500, 400, 560}));
}

TEST(Detect, TablesAreListedBottomFirst) {
  std::vector<RuledLine> rules = ruled_grid({100, 200, 300}, {700, 720, 740});
  add(rules, ruled_grid({50, 150, 250, 350}, {100, 120, 140, 160}));
  const auto grids = tables::detect(rules);
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_EQ(grids[0].bbox, (Rect{50, 100, 350, 160}));
  EXPECT_EQ(grids[1].bbox, (Rect{100, 700, 300, 740}));
  // The lower table's rules do not reach the upper one and are no edges of it.
  EXPECT_EQ(grids[1].xs, (std::vector<double>{100, 200, 300}));
}

TEST(BuildGrid, NeedsHeightWidthAndThreeEdgesEachWay) {
  const std::vector<Boundary> flat = {{10, 0, 0}, {20, 0, 0}, {30, 0, 0}};
  const std::vector<Boundary> cols = {{0, 0, 40}, {5, 0, 40}, {10, 0, 40}};
  EXPECT_FALSE(tables::build_grid(flat, cols));  // zero width
  const std::vector<Boundary> rows = {{10, 0, 10}, {20, 0, 10}, {30, 0, 10}};
  EXPECT_TRUE(tables::build_grid(rows, cols));
  EXPECT_FALSE(tables::build_grid(rows, std::span(cols).first(2)));
  EXPECT_FALSE(tables::build_grid({}, cols));
}

TEST(Detect, BadRulesNeitherCrashNorSpoilAGrid) {
  const std::vector<double> xs{100, 200, 300, 400}, ys{500, 520, 540, 560};
  const Grid clean = tables::detect(ruled_grid(xs, ys)).at(0);
  std::vector<RuledLine> rules = ruled_grid(xs, ys);
  add(rules, {{kNaN, kNaN, kNaN, kNaN},
              {kNaN, 510, 400, 510},
              {100, kInf, 400, kInf},
              {-kInf, 300, kInf, 300},
              {250, 530, 250, 530},              // zero length
              {400, 550, 100, 550},              // drawn backwards
              {1e308, 1e308, -1e308, 1e308},      // overflows when measured
              {0, 5, 1e300, 5}});
  const auto grids = tables::detect(rules);
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].xs, clean.xs);
  EXPECT_EQ(grids[0].bbox, clean.bbox);
  // The rule drawn backwards at 550 is a fifth row edge; the zero-length one at x 250 is
  // too short to be a column edge.
  EXPECT_EQ(grids[0].ys, (std::vector<double>{560, 550, 540, 520, 500}));
  EXPECT_TRUE(std::isfinite(grids[0].confidence));
}

TEST(Detect, LargeMeshes) {
  // A 101 by 101 rule mesh is a grid of 10,000 cells; a mesh of 1,000 by 1,000 rules
  // (a million cells) is refused rather than built.
  auto mesh = [](int n, double step) {
    std::vector<double> xs, ys;
    for (int i = 0; i < n; ++i) {
      xs.push_back(10 + step * i);
      ys.push_back(10 + step * i);
    }
    return ruled_grid(xs, ys);
  };
  const auto grids = tables::detect(mesh(101, 5));
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].xs.size(), 101u);
  EXPECT_EQ(grids[0].ys.size(), 101u);
  EXPECT_TRUE(tables::detect(mesh(1000, 3)).empty());
}

// ---- fill

TEST(Fill, CellsInReadingOrder) {
  // Two rows, two columns: x 0..100 | 100..200, y 100..50 | 50..0.
  Grid grid;
  grid.xs = {0, 100, 200};
  grid.ys = {100, 50, 0};
  grid.bbox = Rect{0, 0, 200, 100};
  grid.confidence = 0.75;
  const std::vector<TextLine> lines = {
      line("right-top", 120, 180, 70),   // 0
      line("left-top", 20, 80, 70),      // 1
      line("lower", 120, 180, 60),       // 2: below "right-top" in the same cell
      line("outside", 300, 400, 70),     // 3
      line("left-bottom", 20, 80, 20),   // 4
  };
  struct Case {
    bool rtl;
    std::vector<std::vector<std::string>> texts;
    Rect first_cell;
  };
  for (const Case& c : std::vector<Case>{
           {true, {{"right-top lower", "left-top"}, {"", "left-bottom"}}, {100, 50, 200, 100}},
           {false, {{"left-top", "right-top lower"}, {"left-bottom", ""}}, {0, 50, 100, 100}},
       }) {
    SCOPED_TRACE(c.rtl ? "right to left" : "left to right");
    const auto [table, placed] = tables::fill(grid, lines, c.rtl);
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.column_count(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
      ASSERT_EQ(table.rows[r].size(), 2u);
      for (std::size_t col = 0; col < 2; ++col) {
        EXPECT_EQ(table.rows[r][col].text, c.texts[r][col]);
        EXPECT_EQ(table.rows[r][col].row, r);
        EXPECT_EQ(table.rows[r][col].column, col);
      }
    }
    EXPECT_EQ(table.rows[0][0].bbox, c.first_cell);
    EXPECT_EQ(placed, (std::vector<std::size_t>{0, 1, 2, 4}));
    EXPECT_EQ(table.bbox, grid.bbox);
    EXPECT_EQ(table.confidence, 0.75);
  }
}

TEST(Fill, OrderWithinACellAndSharedEdges) {
  Grid grid;
  grid.xs = {0, 100, 200};
  grid.ys = {100, 0};
  // Two lines on one baseline: on a right-to-left page the right one reads first.
  const std::vector<TextLine> same_baseline = {line("a", 10, 40, 50), line("b", 50, 90, 50)};
  EXPECT_EQ(tables::fill(grid, same_baseline, true).first.rows[0][1].text, "b a");
  EXPECT_EQ(tables::fill(grid, same_baseline, false).first.rows[0][0].text, "a b");
  // A line centred exactly on the shared edge belongs to both cells, and is listed once.
  const std::vector<TextLine> on_edge = {line("x", 80, 120, 50)};
  const auto [table, placed] = tables::fill(grid, on_edge, false);
  EXPECT_EQ(table.rows[0][0].text, "x");
  EXPECT_EQ(table.rows[0][1].text, "x");
  EXPECT_EQ(placed, (std::vector<std::size_t>{0}));
  // A line with NaN in its box lies nowhere.
  const std::vector<TextLine> nan_line = {line("n", kNaN, 50, 50)};
  EXPECT_TRUE(tables::fill(grid, nan_line, false).second.empty());
}

TEST(Fill, DegenerateGrids) {
  EXPECT_EQ(Table{}.column_count(), 0u);
  Grid no_rows;
  no_rows.xs = {0, 10};
  no_rows.ys = {5};
  const auto [t, placed] = tables::fill(no_rows, std::vector<TextLine>{line("a", 0, 10, 5)}, true);
  EXPECT_TRUE(t.rows.empty());
  EXPECT_EQ(t.column_count(), 0u);
  EXPECT_TRUE(placed.empty());
}

TEST(CellMembers, EdgesIncludedNaNNowhereAnyEdgeOrder) {
  Grid grid;
  grid.xs = {0, 10, 20};
  grid.ys = {20, 10, 0};
  const std::vector<double> x = {5, 10, 15, kNaN, 25, 20, 0};
  const std::vector<double> y = {15, 10, 5, 5, 5, 0, 20};
  const auto ltr = tables::cell_members(grid, x, y, false);
  ASSERT_EQ(ltr.size(), 4u);
  EXPECT_EQ(ltr[0], (std::vector<std::size_t>{0, 1, 6}));  // top left
  EXPECT_EQ(ltr[1], (std::vector<std::size_t>{1}));        // top right
  EXPECT_EQ(ltr[2], (std::vector<std::size_t>{1}));        // bottom left
  EXPECT_EQ(ltr[3], (std::vector<std::size_t>{1, 2, 5}));  // bottom right
  const auto rtl = tables::cell_members(grid, x, y, true);
  EXPECT_EQ(rtl[0], ltr[1]);
  EXPECT_EQ(rtl[3], ltr[2]);
  // Column edges out of order: each cell is still the box between its two edges.
  Grid shuffled = grid;
  shuffled.xs = {20, 10, 0};
  const auto s = tables::cell_members(shuffled, x, y, false);
  EXPECT_EQ(s[0], ltr[1]);
  EXPECT_EQ(s[3], ltr[2]);
}

// ---- borderless: rows, bands, votes

namespace {

constexpr double kSize = 10;

// A run of `n` glyph boxes 5 points wide from x on baseline y.
std::vector<Item> word(double x, double y, int n, double size = kSize) {
  std::vector<Item> out;
  for (int i = 0; i < n; ++i) out.push_back({x + 5.0 * i, x + 5.0 * (i + 1), y, y + size, size});
  return out;
}

void add(std::vector<Item>& to, const std::vector<Item>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// `rows` rows of `columns` cells, each cell six glyphs (30 points) wide at x = 100 + 60c,
// so the gutters are 30 points (three type sizes); rows 14 points apart from y0 down.
std::vector<Item> block(int rows, int columns, double y0 = 700, double spacing = 14) {
  std::vector<Item> out;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) add(out, word(100 + 60.0 * c, y0 - spacing * r, 6));
  }
  return out;
}

std::vector<Row> rows_of(const std::vector<Item>& items) {
  return tables::join_split_rows(tables::group_rows_by_baseline(items));
}

}  // namespace

TEST(GroupRowsByBaseline, BaselineToleranceAndOrder) {
  // Equal baselines keep the given order; the row's baseline is its first box's and does
  // not follow later boxes, so a drift of 2.9 + 2.9 points opens a new row.
  const std::vector<Item> items = {
      {50, 55, 100, 110, 10}, {0, 5, 100, 110, 10}, {10, 15, 97.1, 107, 10},
      {20, 25, 94.2, 104, 10}, {30, 35, 200, 201, 1}, {40, 45, 199.5, 200.5, 1},
      {60, 65, 198.9, 200, 1}};
  const auto rows = tables::group_rows_by_baseline(items);
  ASSERT_EQ(rows.size(), 4u);
  // Tiny type: the tolerance is 0.5 points, not 0.3 of the size.
  EXPECT_EQ(rows[0].items.size(), 2u);
  EXPECT_EQ(rows[0].baseline, 200);
  EXPECT_EQ(rows[1].baseline, 198.9);
  ASSERT_EQ(rows[2].items.size(), 3u);
  EXPECT_EQ(rows[2].items[0].x0, 50);
  EXPECT_EQ(rows[2].items[1].x0, 0);
  EXPECT_EQ(rows[2].baseline, 100);
  EXPECT_EQ(rows[2].top, 110);
  EXPECT_EQ(rows[2].bottom, 97.1);
  EXPECT_EQ(rows[3].baseline, 94.2);
}

TEST(JoinSplitRows, PiecesOfOneRowAtSlightlyDifferentHeights) {
  struct Case {
    const char* name;
    double second_baseline;
    double second_x;
    std::size_t rows;
  };
  for (const Case& c : std::vector<Case>{
           {"4 points lower, side by side: one row", 96, 60, 1},
           {"6 points lower (0.6 of the size): one row", 94, 60, 1},
           {"6.5 points lower: two rows", 93.5, 60, 2},
           {"4 points lower but overlapping: two rows", 96, 20, 2},
           {"4 points lower, to the left: one row", 96, -40, 1},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items = word(0, 100, 6);
    add(items, word(c.second_x, c.second_baseline, 6));
    const auto rows = rows_of(items);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 1) {
      EXPECT_EQ(rows[0].items.size(), 12u);
      EXPECT_EQ(rows[0].baseline, 100);
      EXPECT_EQ(rows[0].bottom, c.second_baseline);
      EXPECT_EQ(rows[0].top, 110);
    }
  }
}

TEST(RegularBands, SplitWhereSpacingJumps) {
  struct Case {
    const char* name;
    std::vector<double> baselines;
    std::vector<std::size_t> band_sizes;
  };
  const std::vector<Case> cases = {
      {"one regular run", {700, 686, 672, 658, 644, 630}, {6}},
      {"a gap of 2.5 spacings stays in the band", {700, 686, 672, 658, 644, 609}, {6}},
      {"wider gaps split; five rows each make two bands",
       {700, 686, 672, 658, 644, 600, 586, 572, 558, 544},
       {5, 5}},
      {"a part of four rows is no band", {700, 686, 672, 658, 644, 600, 586, 572, 558}, {5}},
      {"four rows", {700, 686, 672, 658}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> rows;
    for (double b : c.baselines) rows.push_back(Row{word(0, b, 2), b, b + 10, b});
    const auto bands = tables::regular_bands(rows);
    ASSERT_EQ(bands.size(), c.band_sizes.size());
    for (std::size_t i = 0; i < bands.size(); ++i) EXPECT_EQ(bands[i].size(), c.band_sizes[i]);
  }
}

TEST(MedianSize, UpperMedianRaisedToOne) {
  auto sized = [](std::vector<double> sizes) {
    std::vector<Item> out;
    for (double s : sizes) out.push_back({0, 1, 0, 1, s});
    return out;
  };
  EXPECT_EQ(tables::median_item_size({}), 10);
  EXPECT_EQ(tables::median_item_size(sized({12, 8, 10})), 10);
  EXPECT_EQ(tables::median_item_size(sized({8, 10})), 10);
  EXPECT_EQ(tables::median_item_size(sized({0.5})), 1);
  EXPECT_EQ(tables::median_item_size(sized({kNaN})), 1);
  const std::vector<Row> band = {Row{sized({8}), 0, 1, 0}, Row{sized({12, 9}), 0, 1, 0}};
  EXPECT_EQ(tables::median_size(band), 9);
  EXPECT_EQ(tables::median_size({}), 10);
}

TEST(VotedBoundaries, GuttersAgreedByTheRows) {
  const auto rows = rows_of(block(5, 4));
  // Cells span x 100..130, 160..190, ...: gap bins 31..59, the boundary at 100 + 60 - 29/2.
  EXPECT_EQ(tables::voted_boundaries(rows, 100, 310, 8),
            (std::vector<double>{145.5, 205.5, 265.5}));
  // Gutters narrower than the smallest gap width are no boundaries.
  EXPECT_TRUE(tables::voted_boundaries(rows, 100, 310, 30).empty());
  EXPECT_TRUE(tables::voted_boundaries({}, 100, 310, 8).empty());
  EXPECT_TRUE(tables::voted_boundaries(rows, 100, kNaN, 8).empty());
  // Wider than 20000 points: refused.
  EXPECT_TRUE(tables::voted_boundaries(rows, 100, 20101, 8).empty());
  EXPECT_FALSE(tables::voted_boundaries(rows, 100, 20100, 8).empty());
}

TEST(VotedBoundaries, AWideCellKeepsItsTextWhole) {
  // One of eight rows has a cell reaching 20 points into the first gutter (to x 150). Most
  // rows leave the gutter empty, so it is still a gap; its boundary goes in the stretch no
  // row enters, not through the wide cell's text.
  std::vector<Item> items = block(8, 4);
  add(items, word(130, 700 - 14 * 3, 4));
  const auto rows = rows_of(items);
  const auto b = tables::voted_boundaries(rows, 100, 310, 8);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], 100 + 51 + 9 / 2.0);  // bins 51..59 (x 151..159) are empty in every row
  EXPECT_EQ(b[1], 205.5);
}

TEST(RowFits, StraddlesGapsAndOccupancy) {
  const std::vector<double> b = {145.5, 205.5, 265.5};
  auto row = [](std::vector<Item> items) { return Row{std::move(items), 700, 710, 700}; };
  std::vector<Item> full;
  for (int c = 0; c < 4; ++c) add(full, word(100 + 60.0 * c, 700, 6));
  EXPECT_TRUE(tables::row_fits(row(full), b, 8));
  // A title across the middle boundary.
  EXPECT_FALSE(tables::row_fits(row(word(180, 700, 10)), b, 8));
  // Boxes on both sides of a boundary with too narrow a gap between them.
  std::vector<Item> tight = word(100, 700, 9);  // up to 145
  add(tight, word(150, 700, 6));              // gap 145..150 at 145.5
  add(tight, word(220, 700, 6));
  EXPECT_FALSE(tables::row_fits(row(tight), b, 8));
  EXPECT_TRUE(tables::row_fits(row(tight), b, 5));
  // Two of four columns (0.5) fit; one of four does not (0.25 < 0.4).
  std::vector<Item> two = word(100, 700, 6);
  add(two, word(280, 700, 6));
  EXPECT_TRUE(tables::row_fits(row(two), b, 8));
  EXPECT_FALSE(tables::row_fits(row(word(100, 700, 6)), b, 8));
  EXPECT_FALSE(tables::row_fits(row({}), b, 8));
}

namespace {

bool total_less(double a, double b) { return layout::total_less(a, b); }

// The share of the columns a fitting row occupies at least (tables.cpp's
// kMinOccupiedColumns).
constexpr double kOccupiedShare = 0.4;

// row_fits read plainly, with the boxes sorted by left edge and their right edges sorted:
// the overlapping boxes' extents merged, each boundary with boxes on both sides checked
// against the merged extent before it and the nearest edges either side, and the columns
// occupied counted box by box in order.
bool sorted_row_fits(const Row& row, std::span<const double> boundaries, double min_gap) {
  std::vector<Item> boxes;
  for (const Item& it : row.items) {
    if (!std::isnan(it.x0) && !std::isnan(it.x1)) boxes.push_back(it);
  }
  if (boxes.empty()) return false;
  std::sort(boxes.begin(), boxes.end(), [](const Item& a, const Item& b) { return total_less(a.x0, b.x0); });
  std::vector<double> rights;
  for (const Item& it : boxes) rights.push_back(it.x1);
  std::sort(rights.begin(), rights.end(), total_less);
  const double left = boxes.front().x0, right = rights.back();
  std::vector<std::pair<double, double>> solid;
  for (const Item& it : boxes) {
    if (!(it.x0 < it.x1)) continue;
    if (!solid.empty() && it.x0 < solid.back().second) {
      solid.back().second = std::max(solid.back().second, it.x1);
    } else {
      solid.emplace_back(it.x0, it.x1);
    }
  }
  auto b = std::upper_bound(boundaries.begin(), boundaries.end(), left);
  for (; b != boundaries.end() && *b < right; ++b) {
    const double at = *b;
    auto s = std::partition_point(solid.begin(), solid.end(), [&](const auto& span) { return span.first < at; });
    if (s != solid.begin() && std::prev(s)->second > at) return false;
    const double gap_start = *std::prev(std::upper_bound(rights.begin(), rights.end(), at));
    const double gap_end =
        std::lower_bound(boxes.begin(), boxes.end(), at, [](const Item& it, double v) { return it.x0 < v; })->x0;
    if (gap_end - gap_start < min_gap) return false;
  }
  std::size_t occupied = 0, covered_to = 0;
  for (const Item& it : boxes) {
    const auto first = static_cast<std::size_t>(std::upper_bound(boundaries.begin(), boundaries.end(), it.x0) - boundaries.begin());
    const auto last = static_cast<std::size_t>(std::lower_bound(boundaries.begin(), boundaries.end(), it.x1) - boundaries.begin());
    if (last < first) continue;
    const std::size_t from = std::max(first, covered_to);
    if (last + 1 > from) {
      occupied += last + 1 - from;
      covered_to = last + 1;
    }
  }
  return static_cast<double>(occupied) >= kOccupiedShare * static_cast<double>(boundaries.size() + 1);
}

}  // namespace

TEST(RowFits, SameAsThePlainSortedReading) {
  // Rows of words with gutters, boxes sharing a left edge, boxes of no or negative width,
  // overlapping boxes, NaN and infinite edges and signed zeros, in their order, reversed or
  // shuffled, against boundaries through and between them: each row fits as the plain
  // reading says.
  std::mt19937 rng(29);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  std::size_t fitting = 0, trials = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    std::vector<Item> items;
    double x = rng() % 8 == 0 ? -0.0 : uniform(-20, 100);
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) {
      double w = rng() % 10 == 0 ? uniform(-3, 0) : uniform(1, 8);
      if (rng() % 12 == 0) w = 0;
      Item it{x, x + w, 700, 710, 10};
      if (rng() % 30 == 0) (rng() % 2 ? it.x0 : it.x1) = kNaN;
      if (rng() % 60 == 0) (rng() % 2 ? it.x0 = -kInf : it.x1 = kInf);
      if (rng() % 6 == 0) it.x1 = x + uniform(-2, 15);  // overlaps what follows
      items.push_back(it);
      if (rng() % 5 == 0) continue;                      // the next box starts here too
      x += std::abs(w) + (rng() % 4 == 0 ? uniform(8, 40) : uniform(0, 2));
    }
    std::vector<double> bounds;
    double b = uniform(-10, 60);
    for (int k = 0, m = 1 + static_cast<int>(rng() % 5); k < m; ++k) {
      // Now and then right on a box's edge.
      const Item& near = items[rng() % items.size()];
      const double edge = rng() % 2 ? near.x0 : near.x1;
      b = rng() % 5 == 0 && edge > b ? edge : b + uniform(4, 60);
      bounds.push_back(b);
    }
    const double min_gap = rng() % 3 == 0 ? 0.0 : uniform(1, 10);
    const Row row{items, 700, 710, 700};
    const bool fits = sorted_row_fits(row, bounds, min_gap);
    Row reversed = row;
    std::reverse(reversed.items.begin(), reversed.items.end());
    Row shuffled = row;
    std::shuffle(shuffled.items.begin(), shuffled.items.end(), rng);
    ASSERT_EQ(tables::row_fits(row, bounds, min_gap), fits) << "trial " << trial;
    ASSERT_EQ(tables::row_fits(reversed, bounds, min_gap), fits) << "trial " << trial;
    ASSERT_EQ(tables::row_fits(shuffled, bounds, min_gap), fits) << "trial " << trial;
    fitting += fits ? 1 : 0;
    ++trials;
  }
  // Both outcomes were met often.
  EXPECT_GT(fitting, trials / 20);
  EXPECT_LT(fitting, trials - trials / 20);
}

// ---- detect_borderless

TEST(DetectBorderless, FiguresAlignedInColumns) {
  const auto grids = tables::detect_borderless(block(5, 4));
  ASSERT_EQ(grids.size(), 1u);
  const Grid& g = grids[0];
  EXPECT_EQ(g.xs, (std::vector<double>{100, 145.5, 205.5, 265.5, 310}));
  // Row tops and bottoms: 710/700, 696/686, ...; edges between rows in the middle.
  EXPECT_EQ(g.ys, (std::vector<double>{710, 698, 684, 670, 656, 644}));
  EXPECT_EQ(g.bbox, (Rect{100, 644, 310, 710}));
  EXPECT_EQ(g.confidence, 0.5);
  EXPECT_FALSE(g.ruled);
}

TEST(DetectBorderless, WhatIsNoTable) {
  // Prose lines: words of varying length at irregular places.
  auto prose = [](int columns) {
    std::vector<Item> out;
    const double width = 400.0 / columns - 20;
    for (int r = 0; r < 12; ++r) {
      for (int c = 0; c < columns; ++c) {
        double x = 100 + c * (width + 20);
        const double end = x + width;
        int n = 3 + (r * 7 + c * 3) % 5;
        while (x + 5 * n <= end) {
          add(out, word(x, 700 - 14 * r, n));
          x += 5 * n + 3;
          n = 2 + (n * 5 + r) % 6;
        }
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;
  };
  const std::vector<Case> cases = {
      {"four rows of a table", block(4, 4)},
      {"three columns of figures (two boundaries)", block(8, 3)},
      {"one text column", prose(1)},
      {"two text columns", prose(2)},
      {"three text columns", prose(3)},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(tables::detect_borderless(c.items).empty());
  }
}

TEST(DetectBorderless, TitlesAndBands) {
  // A title centred across the columns, one row spacing above the table, straddles the
  // boundaries and is trimmed; the same line inside the table stays in the grid.
  std::vector<Item> titled = block(5, 4);
  add(titled, word(150, 714, 20));
  auto grids = tables::detect_borderless(titled);
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].ys.front(), 710);
  EXPECT_EQ(grids[0].ys.size(), 6u);
  EXPECT_EQ(grids[0].xs.size(), 5u);

  std::vector<Item> inside = block(3, 4);
  add(inside, word(150, 700 - 14 * 3, 20));
  add(inside, block(3, 4, 700 - 14 * 4));
  grids = tables::detect_borderless(inside);
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].ys.size(), 8u);
  EXPECT_EQ(grids[0].xs.size(), 5u);

  // Rows further apart than 2.5 median spacings make separate bands, each needing five
  // rows; the top band comes first.
  std::vector<Item> two = block(5, 4, 700);
  add(two, block(5, 4, 500));
  grids = tables::detect_borderless(two);
  ASSERT_EQ(grids.size(), 2u);
  EXPECT_GT(grids[0].bbox.y0, grids[1].bbox.y1);
  std::vector<Item> short_second = block(5, 4, 700);
  add(short_second, block(4, 4, 500));
  EXPECT_EQ(tables::detect_borderless(short_second).size(), 1u);

  // A table row set in two pieces a little apart in height is one row.
  std::vector<Item> split = block(5, 2);
  for (int r = 0; r < 5; ++r) {
    add(split, word(220, 700 - 14 * r - 4, 6));
    add(split, word(280, 700 - 14 * r - 4, 6));
  }
  grids = tables::detect_borderless(split);
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].ys.size(), 6u);
}

TEST(DetectBorderless, BadAndLargeInput) {
  // Boxes without a place are left out; the table around them is still found.
  std::vector<Item> items = block(5, 4);
  add(items, {{kNaN, 5, 700, 710, 10}, {120, 125, kNaN, 710, 10}, {120, 125, 700, 710, kNaN},
              {kInf, kInf, 700, 710, 10}, {200, 150, 686, 696, 10}});
  auto grids = tables::detect_borderless(items);
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].xs.size(), 5u);

  // A band wider than 20000 points is refused.
  std::vector<Item> wide;
  for (int r = 0; r < 6; ++r) {
    for (double x : {0.0, 8000.0, 16000.0, 24000.0}) add(wide, word(x, 700 - 14.0 * r, 4));
  }
  EXPECT_TRUE(tables::detect_borderless(wide).empty());

  // A band of 5,000 rows is one grid of 5,000 rows.
  grids = tables::detect_borderless(block(5000, 4, 100000));
  ASSERT_EQ(grids.size(), 1u);
  EXPECT_EQ(grids[0].ys.size(), 5001u);
  EXPECT_EQ(grids[0].xs.size(), 5u);
}

// ---- borderless: the fast paths against plain versions of the same rules

namespace {

// Each rule of row grouping, size medians and column voting done the plain way: a full sort,
// one bin span per box, every bin counted. The detector takes shortcuts (merged sorted runs,
// spans merged as they come, a majority size, no counting when too few rows vote); these
// must give bit for bit what the plain rules give, tables or no tables.
namespace plain {

double larger(double a, double b) { return (b > a || std::isnan(a)) ? b : a; }
double smaller(double a, double b) { return (b < a || std::isnan(a)) ? b : a; }

double upper_median(std::vector<double> v) {
  if (v.empty()) return 10;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end(),
                   [](double a, double b) { return layout::total_less(a, b); });
  return *mid >= 1 ? *mid : 1;
}

double median_size(std::span<const Row> band) {
  std::vector<double> sizes;
  for (const Row& row : band) {
    for (const Item& it : row.items) sizes.push_back(it.size);
  }
  return upper_median(sizes);
}

std::vector<Row> group_rows_by_baseline(std::span<const Item> items) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return layout::total_less(items[b].y0, items[a].y0);
  });
  std::vector<Row> rows;
  for (std::size_t i : order) {
    const Item& it = items[i];
    if (!rows.empty() &&
        std::fabs(rows.back().baseline - it.y0) <= larger(0.3 * it.size, 0.5)) {
      rows.back().top = larger(rows.back().top, it.y1);
      rows.back().bottom = smaller(rows.back().bottom, it.y0);
      rows.back().items.push_back(it);
      continue;
    }
    rows.push_back(Row{{it}, it.y0, it.y1, it.y0});
  }
  return rows;
}

std::vector<Row> join_split_rows(std::vector<Row> rows) {
  auto reach = [](const Row& row) {
    double left = row.items.empty() ? 0.0 : row.items.front().x0;
    double right = row.items.empty() ? 0.0 : row.items.front().x1;
    for (const Item& it : row.items) left = smaller(left, it.x0), right = larger(right, it.x1);
    return std::pair{left, right};
  };
  auto median = [](const Row& row) {
    std::vector<double> sizes;
    for (const Item& it : row.items) sizes.push_back(it.size);
    return upper_median(sizes);
  };
  std::vector<Row> out;
  for (Row& next : rows) {
    if (!out.empty()) {
      Row& row = out.back();
      const auto [l0, r0] = reach(row);
      const auto [l1, r1] = reach(next);
      const bool apart = r0 <= l1 || r1 <= l0;
      if (apart && std::fabs(row.baseline - next.baseline) <=
                       0.6 * std::min(median(row), median(next))) {
        row.items.insert(row.items.end(), next.items.begin(), next.items.end());
        row.top = larger(row.top, next.top);
        row.bottom = smaller(row.bottom, next.bottom);
        continue;
      }
    }
    out.push_back(std::move(next));
  }
  return out;
}

std::vector<double> voted_boundaries(std::span<const Row> rows, double lo, double hi,
                                     double min_gap) {
  if (rows.empty()) return {};
  const double width = std::ceil(hi - lo);
  if (!(width <= 20000)) return {};
  const std::size_t g = width < 1 ? 1 : static_cast<std::size_t>(width);
  auto bin = [&](double x) {
    const double n = std::floor(larger(x - lo, 0.0) + 0.5);
    return n >= static_cast<double>(g) ? g : static_cast<std::size_t>(n);
  };
  std::vector<std::int64_t> spans(g + 1, 0), votes(g + 1, 0);
  for (const Row& row : rows) {
    if (row.items.empty()) continue;
    double left = row.items.front().x0, right = row.items.front().x1;
    std::vector<bool> covered(g + 1, false);
    for (const Item& it : row.items) {
      left = smaller(left, it.x0);
      right = larger(right, it.x1);
      for (std::size_t k = bin(it.x0); k <= bin(it.x1); ++k) covered[k] = true;
    }
    for (std::size_t k = bin(left); k <= bin(right); ++k) {
      ++spans[k];
      if (!covered[k]) ++votes[k];
    }
  }
  const double n = static_cast<double>(rows.size());
  auto is_gap = [&](std::size_t k) {
    return static_cast<double>(spans[k]) >= 0.5 * n &&
           static_cast<double>(votes[k]) >= 0.75 * static_cast<double>(spans[k]);
  };
  std::vector<double> out;
  std::size_t run = 0;
  for (std::size_t k = 0; k <= g; ++k) {  // a run still open at the last bin is no boundary
    if (is_gap(k)) {
      ++run;
      continue;
    }
    if (run > 0 && static_cast<double>(run) >= min_gap) {
      // The middle of the longest stretch of the run crossed by the fewest boxes.
      const std::size_t from = k - run;
      std::int64_t fewest = spans[from] - votes[from];
      for (std::size_t j = from; j < k; ++j) fewest = std::min(fewest, spans[j] - votes[j]);
      std::size_t best = from, best_length = 0, start = from, length = 0;
      for (std::size_t j = from; j < k; ++j) {
        if (spans[j] - votes[j] != fewest) {
          length = 0;
          continue;
        }
        if (length++ == 0) start = j;
        if (length > best_length) best = start, best_length = length;
      }
      out.push_back(lo + (static_cast<double>(best) + static_cast<double>(best_length) / 2));
    }
    run = 0;
  }
  return out;
}

std::pair<double, double> reach(std::span<const Row> rows) {
  double lo = INFINITY, hi = -INFINITY;
  for (const Row& row : rows) {
    for (const Item& it : row.items) lo = smaller(lo, it.x0), hi = larger(hi, it.x1);
  }
  return {lo, hi};
}

// grid_from_band with the plain median and votes.
std::optional<Grid> grid_from_band(std::span<const Row> band) {
  const double min_gap = 0.8 * median_size(band);
  const auto [lo, hi] = reach(band);
  if (!(lo <= hi)) return std::nullopt;
  const auto first_guess = voted_boundaries(band, lo, hi, min_gap);
  if (first_guess.size() < 3) return std::nullopt;
  std::size_t first = band.size(), last = 0;
  for (std::size_t k = 0; k < band.size(); ++k) {
    if (!tables::row_fits(band[k], first_guess, min_gap)) continue;
    first = std::min(first, k);
    last = k;
  }
  if (first == band.size() || last - first + 1 < 5) return std::nullopt;
  const auto kept = band.subspan(first, last - first + 1);
  const auto [left, right] = reach(kept);
  const auto boundaries = voted_boundaries(kept, left, right, min_gap);
  if (boundaries.size() < 3) return std::nullopt;
  std::size_t spanning = 0;
  for (const Row& row : kept) {
    const auto [l, r] = reach(std::span<const Row>(&row, 1));
    const auto b = std::upper_bound(boundaries.begin(), boundaries.end(), l);
    spanning += b != boundaries.end() && *b < r ? 1 : 0;
  }
  if (static_cast<double>(spanning) < 0.6 * static_cast<double>(kept.size())) return std::nullopt;
  Grid grid;
  grid.xs.push_back(left);
  grid.xs.insert(grid.xs.end(), boundaries.begin(), boundaries.end());
  grid.xs.push_back(right);
  grid.ys.push_back(kept.front().top);
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    grid.ys.push_back((kept[k].bottom + kept[k + 1].top) / 2);
  }
  grid.ys.push_back(kept.back().bottom);
  grid.bbox = Rect{std::min(left, right), std::min(kept.back().bottom, kept.front().top),
                   std::max(left, right), std::max(kept.back().bottom, kept.front().top)};
  grid.confidence = 0.5;
  grid.ruled = false;
  return grid;
}

// detect_borderless for pages well within the cell budget.
std::vector<Grid> detect_borderless(std::span<const Item> items) {
  std::vector<Item> placed;
  for (const Item& it : items) {
    if (std::isfinite(it.x0) && std::isfinite(it.x1) && std::isfinite(it.y0) &&
        std::isfinite(it.y1) && std::isfinite(it.size)) {
      placed.push_back(it);
    }
  }
  if (placed.size() < 5) return {};
  const auto rows = join_split_rows(group_rows_by_baseline(placed));
  if (rows.size() < 5) return {};
  std::vector<Grid> grids;
  for (std::span<const Row> band : tables::regular_bands(rows)) {
    if (auto grid = grid_from_band(band)) grids.push_back(std::move(*grid));
  }
  return grids;
}

}  // namespace plain

// Bit for bit, so that NaN equals NaN and -0 differs from +0.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](double x, double y) { return same(x, y); });
}

bool same(const std::vector<Row>& a, const std::vector<Row>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (!same(a[r].baseline, b[r].baseline) || !same(a[r].top, b[r].top) ||
        !same(a[r].bottom, b[r].bottom) || a[r].items.size() != b[r].items.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a[r].items.size(); ++i) {
      const Item &x = a[r].items[i], &y = b[r].items[i];
      if (!same(x.x0, y.x0) || !same(x.x1, y.x1) || !same(x.y0, y.y0) || !same(x.y1, y.y1) ||
          !same(x.size, y.size)) {
        return false;
      }
    }
  }
  return true;
}

bool same(const std::vector<Grid>& a, const std::vector<Grid>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const Rect &p = a[k].bbox, &q = b[k].bbox;
    if (!same(a[k].xs, b[k].xs) || !same(a[k].ys, b[k].ys) || !same(p.x0, q.x0) ||
        !same(p.y0, q.y0) || !same(p.x1, q.x1) || !same(p.y1, q.y1) ||
        a[k].confidence != b[k].confidence || a[k].ruled != b[k].ruled) {
      return false;
    }
  }
  return true;
}

// The random draws the generators below share, from one seeded engine.
class RandomDraws {
 protected:
  explicit RandomDraws(unsigned seed) : rng_(seed) {}
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  bool chance(double p) { return uniform(0, 1) < p; }
  double pick(std::initializer_list<double> v) {
    return *(v.begin() + static_cast<std::ptrdiff_t>(uniform(0, 1) * static_cast<double>(v.size())));
  }
  std::mt19937 rng_;
};

// Pages of generated text: prose lines (words with or without space glyphs between them),
// tables whose gutters and empty cells sit near the thresholds that decide a column, titles,
// rows set in two pieces, lines drawn out of turn or right to left, and now and then a box
// without a place, of negative width, or of size -0 or NaN.
class PageMaker : RandomDraws {
 public:
  explicit PageMaker(unsigned seed) : RandomDraws(seed) {}

  std::vector<Item> page() {
    std::vector<std::vector<Item>> lines;
    size_ = pick({10.0, 12.0, 9.5, 14.0});
    double y = 760;
    const int parts = 1 + static_cast<int>(uniform(0, 3));
    for (int p = 0; p < parts; ++p) {
      if (chance(0.4)) {
        prose(lines, y, 2 + static_cast<int>(uniform(0, 14)));
      } else {
        table(lines, y);
      }
      y -= size_ * uniform(1, 5);
    }
    if (chance(0.3)) crowded(lines);
    shuffle_some(lines);
    std::vector<Item> out;
    for (auto& line : lines) {
      if (chance(0.3)) std::reverse(line.begin(), line.end());  // right to left
      out.insert(out.end(), line.begin(), line.end());
    }
    spoil_some(out);
    return out;
  }

 private:

  // Glyphs of a word from x, touching, overlapping a little or leaving hairlines between,
  // some of them about as wide as a voting bin (one point), so that neighbouring glyphs fall
  // in the same, neighbouring or separate bins.
  void word(std::vector<Item>& line, double& x, double y, int glyphs) {
    for (int g = 0; g < glyphs; ++g) {
      const double w = size_ * uniform(0.25, 0.65);
      line.push_back({x, x + w, y, y + size_, size_});
      x += w + pick({0.0, 0.0, -0.2, 0.3, 1e-9, 0.5, 0.9, 1.0, 1.6});
    }
  }

  void prose(std::vector<std::vector<Item>>& lines, double& y, int count) {
    const bool spaces = chance(0.5);
    const double spacing = size_ * uniform(1.15, 1.6);
    for (int l = 0; l < count; ++l, y -= spacing) {
      std::vector<Item> line;
      double x = 72 + (chance(0.2) ? size_ * 2 : 0);
      const double end = 72 + uniform(200, 470);
      while (x < end) {
        word(line, x, y + (chance(0.05) ? size_ * 0.4 : 0), 1 + static_cast<int>(uniform(0, 9)));
        const double gap = size_ * uniform(0.2, spaces ? 0.35 : 1.2);
        if (spaces) line.push_back({x, x + gap, y, y + size_, size_});
        x += gap;
      }
      lines.push_back(std::move(line));
    }
  }

  // Columns with gutters from well below to well above the narrowest a column gap may be
  // (0.8 of the type size), cells empty or running into the gutter now and then.
  void table(std::vector<std::vector<Item>>& lines, double& y) {
    const int columns = 2 + static_cast<int>(uniform(0, 5));
    const int rows = 3 + static_cast<int>(uniform(0, 10));
    const double gutter = size_ * 0.8 * uniform(0.5, 2.5);
    const double empty = uniform(0, 0.5), wide = uniform(0, 0.3), jitter = uniform(0, 3);
    std::vector<double> starts, widths;
    double x = 60 + uniform(0, 40);
    for (int c = 0; c < columns; ++c) {
      starts.push_back(x);
      widths.push_back(size_ * uniform(2, 8));
      x += widths.back() + gutter;
    }
    const double spacing = size_ * uniform(1.1, 1.8);
    if (chance(0.5)) {  // a title over the columns
      std::vector<Item> title;
      double tx = starts.front() + uniform(0, 40);
      word(title, tx, y, 5 + static_cast<int>(uniform(0, 20)));
      lines.push_back(std::move(title));
      y -= spacing * uniform(1, 2);
    }
    for (int r = 0; r < rows; ++r, y -= spacing) {
      std::vector<Item> line, second;
      const bool split = chance(0.1);
      for (int c = 0; c < columns; ++c) {
        if (chance(empty)) continue;
        double cx = starts[c] + uniform(0, jitter);
        const double limit = starts[c] + widths[c] * (chance(wide) ? 1.8 : 1.0);
        std::vector<Item>& into = split && c % 2 ? second : line;
        while (cx < limit - size_ * 0.5) word(into, cx, split && c % 2 ? y - size_ * 0.3 : y, 1);
      }
      lines.push_back(std::move(line));
      if (!second.empty()) lines.push_back(std::move(second));
    }
  }

  // A line a point or three under another, its glyphs of mixed sizes on one baseline: near
  // enough to join the line above for the large glyphs, not for the small ones.
  void crowded(std::vector<std::vector<Item>>& lines) {
    if (lines.empty()) return;
    const std::vector<Item>& above = lines[static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(lines.size()))];
    if (above.empty()) return;
    const double y = above.front().y0 - uniform(0.2, 3);
    std::vector<Item> line;
    double x = 300;
    for (int g = 0; g < 12; ++g, x += 4) {
      const double size = pick({1.0, 2.0, 10.0, 12.0, kNaN});
      line.push_back({x, x + 4, y, y + 10, size});
    }
    lines.push_back(std::move(line));
  }

  // Lines drawn out of turn: a running head or page number last, or pieces swapped.
  void shuffle_some(std::vector<std::vector<Item>>& lines) {
    if (lines.size() < 2) return;
    const double how = uniform(0, 1);
    if (how < 0.3) return;
    if (how < 0.5) {
      std::rotate(lines.begin(), lines.begin() + 1, lines.end());
    } else if (how < 0.7) {
      std::reverse(lines.begin(), lines.end());
    } else if (how < 0.9) {
      std::swap(lines[static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(lines.size()))],
                lines.back());
    } else {
      std::shuffle(lines.begin(), lines.end(), rng_);
    }
  }

  void spoil_some(std::vector<Item>& items) {
    if (items.empty() || chance(0.6)) return;
    const auto at = static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(items.size()));
    if (chance(0.3)) {  // a run of boxes on one baseline that is not finite
      const double y0 = pick({kNaN, kInf, -kInf});
      for (std::size_t k = at; k < items.size() && k < at + 4; ++k) items[k].y0 = y0;
    }
    for (int k = 0; k < 3; ++k) {
      Item& it = items[static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(items.size()))];
      const double what = uniform(0, 1);
      if (what < 0.2) {
        it.x0 = kNaN;
      } else if (what < 0.4) {
        std::swap(it.x0, it.x1);  // negative width
      } else if (what < 0.6) {
        it.size = -0.0;
      } else if (what < 0.8) {
        it.size = kNaN;
      } else {
        it.y0 = pick({kNaN, kInf, -kInf, -0.0});
      }
    }
  }

  double size_ = kSize;
};

// Glyphs standing where the boxes stand: each box's left edge, width, baseline and size.
std::vector<Glyph> glyphs_of(const std::vector<Item>& items) {
  std::vector<Glyph> glyphs;
  glyphs.reserve(items.size());
  for (const Item& it : items) {
    Glyph g;
    g.x = it.x0;
    g.width = it.x1 - it.x0;
    g.y = it.y0;
    g.style.size = it.size;
    glyphs.push_back(g);
  }
  return glyphs;
}

}  // namespace

TEST(BorderlessShortcuts, SameRowsVotesAndTablesAsThePlainRules) {
  std::size_t pages_with_tables = 0, bands_with_columns = 0, bands_without = 0;
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Item> items = PageMaker(seed).page();

    const std::vector<Row> grouped = tables::group_rows_by_baseline(items);
    ASSERT_TRUE(same(grouped, plain::group_rows_by_baseline(items)));

    const std::vector<Row> rows = tables::join_split_rows(grouped);
    ASSERT_TRUE(same(rows, plain::join_split_rows(grouped)));
    ASSERT_TRUE(same(tables::rows_by_baseline_joined(items), rows));
    for (std::span<const Row> band : tables::regular_bands(rows)) {
      ASSERT_TRUE(same(tables::median_size(band), plain::median_size(band)));
      const auto [lo, hi] = plain::reach(band);
      const double min_gap = 0.8 * plain::median_size(band);
      // The band as the detector first sees it, its lower rows, and other gap widths.
      for (const double gap : {min_gap, 0.5, min_gap * 2, 25.0}) {
        for (const std::span<const Row> part : {band, band.subspan(band.size() / 2)}) {
          const auto fast = tables::voted_boundaries(part, lo, hi, gap);
          ASSERT_TRUE(same(fast, plain::voted_boundaries(part, lo, hi, gap)));
          (fast.size() >= 3 ? bands_with_columns : bands_without) += 1;
        }
      }
    }

    const auto grids = tables::detect_borderless(items);
    ASSERT_TRUE(same(grids, plain::detect_borderless(items)));
    pages_with_tables += grids.empty() ? 0 : 1;
  }
  // The pages hold tables and near-tables both, so either way out of the votes is taken.
  EXPECT_GT(pages_with_tables, 20u);
  EXPECT_GT(bands_with_columns, 60u);
  EXPECT_GT(bands_without, 60u);
}

TEST(BorderlessShortcuts, RowsMeasuredWhileFilledJoinAsThePlainRules) {
  // Rows whose edges give no reach (NaN or infinite only) are measured edge by edge; rows
  // side by side a little apart in height join; the rest stay apart.
  auto box = [](double x0, double x1, double y) { return Item{x0, x1, y, y + 10, 10}; };
  const std::vector<std::vector<Item>> cases = {
      {box(0, 4, 100), box(10, 14, 100.5), box(20, 24, 99.8), box(0, 4, 80)},
      {box(kNaN, kNaN, 100), box(10, 14, 99), box(kNaN, 4, 98.6)},
      {box(kInf, kInf, 100), box(-kInf, -kInf, 99.5), box(0, 4, 60)},
      {box(kNaN, kInf, 100), box(-kInf, kNaN, 99.7), box(5, kNaN, 99.4), box(8, 9, kNaN)},
      {box(0, 4, 100), box(0, 4, 99.6), box(6, 9, 99.2), box(-kInf, kInf, 98.9)},
      {box(0, 4, 50), box(10, 14, 100), box(20, 24, 75), box(30, 34, 99.7)},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const auto& items = cases[c];
    const auto rows = tables::rows_by_baseline_joined(items);
    EXPECT_TRUE(same(rows, plain::join_split_rows(plain::group_rows_by_baseline(items))));
    EXPECT_TRUE(same(rows, tables::join_split_rows(tables::group_rows_by_baseline(items))));
  }
  EXPECT_EQ(tables::rows_by_baseline_joined(cases[0]).size(), 2u);
}

TEST(BorderlessShortcuts, GlyphsReadAsBoxesGiveTheRowsAndTablesOfTheirBoxes) {
  // Glyphs made from the random pages' boxes, out-of-place ones included: their rows and
  // grids are those the plain rules find on the boxes made from them beforehand.
  std::size_t pages_with_tables = 0, spoiled_pages = 0;
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Glyph> glyphs = glyphs_of(PageMaker(seed).page());
    std::vector<Item> boxes;
    bool spoiled = false;
    for (const Glyph& g : glyphs) {
      boxes.push_back({g.x, g.x + g.width, g.y, g.y + g.style.size, g.style.size});
      const Item& b = boxes.back();
      spoiled = spoiled || !std::isfinite(b.x0 + b.x1 + b.y0 + b.y1 + b.size);
    }
    spoiled_pages += spoiled ? 1 : 0;
    ASSERT_TRUE(same(tables::rows_by_baseline_joined(std::span<const Glyph>(glyphs)),
                     plain::join_split_rows(plain::group_rows_by_baseline(boxes))));
    const auto grids = tables::detect_borderless(std::span<const Glyph>(glyphs));
    ASSERT_TRUE(same(grids, plain::detect_borderless(boxes)));
    pages_with_tables += grids.empty() ? 0 : 1;
  }
  EXPECT_GT(pages_with_tables, 10u);
  EXPECT_GT(spoiled_pages, 10u);
}

TEST(BorderlessShortcuts, PagesWhoseCoordinatesSumPastTheLargestDoubleKeepTheirTables) {
  // Every box finite, yet their sum overflows: the page is taken for one with boxes out of
  // place, none is found, and the tables are those of all the boxes.
  std::size_t pages_with_tables = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Item> items = PageMaker(seed).page();
    std::erase_if(items, [](const Item& it) {
      return !std::isfinite(it.x0 + it.x1 + it.y0 + it.y1 + it.size);
    });
    // Two boxes of a huge size far below the page, on baselines of their own.
    items.push_back({0, 4, -1e300, -1e300 + 10, 1.7e308});
    items.push_back({0, 4, -2e300, -2e300 + 10, 1.7e308});
    ASSERT_FALSE(std::isfinite(1.7e308 + 1.7e308));
    const auto grids = tables::detect_borderless(items);
    ASSERT_TRUE(same(grids, plain::detect_borderless(items)));
    pages_with_tables += grids.empty() ? 0 : 1;
  }
  EXPECT_GT(pages_with_tables, 3u);
}

TEST(BorderlessShortcuts, SignedZeroBaselinesAreDifferentBaselines) {
  // -0 sorts below +0, so boxes given one after another on -0 and +0 are ordered apart as
  // the plain sort has them, though they then share a row.
  const std::vector<std::vector<double>> cases = {
      {0.0, -0.0, 0.0},      {-0.0, 0.0, -0.0, -0.0}, {0.0, -0.0, 5, -0.0, 0.0},
      {-0.0, -0.0, 0.0, 0.0}, {kNaN, -0.0, 0.0, kNaN}, {0.0, kInf, kInf, -0.0}};
  for (const auto& baselines : cases) {
    std::vector<Item> items;
    double x = 0;
    for (double y : baselines) items.push_back({x, x + 4, y, y + 10, 10}), x += 5;
    EXPECT_TRUE(same(tables::group_rows_by_baseline(items), plain::group_rows_by_baseline(items)));
  }
}

TEST(BorderlessShortcuts, SizeMediansAreBitForBit) {
  // A majority of one value is the upper median; -0 and +0 are different values; without a
  // majority the middle value of all is taken.
  auto band_of = [](std::vector<double> sizes) {
    Row row;
    for (double s : sizes) row.items.push_back({0, 1, 0, 1, s});
    return std::vector<Row>{row};
  };
  const std::vector<std::vector<double>> cases = {
      {12, 10, 12, 12, 9},     {12, 10, 12, 9},        {-0.0, 0.0, -0.0},
      {0.0, -0.0, 0.0, -0.0},  {kNaN, kNaN, 10},       {kNaN, 10, 10, 14},
      {3, 3, 1, 2, 4, 3, 5},   {7},                    {8, 9}};
  for (const auto& sizes : cases) {
    const auto band = band_of(sizes);
    EXPECT_TRUE(same(tables::median_size(band), plain::median_size(band)));
    EXPECT_TRUE(same(tables::median_item_size(band[0].items), plain::median_size(band)));
  }
}

TEST(BorderlessShortcuts, VotesRightAtTheThresholds) {
  // Of n rows, `reaching` reach across a gutter 10 points wide, `empty` of those leave it
  // empty and the rest are solid; the others end before it. Every count around the shares
  // that make the gutter a column gap (half the rows reaching, three quarters of those
  // empty) must come out as the plain rule has it.
  auto solid = [](double from, double to) {
    Row row;
    for (double x = from; x < to; x += 5) row.items.push_back({x, x + 5, 700, 710, 10});
    return row;
  };
  std::size_t found = 0;
  for (std::size_t n = 1; n <= 16; ++n) {
    for (std::size_t reaching = 0; reaching <= n; ++reaching) {
      for (std::size_t empty = 0; empty <= reaching; ++empty) {
        std::vector<Row> rows;
        for (std::size_t k = 0; k < n; ++k) {
          if (k >= reaching) {
            rows.push_back(solid(0, 30));
          } else if (k < empty) {
            Row row = solid(0, 40);
            const Row right = solid(50, 100);
            row.items.insert(row.items.end(), right.items.begin(), right.items.end());
            rows.push_back(row);
          } else {
            rows.push_back(solid(0, 100));
          }
        }
        SCOPED_TRACE(std::to_string(n) + " rows, " + std::to_string(reaching) + " reaching, " +
                     std::to_string(empty) + " empty");
        const auto fast = tables::voted_boundaries(rows, 0, 100, 8);
        ASSERT_TRUE(same(fast, plain::voted_boundaries(rows, 0, 100, 8)));
        found += fast.empty() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(found, 0u);
}

namespace {

// Rows for the hole test: runs of boxes with spaces between them drawn around the gap asked
// for (a few ulps either side of it among them), in any order, now and then a box of no or
// negative width, a box without a place, or an infinite edge.
class HoleRowMaker : RandomDraws {
 public:
  HoleRowMaker(unsigned seed, double gap) : RandomDraws(seed), gap_(gap) {}

  Row row() {
    std::vector<Item> items;
    double x = uniform(0, 50);
    const int runs = 1 + static_cast<int>(uniform(0, 5));
    for (int r = 0; r < runs; ++r) {
      const int glyphs = 1 + static_cast<int>(uniform(0, 5));
      for (int g = 0; g < glyphs; ++g) {
        const double w = uniform(0.5, 6);
        items.push_back({x, x + w, 700, 710, 10});
        x += w + pick({0.0, 0.0, 0.3, -0.5, 1.0});
      }
      x += space();
    }
    for (int k = 0; k < 2; ++k) {
      if (!chance(0.25)) continue;
      const double at = uniform(-20, x + 20);
      const double what = uniform(0, 1);
      if (what < 0.4) {
        items.push_back({at, at, 700, 710, 10});
      } else if (what < 0.7) {
        items.push_back({at + uniform(0, 5), at, 700, 710, 10});
      } else if (what < 0.9) {
        items.push_back({kNaN, at, 700, 710, 10});
      } else {
        items.push_back({at, kInf, 700, 710, 10});
      }
    }
    const double how = uniform(0, 1);
    if (how < 0.3) {
      std::reverse(items.begin(), items.end());
    } else if (how < 0.5) {
      std::shuffle(items.begin(), items.end(), rng_);
    }
    return Row{std::move(items), 700, 710, 700};
  }

  // Boundaries: in the middle of a space between two boxes, on an edge, or anywhere.
  std::vector<double> boundaries(const Row& row) {
    std::vector<double> edges;
    for (const Item& it : row.items) {
      if (std::isfinite(it.x0)) edges.push_back(it.x0);
      if (std::isfinite(it.x1)) edges.push_back(it.x1);
    }
    std::sort(edges.begin(), edges.end());
    std::vector<double> out;
    const int count = 3 + static_cast<int>(uniform(0, 3));
    for (int k = 0; k < count; ++k) {
      if (edges.size() >= 2 && chance(0.7)) {
        const auto i = static_cast<std::size_t>(uniform(0, static_cast<double>(edges.size() - 1)));
        out.push_back(chance(0.8) ? (edges[i] + edges[i + 1]) / 2 : edges[i]);
      } else {
        out.push_back(uniform(-30, 150));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  double space() {
    const double what = uniform(0, 1);
    if (what < 0.2) return gap_;
    if (what < 0.3) return std::nextafter(gap_, 0.0);
    if (what < 0.4) return std::nextafter(gap_, kInf);
    return gap_ * uniform(0.2, 2.5);
  }

  double gap_;
};

}  // namespace

TEST(BorderlessShortcuts, RowsWithoutAWideHoleFitNoBoundaries) {
  // A row may be left out of fitting only when row_fits holds for none of its boundaries.
  std::size_t fitted = 0, ruled_out = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    const double gap = std::vector<double>{8, 0.8, 9.6, 11.2}[seed % 4];
    HoleRowMaker maker(seed, gap);
    const Row row = maker.row();
    const bool may_fit = tables::row_may_fit(row, gap);
    ruled_out += may_fit ? 0 : 1;
    for (int k = 0; k < 20; ++k) {
      const std::vector<double> b = maker.boundaries(row);
      if (!tables::row_fits(row, b, gap)) continue;
      ++fitted;
      ASSERT_TRUE(may_fit) << "seed " << seed << ", boundary " << b[0];
    }
  }
  EXPECT_GT(fitted, 500u);
  EXPECT_GT(ruled_out, 300u);
}

TEST(BorderlessShortcuts, HolesRightAtTheGap) {
  // Two words apart by the gap itself may fit; a hair less may not, whatever the order of
  // the boxes, and a box of no width beyond the words leaves the question open.
  auto row = [](std::vector<Item> items) { return Row{std::move(items), 700, 710, 700}; };
  const double just_under = std::nextafter(108.0, 0.0);
  struct Case {
    const char* name;
    std::vector<Item> items;
    bool may_fit;
  };
  const std::vector<Case> cases = {
      {"gap of exactly 8", {{90, 100, 700, 710, 10}, {108, 120, 700, 710, 10}}, true},
      {"gap a hair under 8", {{90, 100, 700, 710, 10}, {just_under, 120, 700, 710, 10}}, false},
      {"right to left", {{108, 120, 700, 710, 10}, {90, 100, 700, 710, 10}}, true},
      {"hole filled by a later box", {{90, 100, 700, 710, 10}, {108, 120, 700, 710, 10},
                                      {99, 109, 700, 710, 10}}, false},
      {"three pieces out of order", {{200, 210, 700, 710, 10}, {90, 100, 700, 710, 10},
                                     {104, 190, 700, 710, 10}}, true},
      {"zero width beyond the words", {{90, 100, 700, 710, 10}, {60, 60, 700, 710, 10}}, true},
      {"zero width inside a word", {{90, 100, 700, 710, 10}, {95, 95, 700, 710, 10}}, false},
      {"only a NaN box", {{kNaN, 100, 700, 710, 10}}, false},
      {"an infinite edge", {{90, kInf, 700, 710, 10}, {-kInf, 80, 700, 710, 10}}, true},
      {"no boxes", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tables::row_may_fit(row(c.items), 8), c.may_fit);
  }
  EXPECT_TRUE(tables::row_may_fit(row(cases[1].items), kNaN));
  EXPECT_TRUE(tables::row_may_fit(row(cases[1].items), 0));
}

TEST(BorderlessShortcuts, BandsGiveThePlainGrids) {
  // Every band of the generated pages, and every run of five or more of its rows, gives the
  // grid the plain rules give, though most of them are turned down before any vote.
  std::size_t grids = 0, refused_early = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<Row> rows =
        tables::join_split_rows(tables::group_rows_by_baseline(PageMaker(seed).page()));
    for (std::span<const Row> band : tables::regular_bands(rows)) {
      for (std::size_t from = 0; from + 5 <= band.size(); from += 2) {
        const auto part = band.subspan(from);
        const auto fast = tables::grid_from_band(part);
        const auto slow = plain::grid_from_band(part);
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (fast) {
          ASSERT_TRUE(same(std::vector<Grid>{*fast}, std::vector<Grid>{*slow}));
        }
        grids += fast ? 1 : 0;
        refused_early +=
            tables::fitting_rows_far_enough_apart(part, 0.8 * tables::median_size(part)) ? 0 : 1;
      }
    }
  }
  EXPECT_GT(grids, 50u);
  EXPECT_GT(refused_early, 50u);
}

TEST(CellMembers, SameAsCheckingEveryPointAgainstEveryCell) {
  // Random grids (edges in or out of order, repeated, -0, NaN, infinite) and points, many of
  // them right on an edge or outside the grid: every cell holds exactly the points that lie
  // in its box, edges included.
  std::mt19937 rng(7);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto edge = [&](const std::vector<double>& some) {
    const double what = uniform(0, 1);
    if (what < 0.03) return kNaN;
    if (what < 0.06) return what < 0.045 ? kInf : -kInf;
    if (what < 0.1) return -0.0;
    if (what < 0.3 && !some.empty()) return some[static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(some.size()))];
    return std::round(uniform(-20, 120));
  };
  std::size_t placed = 0, outside = 0;
  for (int round = 0; round < 400; ++round) {
    Grid grid;
    const int columns = 1 + static_cast<int>(uniform(0, 4)), rows = 1 + static_cast<int>(uniform(0, 4));
    for (int k = 0; k <= columns; ++k) grid.xs.push_back(edge(grid.xs));
    for (int k = 0; k <= rows; ++k) grid.ys.push_back(edge(grid.ys));
    if (uniform(0, 1) < 0.5) std::sort(grid.xs.begin(), grid.xs.end());
    if (uniform(0, 1) < 0.5) std::sort(grid.ys.rbegin(), grid.ys.rend());
    std::vector<double> x, y;
    for (int k = 0; k < 40; ++k) {
      x.push_back(uniform(0, 1) < 0.3 ? edge(grid.xs) : uniform(-40, 140));
      y.push_back(uniform(0, 1) < 0.3 ? edge(grid.ys) : uniform(-40, 140));
    }
    for (const bool rtl : {false, true}) {
      const auto members = tables::cell_members(grid, x, y, rtl);
      ASSERT_EQ(members.size(), static_cast<std::size_t>(rows * columns));
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
          const std::size_t p = static_cast<std::size_t>(rtl ? columns - 1 - c : c);
          const double a = std::min(grid.xs[p], grid.xs[p + 1]), b = std::max(grid.xs[p], grid.xs[p + 1]);
          const auto q = static_cast<std::size_t>(r);
          const double lo = std::min(grid.ys[q], grid.ys[q + 1]), hi = std::max(grid.ys[q], grid.ys[q + 1]);
          std::vector<std::size_t> expected;
          for (std::size_t i = 0; i < x.size(); ++i) {
            // A row with a NaN edge holds nothing; a column's box is what std::min and
            // std::max make of its edges.
            const bool nan_edge = std::isnan(grid.ys[q]) || std::isnan(grid.ys[q + 1]);
            if (!nan_edge && x[i] >= a && x[i] <= b && y[i] >= lo && y[i] <= hi) {
              expected.push_back(i);
            }
          }
          ASSERT_EQ(members[q * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)], expected)
              << "round " << round << " row " << r << " column " << c;
          placed += expected.size();
        }
      }
    }
    for (std::size_t i = 0; i < y.size(); ++i) outside += y[i] < -20 || y[i] > 120 ? 1 : 0;
  }
  EXPECT_GT(placed, 1000u);
  EXPECT_GT(outside, 1000u);
}

TEST(BorderlessShortcuts, CountedSizesNeverOverstateTheMedian) {
  // Bands of a few sizes, NaNs of either sign and signed zeros among them: whenever one count
  // shows the median reaching a size, the plain median does reach it, and the narrowest gap
  // derived from it is never above the one the median gives.
  std::mt19937 rng(11);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  const std::vector<double> sizes = {1, 9.5, 10, 10, 12, -0.0, 0.0, 0.5, kNaN, -kNaN, kInf};
  std::size_t shown = 0, not_shown = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Row> band(1 + static_cast<std::size_t>(uniform(0, 5)));
    for (Row& row : band) {
      const auto n = static_cast<std::size_t>(uniform(0, 5));
      for (std::size_t k = 0; k < n; ++k) {
        const double s = sizes[static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(sizes.size()))];
        row.items.push_back({0, 1, 0, 1, s});
      }
    }
    const double median = plain::median_size(band);
    for (const double size : {1.0, 9.5, 10.0, 12.0, std::nextafter(10.0, 11.0)}) {
      if (!tables::median_size_at_least(band, size)) {
        ++not_shown;
        continue;
      }
      ++shown;
      ASSERT_GE(median, size) << "round " << round;
    }
    if (const auto gap = tables::narrowest_gap_at_least(band)) {
      ASSERT_LE(*gap, 0.8 * median) << "round " << round;
    }
  }
  EXPECT_GT(shown, 2000u);
  EXPECT_GT(not_shown, 2000u);
}

// Pages of prose set near every threshold one pass over the boxes must get right: lines
// closer together than the baseline tolerance or the distance split rows are joined at,
// short lines side by side, word spaces about the narrowest column gap, marks of no width at
// a line's ends, small boxes in a line, lines drawn in two runs or right to left, baselines
// of -0 and +0, and now and then a box without a place.
class ProseMaker : RandomDraws {
 public:
  explicit ProseMaker(unsigned seed) : RandomDraws(seed) {}

  std::vector<Item> page() {
    size_ = pick({10.0, 12.0, 9.5});
    small_boxes_ = chance(0.3);
    std::vector<std::vector<Item>> lines;
    double y = chance(0.1) ? 40.0 : 760.0;
    const int count = 4 + static_cast<int>(uniform(0, 20));
    for (int l = 0; l < count; ++l) {
      lines.push_back(line(y));
      y -= size_ * (chance(0.93) ? pick({1.2, 1.5, 4.0})
                                 : pick({0.2, 0.3, 0.45, 0.5, 0.55, 0.6, 0.65, 0.9}));
      if (chance(0.05)) y = pick({0.0, -0.0, 0.5});
    }
    if (chance(0.15) && lines.size() > 2) {
      // A line drawn in two runs, another line between them.
      std::vector<Item>& split = lines[1];
      std::vector<Item> rest(split.begin() + static_cast<std::ptrdiff_t>(split.size() / 2),
                             split.end());
      split.resize(split.size() / 2);
      lines.insert(lines.begin() + 3 - (lines.size() == 3 ? 1 : 0), rest);
    }
    std::vector<Item> out;
    for (auto& l : lines) {
      if (chance(0.3)) std::reverse(l.begin(), l.end());
      out.insert(out.end(), l.begin(), l.end());
    }
    if (chance(0.05) && !out.empty()) {
      Item& spoiled = out[static_cast<std::size_t>(uniform(0, 1) * static_cast<double>(out.size()))];
      spoiled.x1 = pick({kNaN, kInf, -kInf});
    }
    return out;
  }

 private:
  std::vector<Item> line(double y) {
    std::vector<Item> line;
    const bool short_line = chance(0.25);
    double x = short_line && chance(0.5) ? 400 : 72;
    const double end = x + (short_line ? uniform(20, 120) : uniform(200, 450));
    const double base = chance(0.05) ? y + size_ * pick({0.1, 0.3, 0.35}) : y;
    if (chance(0.03)) line.push_back({x, x, base, base + size_, size_});  // a mark at the edge
    while (x < end) {
      for (int g = 1 + static_cast<int>(uniform(0, 7)); g > 0; --g) {
        const double w = size_ * uniform(0.3, 0.6);
        const double s = small_boxes_ && chance(0.03) ? size_ * 0.5 : size_;
        line.push_back({x, x + w, base, base + s, s});
        if (chance(0.05)) line.push_back({x + w / 2, x + w / 2, base, base + s, s});
        if (chance(0.01)) line.push_back({x + w, x, base, base + s, s});
        x += w;
      }
      x += size_ * (chance(0.97) ? pick({0.2, 0.25, 0.3, 0.35, 0.39, 0.41})
                                 : pick({0.7, 0.79, 0.8, 0.81, 1.0, 3.0}));
    }
    if (chance(0.03)) line.push_back({x, x, base, base + size_, size_});
    return line;
  }

  double size_ = 10;
  bool small_boxes_ = false;
};

// Whenever one pass tells a page holds no table, the rows the plain rules make show at most
// one with a hole at the narrowest gap, and the plain rules find no table; the tables found
// either way are those of the plain rules, for boxes and glyphs alike. Counts the pages told.
void expect_told_rightly(const std::vector<Item>& items, std::size_t& told) {
  const auto plain_grids = plain::detect_borderless(items);
  ASSERT_TRUE(same(tables::detect_borderless(items), plain_grids));
  const std::vector<Glyph> glyphs = glyphs_of(items);
  std::vector<Item> boxes;
  for (const Glyph& g : glyphs) boxes.push_back(tables::glyph_box(g));
  ASSERT_TRUE(same(tables::detect_borderless(std::span<const Glyph>(glyphs)),
                   plain::detect_borderless(boxes)));
  if (!tables::no_borderless_grid_in_one_pass(items)) return;
  ++told;
  ASSERT_TRUE(plain_grids.empty());
  double smallest = INFINITY;
  for (const Item& it : items) smallest = std::min(smallest, it.size);
  const double gap = 0.8 * std::max(smallest, 1.0);
  std::size_t with_holes = 0;
  for (const Row& row : plain::join_split_rows(plain::group_rows_by_baseline(items))) {
    with_holes += tables::row_may_fit(row, gap) ? 1 : 0;
  }
  ASSERT_LE(with_holes, 1u);
}

TEST(BorderlessShortcuts, ProseToldInOnePassHoldsNoTable) {
  std::size_t told = 0;
  const unsigned pages = 400;
  for (unsigned seed = 1; seed <= pages; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    expect_told_rightly(ProseMaker(seed).page(), told);
  }
  EXPECT_GT(told, 60u);
  EXPECT_LT(told, pages - 60u);

  // Lines of prose, two of them with a run just within the baseline tolerance of its first
  // box but not of a small box after it: the run is split, and its end, without the wide
  // first box that bridged it, has a hole.
  auto prose_line = [](std::vector<Item>& out, double y) {
    for (double x = 72; x < 400; x += 7) out.push_back({x, x + 6.5, y, y + 10, 10});
  };
  std::vector<Item> split;
  for (double y = 700; y > 500; y -= 15) prose_line(split, y);
  for (const double y : {655.0, 610.0}) {
    const double below = y - 2.9;
    split.push_back({72, 320, below, below + 10, 10});
    split.push_back({100, 102, below, below + 2, 2});
    split.push_back({200, 210, below, below + 10, 10});
  }
  std::size_t split_told = 0;
  expect_told_rightly(split, split_told);
}

TEST(BorderlessShortcuts, BoxesWhoseSumOverflowsAreStillInPlace) {
  // Finite boxes whose coordinates add up beyond the largest double, beside a table: the
  // page is searched box by box for one out of place, and the table comes out as the plain
  // rules have it.
  const double huge = std::numeric_limits<double>::max() / 2;
  for (const std::vector<Item>& extra : std::vector<std::vector<Item>>{
           {{0, 1, 0, 1, huge}, {0, 1, 0, 1, huge}, {0, 1, 0, 1, huge}},
           {{huge, huge, 10, 11, 10}, {2, 3, 10, 11, 10}},
           {{0, 1, -huge, 1, 10}, {0, 1, -huge, 1, 10}, {0, 1, -huge, 1, 10}},
           {{0, 1, 0, 1, kNaN}},
           {}}) {
    std::vector<Item> items = block(5, 4);
    add(items, extra);
    const auto grids = tables::detect_borderless(items);
    EXPECT_TRUE(same(grids, plain::detect_borderless(items)));
    EXPECT_EQ(grids.size(), 1u);
  }
}

TEST(BorderlessShortcuts, RowTopsAreBitForBit) {
  // Tops of the boxes of one row (one baseline): NaN tops are skipped once a number is met,
  // the first of equal tops (-0 and +0) is kept, and a row without a top above -infinity
  // still gets the one the plain rule gives.
  const std::vector<std::vector<double>> cases = {
      {kNaN, -0.0, 0.0}, {0.0, -0.0},         {-0.0, 0.0, kNaN}, {kNaN, kNaN},
      {-kInf, kNaN},     {kNaN, -kInf},       {-kInf, -kInf},    {1, kNaN, 3, 2},
      {kInf, kNaN, 5},   {-kNaN, kNaN, -kInf}, {7}};
  for (const auto& tops : cases) {
    std::vector<Item> items;
    double x = 0;
    for (double y1 : tops) items.push_back({x, x + 4, 100, y1, 10}), x += 5;
    // The same boxes in two pieces: on two baselines within the row's tolerance.
    std::vector<Item> split = items;
    for (std::size_t k = 0; k < split.size(); k += 2) split[k].y0 = 100.5;
    for (const auto& boxes : {items, split}) {
      const auto fast = tables::group_rows_by_baseline(boxes);
      ASSERT_EQ(fast.size(), 1u);
      EXPECT_TRUE(same(fast, plain::group_rows_by_baseline(boxes)));
    }
  }
}
