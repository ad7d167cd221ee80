#include "tables.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>

namespace velko::tables {

namespace {

using layout::total_less;

// total_less as a function object, so that sorts inline it rather than call through a
// pointer.
constexpr auto by_total_order = [](double a, double b) { return total_less(a, b); };

// ---- Ruled tables

// Rules whose positions lie this close (points) to a merged rule's first position are one rule.
constexpr double kMergeTolerance = 2.0;
// Fewest merged rules per direction on a page, per run of horizontal rules and per grid
// direction.
constexpr std::size_t kMinRules = 3;
// A horizontal rule more than this many median gaps above the previous one starts a new
// table...
constexpr double kMaxRuleSpacing = 3.0;
// ...unless the median gap is this small (points), when spacing is not judged at all.
constexpr double kNegligibleGap = 1.0;
// A rule counts for a grid when it is at least this share of the table's height (vertical
// rules) or width (horizontal rules) long.
constexpr double kMinRuleShare = 0.5;

// ---- Borderless tables

// A box joins a row when its baseline is within this share of its type size of the row's...
constexpr double kBaselineTolerance = 0.3;
// ...or within this many points, whichever is larger.
constexpr double kMinBaselineTolerance = 0.5;
// Two neighbouring rows that do not overlap horizontally are one row when their baselines
// are within this share of the smaller median type size.
constexpr double kSplitRowDistance = 0.6;
// Fewest rows on a page, in a band, and kept in a grid.
constexpr std::size_t kMinTableRows = 5;
// A row further than this many median row spacings below the previous one starts a new
// band...
constexpr double kMaxBandSpacing = 2.5;
// ...the median spacing counting as at least this many points.
constexpr double kMinMedianSpacing = 1.0;
// The narrowest column gap, as a share of the band's median type size.
constexpr double kMinColumnGap = 0.8;
// The type size assumed when there are no boxes, and the smallest median size.
constexpr double kFallbackSize = 10.0;
constexpr double kMinMedianSize = 1.0;
// Fewest column boundaries (so at least four columns).
constexpr std::size_t kMinColumnBoundaries = 3;
// Voting bins are one point wide; bands wider than this many points are refused.
constexpr double kMaxBins = 20000;
// Edges this many points apart or closer fall in the same or neighbouring voting bins (bins
// are a point wide); not a judgement but a bound, with room for the roundings of binning.
constexpr double kSameOrNextBin = 0.5;
// A bin is a gap when at least this share of the rows span it...
constexpr double kGapBinSpans = 0.5;
// ...and at least this share of those leave it empty.
constexpr double kGapBinVotes = 0.75;
// A row fits the columns when it has boxes in at least this share of them.
constexpr double kMinOccupiedColumns = 0.4;
// At least this share of the kept rows must reach across a column boundary.
constexpr double kMinSpanningRows = 0.6;
// Borderless grids are less certain than drawn ones.
constexpr double kBorderlessConfidence = 0.5;

// ---- Both

// The grids of one page hold at most this many cells in all; a grid that would go beyond
// it is not made, and detection stops there. A page cannot fill so many (a table needs
// half its cells filled), and filling them would cost memory out of all proportion.
constexpr std::size_t kMaxCells = 100000;

// The larger and smaller of two values, skipping a NaN operand (as std::fmax and
// std::fmin do, but inlined: these run once per glyph).
inline double larger(double a, double b) { return (b > a || std::isnan(a)) ? b : a; }
inline double smaller(double a, double b) { return (b < a || std::isnan(a)) ? b : a; }

// How far from a row's baseline a box of this size may stand and still join the row.
inline double row_tolerance(double size) {
  return larger(kBaselineTolerance * size, kMinBaselineTolerance);
}

// A median size as rows and bands use it: raised to kMinMedianSize at least (NaN too).
inline double raised_size(double size) { return size >= kMinMedianSize ? size : kMinMedianSize; }

// How far apart the baselines of two rows of these (raised) median sizes may stand for the
// rows to be joined as one split row.
inline double split_row_distance(double above, double below) {
  return kSplitRowDistance * std::min(above, below);
}

bool finite(const RuledLine& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) &&
         std::isfinite(r.y1);
}

bool finite(const Item& it) {
  return std::isfinite(it.x0) && std::isfinite(it.x1) && std::isfinite(it.y0) &&
         std::isfinite(it.y1) && std::isfinite(it.size);
}

// The boxes as given: a page's items.
struct ItemBoxes {
  std::span<const Item> items;
  std::size_t size() const { return items.size(); }
  const Item& operator[](std::size_t i) const { return items[i]; }
};

// A page's glyphs read as boxes, each made as it is asked for: the boxes are then copied
// once, into the rows, rather than first into a page of items as well.
struct GlyphBoxes {
  std::span<const Glyph> glyphs;
  std::size_t size() const { return glyphs.size(); }
  Item operator[](std::size_t i) const { return tables::glyph_box(glyphs[i]); }
};

// Whether every box has finite coordinates and size, as far as one sum of them all (in any
// order) shows: a NaN or an infinity among them makes the sum NaN or infinite, and so does
// a sum of finite values too large for a double, which is then taken for a page with a box
// out of place (those boxes are sought one by one, and none is found, so the outcome is the
// same). One branch for the page rather than five a box; the sum is taken while the rows
// are filled, which reads every box anyway.
bool all_finite(double coordinate_sum) { return std::isfinite(coordinate_sum); }

Rect normalised(double x0, double y0, double x1, double y1) {
  return Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// The upper median under the total order; `values` is reordered.
double upper_median(std::vector<double>& values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), by_total_order);
  return *mid;
}

// The value that more than half of those `for_each` visits share (bit for bit), if any. Such
// a value fills a stretch of more than half the sorted sequence, which always covers the
// middle place: it is the upper median, found in two passes without copying or reordering.
// Type sizes mostly are one value, a page of running text set in one size.
// Values are told apart by their bits, as the total order tells them apart.
template <typename ForEach>
std::optional<double> majority_value(ForEach for_each) {
  std::uint64_t bits = 0;
  std::size_t lead = 0, count = 0;
  for_each([&](double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    if (lead == 0) bits = b;
    lead = b == bits ? lead + 1 : lead - 1;
    ++count;
  });
  if (count == 0) return std::nullopt;
  std::size_t same = 0;
  for_each([&](double v) { same += std::bit_cast<std::uint64_t>(v) == bits ? 1 : 0; });
  if (same <= count / 2) return std::nullopt;
  return std::bit_cast<double>(bits);
}

// Whether a grid of so many rows and columns fits in what is left of the page's cells.
bool fits_budget(std::size_t rows, std::size_t columns, std::size_t left = kMaxCells) {
  return columns == 0 || rows <= left / columns;
}

// The extent of a run of horizontal boundaries.
struct Frame {
  double top, bottom, left, right;
  double height() const { return top - bottom; }
  double width() const { return right - left; }
};

Frame frame_of(std::span<const Boundary> group) {
  Frame f{group.front().position, group.front().position, group.front().start,
          group.front().end};
  for (const Boundary& b : group) {
    f.top = std::max(f.top, b.position);
    f.bottom = std::min(f.bottom, b.position);
    f.left = std::min(f.left, b.start);
    f.right = std::max(f.right, b.end);
  }
  return f;
}

bool counts_as_row(const Boundary& h, const Frame& f) {
  return h.end - h.start >= kMinRuleShare * f.width();
}

bool counts_as_column(const Boundary& v, const Frame& f) {
  return v.start < f.top && v.end > f.bottom && v.end - v.start >= kMinRuleShare * f.height();
}

// Indices k of the intervals [edges[k], edges[k + 1]] of ascending edges that contain v,
// bounds included, as a half-open range; empty when v lies outside.
std::pair<std::size_t, std::size_t> intervals_containing(std::span<const double> edges,
                                                         double v) {
  if (edges.size() < 2) return {0, 0};
  const auto first = std::lower_bound(edges.begin(), edges.end(), v);  // first edge >= v
  // The first edge > v: v lies on few edges, if any, so they are stepped over one by one.
  auto last = first;
  while (last != edges.end() && !(v < *last)) ++last;
  const auto i = static_cast<std::size_t>(first - edges.begin());
  const auto j = static_cast<std::size_t>(last - edges.begin());
  const std::size_t lo = i == 0 ? 0 : i - 1;
  const std::size_t hi = std::min(j, edges.size() - 1);
  return lo < hi ? std::pair{lo, hi} : std::pair{std::size_t{0}, std::size_t{0}};
}

bool ascending(std::span<const double> v) {
  for (std::size_t k = 0; k + 1 < v.size(); ++k) {
    if (!(v[k] <= v[k + 1])) return false;  // NaN fails too
  }
  return true;
}

// Where in the run of gap bins [from, to) the column boundary goes, as an offset from the
// first bin's coordinate: the middle of the longest stretch crossed by the fewest rows'
// boxes (the first of equals). A gap bin may still hold the box of a row whose cell is
// wider than the others'; the middle of the whole run could cut through that row's text,
// the middle of its empty stretch does not. In a run no box enters, this is the run's
// middle.
double boundary_in_run(std::span<const std::int64_t> spans, std::span<const std::int64_t> votes,
                       std::size_t from, std::size_t to) {
  std::int64_t fewest = spans[from] - votes[from];
  for (std::size_t k = from; k < to; ++k) fewest = std::min(fewest, spans[k] - votes[k]);
  std::size_t best_start = from, best_length = 0, start = from, length = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (spans[k] - votes[k] != fewest) {
      length = 0;
      continue;
    }
    if (length == 0) start = k;
    ++length;
    if (length > best_length) {
      best_start = start;
      best_length = length;
    }
  }
  return static_cast<double>(best_start) + static_cast<double>(best_length) / 2;
}

// Sorts the bin spans of a row's boxes. A row's boxes come in the order they were shown:
// left to right, or right to left in Arabic, so the spans are mostly sorted one way or the
// other already. Equal pairs are equal values, so any route gives the same sequence.
void sort_spans(std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  if (std::is_sorted(spans.begin(), spans.end())) return;
  if (std::is_sorted(spans.rbegin(), spans.rend())) {
    std::reverse(spans.begin(), spans.end());
    return;
  }
  std::sort(spans.begin(), spans.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Ruled tables

std::vector<Boundary> merge(std::span<const RuledLine> rules, bool horizontal) {
  std::vector<Boundary> raw;
  for (const RuledLine& r : rules) {
    if (!finite(r)) continue;
    const bool h = std::fabs(r.x1 - r.x0) > std::fabs(r.y1 - r.y0);
    if (h != horizontal) continue;
    const Boundary b = h ? Boundary{(r.y0 + r.y1) / 2, std::min(r.x0, r.x1), std::max(r.x0, r.x1)}
                         : Boundary{(r.x0 + r.x1) / 2, std::min(r.y0, r.y1), std::max(r.y0, r.y1)};
    // Coordinates near the limits of a double can still overflow here.
    if (!std::isfinite(b.position) || !std::isfinite(b.end - b.start)) continue;
    raw.push_back(b);
  }
  std::stable_sort(raw.begin(), raw.end(), [](const Boundary& a, const Boundary& b) {
    return total_less(a.position, b.position);
  });
  std::vector<Boundary> merged;
  for (const Boundary& b : raw) {
    if (!merged.empty() && b.position - merged.back().position <= kMergeTolerance) {
      merged.back().start = std::min(merged.back().start, b.start);
      merged.back().end = std::max(merged.back().end, b.end);
    } else {
      merged.push_back(b);
    }
  }
  return merged;
}

double median_gap(std::span<const Boundary> horizontals) {
  if (horizontals.size() < 2) return 0;
  std::vector<double> gaps;
  gaps.reserve(horizontals.size() - 1);
  for (std::size_t k = 0; k + 1 < horizontals.size(); ++k) {
    gaps.push_back(horizontals[k + 1].position - horizontals[k].position);
  }
  return upper_median(gaps);
}

std::vector<std::vector<Boundary>> group_rows(std::span<const Boundary> horizontals,
                                              double median_gap) {
  std::vector<std::vector<Boundary>> groups;
  std::vector<Boundary> current;
  auto close = [&] {
    if (current.size() >= kMinRules) groups.push_back(std::move(current));
    current.clear();
  };
  for (const Boundary& b : horizontals) {
    if (!current.empty()) {
      const Boundary& last = current.back();
      const bool overlaps = b.end > last.start && last.end > b.start;
      const bool near = median_gap <= kNegligibleGap ||
                        b.position - last.position <= kMaxRuleSpacing * median_gap;
      if (!(overlaps && near)) close();
    }
    current.push_back(b);
  }
  close();
  return groups;
}

std::optional<Grid> build_grid(std::span<const Boundary> group,
                               std::span<const Boundary> verticals) {
  if (group.empty()) return std::nullopt;
  const Frame f = frame_of(group);
  if (!(f.height() > 0) || !(f.width() > 0)) return std::nullopt;

  Grid grid;
  double column_share = 0, row_share = 0;
  for (const Boundary& v : verticals) {
    if (!counts_as_column(v, f)) continue;
    grid.xs.push_back(v.position);
    column_share += std::min((v.end - v.start) / f.height(), 1.0);
  }
  if (grid.xs.size() < kMinRules) return std::nullopt;
  for (const Boundary& h : group) {
    if (!counts_as_row(h, f)) continue;
    grid.ys.push_back(h.position);
    row_share += std::min((h.end - h.start) / f.width(), 1.0);
  }
  if (grid.ys.size() < kMinRules) return std::nullopt;
  if (!fits_budget(grid.ys.size() - 1, grid.xs.size() - 1)) return std::nullopt;

  std::sort(grid.xs.begin(), grid.xs.end(), by_total_order);
  std::sort(grid.ys.begin(), grid.ys.end(), [](double a, double b) { return total_less(b, a); });
  grid.confidence = 0.5 * (row_share / static_cast<double>(grid.ys.size()) +
                           column_share / static_cast<double>(grid.xs.size()));
  grid.bbox = normalised(f.left, f.bottom, f.right, f.top);
  grid.ruled = true;
  return grid;
}

std::vector<Grid> detect(std::span<const RuledLine> rules) {
  const std::vector<Boundary> horizontals = merge(rules, true);
  const std::vector<Boundary> verticals = merge(rules, false);
  if (horizontals.size() < kMinRules || verticals.size() < kMinRules) return {};
  const auto groups = group_rows(horizontals, median_gap(horizontals));

  // The groups are runs of ascending positions, so their vertical ranges are disjoint and
  // ascending. One sweep keeps the vertical rules that reach into the current group's
  // range; a group looks only at those, and only once it has three long enough rows. A
  // rule is then either an edge of the group's grid, or one of its ends lies in the group
  // (which happens in two groups at most), so the work stays in proportion to the rules
  // and the grids made, not to rules times groups.
  std::vector<std::size_t> by_start(verticals.size());
  std::iota(by_start.begin(), by_start.end(), std::size_t{0});
  std::stable_sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    return total_less(verticals[a].start, verticals[b].start);
  });
  std::vector<std::size_t> active, columns;
  std::vector<Boundary> candidates;
  std::size_t next = 0;
  std::size_t cells_left = kMaxCells;
  std::vector<Grid> grids;
  for (const std::vector<Boundary>& group : groups) {
    const Frame f = frame_of(group);
    while (next < by_start.size() && verticals[by_start[next]].start < f.top) {
      active.push_back(by_start[next++]);
    }
    const auto rows = static_cast<std::size_t>(std::count_if(
        group.begin(), group.end(), [&](const Boundary& h) { return counts_as_row(h, f); }));
    if (rows < kMinRules) continue;
    std::erase_if(active, [&](std::size_t i) { return !(verticals[i].end > f.bottom); });
    columns.clear();
    for (std::size_t i : active) {
      if (counts_as_column(verticals[i], f)) columns.push_back(i);
    }
    if (columns.size() < kMinRules) continue;
    if (!fits_budget(rows - 1, columns.size() - 1, cells_left)) break;
    std::sort(columns.begin(), columns.end());  // merged order is position order
    candidates.clear();
    for (std::size_t i : columns) candidates.push_back(verticals[i]);
    if (auto grid = build_grid(group, candidates)) {
      cells_left -= (grid->xs.size() - 1) * (grid->ys.size() - 1);
      grids.push_back(std::move(*grid));
    }
  }
  return grids;
}

Rect cell_box(const Grid& grid, std::size_t row, std::size_t column, bool rtl) {
  const std::size_t columns = grid.xs.size() - 1;
  const std::size_t p = rtl ? columns - 1 - column : column;
  return normalised(grid.xs[p], grid.ys[row], grid.xs[p + 1], grid.ys[row + 1]);
}

namespace {

// The lowest bottom and highest top of the grid's rows that hold anything (neither edge
// NaN), -0.0 taken as +0.0; +inf and -inf when no row does.
std::pair<double, double> rows_reach(const Grid& grid) {
  double lowest = INFINITY, highest = -INFINITY;
  for (std::size_t r = 0; r + 1 < grid.ys.size(); ++r) {
    if (std::isnan(grid.ys[r]) || std::isnan(grid.ys[r + 1])) continue;
    lowest = std::min(lowest, std::min(grid.ys[r], grid.ys[r + 1]) + 0.0);
    highest = std::max(highest, std::max(grid.ys[r], grid.ys[r + 1]) + 0.0);
  }
  return {lowest, highest};
}

// cell_members for a grid whose column edges ascend and whose row edges, bottom row first
// (`rising`, the grid's ys reversed), ascend too, none NaN, as grids found on a page are:
// each point's rows and columns are found by bisection, points are taken in index order,
// and every cell's list comes out ascending without sorting anything.
void members_by_bisection(const Grid& grid, std::span<const double> rising,
                          std::span<const double> x, std::span<const double> y, bool rtl,
                          std::vector<std::vector<std::size_t>>& out) {
  const std::size_t rows = grid.ys.size() - 1;
  const std::size_t columns = grid.xs.size() - 1;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    if (y[i] < rising.front() || y[i] > rising.back()) continue;
    const auto [bottom, top] = intervals_containing(rising, y[i]);
    if (bottom == top) continue;
    const auto [left, right] = intervals_containing(grid.xs, x[i]);
    for (std::size_t k = bottom; k < top; ++k) {
      const std::size_t r = rows - 1 - k;
      for (std::size_t p = left; p < right; ++p) {
        const std::size_t c = rtl ? columns - 1 - p : p;
        out[r * columns + c].push_back(i);
      }
    }
  }
}

}  // namespace

std::vector<std::vector<std::size_t>> cell_members(const Grid& grid, std::span<const double> x,
                                                   std::span<const double> y, bool rtl) {
  const std::size_t rows = grid.ys.size() < 2 ? 0 : grid.ys.size() - 1;
  const std::size_t columns = grid.xs.size() < 2 ? 0 : grid.xs.size() - 1;
  std::vector<std::vector<std::size_t>> out(rows * columns);
  if (out.empty()) return out;
  if (const std::vector<double> rising(grid.ys.rbegin(), grid.ys.rend());
      ascending(grid.xs) && ascending(rising)) {
    members_by_bisection(grid, rising, x, y, rtl, out);
    return out;
  }

  // Otherwise (edges out of order, or NaN): points by y, so each row visits only the points
  // in its own band, as (total-order key, index) pairs: integers compare at once, and the
  // index keeps equal heights in order. Adding 0.0 turns -0.0 into +0.0, so that on these
  // NaN-free values the key order is the numeric one that the inclusive edge tests use.
  // Points above or below every row are in no cell and are not sorted at all.
  const auto [lowest, highest] = rows_reach(grid);
  std::vector<std::pair<std::int64_t, std::size_t>> by_y;
  if (!(lowest <= highest)) return out;  // every row holds nothing
  const std::int64_t lowest_key = layout::total_order_key(lowest);
  const std::int64_t highest_key = layout::total_order_key(highest);
  by_y.reserve(std::min(x.size(), y.size()));
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (std::isnan(x[i]) || std::isnan(y[i])) continue;
    const std::int64_t key = layout::total_order_key(y[i] + 0.0);
    if (key >= lowest_key && key <= highest_key) by_y.emplace_back(key, i);
  }
  std::sort(by_y.begin(), by_y.end());
  const bool xs_ascending = ascending(grid.xs);

  for (std::size_t r = 0; r < rows; ++r) {
    if (std::isnan(grid.ys[r]) || std::isnan(grid.ys[r + 1])) continue;  // holds nothing
    const std::int64_t lo = layout::total_order_key(std::min(grid.ys[r], grid.ys[r + 1]) + 0.0);
    const std::int64_t hi = layout::total_order_key(std::max(grid.ys[r], grid.ys[r + 1]) + 0.0);
    auto it = std::partition_point(by_y.begin(), by_y.end(),
                                   [&](const auto& p) { return p.first < lo; });
    for (; it != by_y.end() && it->first <= hi; ++it) {
      const std::size_t i = it->second;
      auto place = [&](std::size_t p) {
        const std::size_t c = rtl ? columns - 1 - p : p;
        out[r * columns + c].push_back(i);
      };
      if (xs_ascending) {
        const auto [from, to] = intervals_containing(grid.xs, x[i]);
        for (std::size_t p = from; p < to; ++p) place(p);
      } else {
        for (std::size_t p = 0; p < columns; ++p) {
          const double a = std::min(grid.xs[p], grid.xs[p + 1]);
          const double b = std::max(grid.xs[p], grid.xs[p + 1]);
          if (x[i] >= a && x[i] <= b) place(p);
        }
      }
    }
  }
  for (auto& members : out) std::sort(members.begin(), members.end());
  return out;
}

std::pair<Table, std::vector<std::size_t>> fill(const Grid& grid,
                                                std::span<const TextLine> lines, bool rtl) {
  Table table;
  table.bbox = grid.bbox;
  table.confidence = grid.confidence;
  const std::size_t rows = grid.ys.size() < 2 ? 0 : grid.ys.size() - 1;
  const std::size_t columns = grid.xs.size() < 2 ? 0 : grid.xs.size() - 1;

  std::vector<double> cx, cy;
  cx.reserve(lines.size());
  cy.reserve(lines.size());
  for (const TextLine& l : lines) {
    cx.push_back((l.bbox.x0 + l.bbox.x1) / 2);
    cy.push_back((l.bbox.y0 + l.bbox.y1) / 2);
  }
  std::vector<std::vector<std::size_t>> members = cell_members(grid, cx, cy, rtl);

  // Upper line first; on one baseline, in reading order.
  auto reads_before = [&](std::size_t a, std::size_t b) {
    const TextLine& la = lines[a];
    const TextLine& lb = lines[b];
    if (total_less(lb.baseline, la.baseline)) return true;
    if (total_less(la.baseline, lb.baseline)) return false;
    return rtl ? total_less(lb.bbox.x0, la.bbox.x0) : total_less(la.bbox.x0, lb.bbox.x0);
  };
  std::vector<std::size_t> placed;
  table.rows.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<Cell> row;
    row.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      std::vector<std::size_t>& in = members[r * columns + c];
      std::stable_sort(in.begin(), in.end(), reads_before);
      Cell cell;
      cell.bbox = cell_box(grid, r, c, rtl);
      cell.row = r;
      cell.column = c;
      for (std::size_t i : in) {
        if (!cell.text.empty()) cell.text += ' ';
        cell.text += lines[i].text;
        placed.push_back(i);
      }
      row.push_back(std::move(cell));
    }
    table.rows.push_back(std::move(row));
  }
  std::sort(placed.begin(), placed.end());
  placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
  return {std::move(table), std::move(placed)};
}

// ---------------------------------------------------------------------------------------
// Borderless tables

double median_item_size(std::span<const Item> items) {
  if (items.empty()) return kFallbackSize;
  std::optional<double> m = majority_value([&](auto&& visit) {
    for (const Item& it : items) visit(it.size);
  });
  if (!m) {
    std::vector<double> sizes;
    sizes.reserve(items.size());
    for (const Item& it : items) sizes.push_back(it.size);
    m = upper_median(sizes);
  }
  return raised_size(*m);
}

double median_size(std::span<const Row> band) {
  std::optional<double> m = majority_value([&](auto&& visit) {
    for (const Row& row : band) {
      for (const Item& it : row.items) visit(it.size);
    }
  });
  if (!m) {
    std::vector<double> sizes;
    for (const Row& row : band) {
      for (const Item& it : row.items) sizes.push_back(it.size);
    }
    if (sizes.empty()) return kFallbackSize;
    m = upper_median(sizes);
  }
  return raised_size(*m);
}

namespace {

// A stretch of boxes given one after another on exactly the same baseline (the glyphs of a
// line, mostly), with the complemented total-order key of that baseline: sorting pieces by
// key and then by where they start puts their boxes in the order of their keys, boxes with
// equal keys in their given order, as sorting the boxes themselves would. Far fewer pieces
// than boxes are sorted.
struct Piece {
  std::int64_t key;
  std::size_t start, end;

  bool operator<(const Piece& other) const {
    return key != other.key ? key < other.key : start < other.start;
  }
};

template <class Boxes>
std::vector<Piece> pieces_by_baseline(const Boxes& items) {
  std::vector<Piece> pieces;
  // Keys are equal exactly when the baselines' bits are, so a box is compared with the
  // piece before it by bits and keyed only when it starts a piece; a piece's end is set
  // when the next one starts.
  std::uint64_t piece_bits = 0;
  // A baseline that is not finite is within no distance of another, even an equal one, so
  // each such box is a piece of its own: the open piece takes more boxes only when finite.
  bool extendable = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double y0 = items[i].y0;
    const auto bits = std::bit_cast<std::uint64_t>(y0);
    if (extendable && bits == piece_bits) continue;
    if (!pieces.empty()) pieces.back().end = i;
    pieces.push_back(Piece{~layout::total_order_key(y0), i, i + 1});
    piece_bits = bits;
    extendable = std::isfinite(y0);
  }
  if (!pieces.empty()) pieces.back().end = items.size();
  // Lines mostly come from the top, already in this order but for a few drawn out of turn
  // (a running head, a page number). Pieces are all distinct (each starts elsewhere), so
  // the stable order is the one order.
  layout::stable_sort_runs(pieces, std::less<Piece>());
  return pieces;
}

// The largest top of the row's boxes, NaN tops skipped once a number is met; the first
// box's where there is none. Only a row without a top above -infinity needs it.
double top_by_edges(const Row& row) {
  double top = row.items.front().y1;
  for (const Item& it : row.items) top = larger(top, it.y1);
  return top;
}

// A row's horizontal reach and median type size, kept beside it while rows are joined.
// The median is only wanted for rows that do not overlap horizontally (in running text,
// neighbouring rows always do), so it is worked out when first asked for.
struct RowShape {
  double left;
  double right;
  std::optional<double> median;

  double median_of(const Row& row) {
    if (!median) median = median_item_size(row.items);
    return *median;
  }
};

// The row's leftmost and rightmost edges, NaN edges skipped once a number is met; the
// first edges (0 without boxes) where there is none.
RowShape shape_by_edges(const Row& row) {
  RowShape s{row.items.empty() ? 0.0 : row.items.front().x0,
             row.items.empty() ? 0.0 : row.items.front().x1, std::nullopt};
  for (const Item& it : row.items) {
    s.left = smaller(s.left, it.x0);
    s.right = larger(s.right, it.x1);
  }
  return s;
}

// shape_by_edges, bit for bit. Starting from infinities, std::min and std::max skip NaN
// edges and keep the first of equal ones as smaller and larger do, so where they move off
// the infinities they come to the same edges; a row where either stays (no number among
// its edges, or only infinite ones) is measured edge by edge.
RowShape shape_of(const Row& row) {
  double left = INFINITY, right = -INFINITY;
  for (const Item& it : row.items) {
    left = std::min(left, it.x0);
    right = std::max(right, it.x1);
  }
  if (left == INFINITY || right == -INFINITY) return shape_by_edges(row);
  return RowShape{left, right, std::nullopt};
}

// Rows with their shapes, measured while the rows are filled rather than in a second pass
// over every box.
struct ShapedRows {
  std::vector<Row> rows;
  std::vector<RowShape> shapes;
  double coordinate_sum = 0;  // of every box's coordinates and size, for all_finite
};

template <class Boxes>
ShapedRows group_shaped_rows(const Boxes& items) {
  const std::vector<Piece> pieces = pieces_by_baseline(items);

  // A box joins the row before it when its baseline is close to that row's first one, so
  // the rows are runs of the sorted boxes: count the boxes of each, then copy each run once.
  // Once a row's baseline is a piece's own, the rest of the piece joins it (at distance 0).
  std::vector<std::size_t> sizes;
  double baseline = 0;
  for (const Piece& piece : pieces) {
    for (std::size_t i = piece.start; i < piece.end; ++i) {
      const Item it = items[i];
      if (!sizes.empty() && baseline == it.y0 && std::isfinite(it.y0)) {
        sizes.back() += piece.end - i;
        break;
      }
      if (!sizes.empty() && std::fabs(baseline - it.y0) <= row_tolerance(it.size)) {
        ++sizes.back();
        continue;
      }
      sizes.push_back(1);
      baseline = it.y0;
    }
  }
  ShapedRows shaped;
  std::vector<Row>& rows = shaped.rows;
  rows.resize(sizes.size());
  shaped.shapes.reserve(sizes.size());
  auto piece = pieces.begin();
  std::size_t i = piece == pieces.end() ? 0 : piece->start;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Row& row = rows[r];
    // Sized at once and filled through a pointer: no capacity check a box.
    row.items.resize(sizes[r]);
    Item* out = row.items.data();
    // The top as std::max takes it from -infinity: NaN tops skipped and the first of equal
    // ones kept, as `larger` does from the first box's.
    double top = -INFINITY;
    // The reach as shape_of takes it, over the same boxes in the same order.
    double left = INFINITY, right = -INFINITY;
    double sum = 0;
    for (std::size_t remaining = sizes[r]; remaining > 0;) {
      if (i == piece->end) i = (++piece)->start;
      // Boxes i, i + 1, ... of one piece: copied at once, their one baseline taken once.
      const std::size_t take = std::min(remaining, piece->end - i);
      const Item first = items[i];
      if (out == row.items.data()) {
        row.baseline = first.y0;
        row.bottom = first.y0;
      }
      for (std::size_t k = i; k < i + take; ++k) {
        const Item it = items[k];
        top = std::max(top, it.y1);
        left = std::min(left, it.x0);
        right = std::max(right, it.x1);
        sum += it.x0 + it.x1 + it.y0 + it.y1 + it.size;
        *out++ = it;
      }
      row.bottom = smaller(row.bottom, first.y0);
      i += take;
      remaining -= take;
    }
    row.top = top != -INFINITY ? top : top_by_edges(row);
    shaped.coordinate_sum += sum;
    shaped.shapes.push_back(left == INFINITY || right == -INFINITY
                                ? shape_by_edges(row)
                                : RowShape{left, right, std::nullopt});
  }
  return shaped;
}

// join_split_rows with the rows' shapes already measured.
std::vector<Row> join_shaped_rows(std::vector<Row> rows, std::vector<RowShape> shapes) {
  std::vector<Row> out;
  if (rows.empty()) return out;
  out.reserve(rows.size());
  out.push_back(std::move(rows.front()));
  RowShape current = std::move(shapes.front());
  for (std::size_t k = 1; k < rows.size(); ++k) {
    Row& next = rows[k];
    RowShape& shape = shapes[k];
    Row& row = out.back();
    const double d = std::fabs(row.baseline - next.baseline);
    const bool apart = current.right <= shape.left || shape.right <= current.left;
    if (apart &&
        d <= split_row_distance(current.median_of(row), shape.median_of(next))) {
      row.items.insert(row.items.end(), next.items.begin(), next.items.end());
      row.top = larger(row.top, next.top);
      row.bottom = smaller(row.bottom, next.bottom);
      current.left = smaller(current.left, shape.left);
      current.right = larger(current.right, shape.right);
      current.median.reset();
    } else {
      out.push_back(std::move(next));
      current = shape;
    }
  }
  return out;
}

}  // namespace

std::vector<Row> group_rows_by_baseline(std::span<const Item> items) {
  return group_shaped_rows(ItemBoxes{items}).rows;
}

namespace {

std::vector<Row> joined_rows(ShapedRows shaped) {
  return join_shaped_rows(std::move(shaped.rows), std::move(shaped.shapes));
}

}  // namespace

std::vector<Row> rows_by_baseline_joined(std::span<const Item> items) {
  return joined_rows(group_shaped_rows(ItemBoxes{items}));
}

std::vector<Row> rows_by_baseline_joined(std::span<const Glyph> glyphs) {
  return joined_rows(group_shaped_rows(GlyphBoxes{glyphs}));
}

std::vector<Row> join_split_rows(std::vector<Row> rows) {
  std::vector<RowShape> shapes;
  shapes.reserve(rows.size());
  for (const Row& row : rows) shapes.push_back(shape_of(row));
  return join_shaped_rows(std::move(rows), std::move(shapes));
}

std::vector<std::span<const Row>> regular_bands(std::span<const Row> rows) {
  std::vector<std::span<const Row>> bands;
  if (rows.empty()) return bands;
  std::vector<double> spacings;
  spacings.reserve(rows.size());
  for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
    spacings.push_back(rows[k].baseline - rows[k + 1].baseline);
  }
  const double median = spacings.empty() ? 0.0 : upper_median(spacings);
  const double largest_gap = kMaxBandSpacing * larger(median, kMinMedianSpacing);
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    if (end - start >= kMinTableRows) bands.push_back(rows.subspan(start, end - start));
    start = end;
  };
  for (std::size_t k = 1; k < rows.size(); ++k) {
    if (rows[k - 1].baseline - rows[k].baseline > largest_gap) close(k);
  }
  close(rows.size());
  return bands;
}

namespace {

using BinSpan = std::pair<std::size_t, std::size_t>;

// Voting bins, one point wide from `lo`: x falls in bin floor(max(x - lo, 0) + 0.5), at most
// the last. The sum is positive, so its floor is its truncation, and it reaches the whole
// number `last` exactly when its floor does. Binning keeps order (NaN goes to bin 0).
// The last bin is kept as a number too, so that binning converts nothing but the result (a
// whole number of at most kMaxBins, which a signed conversion holds).
struct Bins {
  double lo;
  std::size_t last;
  double last_number = static_cast<double>(last);

  std::size_t operator()(double x) const {
    const double t = larger(x - lo, 0.0) + 0.5;
    return t >= last_number ? last : static_cast<std::size_t>(static_cast<std::int64_t>(t));
  }
};

// Whether a box (not of negative width) and a stretch left apart by it cover bins that meet
// or overlap, so that the bins of both together are those of the stretch widened to the
// box: glyphs of a word mostly stand a hairline apart, within a bin of each other.
// Boxes at most kSameOrNextBin apart are so without binning: binning's roundings are far
// below the half bin left over.
bool bins_touch(const Bins& bin, double from, double to, const Item& it) {
  if (it.x0 > to) return it.x0 - to <= kSameOrNextBin || bin(it.x0) <= bin(to) + 1;
  return from - it.x1 <= kSameOrNextBin || bin(from) <= bin(it.x1) + 1;
}

// The bins the boxes of a row (not empty) cover, as spans (first and last bin) sorted into
// `occupied`, and the row's leftmost and rightmost edges. Only which bins are covered counts:
// boxes overlapping the stretch of the boxes before them, or whose bins meet its bins, join
// it and the stretch is binned once (as binning keeps order, it covers just the bins its
// boxes cover), and a span meeting the bins of the one before widens it.
std::pair<double, double> covered_bins(const Row& row, const Bins& bin,
                                       std::vector<BinSpan>& occupied) {
  occupied.clear();
  auto occupy = [&](std::size_t s, std::size_t e) {
    if (!occupied.empty() && s <= occupied.back().second + 1 && occupied.back().first <= e + 1) {
      occupied.back().first = std::min(occupied.back().first, s);
      occupied.back().second = std::max(occupied.back().second, e);
    } else {
      occupied.emplace_back(s, e);
    }
  };
  // The edges are the smallest and largest edges that are not NaN, in whatever order they
  // are met: a stretch's own extremes stand for those of its boxes.
  double left = row.items.front().x0, right = row.items.front().x1;
  bool open = false;
  double from = 0, to = 0;
  auto close = [&] {
    occupy(bin(from), bin(to));
    left = smaller(left, from);
    right = larger(right, to);
  };
  for (const Item& it : row.items) {
    if (it.x0 <= it.x1) {  // neither NaN nor of negative width
      if (open && ((it.x0 <= to && it.x1 >= from) || bins_touch(bin, from, to, it))) {
        from = std::min(from, it.x0);
        to = std::max(to, it.x1);
        continue;
      }
      if (open) close();
      open = true;
      from = it.x0;
      to = it.x1;
      continue;
    }
    left = smaller(left, it.x0);
    right = larger(right, it.x1);
    const std::size_t s = bin(it.x0), e = bin(it.x1);
    if (e >= s) occupy(s, e);
  }
  if (open) close();
  sort_spans(occupied);
  return {left, right};
}

// Appends to `empties` the runs of bins from a to b that no sorted span covers, each as a
// half-open range; whether there was any.
bool add_empty_runs(std::size_t a, std::size_t b, std::span<const BinSpan> occupied,
                    std::vector<BinSpan>& empties) {
  const std::size_t before = empties.size();
  std::size_t free_from = a;
  for (const auto& [s, e] : occupied) {
    if (s > free_from) empties.emplace_back(free_from, s);
    free_from = std::max(free_from, e + 1);
  }
  if (free_from <= b) empties.emplace_back(free_from, b + 1);
  return empties.size() > before;
}

// Per bin, how many of the half-open ranges hold it.
std::vector<std::int64_t> counts_per_bin(std::span<const BinSpan> ranges, std::size_t last) {
  std::vector<std::int64_t> counts(last + 2, 0);
  for (const auto& [from, to] : ranges) {
    ++counts[from];
    --counts[to];
  }
  for (std::size_t k = 1; k <= last; ++k) counts[k] += counts[k - 1];
  return counts;
}

}  // namespace

std::vector<double> voted_boundaries(std::span<const Row> rows, double lo, double hi,
                                     double min_gap) {
  if (rows.empty()) return {};
  const double width = std::ceil(hi - lo);
  if (!(width <= kMaxBins)) return {};  // wider than the bins allow, or NaN
  const std::size_t g = width < 1 ? 1 : static_cast<std::size_t>(width);
  const Bins bin{lo, g};

  // Per row, the bins it reaches across and, within them, the runs of bins none of its
  // boxes enters (the row's votes).
  std::vector<BinSpan> reaches, empties, occupied;
  reaches.reserve(rows.size());
  std::size_t voting_rows = 0;
  for (const Row& row : rows) {
    if (row.items.empty()) continue;
    const auto [left, right] = covered_bins(row, bin, occupied);
    const std::size_t a = bin(left), b = bin(right);
    if (b < a) continue;
    reaches.emplace_back(a, b + 1);
    voting_rows += add_empty_runs(a, b, occupied, empties) ? 1 : 0;
  }

  // A gap bin is reached across by at least kGapBinSpans of the rows and left empty by at
  // least kGapBinVotes of those, so by at least the second share of the first (rounding is
  // monotonic, so this holds for the rounded products is_gap compares too); a row leaves a
  // bin empty at most once. With fewer rows leaving any bin empty there is no gap, and no
  // bin need be counted.
  const double row_count = static_cast<double>(rows.size());
  if (static_cast<double>(voting_rows) < kGapBinVotes * (kGapBinSpans * row_count)) return {};

  const std::vector<std::int64_t> spans = counts_per_bin(reaches, g);
  const std::vector<std::int64_t> votes = counts_per_bin(empties, g);
  auto is_gap = [&](std::size_t k) {
    return static_cast<double>(spans[k]) >= kGapBinSpans * row_count &&
           static_cast<double>(votes[k]) >= kGapBinVotes * static_cast<double>(spans[k]);
  };
  std::vector<double> boundaries;
  std::size_t run = 0;
  for (std::size_t k = 0; k <= g; ++k) {
    if (is_gap(k)) {
      ++run;
      continue;
    }
    if (run > 0 && static_cast<double>(run) >= min_gap) {
      boundaries.push_back(lo + boundary_in_run(spans, votes, k - run, k));
    }
    run = 0;
  }
  return boundaries;
}

namespace {

// A boundary with boxes of a row on both sides, and the gap the row leaves around it: from
// the rightmost right edge at or before it to the leftmost left edge at or after it.
struct BoundaryGap {
  double at;
  double gap_start = -INFINITY;
  double gap_end = INFINITY;
};

}  // namespace

bool row_fits(const Row& row, std::span<const double> boundaries, double min_gap) {
  // Boxes without a place take no part.
  bool any = false;
  double left = INFINITY, right = -INFINITY;
  for (const Item& it : row.items) {
    if (std::isnan(it.x0) || std::isnan(it.x1)) continue;
    any = true;
    left = std::min(left, it.x0);
    right = std::max(right, it.x1);
  }
  if (!any) return false;

  // Only the boundaries with boxes on both sides constrain the row: none may lie strictly
  // inside a box, and the gap around each, from the nearest right edge before it to the
  // nearest left edge after it, must be min_gap wide at least. (Some box ends at or before
  // such a boundary, and some starts at or after it, unless one straddles it.) A few
  // boundaries over a row of boxes: each box is held against each, with nothing sorted.
  std::vector<BoundaryGap> gaps;
  for (auto b = std::upper_bound(boundaries.begin(), boundaries.end(), left);
       b != boundaries.end() && *b < right; ++b) {
    gaps.push_back(BoundaryGap{*b});
  }
  // Columns are the intervals between -inf, the boundaries and +inf; a box overlaps column
  // j when x0 < its right edge and x1 > its left edge.
  std::vector<char> occupied(boundaries.size() + 1, 0);
  for (const Item& it : row.items) {
    if (std::isnan(it.x0) || std::isnan(it.x1)) continue;
    for (BoundaryGap& g : gaps) {
      if (it.x0 < g.at && g.at < it.x1) return false;
      if (it.x1 <= g.at) g.gap_start = std::max(g.gap_start, it.x1);
      if (it.x0 >= g.at) g.gap_end = std::min(g.gap_end, it.x0);
    }
    const auto first = static_cast<std::size_t>(
        std::upper_bound(boundaries.begin(), boundaries.end(), it.x0) - boundaries.begin());
    const auto last = static_cast<std::size_t>(
        std::lower_bound(boundaries.begin(), boundaries.end(), it.x1) - boundaries.begin());
    for (std::size_t j = first; j <= last; ++j) occupied[j] = 1;
  }
  for (const BoundaryGap& g : gaps) {
    if (g.gap_end - g.gap_start < min_gap) return false;
  }
  const auto columns = static_cast<std::size_t>(std::count(occupied.begin(), occupied.end(), 1));
  return static_cast<double>(columns) >=
         kMinOccupiedColumns * static_cast<double>(boundaries.size() + 1);
}

namespace {

// A stretch of a row covered by its boxes of positive width and the holes narrower than the
// gap asked for between them.
using Stretch = std::pair<double, double>;

// Whether the row has a hole at least `min_gap` wide between its boxes of positive width
// (or a box of no or negative width beyond all of them); `stretches` is working space.
//
// A boundary a row fits lies outside every box of positive width, between the nearest right
// edge before it and the nearest left edge after it, no closer together than min_gap. Boxes
// of no or negative width only bring such edges nearer, so the hole around the boundary
// between the boxes of positive width is at least as wide (subtraction rounds monotonically)
// -- unless one of those boxes lies beyond them all, where the hole has no end on that side.
// Filling in a space narrower than min_gap between a box and a stretch, whose ends are
// edges of boxes, never touches a hole that wide, so the boxes are taken in the order
// given, each joining the stretch before it unless min_gap or more away: a line of prose
// whose words stand a space apart comes out as one stretch, sorted at no cost.
bool has_wide_hole(const Row& row, double min_gap, std::vector<Stretch>& stretches) {
  if (!(min_gap > 0)) return true;  // any hole is wide enough (or NaN judges none)
  stretches.clear();
  double thin_left = INFINITY, thin_right = -INFINITY;  // edges of boxes not of positive width
  // The first box of positive width opens a stretch; the loop after it need not ask.
  auto it = row.items.begin();
  const auto end = row.items.end();
  auto note_thin = [&](const Item& box) {
    if (box.x1 <= box.x0) {  // a box with a NaN edge takes no part in fitting
      thin_left = std::min(thin_left, box.x1);
      thin_right = std::max(thin_right, box.x0);
    }
  };
  for (; it != end && !(it->x0 < it->x1); ++it) note_thin(*it);
  if (it != end) {
    double from = it->x0, to = it->x1;
    for (++it; it != end; ++it) {
      if (!(it->x0 < it->x1)) {
        note_thin(*it);
      } else if (it->x0 - to < min_gap && from - it->x1 < min_gap) {
        from = std::min(from, it->x0);
        to = std::max(to, it->x1);
      } else {
        stretches.emplace_back(from, to);
        from = it->x0;
        to = it->x1;
      }
    }
    stretches.emplace_back(from, to);
  }
  if (stretches.empty()) return thin_left <= thin_right;  // boxes of no width only
  if (!std::is_sorted(stretches.begin(), stretches.end())) {
    if (std::is_sorted(stretches.rbegin(), stretches.rend())) {
      std::reverse(stretches.begin(), stretches.end());
    } else {
      std::sort(stretches.begin(), stretches.end());
    }
  }
  double reach = stretches.front().second, hull_right = reach;
  for (const Stretch& s : stretches) hull_right = std::max(hull_right, s.second);
  // An infinite edge of a box of positive width is an end of the stretches' hull; holes
  // next to it are not measured. Infinite edges of the other boxes lie beyond the hull.
  if (!std::isfinite(stretches.front().first) || !std::isfinite(hull_right)) return true;
  if (thin_left <= stretches.front().first || thin_right >= hull_right) return true;
  for (const Stretch& s : stretches) {
    if (s.first - reach >= min_gap) return true;
    reach = std::max(reach, s.second);
  }
  return false;
}

}  // namespace

bool row_may_fit(const Row& row, double min_gap) {
  std::vector<Stretch> stretches;
  return has_wide_hole(row, min_gap, stretches);
}

bool median_size_at_least(std::span<const Row> band, double size) {
  // The median is the value at place n / 2 of the sizes in total order. With fewer than
  // n - n / 2 sizes that are not numbers at least `size`, those that are fill a stretch
  // reaching past that place (the ones below come before them, NaNs of either sign at the
  // ends), so the median is one of them; median_size raises it at most.
  std::size_t n = 0, short_of = 0;
  for (const Row& row : band) {
    for (const Item& it : row.items) short_of += it.size >= size ? 0 : 1;
    n += row.items.size();
  }
  return n > 0 && short_of < n - n / 2;
}

std::optional<double> narrowest_gap_at_least(std::span<const Row> band) {
  // The size guessed is the first box's of the middle row: in running text the size most
  // boxes share, in a band of numbers likewise.
  if (band.empty() || band[band.size() / 2].items.empty()) return std::nullopt;
  const Row& middle = band[band.size() / 2];
  const double guess = middle.items.front().size;
  if (!(guess >= kMinMedianSize) || !std::isfinite(guess)) return std::nullopt;
  if (!median_size_at_least(band, guess)) return std::nullopt;
  return kMinColumnGap * guess;
}

// A fitting row occupies at least two columns and straddles no boundary, so a boundary
// lies in a hole between its boxes at least `min_gap` wide. The kept rows run from the first
// fitting row to the last, at least kMinTableRows of them.
static_assert(kMinOccupiedColumns * (kMinColumnBoundaries + 1) > 1.0,
              "a fitting row must occupy two columns");

bool fitting_rows_far_enough_apart(std::span<const Row> band, double min_gap) {
  std::vector<Stretch> stretches;
  std::size_t first = band.size();
  for (std::size_t k = 0; k < band.size(); ++k) {
    if (has_wide_hole(band[k], min_gap, stretches)) {
      first = k;
      break;
    }
  }
  if (first == band.size()) return false;
  for (std::size_t k = band.size(); k-- > first + kMinTableRows - 1;) {
    if (has_wide_hole(band[k], min_gap, stretches)) return true;
  }
  return false;
}

namespace {

std::pair<double, double> horizontal_reach(std::span<const Row> rows) {
  // Starting from infinities and taking only smaller or larger values, lo and hi are never
  // NaN, so std::min and std::max skip NaN edges as smaller and larger do.
  double lo = INFINITY, hi = -INFINITY;
  for (const Row& row : rows) {
    for (const Item& it : row.items) {
      lo = std::min(lo, it.x0);
      hi = std::max(hi, it.x1);
    }
  }
  return {lo, hi};
}

// Whether some boundary lies strictly between the row's leftmost and rightmost edges.
bool spans_columns(const Row& row, std::span<const double> boundaries) {
  const auto [left, right] = horizontal_reach(std::span<const Row>(&row, 1));
  const auto b = std::upper_bound(boundaries.begin(), boundaries.end(), left);
  return b != boundaries.end() && *b < right;
}

}  // namespace

std::optional<Grid> grid_from_band(std::span<const Row> band) {
  // Fitting rows mark the ends of the kept rows, and each must have a hole at least the
  // narrowest gap wide: a band where no two such rows lie far enough apart holds no grid,
  // known without voting. Lines of prose, their words a space apart, have no such holes.
  // Most bands are turned down on a size the median is shown to reach in one count, before
  // the median itself is worked out (a narrower gap turns down fewer bands).
  const std::optional<double> least_gap = narrowest_gap_at_least(band);
  if (least_gap && !fitting_rows_far_enough_apart(band, *least_gap)) return std::nullopt;
  const double min_gap = kMinColumnGap * median_size(band);
  if (min_gap != least_gap && !fitting_rows_far_enough_apart(band, min_gap)) {
    return std::nullopt;
  }
  const auto [lo, hi] = horizontal_reach(band);
  if (!(lo <= hi)) return std::nullopt;  // no boxes
  const std::vector<double> first_guess = voted_boundaries(band, lo, hi, min_gap);
  if (first_guess.size() < kMinColumnBoundaries) return std::nullopt;

  // Rows above the first and below the last fitting row (titles, notes) are trimmed;
  // rows between them stay whether they fit or not.
  std::size_t first = band.size(), last = 0;
  for (std::size_t k = 0; k < band.size(); ++k) {
    if (!row_fits(band[k], first_guess, min_gap)) continue;
    first = std::min(first, k);
    last = k;
  }
  if (first == band.size() || last - first + 1 < kMinTableRows) return std::nullopt;
  const std::span<const Row> kept = band.subspan(first, last - first + 1);

  const auto [left, right] = horizontal_reach(kept);
  const std::vector<double> boundaries = voted_boundaries(kept, left, right, min_gap);
  if (boundaries.size() < kMinColumnBoundaries) return std::nullopt;
  std::size_t spanning = 0;
  for (const Row& row : kept) spanning += spans_columns(row, boundaries) ? 1 : 0;
  if (static_cast<double>(spanning) < kMinSpanningRows * static_cast<double>(kept.size())) {
    return std::nullopt;
  }
  if (!fits_budget(kept.size(), boundaries.size() + 1)) return std::nullopt;

  Grid grid;
  grid.xs.reserve(boundaries.size() + 2);
  grid.xs.push_back(left);
  grid.xs.insert(grid.xs.end(), boundaries.begin(), boundaries.end());
  grid.xs.push_back(right);
  grid.ys.reserve(kept.size() + 1);
  grid.ys.push_back(kept.front().top);
  for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
    grid.ys.push_back((kept[k].bottom + kept[k + 1].top) / 2);
  }
  grid.ys.push_back(kept.back().bottom);
  grid.bbox = normalised(left, kept.back().bottom, right, kept.front().top);
  grid.confidence = kBorderlessConfidence;
  grid.ruled = false;
  return grid;
}

namespace {

// The grids of the bands of the page's rows, top band first, within the cell budget.
std::vector<Grid> grids_from_rows(std::span<const Row> rows) {
  if (rows.size() < kMinTableRows) return {};
  std::vector<Grid> grids;
  std::size_t cells_left = kMaxCells;
  for (std::span<const Row> band : regular_bands(rows)) {
    auto grid = grid_from_band(band);
    if (!grid) continue;
    const std::size_t cells = (grid->xs.size() - 1) * (grid->ys.size() - 1);
    if (cells > cells_left) break;
    cells_left -= cells;
    grids.push_back(std::move(*grid));
  }
  return grids;
}

// One run of boxes given one after another on exactly the same baseline (a line of prose,
// mostly; the pieces group_shaped_rows sorts), measured as no_two_rows_may_fit needs it.
struct BaselineRun {
  std::int64_t key;  // as a Piece's: sorting by key, then start, gives the rows' order
  std::size_t start;
  double baseline;
  double first_size;  // the run's first box's
  double smallest_size, largest_size;
  double left, right;            // reach of all its boxes
  double from, to;               // reach of its boxes of positive width (from > to: none)
  double thin_left, thin_right;  // as has_wide_hole takes them from the other boxes
  double widest_step;  // widest space a box of positive width left beside those before it

  bool operator<(const BaselineRun& other) const {
    return key != other.key ? key < other.key : start < other.start;
  }
};

// Measures the run of boxes from `i` on, up to the first box on another baseline, which
// `i` is left at; adds their coordinates to `sum`, box by box. The run's measures are plain
// locals of a loop that calls nothing, so that they stay in registers: the run's reach
// across is that of its boxes of positive width widened by the others', which are few;
// most runs are of one size.
template <typename Boxes>
BaselineRun measure_run(const Boxes& boxes, std::size_t& i, double& sum) {
  const std::size_t start = i, n = boxes.size();
  const Item head = boxes[start];
  const double baseline = head.y0, first_size = head.size;
  double low_size = first_size, high_size = first_size;
  double from = INFINITY, to = -INFINITY, widest = -INFINITY;
  double thin_left = INFINITY, thin_right = -INFINITY, thin_x0 = INFINITY, thin_x1 = -INFINITY;
  double s = sum;
  std::size_t k = start;
  for (; k < n; ++k) {
    const Item it = boxes[k];
    if (std::bit_cast<std::uint64_t>(it.y0) != std::bit_cast<std::uint64_t>(baseline)) break;
    s += it.x0 + it.x1 + it.y0 + it.y1 + it.size;
    if (it.size != first_size) {
      low_size = std::min(low_size, it.size);
      high_size = std::max(high_size, it.size);
    }
    if (!(it.x0 < it.x1)) [[unlikely]] {
      thin_left = std::min(thin_left, it.x1);
      thin_right = std::max(thin_right, it.x0);
      thin_x0 = std::min(thin_x0, it.x0);
      thin_x1 = std::max(thin_x1, it.x1);
    } else if (from > to) {  // the first box of positive width opens the stretch
      from = it.x0;
      to = it.x1;
    } else {
      widest = std::max(widest, std::max(it.x0 - to, from - it.x1));
      from = std::min(from, it.x0);
      to = std::max(to, it.x1);
    }
  }
  i = k;
  sum = s;
  return BaselineRun{~layout::total_order_key(baseline), start, baseline, first_size,
                     low_size, high_size, std::min(from, thin_x0),
                     std::max(to, thin_x1), from, to, thin_left, thin_right, widest};
}

// Measures the boxes into runs; false when a box is not finite (the sum of all coordinates
// then is not, or overflows, which is only taken for the same).
template <typename Boxes>
bool measure_runs(const Boxes& boxes, std::vector<BaselineRun>& runs, double& smallest_size) {
  smallest_size = INFINITY;
  double sum = 0;
  for (std::size_t i = 0; i < boxes.size();) runs.push_back(measure_run(boxes, i, sum));
  if (!all_finite(sum)) return false;
  for (const BaselineRun& r : runs) smallest_size = std::min(smallest_size, r.smallest_size);
  return true;
}

// Whether the row of these runs (in any order) has no hole at any gap of `least_gap` or more,
// as has_wide_hole judges holes. A hole is a space between boxes of positive width, free of
// them. Where every such box of a run came nearer than `least_gap` to the stretch of the
// run's boxes before it, no hole that wide lies within the run's reach, so one lies between
// the runs' reaches. The other boxes must lie strictly inside the reach of all.
bool hole_free_row(std::span<BaselineRun> row, double least_gap) {
  std::sort(row.begin(), row.end(),
            [](const BaselineRun& a, const BaselineRun& b) { return a.from < b.from; });
  double reach = -INFINITY, thin_left = INFINITY, thin_right = -INFINITY;
  bool any = false;
  for (const BaselineRun& run : row) {
    thin_left = std::min(thin_left, run.thin_left);
    thin_right = std::max(thin_right, run.thin_right);
    if (!(run.from <= run.to)) continue;  // no box of positive width (sorted last)
    if (!(run.widest_step < least_gap)) return false;
    if (any && run.from - reach >= least_gap) return false;
    reach = any ? std::max(reach, run.to) : run.to;
    any = true;
  }
  return any && thin_left > row.front().from && thin_right < reach;
}

// A row of runs as join_shaped_rows compares it with the next: its baseline, its reach and
// bounds on its median size.
struct RunRow {
  double baseline;
  double left = INFINITY, right = -INFINITY;
  double smallest_size = INFINITY, largest_size = -INFINITY;

  void take(const BaselineRun& run) {
    smallest_size = std::min(smallest_size, run.smallest_size);
    largest_size = std::max(largest_size, run.largest_size);
    left = std::min(left, run.left);
    right = std::max(right, run.right);
  }
  void take(const RunRow& row) {
    smallest_size = std::min(smallest_size, row.smallest_size);
    largest_size = std::max(largest_size, row.largest_size);
    left = std::min(left, row.left);
    right = std::max(right, row.right);
  }
};

// Whether join_shaped_rows joins `below` to `above`: yes, no, or not known here.
enum class Joins : std::uint8_t { Yes, No, Unknown };

Joins joins_rows(const RunRow& above, const RunRow& below) {
  const bool apart = above.right <= below.left || below.right <= above.left;
  if (!apart) return Joins::No;
  // A median size is one of the row's sizes, raised to kMinMedianSize at least.
  const double d = std::fabs(above.baseline - below.baseline);
  const double most =
      split_row_distance(raised_size(above.largest_size), raised_size(below.largest_size));
  if (!(d <= most)) return Joins::No;
  const double least =
      split_row_distance(raised_size(above.smallest_size), raised_size(below.smallest_size));
  return d <= least ? Joins::Yes : Joins::Unknown;
}

// Whether one pass shows the page holds no borderless table: every box is finite, the rows
// are made of whole runs as worked out here, and at most one has a hole at the narrowest
// column gap any band may ask for (a grid needs two, at least kMinTableRows apart). False
// says nothing.
//
// The narrowest gap: a band's median size (or the guess made before it) is one of its
// sizes, raised to kMinMedianSize at least, so no smaller than the page's smallest size so
// raised. The rows: in the rows' order, a run joins the row before when its baseline is that
// row's, or when it lies within the baseline tolerance of even its smallest box; it starts a
// row when beyond its first box's; a run between is not judged. Rows are then joined as
// joins_rows finds; where it cannot tell, the page is not judged.
template <typename Boxes>
bool no_two_rows_may_fit(const Boxes& boxes) {
  std::vector<BaselineRun> runs;
  double smallest_size = INFINITY;
  if (!measure_runs(boxes, runs, smallest_size)) return false;
  const double least_gap = kMinColumnGap * raised_size(smallest_size);
  layout::stable_sort_runs(runs, std::less<BaselineRun>());

  std::size_t rows_with_holes = 0;
  std::optional<RunRow> joined;  // the row being joined, of runs[joined_begin, begin)
  std::size_t joined_begin = 0;
  auto close_joined = [&](std::size_t end) {
    const std::span<BaselineRun> row = std::span(runs).subspan(joined_begin, end - joined_begin);
    return hole_free_row(row, least_gap) || ++rows_with_holes <= 1;
  };
  for (std::size_t begin = 0, end = 0; begin < runs.size(); begin = end) {
    RunRow row{runs[begin].baseline};
    for (end = begin; end < runs.size(); ++end) {
      const BaselineRun& run = runs[end];
      if (end > begin && run.baseline != row.baseline) {
        const double d = std::fabs(row.baseline - run.baseline);
        if (d > row_tolerance(run.first_size)) break;
        if (!(d <= row_tolerance(run.smallest_size))) {
          return false;
        }
      }
      row.take(run);
    }
    const Joins joins = joined ? joins_rows(*joined, row) : Joins::No;
    if (joins == Joins::Unknown) return false;
    if (joins == Joins::Yes) {
      joined->take(row);  // the joined row keeps the first baseline
      continue;
    }
    if (joined && !close_joined(begin)) return false;
    joined = row;
    joined_begin = begin;
  }
  return !joined || close_joined(runs.size());
}

// Tables without rules among a page's boxes, read through `boxes` (items, or glyphs made
// into boxes as they are read).
template <typename Boxes>
std::vector<Grid> borderless_in(const Boxes& boxes) {
  // Every row holds a box: fewer boxes than a table has rows make no table.
  if (boxes.size() < kMinTableRows) return {};
  // Pages of prose are told in one pass, before their rows are made.
  if (no_two_rows_may_fit(boxes)) return {};
  ShapedRows shaped = group_shaped_rows(boxes);
  if (all_finite(shaped.coordinate_sum)) return grids_from_rows(joined_rows(std::move(shaped)));
  // A box with a coordinate or size that is not finite has no place on the page; the rows
  // are made again without those.
  std::vector<Item> placed;
  placed.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Item it = boxes[i];
    if (finite(it)) placed.push_back(it);
  }
  if (placed.size() < kMinTableRows) return {};
  return grids_from_rows(rows_by_baseline_joined(placed));
}

}  // namespace

std::vector<Grid> detect_borderless(std::span<const Item> items) {
  return borderless_in(ItemBoxes{items});
}

bool no_borderless_grid_in_one_pass(std::span<const Item> items) {
  return no_two_rows_may_fit(ItemBoxes{items});
}

std::vector<Grid> detect_borderless(std::span<const Glyph> glyphs) {
  return borderless_in(GlyphBoxes{glyphs});
}

}  // namespace velko::tables
