// Page segmentation by recursive XY-cut: a page's glyph and figure boxes are split along
// the widest empty gaps into groups (columns, paragraphs, captions, figures), returned in
// reading order. Every threshold is measured in the group's median type size.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace velko {

// One box to be segmented (points, y up). A figure carries the page's median text size.
struct Item {
  double x0 = 0;
  double x1 = 0;
  double y0 = 0;
  double y1 = 0;
  double size = 0;
};

namespace layout {

// IEEE 754 total order of doubles: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Sorting
// by it never meets the inconsistency that NaN brings to `<`.
inline std::int64_t total_order_key(double d) {
  std::int64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Negative values sort in reverse of their magnitude bits: flip all but the sign.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}
inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Items that come as at most this many runs each in order are sorted by merging the runs
// (stable_sort_runs); more runs than this, by a full sort.
inline constexpr std::size_t kMaxMergedRuns = 16;

// Sorts stably, merging the runs already in order: a region's glyphs come as a few lines
// each written in order, or as a few pieces of one line; a page's lines mostly come from
// the top but for a few drawn out of turn. Merging neighbouring runs stably keeps equal
// items in their first order, as a stable sort does, so the result is the stable sort's.
template <class T, class Less>
void stable_sort_runs(std::vector<T>& v, Less less) {
  // Where each run starts, then the end; kept on the stack, as most inputs are one run.
  std::array<std::size_t, kMaxMergedRuns + 1> bounds{};
  std::size_t runs = 1;
  for (std::size_t k = 1; k < v.size(); ++k) {
    if (!less(v[k], v[k - 1])) continue;
    if (runs == kMaxMergedRuns) {
      std::stable_sort(v.begin(), v.end(), less);
      return;
    }
    bounds[runs++] = k;
  }
  bounds[runs] = v.size();
  const auto at = [&v](std::size_t k) { return v.begin() + static_cast<std::ptrdiff_t>(k); };
  while (runs > 1) {
    // Neighbouring runs merged pairwise; a last run without a partner stays as it is.
    std::size_t merged = 0;
    for (std::size_t i = 0; i < runs; i += 2) {
      const std::size_t end = std::min(i + 2, runs);
      if (end - i == 2) std::inplace_merge(at(bounds[i]), at(bounds[i + 1]), at(bounds[end]), less);
      bounds[merged++] = bounds[i];
    }
    bounds[merged] = v.size();
    runs = merged;
  }
}

// A group: indices into the caller's item slice, in the order given.
using Group = std::vector<std::size_t>;
// A view of a group's indices.
using Ids = std::span<const std::size_t>;

// An empty band between boxes: its width (positive) and the coordinate where it starts.
struct Gap {
  double width = 0;
  double start = 0;
};

// Which extent of an item a gap is sought along.
enum class Axis : std::uint8_t {
  Horizontal,  // x0..x1: a gap here separates columns
  Vertical,    // y0..y1: a gap here separates stacked rows
};

// Recursion stops at this depth: at most this many nested cuts.
inline constexpr std::size_t kMaxDepth = 24;

// Splits the items into groups in reading order; `rtl` puts right-hand columns first.
// Consecutive items of one size that meet vertically and are nearer each other across
// than any column gap can be wide (a line's glyphs, marks and words) are cut as one run,
// which gives the groups cutting them one by one gives, at a fraction of the cost.
std::vector<Group> segment(std::span<const Item> items, bool rtl);

// One step of the recursion over `group`; appends the groups it yields to `out`.
void cut(std::span<const Item> items, Group group, bool rtl, std::size_t depth,
         std::vector<Group>& out);

// The widest gap along `axis` with at least `min_side` of extent on both sides.
std::optional<Gap> widest_gap(std::span<const Item> items, Ids group, Axis axis,
                              double min_side);

// Whether a vertical gap of a right-to-left page runs between the two hemistichs of verses
// rather than between columns: lines on both sides pair up on shared baselines, and any
// other line is centred in the gutter (a heading), or all pair up across a wide gutter
// between narrow sides whose lines are not mostly full. `by_y` is the group in
// bottom-edge order; m is its median type size. Such a gap is never cut.
bool splits_verses(std::span<const Item> items, Ids by_y, const Gap& gap, double m);

// The upper median of the group's sizes, or 10 when that is not a positive number.
double median_size(std::span<const Item> items, Ids group);

}  // namespace layout
}  // namespace velko
