#include "layout.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace velko::layout {

namespace {

constexpr double kFallbackSize = 10.0;
constexpr std::size_t kSmallestCuttable = 4;
constexpr double kColumnSearchHeight = 1.8;
constexpr double kColumnSide = 5.0;
constexpr double kTallGroup = 8.0;
constexpr double kTallColumnGap = 0.9;
constexpr double kShortColumnGap = 1.5;
constexpr double kRowGap = 1.0;
// No group cuts a column gap narrower than this many of its type sizes.
constexpr double kNarrowestColumnGap = std::min(kTallColumnGap, kShortColumnGap);
// How many of a page's smallest type sizes bound the measure of groups holding short runs.
constexpr std::size_t kTrackedSizes = 8;

// Verse set as two hemistichs side by side, on a right-to-left page: lines on both sides of
// a gutter stand on the same baselines (within this share of the type size). With lines
// centred in the gutter between them (headings) no more is asked; without them every line
// must be paired, in at least this many pairs, the gutter at least this wide, each side at
// most that wide, and the lines not mostly full (justified prose fills its columns:
// a line is full within this share of the type size of both edges of its side).
constexpr double kPairedBaseline = 0.3;
constexpr std::size_t kVersePairs = 2;
constexpr double kVerseGutter = 3.0;
constexpr double kVerseSide = 18.0;
constexpr double kFullLine = 0.1;
constexpr double kMostlyFull = 0.7;

struct Interval {
  double lo;
  double hi;
};


Interval extent(const Item& it, Axis axis) {
  return axis == Axis::Horizontal ? Interval{it.x0, it.x1} : Interval{it.y0, it.y1};
}

// The number whose total-order key is `key`.
double from_total_order_key(std::int64_t key) {
  // The key is the bits with the sign's order fixed; undo that.
  const std::int64_t bits =
      key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

double median_size(std::span<const Item> items, Ids group) {
  if (group.empty()) return kFallbackSize;
  std::vector<double> sizes;
  sizes.reserve(group.size());
  for (std::size_t i : group) sizes.push_back(items[i].size);
  // Only the middle element matters, and equal keys under the total order are the same
  // bit pattern, so a selection gives the same value a full sort would.
  const auto mid = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), mid, sizes.end(), total_less);
  const double m = *mid;
  return m > 0 ? m : kFallbackSize;  // NaN fails the comparison too
}

namespace {

// The group's item indices ordered by the low end of their interval on the axis (IEEE total
// order), ties kept in group order.
Group sorted_by_low(std::span<const Item> items, Ids group, Axis axis) {
  // Sort compact (key, position) pairs: the position breaks ties, so the sort is stable.
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    keyed.emplace_back(total_order_key(extent(items[group[k]], axis).lo), k);
  }
  std::sort(keyed.begin(), keyed.end());
  Group order;
  order.reserve(keyed.size());
  for (const auto& [key, k] : keyed) order.push_back(group[k]);
  return order;
}

// The widest gap over intervals already in low-end order.
std::optional<Gap> gap_in_order(std::span<const Item> items, Ids order, Axis axis,
                                double min_side) {
  if (order.size() < 2) return std::nullopt;
  double high = NAN;  // the largest high end, NaN values skipped
  for (std::size_t i : order) {
    const double hi = extent(items[i], axis).hi;
    if (std::isnan(high) || hi > high) high = hi;
  }
  const Interval first = extent(items[order.front()], axis);
  const double low = first.lo;
  double reach = first.hi;
  std::optional<Gap> best;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const Interval v = extent(items[order[k]], axis);
    const double width = v.lo - reach;
    if (reach - low >= min_side && width > 0 && high - v.lo >= min_side) {
      if (!best || width > best->width) best = Gap{width, reach};
    }
    if (v.hi > reach || std::isnan(reach)) {
      if (!std::isnan(v.hi)) reach = v.hi;
    }
  }
  return best;
}

// One printed line on one side of a gutter: its baseline and extent across.
struct Band {
  double baseline = 0;
  double x0 = 0;
  double x1 = 0;
  bool paired = false;
};

// The lines on each side of a vertical gap, from items in bottom-edge order.
std::pair<std::vector<Band>, std::vector<Band>> bands_beside(std::span<const Item> items,
                                                             Ids by_y, const Gap& gap, double m) {
  std::vector<Band> low, high;
  for (std::size_t i : by_y) {
    const Item& it = items[i];
    const double baseline = it.y0 + 0.25 * it.size;
    std::vector<Band>& side = it.x1 <= gap.start ? low : high;
    if (!side.empty() && std::fabs(side.back().baseline - baseline) <= kPairedBaseline * m) {
      side.back().x0 = std::fmin(side.back().x0, it.x0);
      side.back().x1 = std::fmax(side.back().x1, it.x1);
    } else {
      side.push_back(Band{baseline, it.x0, it.x1, false});
    }
  }
  return {std::move(low), std::move(high)};
}

}  // namespace

bool splits_verses(std::span<const Item> items, Ids by_y, const Gap& gap, double m) {
  auto [low, high] = bands_beside(items, by_y, gap, m);
  std::size_t pairs = 0;
  double low_inner = -INFINITY, high_inner = INFINITY;  // the gutter between paired lines
  double low_width = 0, high_width = 0;
  auto by_baseline = [](const Band& a, const Band& b) { return total_less(a.baseline, b.baseline); };
  std::sort(low.begin(), low.end(), by_baseline);
  std::sort(high.begin(), high.end(), by_baseline);
  for (std::size_t i = 0, j = 0; i < low.size() && j < high.size();) {
    Band& a = low[i];
    Band& b = high[j];
    if (std::fabs(a.baseline - b.baseline) <= kPairedBaseline * m) {
      a.paired = b.paired = true;
      ++pairs;
      low_inner = std::fmax(low_inner, a.x1);
      high_inner = std::fmin(high_inner, b.x0);
      low_width = std::fmax(low_width, a.x1 - a.x0);
      high_width = std::fmax(high_width, b.x1 - b.x0);
      ++i;
      ++j;
    } else if (total_less(a.baseline, b.baseline)) {
      ++i;
    } else {
      ++j;
    }
  }
  if (pairs == 0) return false;
  // Every line left unpaired must be centred in the gutter: a heading between verses.
  std::size_t headings = 0;
  for (const std::vector<Band>* side : {&low, &high}) {
    for (const Band& b : *side) {
      if (b.paired) continue;
      const double centre = 0.5 * (b.x0 + b.x1);
      if (!(centre >= low_inner - m && centre <= high_inner + m)) return false;
      ++headings;
    }
  }
  if (headings > 0) return true;
  if (pairs < kVersePairs) return false;
  if (!(high_inner - low_inner >= kVerseGutter * m && low_width <= kVerseSide * m &&
        high_width <= kVerseSide * m)) {
    return false;
  }
  auto mostly_full = [&](const std::vector<Band>& side) {
    double x0 = INFINITY, x1 = -INFINITY;
    for (const Band& b : side) {
      x0 = std::fmin(x0, b.x0);
      x1 = std::fmax(x1, b.x1);
    }
    std::size_t full = 0;
    for (const Band& b : side) {
      if (b.x0 - x0 <= kFullLine * m && x1 - b.x1 <= kFullLine * m) ++full;
    }
    return static_cast<double>(full) >= kMostlyFull * static_cast<double>(side.size());
  };
  return !(mostly_full(low) && mostly_full(high));
}

namespace {

// How many of the caller's boxes each item stands for: all ones, or the run lengths of
// segment's merged runs.
class Weights {
 public:
  Weights() = default;
  explicit Weights(std::span<const std::uint32_t> counts) : counts_(counts) {}

  std::size_t total(Ids group) const {
    if (counts_.empty()) return group.size();
    std::size_t n = 0;
    for (std::size_t i : group) n += counts_[i];
    return n;
  }

  // The upper median of the sizes of the `total` boxes the group stands for (as
  // median_size of those boxes would give).
  double median(std::span<const Item> items, Ids group, std::size_t total) const {
    if (counts_.empty()) return median_size(items, group);
    // A page has few distinct sizes: count the boxes of each, then walk them in order.
    std::array<std::pair<std::int64_t, std::size_t>, kMaxTalliedSizes> tally;  // (size key, boxes)
    std::size_t kinds = 0;
    for (std::size_t i : group) {
      const std::int64_t key = total_order_key(items[i].size);
      std::size_t k = 0;
      while (k < kinds && tally[k].first != key) ++k;
      if (k < kinds) {
        tally[k].second += counts_[i];
      } else if (kinds < kMaxTalliedSizes) {
        tally[kinds++] = {key, counts_[i]};
      } else {
        return sorted_median(items, group, total);
      }
    }
    std::sort(tally.begin(), tally.begin() + static_cast<std::ptrdiff_t>(kinds));
    std::size_t below = total / 2;  // boxes before the median one
    for (std::size_t k = 0; k < kinds; ++k) {
      if (below < tally[k].second) return size_of_key(tally[k].first);
      below -= tally[k].second;
    }
    return kFallbackSize;  // an empty group
  }

 private:
  // Distinct sizes tallied before falling back to sorting the group.
  static constexpr std::size_t kMaxTalliedSizes = 16;

  static double size_of_key(std::int64_t key) {
    const double m = from_total_order_key(key);
    return m > 0 ? m : kFallbackSize;  // NaN fails the comparison too
  }

  double sorted_median(std::span<const Item> items, Ids group, std::size_t total) const {
    std::vector<std::pair<std::int64_t, std::size_t>> keyed;
    keyed.reserve(group.size());
    for (std::size_t i : group) keyed.emplace_back(total_order_key(items[i].size), i);
    std::sort(keyed.begin(), keyed.end());
    std::size_t below = total / 2;
    for (const auto& [key, i] : keyed) {
      if (below < counts_[i]) return size_of_key(key);
      below -= counts_[i];
    }
    return kFallbackSize;
  }

  std::span<const std::uint32_t> counts_;
};

// Consecutive boxes merged into runs (a line's letters, marks and words, mostly): the
// runs' boxes, the first box of each run and its length.
struct Runs {
  std::span<const Item> items;  // the caller's boxes
  std::vector<Item> boxes;
  std::vector<std::size_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint8_t> flat;  // whether all the run's boxes share one vertical extent
};

// The caller's boxes a group of runs stands for, in order.
Group boxes_of(const Runs& runs, Ids g) {
  std::size_t n = 0;
  for (std::size_t r : g) n += runs.count[r];
  Group boxes(n);
  std::size_t* out = boxes.data();
  for (std::size_t r : g) {
    for (std::size_t k = 0, first = runs.first[r]; k < runs.count[r]; ++k) *out++ = first + k;
  }
  return boxes;
}

// One recursion over a group. Its items are kept in three orders: as given, and by low end
// across and up. Every part a cut makes is stably moved to one range of all three, so each
// level walks its intervals in order in linear time, and nothing is sorted or allocated
// again.
struct Cutting {
  std::span<const Item> items;
  Weights weights;
  const Runs* runs = nullptr;  // when set, the items are these runs: hand back their boxes
  bool rtl = false;
  Group given;
  Group by_x;
  Group by_y;
  std::vector<std::uint8_t> high_side;  // per item: above or right of the current cut
  Group spill;                          // the high side while a range is split
  std::vector<Group>* out = nullptr;
};

// Whether the gap runs between the hemistichs of verses. Lines are told by the baselines
// of single boxes, so over runs the test reads the caller's boxes in bottom-edge order
// (ties in box order), as it would have read them had they been cut one by one.
bool verse_gutter(const Cutting& c, Ids group, Ids by_y, const Gap& gap, double m) {
  // Runs of one vertical extent each stand where their boxes stood in that order, and the
  // gutter (wide enough to cut) passes beside each, so a line sees them as their boxes.
  const auto flat = [&](std::size_t r) { return c.runs->flat[r] != 0; };
  if (!c.runs || std::all_of(group.begin(), group.end(), flat)) {
    return splits_verses(c.items, by_y, gap, m);
  }
  const Group boxes = boxes_of(*c.runs, group);
  return splits_verses(c.runs->items, sorted_by_low(c.runs->items, boxes, Axis::Vertical), gap,
                       m);
}

// Where a group is cut: along which extent (Horizontal: a vertical line between columns)
// and the coordinate the empty band starts at.
struct Cut {
  Axis axis;
  double start;
};

// The highest top and lowest bottom of the group, NaN skipped (NaN when there is none).
Interval vertical_span(std::span<const Item> items, Ids group) {
  double top = NAN, bottom = NAN;
  for (std::size_t i : group) {
    const Item& it = items[i];
    if (std::isnan(top) || it.y1 > top) top = std::isnan(it.y1) ? top : it.y1;
    if (std::isnan(bottom) || it.y0 < bottom) bottom = std::isnan(it.y0) ? bottom : it.y0;
  }
  return {bottom, top};
}

// The cut the gaps make, if any: the column gap when it is wide enough (`t`) and wider than
// the row gap, else the row gap when it is at least one type size, else the column gap
// when it is wide enough.
std::optional<Cut> choose(const std::optional<Gap>& column, const std::optional<Gap>& row,
                          double t, double m) {
  const bool column_ok = column && column->width >= t;
  const bool row_ok = row && row->width >= kRowGap * m;
  if (column_ok && (!row || column->width > row->width)) {
    return Cut{Axis::Horizontal, column->start};
  }
  if (row_ok) return Cut{Axis::Vertical, row->start};
  if (column_ok) return Cut{Axis::Horizontal, column->start};
  return std::nullopt;
}

// The cut of the group at [begin, end) of the orders, if any; `total` is the number of
// boxes it stands for.
std::optional<Cut> find_cut(const Cutting& c, std::size_t begin, std::size_t end,
                            std::size_t total) {
  const std::size_t n = end - begin;
  const Ids group = Ids(c.given).subspan(begin, n);
  const Ids by_x = Ids(c.by_x).subspan(begin, n);
  const Ids by_y = Ids(c.by_y).subspan(begin, n);
  const double m = c.weights.median(c.items, group, total);
  const Interval span = vertical_span(c.items, group);
  const double height = span.hi - span.lo;
  const double t = height < kTallGroup * m ? kShortColumnGap * m : kTallColumnGap * m;
  std::optional<Gap> column;
  if (height >= kColumnSearchHeight * m) {
    column = gap_in_order(c.items, by_x, Axis::Horizontal, kColumnSide * m);
  }
  // Two hemistichs of a verse read right then left, verse after verse: their gutter is no
  // column gap. A gap too narrow to cut needs no such test: it is never chosen.
  if (column && c.rtl && column->width >= t && verse_gutter(c, group, by_y, *column, m)) {
    column.reset();
  }
  const std::optional<Gap> row = gap_in_order(c.items, by_y, Axis::Vertical, 0.0);
  return choose(column, row, t, m);
}

// Marks each item of the group high or low of the cut; returns how many are low.
std::size_t mark_sides(Cutting& c, Ids group, const Cut& cut) {
  std::size_t low = 0;
  for (std::size_t i : group) {
    const double far = cut.axis == Axis::Horizontal ? c.items[i].x1 : c.items[i].y1;
    const bool is_high = !(far <= cut.start);
    c.high_side[i] = is_high ? 1 : 0;
    low += is_high ? 0 : 1;
  }
  return low;
}

// Moves the range's low items to its front and high items after them, each in order.
void split_range(Group& order, std::size_t begin, std::size_t end,
                 const std::vector<std::uint8_t>& high_side, Group& spill) {
  spill.clear();
  std::size_t to = begin;
  for (std::size_t k = begin; k < end; ++k) {
    const std::size_t i = order[k];
    if (high_side[i]) {
      spill.push_back(i);
    } else {
      order[to++] = i;
    }
  }
  std::copy(spill.begin(), spill.end(), order.begin() + static_cast<std::ptrdiff_t>(to));
}

void hand_back(Cutting& c, Ids group) {
  c.out->push_back(c.runs ? boxes_of(*c.runs, group) : Group(group.begin(), group.end()));
}

// One step of the recursion over the group at [begin, end) of the orders.
void cut_range(Cutting& c, std::size_t begin, std::size_t end, std::size_t depth) {
  if (begin == end) return;
  const Ids group = Ids(c.given).subspan(begin, end - begin);
  const std::size_t total = c.weights.total(group);
  if (depth >= kMaxDepth || total < kSmallestCuttable) return hand_back(c, group);
  const std::optional<Cut> cut = find_cut(c, begin, end, total);
  if (!cut) return hand_back(c, group);
  const std::size_t low = mark_sides(c, group, *cut);
  if (low == 0 || low == group.size()) return hand_back(c, group);
  for (Group* order : {&c.given, &c.by_x, &c.by_y}) {
    split_range(*order, begin, end, c.high_side, c.spill);
  }
  // Upper part first (y grows upward); right-hand column first on a right-to-left page.
  const std::size_t mid = begin + low;
  if (cut->axis == Axis::Vertical || c.rtl) {
    cut_range(c, mid, end, depth + 1);
    cut_range(c, begin, mid, depth + 1);
  } else {
    cut_range(c, begin, mid, depth + 1);
    cut_range(c, mid, end, depth + 1);
  }
}

// Orders a group along both axes and cuts it.
void cut_weighted(std::span<const Item> items, Group group, bool rtl, std::size_t depth,
                  std::vector<Group>& out, const Weights& weights, const Runs* runs) {
  if (group.empty()) return;
  Cutting c;
  c.items = items;
  c.weights = weights;
  c.runs = runs;
  c.rtl = rtl;
  c.by_x = sorted_by_low(items, group, Axis::Horizontal);
  c.by_y = sorted_by_low(items, group, Axis::Vertical);
  c.given = std::move(group);
  c.high_side.assign(items.size(), 0);
  c.spill.reserve(c.given.size());
  c.out = &out;
  cut_range(c, 0, c.given.size(), depth);
}

bool finite_box(const Item& it) {
  return std::isfinite(it.x0) && std::isfinite(it.x1) && std::isfinite(it.y0) &&
         std::isfinite(it.y1) && std::isfinite(it.size) && it.x0 <= it.x1 && it.y0 <= it.y1;
}

// What bounds the type size a group holding a run is measured in. A group's median is the
// fallback or one of its positive sizes. A median below the run's own size needs more
// boxes no larger than it in the group than the run has (with the run, they make over half
// the group), so at least the run's length plus one of the page's sizes lie at or below
// it. A few small boxes on a page (a tiny mark, a hidden glyph) thus bound only groups
// holding short runs.
struct SizeFloor {
  double smallest_positive = INFINITY;
  double any_gap = 0;  // the narrowest column gap of any group
  // gap[c]: the narrowest column gap of a group holding c boxes of a larger size, for c
  // up to kTrackedSizes (and beyond, where it only grows).
  std::array<double, kTrackedSizes + 1> gap{};
};

SizeFloor size_floor(std::span<const Item> items) {
  // The page's kTrackedSizes + 1 smallest size keys in order, and its smallest positive size.
  std::array<std::int64_t, kTrackedSizes + 1> small{};
  std::size_t kept = 0;
  double largest_kept = NAN;  // once all are kept and it is positive, no larger size counts
  SizeFloor f;
  for (const Item& it : items) {
    if (largest_kept > 0 && it.size >= largest_kept) continue;
    if (it.size > 0 && it.size < f.smallest_positive) f.smallest_positive = it.size;
    const std::int64_t key = total_order_key(it.size);
    if (kept == small.size() && key >= small.back()) continue;
    std::size_t k = kept < small.size() ? kept++ : small.size() - 1;
    for (; k > 0 && small[k - 1] > key; --k) small[k] = small[k - 1];
    small[k] = key;
    if (kept == small.size()) largest_kept = from_total_order_key(small.back());
  }
  for (std::size_t c = 0; c < f.gap.size(); ++c) {
    // The (c+1)-th smallest size, where it is a positive number; else any positive size.
    double floor = f.smallest_positive;
    if (c < kept) {
      const double s = from_total_order_key(small[c]);
      if (s > 0) floor = s;
    }
    f.gap[c] = kNarrowestColumnGap * std::min(kFallbackSize, floor);
  }
  f.any_gap = kNarrowestColumnGap * std::min(kFallbackSize, f.smallest_positive);
  return f;
}

// The narrowest column gap any group can cut that holds `boxes` boxes of type size `size`.
double narrowest_gap(const SizeFloor& f, std::size_t boxes, double size) {
  // A median no smaller than the run's size is no smaller than any positive size either.
  const double own = std::min(kFallbackSize, std::max(size, f.smallest_positive));
  return std::min(kNarrowestColumnGap * own, f.gap[std::min(boxes, kTrackedSizes)]);
}

std::uint64_t bits_of(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// How a box joins a run: not at all, across only (the very same vertical extent), or
// widening the run both ways.
enum class Join : std::uint8_t { None, Across, Both };

// Whether `next` can join the run whose box is `run` (a finite box of `count` boxes)
// without changing any cut. Both are ordinary boxes of the very same type size (bit for
// bit), they meet vertically, and the space between them across is narrower than any
// column gap of a group holding them can be. Along either axis, sorted by low end, the
// boxes between the pair then start inside the pair's span: the gaps before them are
// narrower than the space between the pair (none at all vertically), and merged they show
// none; every other gap, with its sides, stays as it was. A gap that narrow may be the
// widest a group shows, but it is never cut, and a narrower one in its place makes no
// other choice; any gap that is cut lies beside the pair, so every cut leaves it on one
// side.
Join joins_run(const Item& run, std::size_t count, const Item& next, const SizeFloor& f) {
  if (bits_of(next.size) != bits_of(run.size)) return Join::None;  // finite: the run's is
  if (!(next.x0 <= next.x1 && next.x0 > -INFINITY && next.x1 < INFINITY)) return Join::None;
  const double gap = next.x0 < run.x0 ? run.x0 - next.x1 : next.x0 - run.x1;
  if (!(gap < f.any_gap || gap <= 0 || gap < narrowest_gap(f, count + 1, run.size))) {
    return Join::None;
  }
  if (bits_of(next.y0) == bits_of(run.y0) && bits_of(next.y1) == bits_of(run.y1)) {
    return Join::Across;
  }
  const bool meets = next.y0 <= run.y1 && run.y0 <= next.y1 && next.y0 <= next.y1 &&
                     next.y0 > -INFINITY && next.y1 < INFINITY;
  return meets ? Join::Both : Join::None;
}

// Widens the run's box by the next box, across or both ways. Each low edge comes from the
// box lower in the total order, so the run sorts where the lower of its boxes sorted.
void widen_across(Item& run, const Item& next) {
  if (next.x0 < run.x0 || (next.x0 == run.x0 && total_less(next.x0, run.x0))) run.x0 = next.x0;
  run.x1 = std::max(run.x1, next.x1);
}

void widen_run(Item& run, const Item& next) {
  widen_across(run, next);
  if (next.y0 < run.y0 || (next.y0 == run.y0 && total_less(next.y0, run.y0))) run.y0 = next.y0;
  run.y1 = std::max(run.y1, next.y1);
}

Runs merge_runs(std::span<const Item> items) {
  const SizeFloor floor = size_floor(items);
  Runs r;
  r.items = items;
  if (items.empty()) return r;
  r.boxes.reserve(items.size());
  r.first.reserve(items.size());
  r.count.reserve(items.size());
  r.flat.reserve(items.size());
  Item run = items.front();
  std::size_t first = 0;
  std::uint32_t count = 1;
  bool flat = true;
  bool open = finite_box(run);  // whether other boxes may join the run
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Item& it = items[i];
    const Join join = open && count < std::numeric_limits<std::uint32_t>::max()
                          ? joins_run(run, count, it, floor)
                          : Join::None;
    if (join != Join::None) {
      if (join == Join::Across) {
        widen_across(run, it);
      } else {
        flat = false;
        widen_run(run, it);
      }
      ++count;
      continue;
    }
    r.boxes.push_back(run);
    r.first.push_back(first);
    r.count.push_back(count);
    r.flat.push_back(flat ? 1 : 0);
    run = it;
    first = i;
    count = 1;
    flat = true;
    open = finite_box(it);
  }
  r.boxes.push_back(run);
  r.first.push_back(first);
  r.count.push_back(count);
  r.flat.push_back(flat ? 1 : 0);
  return r;
}

}  // namespace

std::optional<Gap> widest_gap(std::span<const Item> items, Ids group, Axis axis,
                              double min_side) {
  if (group.size() < 2) return std::nullopt;
  return gap_in_order(items, sorted_by_low(items, group, axis), axis, min_side);
}

void cut(std::span<const Item> items, Group group, bool rtl, std::size_t depth,
         std::vector<Group>& out) {
  cut_weighted(items, std::move(group), rtl, depth, out, Weights(), nullptr);
}

std::vector<Group> segment(std::span<const Item> items, bool rtl) {
  std::vector<Group> out;
  if (items.empty()) return out;
  // The cut runs over runs of boxes, a fraction of the boxes, and hands back the boxes.
  const Runs runs = merge_runs(items);
  Group all(runs.boxes.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  cut_weighted(runs.boxes, std::move(all), rtl, 0, out, Weights(runs.count), &runs);
  return out;
}

}  // namespace velko::layout
