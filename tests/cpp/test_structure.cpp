// The reading order a page takes from the structure tree: which elements open runs, which
// join them, and when the tagging covers too little of the page to be trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "structure.h"

using namespace velko;

namespace {

// Builds a StructElement for the reading-order cases, defaulting to page 1 and depth 1 so most
// cases need only a role and its MCIDs.
StructElement el(std::string kind, std::vector<std::uint32_t> mcids,
                 std::optional<std::uint32_t> page = 1, std::uint64_t depth = 1) {
  return StructElement{std::move(kind), std::move(mcids), page, depth};
}

// Runs as "role:start-end,start-end", or "none".
std::vector<std::string> describe(const std::optional<ReadingOrder>& order) {
  // A missing ReadingOrder prints as the single line "none", so cases with no spans, no glyphs, no
  // elements or too little tagging all expect {"none"}.
  if (!order) return {"none"};
  std::vector<std::string> out;
  // Each run prints as its role followed by its glyph ranges in order; a P run holding ranges
  // (0,4) and (4,6) prints "P:0-4,4-6".
  for (const StructRun& r : order->runs) {
    std::string s = r.role + ":";
    for (std::size_t i = 0; i < r.ranges.size(); ++i) {
      if (i) s += ",";
      s += std::to_string(r.ranges[i].first) + "-" + std::to_string(r.ranges[i].second);
    }
    out.push_back(s);
  }
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

// Each McidSpan reads as {first glyph, end glyph, MCID}, so {4, 6, 1} puts glyphs 4 to 6 under
// MCID 1.
TEST(ReadingOrder, RunsFromElements) {
  struct Case {
    const char* name;
    std::vector<StructElement> elements;
    std::vector<McidSpan> spans;
    std::size_t glyphs;
    Lines expected;
  };
  // In the first mixed case the Span's range 4-6 joins the open P run while the second P starts a
  // new one; a Span with no block before it opens its own run instead.
  const std::vector<Case> cases = {
      {"no spans", {el("P", {0})}, {}, 10, {"none"}},
      {"no glyphs", {el("P", {0})}, {{0, 10, 0}}, 0, {"none"}},
      {"no elements", {}, {{0, 10, 0}}, 10, {"none"}},
      {"paragraph span paragraph: the span ends the first run",
       {el("P", {0}), el("Span", {1}), el("P", {2})},
       {{0, 4, 0}, {4, 6, 1}, {6, 10, 2}}, 10, {"P:0-4,4-6", "P:6-10"}},
      {"a span before any block opens its own run",
       {el("Span", {0}), el("P", {1})}, {{0, 5, 0}, {5, 10, 1}}, 10, {"Span:0-5", "P:5-10"}},
      {"a span with nothing before it and no content leaves nothing",
       {el("Span", {7}), el("P", {0})}, {{0, 10, 0}}, 10, {"P:0-10"}},
      {"an empty section takes the span that follows it",
       {el("P", {0}), el("Sect", {}), el("Span", {1})}, {{0, 5, 0}, {5, 10, 1}}, 10,
       {"P:0-5", "Sect:5-10"}},
      {"containers without content vanish",
       {el("Document", {}), el("Sect", {}), el("P", {0}), el("Div", {})}, {{0, 10, 0}}, 10,
       {"P:0-10"}},
      {"every inline role joins the run",
       {el("P", {0}), el("Link", {1}), el("Note", {2}), el("Code", {3}), el("Quote", {4}),
        el("Annot", {5}), el("Reference", {6}), el("BibEntry", {7}), el("Ruby", {8}),
        el("RB", {9}), el("RT", {10}), el("RP", {11}), el("Warichu", {12}), el("WT", {13}),
        el("WP", {14})},
       {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 3}, {4, 5, 4}, {5, 6, 5}, {6, 7, 6},
        {7, 8, 7}, {8, 9, 8}, {9, 10, 9}, {10, 11, 10}, {11, 12, 11}, {12, 13, 12},
        {13, 14, 13}, {14, 15, 14}},
       15, {"P:0-1,1-2,2-3,3-4,4-5,5-6,6-7,7-8,8-9,9-10,10-11,11-12,12-13,13-14,14-15"}},
      {"roles are case-sensitive and unknown roles open runs",
       {el("P", {0}), el("span", {1}), el("Custom", {2})}, {{0, 4, 0}, {4, 7, 1}, {7, 10, 2}},
       10, {"P:0-4", "span:4-7", "Custom:7-10"}},
      {"elements of another page are ignored",
       {el("P", {0}, 2), el("H1", {0}, 1)}, {{0, 10, 0}}, 10, {"H1:0-10"}},
      {"an element without a page takes part on every page",
       {el("P", {0}, std::nullopt)}, {{0, 10, 0}}, 10, {"P:0-10"}},
      {"an MCID marked twice gives both ranges in span order",
       {el("P", {3})}, {{6, 10, 3}, {0, 2, 1}, {0, 6, 3}}, 10, {"P:6-10,0-6"}},
      {"MCIDs that name nothing add nothing",
       {el("P", {0, 42}), el("H1", {43})}, {{0, 10, 0}}, 10, {"P:0-10"}},
      {"the tree's order, not the painting order",
       {el("H1", {2}), el("P", {1}), el("P", {0})}, {{0, 3, 0}, {3, 6, 1}, {6, 10, 2}}, 10,
       {"H1:6-10", "P:3-6", "P:0-3"}},
      {"a span past the last glyph is cut at it",
       {el("P", {0})}, {{0, 1000, 0}}, 10, {"P:0-10"}},
      {"empty and inverted spans are ignored",
       {el("P", {0, 1, 2})}, {{0, 10, 0}, {5, 5, 1}, {7, 3, 2}}, 10, {"P:0-10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for page 1, so the elements placed on page 2 are the only ones skipped.
    EXPECT_EQ(describe(ReadingOrder::from_structure(c.elements, 1, c.spans, c.glyphs)), c.expected);
  }
}

// The Sect has no content and vanishes, and the H2 opens the run. The Span at depth 3 only joins
// it, so the run keeps the H2's role and depth 2.
TEST(ReadingOrder, RunsKeepRoleAndDepth) {
  const std::vector<StructElement> elements = {el("Sect", {}, 1, 1), el("H2", {0}, 1, 2),
                                               el("Span", {1}, 1, 3)};
  const std::vector<McidSpan> spans = {{0, 5, 0}, {5, 10, 1}};
  // Both spans together cover all 10 glyphs, so the coverage check passes and an order is
  // returned.
  const auto order = ReadingOrder::from_structure(elements, 1, spans, 10);
  ASSERT_TRUE(order);
  ASSERT_EQ(order->runs.size(), 1u);
  EXPECT_EQ(order->runs[0].role, "H2");
  EXPECT_EQ(order->runs[0].depth, 2u);
}

// The threshold sits between 79 and 80 tagged glyphs out of 100: {10, 89} gives 79 and fails,
// while {10, 90} gives 80 and passes.
TEST(ReadingOrder, CoverageDecidesWhetherTheTreeIsTrusted) {
  struct Case {
    const char* name;
    std::vector<StructElement> elements;
    std::vector<McidSpan> spans;
    bool ordered;
  };
  // 100 glyphs; the tagged share comes from MCID 0's span.
  const std::vector<Case> cases = {
      {"79 % tagged (headers and footers are artifacts)", {el("P", {0})}, {{10, 89, 0}}, false},
      {"80 % tagged", {el("P", {0})}, {{10, 90, 0}}, true},
      {"80 % in two elements", {el("P", {0}), el("P", {1})}, {{0, 40, 0}, {50, 90, 1}}, true},
      {"untagged marked content does not count", {el("P", {0})}, {{0, 50, 0}, {50, 100, 9}},
       false},
      {"content of another page does not count", {el("P", {0}, 1), el("P", {1}, 2)},
       {{0, 50, 0}, {50, 100, 1}}, false},
      // Naming the same content twice must not make a half-tagged page look tagged.
      {"one MCID under two elements counts once", {el("P", {0}), el("P", {0})},
       {{0, 50, 0}}, false},
      {"a span nested in another counts once", {el("P", {1}), el("P", {0})},
       {{20, 60, 1}, {0, 70, 0}}, false},
  };
  // With 100 glyphs, a span's length equals its share of the page in percent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadingOrder::from_structure(c.elements, 1, c.spans, 100).has_value(), c.ordered);
  }
}

// Content goes to the first element in tree order that names it, and later claims on the same
// glyphs get nothing.
TEST(ReadingOrder, ContentNamedTwiceIsReadOnce) {
  // The second element naming MCID 0 gets nothing; a nested span's glyphs stay with the
  // element that named them first and the outer span keeps the rest.
  auto order = ReadingOrder::from_structure(
      std::vector<StructElement>{el("P", {0}), el("H1", {0}), el("P", {1})}, 1,
      std::vector<McidSpan>{{0, 5, 0}, {5, 10, 1}}, 10);
  // The H1 names only MCID 0, which the first P already holds, so it vanishes; the second P then
  // opens its own run.
  EXPECT_EQ(describe(order), (Lines{"P:0-5", "P:5-10"}));
  order = ReadingOrder::from_structure(
      std::vector<StructElement>{el("Caption", {2}), el("P", {1})}, 1,
      std::vector<McidSpan>{{4, 6, 2}, {0, 10, 1}}, 10);
  // The Caption claims glyphs 4-6 first, so the P's span 0-10 is cut around them into 0-4 and
  // 6-10.
  EXPECT_EQ(describe(order), (Lines{"Caption:4-6", "P:0-4,6-10"}));
}

// Only the first element ever receives content; every later one names MCID 0 again and gets
// nothing. The page-less Divs take part on page 1 but hold no content.
TEST(ReadingOrder, HostileTreesStayLinear) {
  const std::size_t glyphs = 100000;
  // 100,000 elements all naming the MCID of one span over the whole page, and 100,000
  // containers without a page.
  std::vector<StructElement> elements;
  // Index 0 is even, so the first element is a Span. With no block before it, it opens its own
  // run.
  for (int i = 0; i < 100000; ++i) elements.push_back(el(i % 2 ? "P" : "Span", {0, 0, 0}));
  for (int i = 0; i < 100000; ++i) elements.push_back(el("Div", {}, std::nullopt));
  std::vector<McidSpan> spans;
  // A thousand identical spans of MCID 0 still come out as the single range 0-100000.
  for (int i = 0; i < 1000; ++i) spans.push_back({0, glyphs, 0});
  const auto t0 = std::chrono::steady_clock::now();
  const auto order = ReadingOrder::from_structure(elements, 1, spans, glyphs);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(describe(order), (Lines{"Span:0-100000"}));
  // Pairing every element's three MCIDs with every span would mean about 3×10^8 steps, and this
  // bound catches that quadratic growth.
  EXPECT_LT(ms, 5000);
}
