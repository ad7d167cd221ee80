#include "structure.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace velko {

namespace {

// The share of a page's glyphs the tree must reach before its order is trusted: below it,
// too much of the page (untagged text, broken tagging) would be placed by guesswork.
constexpr double kMinCoverage = 0.8;

// Roles that continue the run before them rather than open one: inline content inside a
// paragraph, heading or cell.
constexpr std::array<std::string_view, 15> kInlineRoles = {
    "Span", "Link",  "Note",  "Code", "Quote", "Annot", "Reference", "BibEntry",
    "Ruby", "RB",    "RT",    "RP",   "Warichu", "WT",  "WP"};

bool is_inline(std::string_view role) {
  return std::find(kInlineRoles.begin(), kInlineRoles.end(), role) != kInlineRoles.end();
}

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// The page's glyphs not yet claimed by an element. Finding the next unclaimed glyph skips
// claimed stretches in one step (each glyph points past the claimed glyphs after it, paths
// shortened as they are walked), so however often the same content is named, claiming
// costs about one step per glyph and per span.
class Unclaimed {
 public:
  explicit Unclaimed(std::size_t n) : next_(n + 1) {
    for (std::size_t i = 0; i <= n; ++i) next_[i] = i;
  }

  // Claims the unclaimed glyphs of [start, end), appended as ranges; returns their number.
  std::size_t claim(std::size_t start, std::size_t end, Ranges& out) {
    std::size_t taken = 0;
    std::size_t i = find(start);
    while (i < end) {
      const std::size_t first = i;
      while (i < end && next_[i] == i) {
        next_[i] = i + 1;
        ++i;
      }
      out.emplace_back(first, i);
      taken += i - first;
      i = find(i);
    }
    return taken;
  }

 private:
  std::size_t find(std::size_t i) {
    std::size_t root = i;
    while (next_[root] != root) root = next_[root];
    while (next_[i] != root) i = std::exchange(next_[i], root);
    return root;
  }

  std::vector<std::size_t> next_;  // next_[n] == n: the end is never claimed
};

// The page's marked-content spans ordered by MCID (span order kept within one MCID), so the
// spans of one MCID are found by binary search.
class SpanIndex {
 public:
  SpanIndex(std::span<const McidSpan> spans, std::size_t glyph_count) {
    by_mcid_.reserve(spans.size());
    for (McidSpan s : spans) {
      s.end = std::min(s.end, glyph_count);
      if (s.start < s.end) by_mcid_.push_back(s);
    }
    std::stable_sort(by_mcid_.begin(), by_mcid_.end(),
                     [](const McidSpan& a, const McidSpan& b) { return a.mcid < b.mcid; });
    read_.assign(by_mcid_.size(), false);
  }

  bool empty() const { return by_mcid_.empty(); }

  // Claims the glyphs of the MCID's spans for one element, appending them as ranges, and
  // returns their number. Content the tree names twice (one MCID under two elements, or a
  // span nested in another) is read once, where the tree first names it.
  std::size_t claim(std::uint32_t mcid, Unclaimed& glyphs, Ranges& out) {
    auto lo = std::lower_bound(by_mcid_.begin(), by_mcid_.end(), mcid,
                               [](const McidSpan& s, std::uint32_t m) { return s.mcid < m; });
    if (lo == by_mcid_.end() || lo->mcid != mcid) return 0;
    const auto first = static_cast<std::size_t>(lo - by_mcid_.begin());
    // All spans of an MCID are claimed together, so the first one tells for the rest.
    if (read_[first]) return 0;
    read_[first] = true;
    std::size_t taken = 0;
    for (auto it = lo; it != by_mcid_.end() && it->mcid == mcid; ++it) {
      taken += glyphs.claim(it->start, it->end, out);
    }
    return taken;
  }

 private:
  std::vector<McidSpan> by_mcid_;
  std::vector<bool> read_;  // per MCID, at its first span: already claimed
};

}  // namespace

std::optional<ReadingOrder> ReadingOrder::from_structure(std::span<const StructElement> elements,
                                                         std::uint32_t page,
                                                         std::span<const McidSpan> spans,
                                                         std::size_t glyph_count) {
  if (spans.empty() || glyph_count == 0) return std::nullopt;
  SpanIndex index(spans, glyph_count);
  if (index.empty()) return std::nullopt;

  std::vector<StructRun> runs;
  // The element that opened the last run while that run is still empty. Containers (a
  // section holding paragraphs, a paragraph whose text sits in its kids) open such runs
  // on every page they take part in; they become runs only if inline content joins them.
  const StructElement* empty_opener = nullptr;
  Unclaimed glyphs(glyph_count);
  std::size_t covered = 0;
  Ranges ranges;
  for (const StructElement& e : elements) {
    if (e.page && *e.page != page) continue;
    ranges.clear();
    for (std::uint32_t mcid : e.mcids) covered += index.claim(mcid, glyphs, ranges);
    const bool has_run = empty_opener != nullptr || !runs.empty();
    if (is_inline(e.kind) && has_run) {
      if (ranges.empty()) continue;
      if (empty_opener) {
        runs.push_back(
            StructRun{empty_opener->kind, {}, static_cast<std::size_t>(empty_opener->depth)});
        empty_opener = nullptr;
      }
      Ranges& last = runs.back().ranges;
      last.insert(last.end(), ranges.begin(), ranges.end());
      continue;
    }
    if (ranges.empty()) {
      // An inline element with nothing on this page and no run to join leaves no trace.
      if (!is_inline(e.kind)) empty_opener = &e;
      continue;
    }
    runs.push_back(StructRun{e.kind, ranges, static_cast<std::size_t>(e.depth)});
    empty_opener = nullptr;
  }
  if (runs.empty()) return std::nullopt;
  if (static_cast<double>(covered) / static_cast<double>(glyph_count) < kMinCoverage) {
    return std::nullopt;
  }
  return ReadingOrder{std::move(runs)};
}

}  // namespace velko
