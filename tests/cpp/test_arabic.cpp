#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arabic.h"
#include "layout.h"
#include "glyph_fixtures.h"

using namespace velko;
using namespace velko::arabic;
using namespace velko::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const FontMap& fonts() {
  static const FontMap f = test_fonts();
  return f;
}

// Placed glyphs point into their page: the pages placed() makes are kept for the whole run.
const PageGlyphs& kept_page(PageGlyphs page) {
  static std::deque<PageGlyphs> pages;
  return pages.emplace_back(std::move(page));
}

std::vector<Placed> placed(const std::vector<G>& glyphs) {
  return apply_actual_text(kept_page(page_of(glyphs)));
}

// As placed(), the i-th glyph drawn in colours[i].
std::vector<Placed> placed_in(const std::vector<G>& glyphs, const std::vector<Color>& colours) {
  PageGlyphs page = page_of(glyphs);
  for (std::size_t i = 0; i < colours.size(); ++i) page.glyphs[i].style.color = colours[i];
  return apply_actual_text(kept_page(std::move(page)));
}

std::optional<TextLine> line_of(const std::vector<G>& glyphs) {
  const std::vector<Placed> p = placed(glyphs);
  return build_line(p, fonts());
}

std::vector<G> cat(std::vector<G> a, const std::vector<G>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sets or clears VELKO_DBG for one scope.
class DebugEnv {
 public:
  explicit DebugEnv(bool on) {
    if (on) {
      setenv("VELKO_DBG", "", 1);
    } else {
      unsetenv("VELKO_DBG");
    }
  }
  ~DebugEnv() { unsetenv("VELKO_DBG"); }
};

}  // namespace

// ---- apply_actual_text ------------------------------------------------------------------

TEST(ApplyActualText, FramesAndSpans) {
  PageGlyphs page = page_of({{kBeh, 1, 5, 2, 10, 0},
                             {kBeh, 1, 5, 2, 10, 1},
                             {kBeh, 1, 5, 2, 10, 2},
                             {kBeh, 1, 5, 2, 10, 3},
                             {kBeh}, {kBeh}, {kBeh}});
  page.actual_texts = {{"x", 3, 6}, {"late", 9, 12}, {"empty", 2, 2}};
  const auto p = apply_actual_text(page);
  ASSERT_EQ(p.size(), 7u);
  const double uv[4][2] = {{1, 2}, {2, 1}, {-1, 2}, {-2, 1}};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(p[r].u, uv[r][0]) << r;
    EXPECT_EQ(p[r].v, uv[r][1]) << r;
    EXPECT_FALSE(p[r].anchored);
  }
  EXPECT_FALSE(p[2].actual_text.has_value());
  EXPECT_EQ(p[3].actual_text, "x");
  EXPECT_EQ(p[4].actual_text, "");
  EXPECT_EQ(p[5].actual_text, "");
  EXPECT_FALSE(p[6].actual_text.has_value());
}

TEST(ApplyActualText, LaterSpanWinsAndEndIsClipped) {
  PageGlyphs page = page_of(run({kBeh, kBeh, kBeh, kBeh}, 0));
  page.actual_texts = {{"first", 0, 3}, {"second", 1, 100}};
  const auto p = apply_actual_text(page);
  EXPECT_EQ(p[0].actual_text, "first");
  EXPECT_EQ(p[1].actual_text, "second");
  EXPECT_EQ(p[2].actual_text, "");
  EXPECT_EQ(p[3].actual_text, "");
}

TEST(ApplyActualText, CarriedByTheFirstWideGlyph) {
  // A cluster written mark first: the span's text goes with the letter, not the mark.
  PageGlyphs page = page_of({{kFatha, 4.8, 0}, {kBeh, 5, 5}, {kFatha, 20, 0}});
  page.actual_texts = {{"\u0628\u064E", 0, 2}, {"\u064E", 2, 3}};
  const auto p = apply_actual_text(page);
  EXPECT_EQ(p[0].actual_text, "");
  EXPECT_EQ(p[1].actual_text, "\u0628\u064E");
  EXPECT_EQ(p[2].actual_text, "\u064E");  // no wide glyph: the first one carries it
}

// ---- anchor_zero_advance ----------------------------------------------------------------

TEST(AnchorZeroAdvance, Cases) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::size_t probe;
    bool anchored;
    double u;
  };
  // Just after a letter's origin: where a mark attached to that letter is put.
  auto after = [](double u) { return std::nextafter(u, kInf); };
  const Case cases[] = {
      // a zero-advance letter inside the advance of the wide letter two glyphs before it
      {"host two back", {{kBeh, 0, 5}, {kTeh, 5, 5}, {kAlef, 2, 0}}, 2, true, 0},
      // a mark at the end of the stream that lies over no letter stays where it is drawn
      {"fatha stays", {{kBeh, 0, 5}, {kTeh, 5, 5}, {kFatha, 2, 0}}, 2, false, 2},
      {"isolated fatha form over its letter", {{kBeh, 0, 5}, {kFathaIsolated, 2, 0}}, 1, true,
       after(0)},
      {"strict at origin", {{kBeh, 0, 5}, {kTeh, 10, 5}, {kAlef, 0, 0}}, 2, false, 0},
      // a zero-advance letter at the origin of the glyph written just before it (a ligature
      // split in reading order) goes just left of it, so that it reads after it
      {"letter at its predecessor's origin", {{kTeh, 10, 5}, {kAlef, 10, 0}}, 1, true,
       std::nextafter(10.0, 0.0)},
      // ...also with that glyph's marks written between them (pango's lam-alef)
      {"letter at its predecessor's origin past its mark",
       {{kBeh, 17, 5}, {kTeh, 10, 5}, {kFatha, 12, 0}, {kAlef, 10, 0}, {kSpace, 7, 3}}, 3, true,
       std::nextafter(10.0, 0.0)},
      // ...but not where glyphs are written left to right in visual order
      {"same origin in a visual-order stream", {{kBeh, 0, 5}, {kTeh, 5, 5}, {kAlef, 5, 0}}, 2,
       false, 5},
      {"strict at end", {{kBeh, 0, 5}, {kAlef, 5, 0}}, 1, false, 5},
      {"host after", {{kAlef, 7, 0}, {kBeh, 5, 5}}, 0, true, 5},
      {"a space is no host", {{kBeh, 0, 5}, {kSpace, 5, 3}, {kAlef, 6, 0}}, 2, false, 6},
      {"too far across", {{kBeh, 0, 5, 100}, {kAlef, 2, 0, 111}}, 1, false, 2},
      {"within one size across", {{kBeh, 0, 5, 100}, {kAlef, 2, 0, 110}}, 1, true, 0},
      {"unresolved zero-advance is anchored", {{kBeh, 0, 5}, {kUnmapped, 2, 0}}, 1, true, 0},
      {"zero-advance host refused", {{kBeh, 0, 0.4}, {kAlef, 0.2, 0}}, 1, false, 0.2},
      // Arabic marks written in visual order just before their letter (HarfBuzz-shaped
      // producers) join that letter, however far into the letter before they stand.
      {"mark before its letter joins it", {{kTeh, 0, 5}, {kFatha, 2, 0}, {kBeh, 5, 5}}, 1, true,
       after(5)},
      {"stacked marks before the letter", {{kTeh, 0, 5}, {kShadda, 4, 0}, {kFatha, 4.5, 0},
       {kBeh, 5, 5}}, 1, true, after(5)},
      {"more than 0.3 em before its letter", {{kTeh, 0, 5}, {kFatha, 1.9, 0}, {kBeh, 5, 5}}, 1,
       true, after(5)},
      // a letter narrower than 5% of the type size still carries its own mark (the letter
      // itself sits in the teh's advance and takes its origin)
      {"mark before a narrow letter", {{kTeh, 0, 5}, {kFatha, 2, 0}, {kMeem, 4.9, 0.3},
       {kBeh, 5.2, 5}}, 1, true, after(0)},
      // in a stream written in reading order (right to left) a mark follows its letter
      {"mark after its letter, next letter to the left", {{kBeh, 10, 5}, {kFatha, 12, 0},
       {kTeh, 4, 5}}, 1, true, after(10)},
      {"reading-order stream: the mark goes with the letter before it", {{kTeh, 10, 5},
       {kFatha, 9, 0}, {kBeh, 4, 5.7}}, 1, true, after(10)},
      {"reading-order stream: a mark a rounding error before its letter's origin",
       {{kTeh, 10, 5}, {kFatha, 9.97, 0, 104}, {kBeh, 4, 5.7}}, 1, true, after(10)},
      {"latin accent keeps its place", {{kLatinA, 0, 5}, {kAcute, 4, 0}, {kLatinB, 5, 5}}, 1,
       false, 4},
      // the next letter lies on another line: the mark goes with the letter it lies over
      {"next letter on another baseline", {{kTeh, 0, 5}, {kFatha, 4, 0}, {kBeh, 5, 5, 120}},
       1, true, after(0)},
      // beside a space a mark belongs to the letter on the other side
      {"mark after a space", {{kTeh, 0, 5}, {kSpace, 5, 3}, {kFatha, 8.5, 0}, {kBeh, 9, 5}}, 2,
       true, after(9)},
  };
  for (const Case& c : cases) {
    auto p = placed(c.glyphs);
    anchor_zero_advance(p, fonts());
    EXPECT_EQ(p[c.probe].anchored, c.anchored) << c.name;
    EXPECT_EQ(p[c.probe].u, c.u) << c.name;
  }
}

// Whether marks are written before or after their letter shows where they meet a space:
// a page whose marks stand right before spaces writes them after their letter.
TEST(AnchorZeroAdvance, ConventionOfThePage) {
  auto after = [](double u) { return std::nextafter(u, kInf); };
  // teh kaf+fatha beh, written left to right with each mark after its letter; a second
  // word ends in a marked letter before a space.
  const std::vector<G> after_letter = {
      {kBeh, 0, 5}, {kKaf, 5, 5}, {kFatha, 9, 0}, {kTeh, 10, 5}, {kSpace, 15, 3},
      {kMeem, 18, 5}, {kFatha, 22, 0}, {kSpace, 23, 3}, {kNoon, 26, 5}};
  auto p = placed(after_letter);
  anchor_zero_advance(p, fonts());
  EXPECT_EQ(p[2].u, after(5)) << "the fatha goes with the kaf it follows";
  EXPECT_EQ(p[6].u, after(18));
  const auto line = build_line(p, fonts());
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "\u0646 \u0645\u064E \u062A\u0643\u064E\u0628");

  // The same letters written the HarfBuzz way: each mark before its letter.
  const std::vector<G> before_letter = {
      {kBeh, 0, 5}, {kFatha, 9, 0}, {kKaf, 5, 5}, {kTeh, 10, 5}, {kSpace, 15, 3},
      {kFatha, 22, 0}, {kMeem, 18, 5}, {kSpace, 23, 3}, {kNoon, 26, 5}};
  p = placed(before_letter);
  anchor_zero_advance(p, fonts());
  EXPECT_EQ(p[1].u, after(5));
  EXPECT_EQ(p[5].u, after(18));
}

TEST(AnchorZeroAdvance, WindowIsEightBackAndEightAhead) {
  for (std::size_t distance : {8u, 9u, 10u}) {
    std::vector<G> g = {{kBeh, 0, 5}};
    for (std::size_t k = 1; k < distance; ++k) g.push_back(G{kTeh, 100.0 + 10 * k, 5});
    g.push_back(G{kAlef, 2, 0});
    auto p = placed(g);
    anchor_zero_advance(p, fonts());
    EXPECT_EQ(p.back().anchored, distance <= 8) << distance;
  }
}

TEST(AnchorZeroAdvance, ActualTextDecidesMarkness) {
  // Decoded, glyph 1 is an alef and would take its host's origin; its ActualText makes it
  // a mark, which goes just after its letter instead.
  PageGlyphs page = page_of({{kBeh, 0, 5}, {kAlef, 2, 0}});
  page.actual_texts = {{"\u064E", 1, 2}};
  auto p = apply_actual_text(page);
  anchor_zero_advance(p, fonts());
  EXPECT_EQ(p[1].u, std::nextafter(0.0, kInf));
}

// ---- group_into_lines -------------------------------------------------------------------

namespace {
std::vector<std::vector<double>> xs_of(const std::vector<std::vector<Placed>>& lines) {
  std::vector<std::vector<double>> out;
  for (const auto& l : lines) {
    out.emplace_back();
    for (const Placed& p : l) out.back().push_back(p.glyph->x);
  }
  return out;
}
}  // namespace

TEST(GroupIntoLines, Cases) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::vector<std::vector<double>> xs;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"3.0 apart at size 12 is one line", {{kBeh, 1, 5, 100, 12}, {kBeh, 2, 5, 97, 12}}, {{1, 2}}},
      {"4.0 apart at size 12 is two", {{kBeh, 1, 5, 100, 12}, {kBeh, 2, 5, 96, 12}}, {{1}, {2}}},
      {"size 1 threshold is 0.5", {{kBeh, 1, 5, 100, 1}, {kBeh, 2, 5, 99.6, 1}}, {{1, 2}}},
      {"size 1 beyond 0.5", {{kBeh, 1, 5, 100, 1}, {kBeh, 2, 5, 99.4, 1}}, {{1}, {2}}},
      {"top first, left to right", {{kBeh, 9, 5, 50}, {kBeh, 3, 5, 100}, {kBeh, 1, 5, 100}},
       {{1, 3}, {9}}},
      {"a baseline stepping down in small stages is one line",
       {{kBeh, 1, 5, 100, 10}, {kBeh, 2, 5, 97.5, 10}, {kBeh, 3, 5, 95.5, 10}},
       {{1, 2, 3}}},
      {"a line is at most one em tall",
       {{kBeh, 1, 5, 100}, {kBeh, 2, 5, 97.5}, {kBeh, 3, 5, 95}, {kBeh, 4, 5, 92.5},
        {kBeh, 5, 5, 90}, {kBeh, 6, 5, 88}, {kBeh, 7, 5, 86}},
       {{1, 2, 3, 4, 5}, {6, 7}}},
      {"a step beyond the tolerance splits", {{kBeh, 1, 5, 100}, {kBeh, 2, 5, 97.5},
       {kBeh, 3, 5, 94}}, {{1, 2}, {3}}},
      {"rotation splits", {{kBeh, 1, 5, 100}, {kBeh, 100, 5, 2, 10, 1}, {kBeh, 3, 5, 100}},
       // the rotated glyph has v = x = 100 as well and sorts by u = y = 2 between them
       {{1}, {100}, {3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xs_of(group_into_lines(placed(c.glyphs))), c.xs) << c.name;
  }
}

TEST(GroupIntoLines, EqualPositionsKeepEmissionOrder) {
  const auto lines = group_into_lines(placed({{kBeh, 1}, {kTeh, 1}, {kKaf, 1}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][0].glyph->code, kBeh);
  EXPECT_EQ(lines[0][1].glyph->code, kTeh);
  EXPECT_EQ(lines[0][2].glyph->code, kKaf);
}

TEST(GroupIntoLines, BadCoordinatesKeepEveryGlyph) {
  std::vector<G> g;
  const double values[] = {kNaN, -kNaN, kInf, -kInf, 0, -0.0, 1e308};
  for (double a : values) {
    for (double b : values) g.push_back(G{kBeh, a, 5, b, 10});
  }
  g.push_back(G{kBeh, 1, 5, 1, kNaN});
  g.push_back(G{kBeh, 1, 5, 1, 0});
  const auto lines = group_into_lines(placed(g));
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size();
  EXPECT_EQ(total, g.size());
}

namespace {

// The grouping as first written, one vector per line, kept to check the grouping against:
// a full stable sort top down and along, then each glyph compared with the one before it.
std::vector<std::vector<double>> reference_line_xs(const std::vector<Placed>& glyphs) {
  std::vector<const Placed*> sorted;
  for (const Placed& p : glyphs) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Placed* a, const Placed* b) {
    if (layout::total_less(b->v, a->v)) return true;
    if (layout::total_less(a->v, b->v)) return false;
    return layout::total_less(a->u, b->u);
  });
  std::vector<std::vector<double>> lines;
  double top_v = 0, ref_v = 0;
  std::uint8_t ref_rot = 0;
  for (const Placed* p : sorted) {
    const double size = p->glyph->style.size;
    const double tolerance = std::fmax(0.3 * size, 0.5);
    const double height = std::fmax(1.0 * size, 0.5);
    if (lines.empty() || p->glyph->rotation != ref_rot || !(std::fabs(p->v - ref_v) <= tolerance) ||
        !(std::fabs(top_v - p->v) <= height)) {
      lines.emplace_back();
      top_v = p->v;
      ref_rot = p->glyph->rotation;
    }
    lines.back().push_back(p->glyph->x);
    ref_v = p->v;
  }
  return lines;
}

}  // namespace

// Random pages of a few lines drawn out of turn, with cascading baselines, rotated glyphs,
// repeated positions and bad sizes: the lines are those of the reference grouping.
TEST(GroupIntoLines, MatchesReferenceOnRandomPages) {
  std::mt19937 rng(11);
  const double sizes[] = {10, 12, 1, 0, kNaN, 24};
  for (int round = 0; round < 300; ++round) {
    std::vector<G> g;
    const int lines = 1 + static_cast<int>(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      double y = 700 - 14.0 * static_cast<double>(rng() % 8);
      const int glyphs = static_cast<int>(rng() % 12);
      for (int k = 0; k < glyphs; ++k) {
        G glyph{kBeh, static_cast<double>(rng() % 40) * 5.0, 5, y};
        glyph.size = sizes[rng() % std::size(sizes)];
        glyph.rotation = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % 4 : 0);
        if (rng() % 4 == 0) y -= 0.5 * static_cast<double>(rng() % 8);  // a cascading step
        g.push_back(glyph);
      }
    }
    const std::vector<Placed> p = placed(g);
    ASSERT_EQ(xs_of(group_into_lines(p)), reference_line_xs(p)) << "round " << round;
  }
}

// ---- median_text_size, is_mark_glyph ----------------------------------------------------

TEST(MedianTextSize, Cases) {
  EXPECT_EQ(median_text_size({}), 10.0);
  std::vector<G> g;
  for (double s : {14.0, 8.0, 12.0, 10.0}) g.push_back(G{kBeh, 0, 5, 100, s});
  EXPECT_EQ(median_text_size(placed(g)), 12.0);
}

TEST(IsMarkGlyph, Cases) {
  struct Case {
    const char* text;
    bool mark;
  };
  const Case cases[] = {
      {"", false},
      {"\u064E", true},
      {"\uFE76", true},  // isolated fatha form: NFKC gives a space and the mark
      {" ", false},
      {"\u064E ", false},
      {"\u0627", false},
      {"  \u064E\u0651", true},
      {"\u064E\u0627", false},
      {"\u0301", true},
      {"\u00B4", true},  // spacing acute: NFKC gives a space and U+0301
      {"\u0670", true},
      {"\u06ED", true},
      {"\u06EE", false},
      {"\u08D3", true},
      {"a", false},
      {"\xFF", false},  // ill-formed
  };
  for (const Case& c : cases) EXPECT_EQ(is_mark_glyph(c.text), c.mark) << c.text;
}

// Lines made of characters that normalisation keeps or changes, marks in and out of order:
// the result must be ICU's NFKC whichever way it is reached.
TEST(NfkcOf, MatchesTheNormaliser) {
  const char32_t alphabet[] = {
      U'a',    U' ',    U'7',    0x0627, 0x0644, 0x0640, 0x064B, 0x064E, 0x0650, 0x0651,
      0x0652,  0x0653,  0x0654,  0x0655, 0x0670, 0x0660, 0x06F5, 0x060C, 0x061F, 0x00A0,
      0xFE8D,  0xFEFB,  0xFB50,  0x0301, 0x00E9, 0x0065, 0x2013, 0xFDF2, 0x1D400, 0x0000};
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), length(0, 12);
  for (int n = 0; n < 4000; ++n) {
    std::u32string s;
    for (std::size_t k = length(rng); k > 0; --k) s.push_back(alphabet[pick(rng)]);
    icu::UnicodeString src;
    for (const char32_t c : s) src.append(static_cast<UChar32>(c));
    icu::UnicodeString folded;
    status = U_ZERO_ERROR;
    nfkc->normalize(src, folded, status);
    ASSERT_TRUE(U_SUCCESS(status));
    std::u32string want;
    for (int32_t i = 0; i < folded.length(); i += U16_LENGTH(folded.char32At(i))) {
      want.push_back(static_cast<char32_t>(folded.char32At(i)));
    }
    ASSERT_EQ(nfkc_of(s), want) << "case " << n;
  }
}

// ---- build_line: text -------------------------------------------------------------------

TEST(BuildLine, Text) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    const char* text;  // nullptr: no line
  };
  const Case cases[] = {
      {"painted left to right, read right to left", run({kBeh, kTeh, kKaf}, 0),
       "\u0643\u062A\u0628"},
      {"gap 2 at size 10 is a space", {{kBeh, 0, 5}, {kTeh, 7, 5}}, "\u062A \u0628"},
      {"gap 1.4 is not", {{kBeh, 0, 5}, {kTeh, 6.4, 5}}, "\u062A\u0628"},
      {"painted spaces raise the threshold",
       {{kBeh, 0, 5}, {kSpace, 5, 2.5}, {kTeh, 7.5, 5}, {kKaf, 14.5, 5}},
       "\u0643\u062A \u0628"},
      {"painted spaces, gap above 2.5",
       {{kBeh, 0, 5}, {kSpace, 5, 2.5}, {kTeh, 7.5, 5}, {kKaf, 15.1, 5}},
       "\u0643 \u062A \u0628"},
      {"no second space after a painted one",
       {{kBeh, 0, 5}, {kSpace, 5, 2}, {kTeh, 20, 5}}, "\u062A \u0628"},
      {"latin stays left to right", run({kLatinA, kLatinB}, 0), "ab"},
      {"mixed line", cat(run({kLatinA, kLatinB}, 0), run({kBeh, kTeh}, 12)),
       "\u062A\u0628 ab"},
      // marks
      {"fatha right of its letter", {{kTeh, 0, 5}, {kBeh, 5, 5}, {kFatha, 7, 0}},
       "\u0628\u064E\u062A"},
      {"fatha over the left letter", {{kTeh, 0, 5}, {kFatha, 2, 0}, {kBeh, 5, 5}},
       "\u0628\u062A\u064E"},
      {"fatha first in the line", {{kFatha, -1, 0}, {kBeh, 0, 5}}, "\u0628\u064E"},
      {"two marks on one letter", {{kBeh, 0, 5}, {kShadda, 2, 0}, {kFatha, 3, 0}},
       "\u0628\u064E\u0651"},  // NFKC puts fatha (class 30) before shadda (33)
      {"mark in a left-to-right line is appended", {{kLatinA, 0, 5}, {kAcute, 3, 0}, {kLatinB, 5, 5}},
       "\u00E1b"},
      {"isolated fatha form", {{kBeh, 0, 5}, {kFathaIsolated, 2, 0}}, "\u0628\u064E"},
      {"mark past a space joins the letter after it", {{kBeh, 0, 5}, {kTeh, 10, 5}, {kFatha, 12, 0}},
       "\u062A\u064E \u0628"},
      // a wide mark glyph right after an inferred space has no letter to go with
      {"wide mark after a space is appended", {{kBeh, 0, 5}, {kFatha, 10, 5}},
       "\u064E \u0628"},
      // hamza
      {"hamza merges into alef", {{kAlefHamzaAbove, 0, 0}, {kAlef, 0, 5}, {kBeh, 5, 5}},
       "\u0628\u0623"},
      {"duplicate precomposed letter", {{kAlefHamzaAbove, 0, 0}, {kAlefHamzaAbove, 0, 5}, {kBeh, 5, 5}},
       "\u0628\u0623"},
      {"two alefs: no merge", {{kAlefHamzaAbove, 0, 0}, {kTwoAlefs, 0, 5}, {kBeh, 5, 5}},
       "\u0628\u0627\u0627\u0623"},
      {"wide hamza letter sets nothing pending", {{kAlefHamzaAbove, 0, 5}, {kAlef, 5, 5}},
       "\u0627\u0623"},
      {"pending survives a ghost",
       {{kAlefHamzaAbove, 0, 0}, {kEmpty, 0, 0}, {kAlef, 0, 5}}, "\u0623"},
      {"hamza below", {{kAlefHamzaBelow, 0, 0}, {kAlef, 0, 5}}, "\u0625"},
      // ligatures
      {"ligature text in logical order", cat(run({kBeh}, 0), run({kLamAlef}, 5)),
       "\u0644\u0627\u0628"},
      {"lam-alef presentation form", cat(run({kBeh}, 0), run({kLamAlefForm}, 5)),
       "\u0644\u0627\u0628"},
      {"mark over a ligature stays after it", {{kBeh, 0, 5}, {kLamAlef, 5, 5}, {kFatha, 7, 0}},
       "\u0644\u0627\u064E\u0628"},
      {"ligature between letters", cat(run({kBeh}, 0), cat(run({kLamAlef}, 5), run({kTeh}, 10))),
       "\u062A\u0644\u0627\u0628"},
      // digits
      {"arabic-indic majority", run({kOneAI, kTwoAI, kDigit3}, 0), "\u0661\u0662\u0663"},
      {"tie goes to ascii", run({kDigit1, kDigit2, kThreeAI, kFourAI}, 0), "1234"},
      {"digits keep order in arabic", cat(run({kDigit1, kDigit2}, 0), run({kBeh, kTeh}, 12)),
       "\u062A\u0628 12"},
      // tatweel
      {"inner tatweel dropped", run({kTeh, kTatweel, kTatweel, kTatweel, kKaf}, 0),
       "\u0643\u062A"},
      {"tatweel alone", run({kTatweel}, 0), "\u0640"},
      {"tatweel at the end", run({kTatweel, kBeh}, 0), "\u0628\u0640"},
      {"tatweel at the start", run({kBeh, kTatweel}, 0), "\u0640\u0628"},
      {"tatweel before latin", run({kLatinA, kTatweel, kBeh}, 0), "\u0628\u0640a"},
      {"tatweel before a mark", run({kFatha, kTatweel, kBeh}, 0), "\u0628\u064E"},
      // ghosts and failures
      {"explicit replacement is dropped", run({kBeh, kReplacement, kTeh}, 0), "\u062A\u0628"},
      {"unresolved shows", run({kBeh, kUnmapped, kTeh}, 0), "\u062A\uFFFD\u0628"},
      {"only ghosts", run({kEmpty, kEmpty}, 0), nullptr},
      {"only spaces", run({kSpace, kSpace}, 0), nullptr},
      {"empty", {}, nullptr},
  };
  for (const Case& c : cases) {
    const auto line = line_of(c.glyphs);
    if (!c.text) {
      EXPECT_FALSE(line.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(line->text, c.text) << c.name;
  }
}

namespace {

// A one-byte code as two hex digits.
std::string hex2(std::uint32_t code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(code));
  return buf;
}

// F1 with the test map, and L, whose map reads the test map's Latin codes as other
// letters: a code's text depends on its font.
const FontMap& two_maps() {
  static const FontMap f = [] {
    std::vector<RawFont> raw;
    const std::string latin =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "2 beginbfchar\n<" + hex2(kLatinA) + "> <007A>\n<" + hex2(kLatinB) + "> <0079>\nendbfchar\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    for (const auto& [name, cmap] : {std::pair{"F1", to_unicode_cmap()}, std::pair{"L", latin}}) {
      RawFont font;
      font.info.name = name;
      font.info.subtype = "TrueType";
      font.info.decoding = FontDecoding::HasToUnicode;
      font.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
      raw.push_back(std::move(font));
    }
    return FontMap::from_raw(std::move(raw));
  }();
  return f;
}

}  // namespace

// Glyph texts are read once per font and code: glyphs of fonts that map the same code
// apart keep their own texts, whether the glyphs of a font share one name or each carry
// an equal copy, and a font the page lacks reads as unresolved.
TEST(BuildLine, EachGlyphReadsItsOwnFont) {
  struct Case {
    const char* name;
    std::vector<const char*> fonts;  // one per glyph
    std::vector<std::uint32_t> codes;
    bool shared_names;
    const char* text;
    std::size_t unresolved;
  };
  const Case cases[] = {
      {"one code, fonts alternating, shared names", {"F1", "L", "F1", "L"},
       {kLatinA, kLatinA, kLatinA, kLatinA}, true, "azaz", 0},
      {"one code, fonts alternating, names copied", {"F1", "L", "F1", "L"},
       {kLatinA, kLatinA, kLatinA, kLatinA}, false, "azaz", 0},
      {"runs of each font", {"L", "L", "F1", "F1"}, {kLatinA, kLatinB, kLatinA, kLatinB}, true,
       "zyab", 0},
      {"a font the page lacks", {"F1", "X", "L", "X"}, {kLatinA, kLatinA, kLatinA, kLatinA}, true,
       "a\uFFFDz\uFFFD", 2},
  };
  for (const Case& c : cases) {
    std::vector<FontName> names;
    for (const char* f : c.fonts) names.emplace_back(f);
    PageGlyphs page;
    for (std::size_t i = 0; i < c.fonts.size(); ++i) {
      Glyph g = make_glyph(G{c.codes[i], 5.0 * static_cast<double>(i)});
      // Shared: every glyph of a font holds the first glyph's name of that font.
      g.style.font = names[i];
      if (c.shared_names) {
        for (std::size_t k = 0; k < i; ++k) {
          if (names[k] == names[i]) {
            g.style.font = names[k];
            break;
          }
        }
      }
      page.glyphs.push_back(g);
    }
    const std::vector<Placed> p = apply_actual_text(page);
    const auto line = build_line(p, two_maps());
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(line->text, c.text) << c.name;
    EXPECT_EQ(line->unresolved, c.unresolved) << c.name;
  }
}

namespace {

// One raw font named F1 reading `latin_a` and `latin_b` for the test's Latin codes.
RawFont font_f1_reading(char latin_a, char latin_b) {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "2 beginbfchar\n<" + hex2(kLatinA) + "> <00" + hex2(static_cast<std::uint32_t>(latin_a)) +
      ">\n<" + hex2(kLatinB) + "> <00" + hex2(static_cast<std::uint32_t>(latin_b)) +
      ">\nendbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
  RawFont font;
  font.info.name = "F1";
  font.info.subtype = "TrueType";
  font.info.decoding = FontDecoding::HasToUnicode;
  font.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
  return font;
}

// The one line of a page of two glyphs (codes A and B of F1), read with `texts`.
std::string f1_page_text(const PageGlyphs& page, const FontMap& fonts, GlyphTextCache* texts) {
  std::string out;
  for (const Region& r : reconstruct_regions(page, fonts, {}, nullptr, texts)) {
    for (const TextLine& l : r.lines) out += l.text;
  }
  return out;
}

}  // namespace

// A document's table of glyph texts gives each page what reading the page alone gives:
// a page that names another font F1 reads that font, whether the earlier page's font is
// gone (its room may be taken by the next page's) or still held; pages sharing one font
// object read it alike; and what one page looked up never answers for the next, even
// where its glyphs carry the very same name strings.
TEST(GlyphTextCache, PagesReadTheirOwnFontsUnderOneName) {
  struct Case {
    const char* name;
    std::vector<int> fonts;  // per page: which font F1 is (0 and 1 read apart)
    bool shared;             // pages naming the same font share the font object
    bool same_glyphs;        // every page is the one glyph list (one name string)
    std::vector<const char*> texts;
  };
  const Case cases[] = {
      {"fonts differ, each page builds its own", {0, 1, 0, 1}, false, false, {"ab", "zy", "ab", "zy"}},
      {"fonts differ, objects kept by the document", {0, 1, 1, 0}, true, false, {"ab", "zy", "zy", "ab"}},
      {"fonts differ, one glyph list", {0, 1, 0}, true, true, {"ab", "zy", "ab"}},
      {"fonts differ, rebuilt, one glyph list", {1, 0, 0, 1}, false, true, {"zy", "ab", "ab", "zy"}},
      {"one font on every page", {1, 1, 1}, true, false, {"zy", "zy", "zy"}},
      {"one font rebuilt on every page", {0, 0}, false, false, {"ab", "ab"}},
  };
  const PageGlyphs one_list = page_of({G{kLatinA, 0}, G{kLatinB, 5}});
  for (const Case& c : cases) {
    GlyphTextCache document;
    const std::shared_ptr<const Font> kept[2] = {
        std::make_shared<const Font>(Font::from_raw(font_f1_reading('a', 'b'))),
        std::make_shared<const Font>(Font::from_raw(font_f1_reading('z', 'y')))};
    for (std::size_t page = 0; page < c.fonts.size(); ++page) {
      const int which = c.fonts[page];
      const std::shared_ptr<const Font> font =
          c.shared ? kept[which]
                   : std::make_shared<const Font>(Font::from_raw(
                         which == 0 ? font_f1_reading('a', 'b') : font_f1_reading('z', 'y')));
      const FontMap fonts = FontMap::from_fonts(std::span(&font, 1));
      const PageGlyphs own_list = page_of({G{kLatinA, 0}, G{kLatinB, 5}});
      const PageGlyphs& glyphs = c.same_glyphs ? one_list : own_list;
      EXPECT_EQ(f1_page_text(glyphs, fonts, &document), c.texts[page]) << c.name << ", page " << page;
      EXPECT_EQ(f1_page_text(glyphs, fonts, nullptr), c.texts[page]) << c.name << ", page " << page;
    }
  }
}

// A font whose map works texts of several characters out of one range (each code the
// range's text with its last character moved on): every code keeps its own text, however
// many other codes the line's font works out after it.
TEST(BuildLine, TextsWorkedOutOfARangeStayApart) {
  static const FontMap ranged = one_range_font("R", "<0001> <0009> <00660066>");
  struct Case {
    std::vector<std::uint32_t> codes;
    const char* text;
  };
  const Case cases[] = {
      {{2, 3}, "fgfh"},
      {{2, 3, 2, 4}, "fgfhfgfi"},
      {{1, 5, 9}, "fffjfn"},
  };
  for (const Case& c : cases) {
    std::vector<G> glyphs;
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      glyphs.push_back(G{c.codes[i], 10.0 * static_cast<double>(i), 10, 100, 10, 0, "R"});
    }
    const std::vector<Placed> p = placed(glyphs);
    const auto line = build_line(p, ranged);
    ASSERT_TRUE(line.has_value()) << c.text;
    EXPECT_EQ(line->text, c.text);
  }
}

TEST(BuildLine, ActualText) {
  struct Case {
    const char* name;
    std::vector<ActualText> spans;
    const char* text;
  };
  const Case cases[] = {
      // the span's text is in logical order and comes out so
      {"span over the line", {{"\u0643\u062A\u0628", 0, 3}}, "\u0643\u062A\u0628"},
      {"span over two", {{"\u0645", 1, 3}}, "\u0645\u0628"},
      {"only the silent glyphs", {{"x", 0, 1}, {"", 1, 3}}, "x"},
      // a text longer than a string holds in place is read where its glyph keeps it
      {"long span",
       {{"\u0643\u062A\u0628 \u0643\u062A\u0628 \u0643\u062A\u0628", 0, 3}},
       "\u0643\u062A\u0628 \u0643\u062A\u0628 \u0643\u062A\u0628"},
      // controls are dropped from a copy: a tab separates words, U+0001 goes
      {"controls in the span", {{"\u0643\u062A\t\u0628\x01", 0, 3}}, "\u0643\u062A \u0628"},
      // the line reads the glyphs right to left: the second span's text comes first
      {"controls in one of two spans",
       {{"\u0643\x01\u062A\u0628\u0643\u062A\u0628", 0, 1}, {"\u0645\u0645\u0645\u0645\u0645\u0645", 1, 3}},
       "\u0645\u0645\u0645\u0645\u0645\u0645\u0643\u062A\u0628\u0643\u062A\u0628"},
  };
  for (const Case& c : cases) {
    PageGlyphs page = page_of(run({kBeh, kTeh, kKaf}, 0));
    page.actual_texts = c.spans;
    const auto p = apply_actual_text(page);
    const auto line = build_line(p, fonts());
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->text, c.text) << c.name;
  }
  // A line made only of the trailing glyphs of a span gives nothing.
  PageGlyphs page = page_of(run({kBeh, kTeh, kKaf}, 0));
  page.actual_texts = {{"\u0643\u062A\u0628", 0, 3}};
  const auto p = apply_actual_text(page);
  EXPECT_FALSE(build_line(std::span(p).subspan(1), fonts()).has_value());
}

TEST(BuildLine, Fields) {
  const auto line = line_of({{kBeh, 10, 5, 100}, {kUnmapped, 15, 5, 100}, {kTeh, 20, 5, 100.5}});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->unresolved, 1u);
  EXPECT_EQ(line->glyphs, 3u);
  EXPECT_TRUE(line->rtl);
  EXPECT_EQ(line->baseline, 100);
  EXPECT_EQ(line->bbox, (Rect{10, 97.5, 25, 108}));

  const auto latin = line_of(run({kLatinA}, 0));
  ASSERT_TRUE(latin);
  EXPECT_FALSE(latin->rtl);
}

TEST(BuildLine, BboxByRotation) {
  struct Case {
    std::uint8_t rotation;
    Rect bbox;
  };
  // origin (10, 100), advance 5, size 10
  const Case cases[] = {
      {0, {10, 97.5, 15, 107.5}},
      {1, {10, 97.5, 10, 107.5}},
      {2, {5, 97.5, 10, 107.5}},
      {3, {10, 95, 10, 107.5}},
  };
  for (const Case& c : cases) {
    const auto line = line_of({{kBeh, 10, 5, 100, 10, c.rotation}});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->bbox, c.bbox) << int(c.rotation);
  }
}

TEST(BuildLine, DominantStyle) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::size_t expected;  // index of the glyph whose style wins
  };
  const Case cases[] = {
      {"majority font", {{kBeh, 0, 5, 100, 10, 0, "F1"}, {kBeh, 5, 5, 100, 12, 0, "F2"},
                         {kBeh, 10, 5, 100, 12, 0, "F2"}}, 1},
      {"tie goes to the first", {{kBeh, 0, 5, 100, 10, 0, "F1"}, {kBeh, 5, 5, 100, 12, 0, "F2"}}, 0},
      {"sizes within 0.01 merge", {{kBeh, 0, 5, 100, 12.0}, {kBeh, 5, 5, 100, 11.0},
                                   {kBeh, 10, 5, 100, 11.0}, {kBeh, 15, 5, 100, 12.004},
                                   {kBeh, 20, 5, 100, 12.008}}, 0},
      {"sizes 0.02 apart do not", {{kBeh, 0, 5, 100, 12.0}, {kBeh, 5, 5, 100, 12.02},
                                   {kBeh, 10, 5, 100, 12.04}, {kBeh, 15, 5, 100, 11.0},
                                   {kBeh, 20, 5, 100, 11.0}}, 3},
      // the middle size merges with both neighbours, they only with it
      {"chain", {{kBeh, 0, 5, 100, 12.0}, {kBeh, 5, 5, 100, 12.006}, {kBeh, 10, 5, 100, 12.012}}, 1},
      {"nan sizes merge with nothing", {{kBeh, 0, 5, 100, kNaN}, {kBeh, 5, 5, 100, kNaN},
                                        {kBeh, 10, 5, 100, 9}}, 2},
      // each font's sizes lie within 0.01 of one another, though none is equal
      {"near sizes count per font", {{kBeh, 0, 5, 100, 12.0, 0, "F1"}, {kBeh, 5, 5, 100, 10.0, 0, "F2"},
                                     {kBeh, 10, 5, 100, 10.005, 0, "F2"},
                                     {kBeh, 15, 5, 100, 12.004, 0, "F1"},
                                     {kBeh, 20, 5, 100, 10.002, 0, "F2"}}, 1},
      {"an infinite size merges with nothing", {{kBeh, 0, 5, 100, kInf}, {kBeh, 5, 5, 100, kInf},
                                                {kBeh, 10, 5, 100, 9}}, 2},
  };
  for (const Case& c : cases) {
    const auto p = placed(c.glyphs);
    const auto line = build_line(p, fonts());
    ASSERT_TRUE(line) << c.name;
    const Style& want = p[c.expected].glyph->style;
    EXPECT_EQ(line->style.font, want.font) << c.name;
    if (std::isnan(want.size)) {
      EXPECT_TRUE(std::isnan(line->style.size)) << c.name;
    } else {
      EXPECT_EQ(line->style.size, want.size) << c.name;
    }
  }
  // Colour takes part: black Gray and black Rgb are different colours.
  auto p = placed_in({{kBeh, 0}, {kBeh, 5}, {kBeh, 10}}, {Gray{0}, Rgb{0, 0, 0}, Rgb{-0.0f, 0, 0}});
  const auto line = build_line(p, fonts());
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->style.color == Color(Rgb{0, 0, 0}));

  // More styles than are counted by style alone (nine greys): every glyph's partners are
  // counted, and the one grey shown twice wins, wherever its two glyphs stand.
  for (const std::size_t twice : {std::size_t{0}, std::size_t{4}, std::size_t{8}}) {
    std::vector<G> glyphs;
    for (std::size_t i = 0; i < 10; ++i) glyphs.push_back(G{kBeh, 5.0 * static_cast<double>(i)});
    std::vector<Color> colours;
    for (std::size_t i = 0; i < 9; ++i) colours.push_back(Gray{0.1f * static_cast<float>(i)});
    colours.push_back(colours[twice]);
    auto q = placed_in(glyphs, colours);
    const auto l = build_line(q, fonts());
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->style.color == q[twice].glyph->style.color) << twice;
  }

  // Colours of every kind among a few styles, switching glyph by glyph: the most shared
  // colour wins, and a colour unequal to itself shares with nothing.
  {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct ColourCase {
      const char* name;
      std::vector<Color> colours;
      Color want;
    };
    const ColourCase colours[] = {
        {"rgb over cmyk", {Rgb{1, 0, 0}, Cmyk{0, 0, 0, 1}, Rgb{1, 0, 0}}, Rgb{1, 0, 0}},
        {"cmyk over rgb", {Cmyk{0, 1, 0, 0}, Rgb{0, 0, 1}, Cmyk{0, 1, 0, 0}}, Cmyk{0, 1, 0, 0}},
        {"rgb told apart by its last component", {Rgb{0, 1, 0}, Rgb{0, 1, 0.5f}, Rgb{0, 1, 0.5f}},
         Rgb{0, 1, 0.5f}},
        {"rgb unequal to itself", {Rgb{nan, 0, 0}, Rgb{nan, 0, 0}, Rgb{0, 0, 1}}, Rgb{0, 0, 1}},
        {"grey and unknown", {UnknownColor{}, Gray{0.5f}, UnknownColor{}}, UnknownColor{}},
    };
    for (const ColourCase& c : colours) {
      auto q = placed_in({{kBeh, 0}, {kBeh, 5}, {kBeh, 10}}, c.colours);
      const auto l = build_line(q, fonts());
      ASSERT_TRUE(l) << c.name;
      EXPECT_TRUE(l->style.color == c.want) << c.name;
    }
  }

  // Many styles in one line: nine grays once each, then the ninth again, which wins; and a
  // colour unequal to itself, repeated, wins nothing.
  for (const bool nan_first : {false, true}) {
    std::vector<Color> colours;
    for (std::size_t i = 0; i < 9; ++i) colours.push_back(Gray{0.1f * static_cast<float>(i)});
    colours.push_back(Gray{0.8f});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    colours.push_back(Gray{nan});
    colours.push_back(Gray{nan});
    if (nan_first) std::swap(colours[0], colours[10]);
    auto many = placed_in({{kBeh, 0}, {kBeh, 5}, {kBeh, 10}, {kBeh, 15}, {kBeh, 20}, {kBeh, 25},
                           {kBeh, 30}, {kBeh, 35}, {kBeh, 40}, {kBeh, 45}, {kBeh, 50}, {kBeh, 55}},
                          colours);
    const auto l = build_line(many, fonts());
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->style.color == Color(Gray{0.8f})) << nan_first;
  }
}

// ---- build_line: diagnostics ------------------------------------------------------------

TEST(BuildLine, Diagnostics) {
  const std::vector<G> merge = {{kAlefHamzaAbove, 0, 0}, {kAlef, 0, 5}};
  const std::vector<G> doubled = run({kAlefHamzaBelow, kAlefHamzaBelow}, 0);
  {
    DebugEnv env(false);
    testing::internal::CaptureStderr();
    line_of(merge);
    line_of(doubled);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  {
    DebugEnv env(true);
    testing::internal::CaptureStderr();
    line_of(merge);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MERGE slot=0 at_slot=Some(\"\u0623\") host=\"\u0627\" -> \"\u0623\" len=1\n");
    testing::internal::CaptureStderr();
    line_of(doubled);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PIECES: [\"\u0625\", \"\u0625\"]\n");
    testing::internal::CaptureStderr();
    line_of(run({kBeh, kTeh}, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(BuildLine, DiagnosticQuotingEscapes) {
  DebugEnv env(true);
  PageGlyphs page = page_of({{kAlefHamzaAbove, 0, 0}, {kAlef, 0, 5}});
  // The line feed is a control character: it reaches the line as a space.
  page.actual_texts = {{"\"\\\n\u0627", 1, 2}};
  const auto p = apply_actual_text(page);
  testing::internal::CaptureStderr();
  build_line(p, fonts());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "MERGE slot=0 at_slot=Some(\"\u0623\") host=\"\\\"\\\\ \u0627\" -> "
            "\"\\\"\\\\ \u0623\" len=1\n");
}

// ---- build_line: bad input and scale ----------------------------------------------------

TEST(BuildLine, BadInputNeverFails) {
  const std::vector<std::vector<G>> lines = {
      {{kBeh, kNaN, 5}, {kTeh, 5, 5}, {kKaf, 12, 5}},
      {{kBeh, 0, kNaN}, {kTeh, 5, 5}},
      {{kBeh, kInf, 5}, {kTeh, -kInf, 5}, {kKaf, 0, kInf}},
      {{kBeh, 0, 5, kNaN}, {kTeh, 5, 5, kInf}},
      {{kBeh, 0, 5, 100, 0}, {kTeh, 5, 5, 100, 0}, {kFatha, 6, 0, 100, 0}},
      {{kBeh, 0, 5, 100, kNaN}, {kAlefHamzaAbove, 5, 0, 100, kNaN}, {kAlef, 5, 5, 100, kNaN}},
      {{kBeh, 0, 5, 100, -10}},
  };
  for (const auto& g : lines) {
    const auto line = line_of(g);
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->text.empty());
    EXPECT_EQ(line->glyphs, g.size());
  }
  // A NaN glyph first in the line does not stop spaces from being found after it.
  const auto line = line_of({{kBeh, kNaN, 5}, {kTeh, 0, 5}, {kKaf, 10, 5}});
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find(' '), std::string::npos);
  // All coordinates NaN: an empty box, not one spanning infinity.
  const auto nan_line = line_of({{kBeh, kNaN, 5, kNaN}});
  ASSERT_TRUE(nan_line);
  EXPECT_EQ(nan_line->bbox, Rect{});
}

TEST(BuildLine, LongLinesStayLinear) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::u32string text;
  };
  std::vector<G> letters, marked, one_base, zero_width;
  std::u32string letters_text, marked_text, one_base_text = U"\u0628", zero_width_text;
  for (int i = 0; i < 40000; ++i) {
    letters.push_back(G{i % 7 == 6 ? kSpace : kBeh, i * 5.0, 5});
    if (i % 7 == 6) {
      letters_text += U' ';
    } else {
      letters_text += U'\u0628';
    }
  }
  for (int i = 0; i < 20000; ++i) {
    marked.push_back(G{i % 2 ? kBeh : kTeh, i * 5.0, 5});
    marked.push_back(G{i % 3 ? kFatha : kShadda, i * 5.0 + 2, 0});
    // logical order reads from the right: letter, then its mark
    marked_text = std::u32string(i % 2 ? U"\u0628" : U"\u062A") +
                  (i % 3 ? U"\u064E" : U"\u0651") + marked_text;
  }
  // read from the right: the visual string reversed
  letters_text = std::u32string(letters_text.rbegin(), letters_text.rend());
  one_base.push_back(G{kBeh, 0, 5});
  for (int i = 0; i < 30000; ++i) {
    one_base.push_back(G{kFatha, 1 + i * 1e-4, 0});
    one_base_text += U'\u064E';
  }
  for (int i = 0; i < 30000; ++i) {
    zero_width.push_back(G{kAlefHamzaAbove, 0, 0});
    zero_width_text += U'\u0623';  // the last one merges with the alef
  }
  zero_width.push_back(G{kAlef, 0, 5});
  const Case cases[] = {
      {"letters and painted spaces", letters, letters_text},
      {"letters with marks", marked, marked_text},
      {"one letter, many marks", one_base, one_base_text},
      {"many zero-width letters", zero_width, zero_width_text},
  };
  for (const Case& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto line = line_of(c.glyphs);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(line) << c.name;
    EXPECT_TRUE(utf8_to_u32(line->text) == c.text) << c.name;
    EXPECT_LT(ms, 3000) << c.name;
  }
}

// ---- regions ----------------------------------------------------------------------------

namespace {

// A column of `lines` lines of alternating beh/teh from x0 to x0 + width.
std::vector<G> column(double x0, double width, double top, int lines, std::uint32_t first = kBeh) {
  std::vector<G> out;
  for (int l = 0; l < lines; ++l) {
    for (double x = x0; x + 5 <= x0 + width; x += 5) {
      out.push_back(G{(static_cast<int>(x / 5) % 2) ? kTeh : first, x, 5, top - 12.0 * l});
    }
  }
  return out;
}

}  // namespace

TEST(ReconstructRegions, EmptyAndFigures) {
  EXPECT_TRUE(reconstruct_regions(PageGlyphs{}, fonts(), {}).empty());
  // Two boxes are too few to be cut: one region holds both.
  const std::vector<Rect> two = {{0, 500, 100, 600}, {0, 100, 100, 200}};
  auto regions = reconstruct_regions(PageGlyphs{}, fonts(), two);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0].figures, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(regions[0].lines.empty());
  EXPECT_EQ(regions[0].bbox, (Rect{0, 100, 100, 600}));
  // Four boxes in two bands: one region per band, the upper first.
  const std::vector<Rect> four = {
      {0, 100, 100, 200}, {0, 500, 100, 600}, {0, 150, 100, 250}, {0, 450, 100, 560}};
  regions = reconstruct_regions(PageGlyphs{}, fonts(), four);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].figures, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(regions[1].figures, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(regions[1].bbox, (Rect{0, 100, 100, 250}));
}

TEST(ReconstructRegions, ColumnOrderFollowsDirection) {
  struct Case {
    const char* name;
    std::uint32_t letter;  // what the left column starts with
    std::uint32_t right;   // what the right column is made of
    bool right_first;
  };
  const Case cases[] = {
      {"arabic page: right column first", kBeh, kBeh, true},
      {"latin page: left column first", kLatinA, kLatinA, false},
  };
  for (const Case& c : cases) {
    std::vector<G> g;
    for (const G& x : run(std::vector<std::uint32_t>(20, c.letter), 0, 100)) g.push_back(x);
    for (const G& x : run(std::vector<std::uint32_t>(20, c.letter), 0, 88)) g.push_back(x);
    for (const G& x : run(std::vector<std::uint32_t>(20, c.right == kBeh ? kTeh : kLatinB), 120, 100))
      g.push_back(x);
    for (const G& x : run(std::vector<std::uint32_t>(20, c.right == kBeh ? kTeh : kLatinB), 120, 88))
      g.push_back(x);
    const auto regions = reconstruct_regions(page_of(g), fonts(), {});
    ASSERT_EQ(regions.size(), 2u) << c.name;
    const bool first_is_right = regions[0].bbox.x0 >= 120;
    EXPECT_EQ(first_is_right, c.right_first) << c.name;
    EXPECT_EQ(regions[0].lines.size(), 2u);
    EXPECT_EQ(regions[0].bbox, (Rect{first_is_right ? 120.0 : 0.0, 85.5,
                                     first_is_right ? 220.0 : 100.0, 107.5}))
        << c.name;
  }
}

TEST(ReconstructRegions, FigureBetweenParagraphs) {
  std::vector<G> g = column(0, 100, 700, 2);
  const std::vector<G> lower = column(0, 100, 300, 2);
  g.insert(g.end(), lower.begin(), lower.end());
  const std::vector<Rect> figs = {{0, 450, 100, 550}};
  const auto regions = reconstruct_regions(page_of(g), fonts(), figs);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].lines.size(), 2u);
  EXPECT_TRUE(regions[1].lines.empty());
  EXPECT_EQ(regions[1].figures, std::vector<std::size_t>{0});
  EXPECT_EQ(regions[2].lines.size(), 2u);
}

TEST(ReconstructRegions, SilentGroupYieldsNoRegion) {
  // A paragraph whose glyphs are the silent tail of an ActualText span, far below the text.
  std::vector<G> g = column(0, 100, 700, 2);
  const std::size_t first_silent = g.size();
  const std::vector<G> tail = run({kBeh, kBeh, kBeh, kBeh, kBeh}, 0, 100);
  g.insert(g.end(), tail.begin(), tail.end());
  PageGlyphs page = page_of(g);
  page.actual_texts = {{"\u0628", first_silent - 1, g.size()}};
  const auto regions = reconstruct_regions(page, fonts(), {});
  ASSERT_EQ(regions.size(), 1u);
}

TEST(ReconstructRegions, ZeroWidthFloodAndBadCoordinates) {
  std::vector<G> g = column(0, 200, 700, 10);
  for (int i = 0; i < 20000; ++i) g.push_back(G{kFatha, (i % 200) * 1.0, 0, 700.0 - (i % 10) * 12});
  for (int i = 0; i < 5000; ++i) g.push_back(G{kAlefHamzaAbove, (i % 200) * 1.0 + 0.5, 0, 688});
  for (double bad : {kNaN, kInf, -kInf}) {
    g.push_back(G{kBeh, bad, 5, 400});
    g.push_back(G{kBeh, 10, bad, 400});
    g.push_back(G{kBeh, 10, 5, bad});
    g.push_back(G{kBeh, 10, 5, 400, bad});
    g.push_back(G{kBeh, 10, 5, 400, 0});
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<Rect> figs = {{kNaN, 0, 10, kInf}};
  const auto regions = reconstruct_regions(page_of(g), fonts(), figs);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(regions.empty());
  EXPECT_LT(ms, 5000);
}

TEST(RegionBbox, Cases) {
  TextLine a;
  a.bbox = {10, 10, 20, 20};
  TextLine b;
  b.bbox = {kNaN, 5, 30, kNaN};
  const std::vector<Rect> figs = {{40, 0, 50, 8}, {100, 100, 90, 90}};
  EXPECT_FALSE(region_bbox({}, {}, figs).has_value());
  EXPECT_EQ(region_bbox(std::vector<TextLine>{a}, {}, figs), (Rect{10, 10, 20, 20}));
  EXPECT_EQ(region_bbox(std::vector<TextLine>{a, b}, {}, figs), (Rect{10, 5, 30, 20}));
  EXPECT_EQ(region_bbox(std::vector<TextLine>{a}, std::vector<std::size_t>{0, 7}, figs),
            (Rect{10, 0, 50, 20}));
  // an inverted box is put in order
  EXPECT_EQ(region_bbox({}, std::vector<std::size_t>{1}, figs), (Rect{90, 90, 100, 100}));
  EXPECT_FALSE(region_bbox({}, std::vector<std::size_t>{5}, figs).has_value());
}

TEST(TextWithin, Cases) {
  // Two lines of Arabic and one glyph further right.
  std::vector<G> g = run({kBeh, kTeh}, 0, 100);
  const std::vector<G> second = run({kKaf, kMeem}, 0, 80);
  g.insert(g.end(), second.begin(), second.end());
  g.push_back(G{kNoon, 50, 5, 100});  // centre at 52.5
  const PageGlyphs page = page_of(g);
  struct Case {
    Rect rect;
    const char* text;
  };
  const Case cases[] = {
      {{0, 70, 10, 110}, "\u062A\u0628 \u0645\u0643"},
      {{0, 90, 10, 110}, "\u062A\u0628"},
      {{0, 70, 52.5, 100}, "\u0646 \u062A\u0628 \u0645\u0643"},  // right edge and top inclusive
      {{0, 70, 52.4, 110}, "\u062A\u0628 \u0645\u0643"},
      {{200, 0, 300, 10}, ""},
      {{kNaN, 0, 300, 300}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_within(page, fonts(), c.rect), c.text);
  }
}

TEST(LinesToText, Cases) {
  TextLine a, b;
  a.text = "a";
  b.text = "b";
  EXPECT_EQ(lines_to_text({}), "");
  EXPECT_EQ(lines_to_text(std::vector<TextLine>{a}), "a");
  EXPECT_EQ(lines_to_text(std::vector<TextLine>{a, b}), "a\nb");
}

// ---- reading lines with their context ---------------------------------------------------

namespace {

const FontMap& ufonts() {
  static const FontMap f = identity_fonts();
  return f;
}

// The text of one line's glyphs, prepared as a page's are (zero-advance glyphs placed).
std::string built(const std::vector<G>& glyphs, const FontMap& f) {
  std::vector<Placed> p = placed(glyphs);
  anchor_zero_advance(p, f);
  const auto line = build_line(p, f);
  return line ? line->text : "(none)";
}

// The lines of a page, region by region, read with the page's context.
std::vector<std::string> page_lines(const PageGlyphs& page, const FontMap& f) {
  std::vector<std::string> out;
  for (const Region& r : reconstruct_regions(page, f, {})) {
    for (const TextLine& l : r.lines) out.push_back(l.text);
  }
  return out;
}

std::vector<G> lines_of(const std::vector<std::u32string>& visual, double x0 = 50,
                        double top = 700, double pitch = 12) {
  std::vector<G> out;
  for (std::size_t i = 0; i < visual.size(); ++i) {
    const std::vector<G> l = visual_glyphs(visual[i], x0, top - pitch * static_cast<double>(i));
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

std::u32string rev(std::u32string s) { return std::u32string(s.rbegin(), s.rend()); }

// Arabic words as written (logical order).
const std::u32string kMuhammad = U"\u0645\u062D\u0645\u062F";
const std::u32string kJeremy = U"\u062C\u0631\u0645\u064A";
const std::u32string kLugha = U"\u0644\u063A\u0629";                       // لغة
const std::u32string kBarmaja = U"\u0628\u0631\u0645\u062C\u0629";         // برمجة
const std::u32string kShaia = U"\u0634\u0627\u0626\u0639\u0629";           // شائعة
const std::u32string kTaqrir = U"\u0627\u0644\u062A\u0642\u0631\u064A\u0631";  // التقرير
const std::u32string kNisba = U"\u0646\u0633\u0628\u0629";                 // نسبة

}  // namespace

// A line decides its direction by itself: none of one direction's letters, right-to-left
// letters at both ends, otherwise its majority. A Latin sentence holding an Arabic word is
// a left-to-right line.
TEST(BuildLine, DirectionOfALineByItself) {
  struct Case {
    const char* name;
    std::u32string visual;
    std::u32string text;
  };
  const Case cases[] = {
      {"Arabic word in a Latin sentence", U"Hello " + rev(kMuhammad) + U" World.",
       U"Hello " + kMuhammad + U" World."},
      {"Latin words around an Arabic word", U"Jeremy is " + rev(kJeremy) + U" in Arabic",
       U"Jeremy is " + kJeremy + U" in Arabic"},
      {"Arabic words around a Latin word", rev(kShaia) + U" Python " + rev(kLugha),
       kLugha + U" Python " + kShaia},
      {"Latin at both ends, Arabic majority",
       shown_by_unicode(U"R " + kLugha + U" " + kBarmaja + U" " + kShaia + U" SQL", true),
       U"R " + kLugha + U" " + kBarmaja + U" " + kShaia + U" SQL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(built(visual_glyphs(c.visual, 0), ufonts()), utf8(c.text)) << c.name;
  }
}

// Lines that say nothing by themselves take the direction of their paragraph: an Arabic
// paragraph whose wrapped lines start and end with Latin words stays right to left, and a
// Latin paragraph with an Arabic phrase at both ends of a line stays left to right.
TEST(ReconstructRegions, ParagraphDirection) {
  // Each line is 30 characters wide at 5 points; the last, short line is flush with the
  // side its paragraph starts from.
  const std::u32string arabic_line =
      U"R " + kLugha + U" " + kBarmaja + U" " + kShaia + U" " + kLugha + U" SQL";
  const std::u32string arabic_last = kBarmaja + U" " + kShaia;
  const std::u32string pad(arabic_line.size() - arabic_last.size(), U' ');
  const std::vector<G> arabic = lines_of({shown_by_unicode(arabic_line, true),
                                          shown_by_unicode(arabic_line, true),
                                          pad + shown_by_unicode(arabic_last, true)});
  EXPECT_EQ(page_lines(page_of(arabic), ufonts()),
            (std::vector<std::string>{utf8(arabic_line), utf8(arabic_line), utf8(arabic_last)}));

  // "<Arabic> and more <Arabic>" at a left-to-right paragraph level, in a paragraph whose
  // last line is flush left.
  const std::u32string latin_line = kBarmaja + U" and more " + kLugha;
  const std::vector<G> latin = lines_of({shown_by_unicode(latin_line, false),
                                         shown_by_unicode(latin_line, false), U"the end"});
  EXPECT_EQ(page_lines(page_of(latin), ufonts()),
            (std::vector<std::string>{utf8(latin_line), utf8(latin_line), "the end"}));
}

// A line that is its own region (wide line spacing) and holds more Latin than Arabic
// letters, flush right and ragged left in the page's column: the end of an Arabic
// paragraph, read right to left.
TEST(ReconstructRegions, DirectionFromAlignmentInTheColumn) {
  const std::u32string full = kTaqrir + U" " + kBarmaja + U" " + kShaia + U" " + kLugha + U" " +
                              kTaqrir + U" " + kBarmaja + U" " + kShaia + U" " + kLugha;
  const std::u32string last = U"https://data.example.org/report " + kNisba + U" PDF";
  std::vector<G> g = visual_glyphs(shown_by_unicode(full, true), 50, 700);
  const double width = 5.0 * static_cast<double>(full.size());
  const std::vector<G> short_line = visual_glyphs(
      shown_by_unicode(last, true), 50 + width - 5.0 * static_cast<double>(last.size()), 670);
  g.insert(g.end(), short_line.begin(), short_line.end());
  EXPECT_EQ(page_lines(page_of(g), ufonts()), (std::vector<std::string>{utf8(full), utf8(last)}));
}

// Numbers come out as written however their producer laid them out: a page whose percent
// signs stand after their digits was laid out by TeX (numbers as units); one whose percent
// signs stand before them by the bidirectional algorithm.
TEST(ReconstructRegions, NumbersAsThePageLaysThemOut) {
  const std::u32string tex_page_line1 = U"78% " + rev(kNisba);
  const std::u32string tex_page_line2 = U"2024-06-30 " + rev(kTaqrir);
  EXPECT_EQ(page_lines(page_of(lines_of({tex_page_line1, tex_page_line2}, 50, 700, 20)), ufonts()),
            (std::vector<std::string>{utf8(kNisba + U" 78%"), utf8(kTaqrir + U" 2024-06-30")}));
  const std::u32string unicode_line1 = U"%78 " + rev(kNisba);
  const std::u32string unicode_line2 = U"30-06-2024 " + rev(kTaqrir);
  EXPECT_EQ(page_lines(page_of(lines_of({unicode_line1, unicode_line2}, 50, 700, 20)), ufonts()),
            (std::vector<std::string>{utf8(kNisba + U" 78%"), utf8(kTaqrir + U" 2024-06-30")}));
}

namespace {

// A line written in reading order along a baseline that runs leftwards, invisibly, as OCR
// layers write right-to-left words (a mirrored text matrix: rotation 2, x decreasing).
std::vector<G> written_leftwards(const std::u32string& logical, double x0, double y = 700,
                                 double width = 5) {
  std::vector<G> out;
  for (char32_t c : logical) {
    if (c != U' ') out.push_back(G{static_cast<std::uint32_t>(c), x0, width, y, 10, 2, "U"});
    x0 -= width;
  }
  return out;
}

PageGlyphs invisible(std::vector<G> glyphs) {
  PageGlyphs page = page_of(glyphs);
  for (Glyph& g : page.glyphs) g.style.render_mode = RenderMode::Invisible;
  return page;
}

// "الكتاب المفيد في المكتبة العامة" and "قرأ الطالب الكتاب على الطاولة"
const std::u32string kSentence1 =
    U"\u0627\u0644\u0643\u062A\u0627\u0628 \u0627\u0644\u0645\u0641\u064A\u062F \u0641\u064A "
    U"\u0627\u0644\u0645\u0643\u062A\u0628\u0629 \u0627\u0644\u0639\u0627\u0645\u0629";
const std::u32string kSentence2 =
    U"\u0642\u0631\u0623 \u0627\u0644\u0637\u0627\u0644\u0628 \u0627\u0644\u0643\u062A\u0627\u0628 "
    U"\u0639\u0644\u0649 \u0627\u0644\u0637\u0627\u0648\u0644\u0629";

}  // namespace

// Lines laid out in reading order (OCR layers, unshaped text written left to right) are
// read as written; lines in visual order are turned around as ever, however their words
// look.
TEST(ReconstructRegions, LinesWrittenInReadingOrder) {
  // An OCR layer: invisible, mirrored, in reading order.
  std::vector<G> ocr = written_leftwards(kSentence1, 500, 700);
  const std::vector<G> ocr2 = written_leftwards(kSentence2, 500, 680);
  ocr.insert(ocr.end(), ocr2.begin(), ocr2.end());
  EXPECT_EQ(page_lines(invisible(ocr), ufonts()),
            (std::vector<std::string>{utf8(kSentence1), utf8(kSentence2)}));

  // Unshaped letters written left to right in reading order, visible.
  EXPECT_EQ(page_lines(page_of(visual_glyphs(kSentence1, 50)), ufonts()),
            std::vector<std::string>{utf8(kSentence1)});

  // The same sentences in visual order (every producer that shapes Arabic): never read as
  // written, invisible or not, even where words end in lam-alef.
  const std::u32string with_la = U"\u0642\u0627\u0644 \u0625\u0644\u0627 \u0642\u0644\u064A\u0644\u0627 "
                                 U"\u0645\u062B\u0644\u0627";  // قال إلا قليلا مثلا
  for (const std::u32string& s : {kSentence1, kSentence2, with_la}) {
    EXPECT_EQ(page_lines(page_of(visual_glyphs(rev(s), 50)), ufonts()),
              std::vector<std::string>{utf8(s)});
    EXPECT_EQ(page_lines(invisible(visual_glyphs(rev(s), 50)), ufonts()),
              std::vector<std::string>{utf8(s)});
  }
}

// An OCR layer writes each word where it found it and estimates its letters' boxes: the
// first letter of a word may reach back into the word before. Its lines are read in the
// order written. Left-to-right words on the same line are written plainly beside the
// mirrored right-to-left ones, and numbers inside them in reading order.
TEST(ReconstructRegions, OcrLayerWords) {
  // "أو يسكن": the yeh of the second word starts inside the first word's box.
  const std::vector<G> overlapping = {
      {0x0623, 99.36, 4, 676, 22, 2, "U"}, {0x0648, 95.36, 4, 676, 22, 2, "U"},
      {U' ', 91.36, 4, 676, 22, 2, "U"},   {0x064A, 96.48, 7.776, 676, 22, 2, "U"},
      {0x0633, 88.70, 7.776, 676, 22, 2, "U"}, {0x0643, 80.93, 7.776, 676, 22, 2, "U"},
      {0x0646, 73.15, 7.776, 676, 22, 2, "U"}};
  EXPECT_EQ(page_lines(invisible(overlapping), ufonts()),
            std::vector<std::string>{utf8(U"\u0623\u0648 \u064A\u0633\u0643\u0646")});

  // "لغة Python 3.12 مفيدة": the Arabic words and the number mirrored, the Latin word not.
  const std::u32string mufida = U"\u0645\u0641\u064A\u062F\u0629";
  std::vector<G> mixed = written_leftwards(kLugha, 300, 700);
  for (const G& g : visual_glyphs(U"Python", 230, 700)) mixed.push_back(g);
  for (const G& g : written_leftwards(U"3.12", 225, 700)) mixed.push_back(g);
  for (const G& g : written_leftwards(mufida, 200, 700)) mixed.push_back(g);
  EXPECT_EQ(page_lines(invisible(mixed), ufonts()),
            std::vector<std::string>{utf8(kLugha + U" Python 3.12 " + mufida)});
}

namespace {

// One glyph of font U: the character `c`, at x, `width` wide, at size and baseline y.
G u(char32_t c, double x, double width, double size = 15, double y = 100) {
  return G{static_cast<std::uint32_t>(c), x, width, y, size, 0, "U"};
}

}  // namespace

// Marks and ligatures as real producers write them, each read as written.
TEST(BuildLine, MarksAndLigaturesOfRealProducers) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::vector<ActualText> spans;
    std::u32string text;
  };
  const char32_t alef = 0x0627, meem = 0x0645, kaf = 0x0643, lam = 0x0644, heh = 0x0647;
  const char32_t fatha = 0x064E, damma = 0x064F, kasra = 0x0650, sukun = 0x0652;
  const Case cases[] = {
      // LibreOffice (HarfBuzz): each mark written just before its letter; the meem is
      // narrower than 5% of the type size.
      {"haraka over a narrow letter",
       {u(alef, 163.40, 2.58), u(fatha, 163.50, 0), u(meem, 165.89, 0.555), u(fatha, 167.67, 0),
        u(kaf, 166.47, 8.775)},
       {},
       U"\u0643\u064E\u0645\u064E\u0627"},
      {"haraka 0.3 em before its letter",
       {u(U':', 187.56, 3.3), u(damma, 188.16, 0), u(heh, 190.84, 6.06), u(fatha, 192.34, 0),
        u(lam, 196.93, 2.115)},
       {},
       U"\u0644\u064E\u0647\u064F:"},
      // Chromium: the same, each mark and letter under one ActualText span.
      {"ActualText clusters written mark first",
       {u(alef, 149.33, 2.58), u(fatha, 149.45, 0), u(meem, 151.91, 0.555), u(fatha, 153.71, 0),
        u(kaf, 152.46, 8.775)},
       {{"\u0645\u064E", 1, 3}, {"\u0643\u064E", 3, 5}},
       U"\u0643\u064E\u0645\u064E\u0627"},
      // XeLaTeX: a wide letter reaching over the origin of the next one.
      {"wide letter over its neighbour",
       {u(0x0649, 332.79, 9.134, 11.96), u(fatha, 339.87, 0, 11.96), u(0x0631, 341.93, 3.228, 11.96),
        u(sukun, 344.74, 0, 11.96), u(kaf, 345.16, 6.85, 11.96), u(kasra, 348.31, 0, 11.96),
        u(0x0630, 348.50, 5.38, 11.96)},
       {},
       U"\u0630\u0650\u0643\u0652\u0631\u064E\u0649"},
      // pango writes in reading order (right to left), a mark after its letter, and lam-alef
      // as a lam with a zero-advance alef at its origin after the lam's marks.
      {"pango lam-alef carrying a haraka",
       {u(0x0641, 345.5, 5.88, 14), G{fatha, 347, 0, 104, 14, 0, "U"}, u(lam, 338, 7.252, 14),
        G{fatha, 342, 0, 104, 14, 0, "U"}, u(alef, 338, 0, 14), u(U' ', 335, 3.094, 14)},
       {},
       U"\u0641\u064E\u0644\u064E\u0627"},
      {"pango lam-alef with hamza under its own ActualText",
       {u(alef, 394.99, 3.332, 14), u(lam, 387.99, 7.252, 14), G{sukun, 392, 0, 104, 14, 0, "U"},
        u(0xFFFD, 388.00, 0, 14), G{fatha, 387, 0, 105, 14, 0, "U"}, u(meem, 382, 6.384, 14),
        G{fatha, 384, 0, 102, 14, 0, "U"}},
       {{"\u0623\u064E", 3, 5}},
       U"\u0627\u0644\u0652\u0623\u064E\u0645\u064E"},
  };
  for (const Case& c : cases) {
    PageGlyphs page = page_of(c.glyphs);
    page.actual_texts = c.spans;
    auto p = apply_actual_text(page);
    anchor_zero_advance(p, ufonts());
    std::string text;  // silent glyphs far off the baseline may form lines of no text
    for (const auto& line : group_into_lines(p)) {
      if (auto built_line = build_line(line, ufonts())) text += built_line->text;
    }
    EXPECT_EQ(text, utf8(c.text)) << c.name;
  }
}

// Word spaces where producers leave unusual geometry.
TEST(BuildLine, WordSpaces) {
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::u32string text;
  };
  const Case cases[] = {
      // XeTeX draws lam-alef as a zero-advance alef at the lam's origin, after the gap.
      {"space before lam-alef",
       {u(0x0644, 379.06, 7.066, 11.96), u(0x0642, 386.13, 4.627, 11.96),
        u(0x062A, 390.76, 3.288, 11.96), u(0x0627, 397.13, 0, 11.96), u(0x0644, 397.13, 6.193, 11.96)},
       U"\u0644\u0627 \u062A\u0642\u0644"},
      // a mark drawn in the gap before the word it belongs to
      {"mark standing in the gap", {u(0x062A, 0, 5, 10), u(0x064E, 6.8, 0, 10), u(0x0628, 7.5, 5, 10)},
       U"\u0628\u064E \u062A"},
      // XeTeX paints a space glyph under the hyphens of a number
      {"space under a hyphen",
       {u(U'3', 341.49, 6.36, 11.96), u(U'0', 347.85, 6.36, 11.96), u(U' ', 354.21, 3.491, 11.96),
        u(U'-', 354.22, 4.4, 11.96), u(U'0', 358.62, 6.36, 11.96), u(U'6', 364.98, 6.36, 11.96),
        u(U' ', 371.34, 3.491, 11.96), u(U'-', 371.34, 4.4, 11.96), u(U'2', 375.74, 6.36, 11.96),
        u(U'0', 382.10, 6.36, 11.96), u(U'2', 388.46, 6.36, 11.96), u(U'4', 394.82, 6.36, 11.96),
        u(U' ', 401.18, 3.491, 11.96), u(0x064A, 404.67, 5.7, 11.96), u(0x0641, 410.37, 2.8, 11.96)},
       U"\u0641\u064A 2024-06-30"},
      // Word puts the space of a change of direction at the far end of the Latin run
      {"Latin word touching an Arabic word",
       visual_glyphs(rev(kShaia) + U" " + rev(kBarmaja) + U" \u0646\u0645Python", 0),
       U"Python \u0645\u0646 " + kBarmaja + U" " + kShaia},
      {"one-letter prefix stays on its word",
       visual_glyphs(rev(kShaia) + U" " + rev(kBarmaja) + U" Python\u0648", 0),
       U"\u0648Python " + kBarmaja + U" " + kShaia},
      {"one mis-mapped Latin letter stays", visual_glyphs(U"G\u0627\u0639", 0), U"\u0639\u0627G"},
      // pango paints spaces of 0.29 em and rounds positions: a gap of 0.24 em is a space
      {"gap almost a painted space wide",
       {u(0x0628, 0, 5, 10), u(U' ', 5, 2.9, 10), u(0x062A, 7.9, 5, 10), u(U'a', 15.3, 5, 10),
        u(U'b', 20.3, 5, 10)},
       U"ab \u062A \u0628"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(built(c.glyphs, ufonts()), utf8(c.text)) << c.name;
  }
}

// Producers that name a mirrored glyph by its shape (XeTeX, Ghostscript) and those that
// name the character it stands for (LibreOffice, Chromium) both give paired punctuation
// the right way round.
TEST(BuildLine, MirroredBracketsAndQuotes) {
  const std::u32string word = U"\u0643\u062A\u0627\u0628";  // كتاب
  const std::u32string huwa = U"\u0647\u064A";              // هي
  struct Case {
    const char* name;
    std::u32string visual;
    std::u32string text;
  };
  const Case cases[] = {
      {"named by shape", rev(huwa) + U" (Cloud Computing) " + rev(word),
       word + U" (Cloud Computing) " + huwa},
      {"named by character", rev(huwa) + U" )Cloud Computing( " + rev(word),
       word + U" (Cloud Computing) " + huwa},
      {"guillemets named by shape", U"\u00AB" + rev(word) + U"\u00BB " + rev(huwa),
       huwa + U" \u00AB" + word + U"\u00BB"},
      {"guillemets named by character", U"\u00BB" + rev(word) + U"\u00AB " + rev(huwa),
       huwa + U" \u00AB" + word + U"\u00BB"},
      {"square brackets by shape", U"[" + rev(word) + U"] " + rev(huwa),
       huwa + U" [" + word + U"]"},
      // brackets inside a Latin run are never turned
      {"Latin run", U"f(x) " + rev(word), word + U" f(x)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(built(visual_glyphs(c.visual, 0), ufonts()), utf8(c.text)) << c.name;
  }
}

// A ToUnicode map's U+0000 and other control characters never reach a line's text.
TEST(BuildLine, ControlCharactersNeverReachTheText) {
  EXPECT_EQ(line_of(run({kBeh, kNul, kTeh}, 0))->text, "\u062A\u0628");
  EXPECT_FALSE(line_of(run({kNul, kNul}, 0)).has_value());
  const PageGlyphs page = page_of(run({kBeh, kNul, kTeh}, 0));
  EXPECT_EQ(text_within(page, fonts(), Rect{0, 0, 100, 200}), "\u062A\u0628");
  // C0 and C1 controls go; a next-line control separates words, as a line feed does.
  EXPECT_EQ(built(visual_glyphs(U"a\u0001b\u007Fc\u0085d", 0), ufonts()), "abc d");
}
// ---- regions from the structure tree ----------------------------------------------------

namespace {

// One line of `count` glyphs of one code from x0, on baseline y.
std::vector<G> line_at(std::uint32_t code, double x0, double y, int count = 10) {
  return run(std::vector<std::uint32_t>(count, code), x0, y);
}

// The first letter of every line, in the order the regions give them.
std::string region_letters(const std::vector<Region>& regions) {
  std::string out;
  for (const Region& r : regions) {
    for (const TextLine& l : r.lines) {
      if (!out.empty()) out += " ";
      out += l.text.substr(0, 2);  // one Arabic letter in UTF-8
    }
  }
  return out;
}

StructRun run_of(std::vector<std::pair<std::size_t, std::size_t>> ranges,
                 std::string role = "P") {
  return StructRun{std::move(role), std::move(ranges), 1};
}

}  // namespace

TEST(ReconstructRegions, ReadingOrderFollowsTheRuns) {
  // Three lines painted bottom first: glyphs 0-9 at y 100 (teh), 10-19 at y 200 (kaf),
  // 20-29 at y 300 (beh).
  std::vector<G> g = line_at(kTeh, 0, 100);
  for (const G& x : line_at(kKaf, 0, 200)) g.push_back(x);
  for (const G& x : line_at(kBeh, 0, 300)) g.push_back(x);
  const PageGlyphs page = page_of(g);
  const std::string beh = "\u0628", teh = "\u062A", kaf = "\u0643";
  struct Case {
    const char* name;
    std::vector<StructRun> runs;
    std::string letters;
  };
  const std::vector<Case> cases = {
      {"tree top to bottom against painting bottom to top",
       {run_of({{20, 30}}), run_of({{10, 20}}), run_of({{0, 10}})}, beh + " " + kaf + " " + teh},
      {"the tree's order even where geometry reads otherwise",
       {run_of({{0, 10}}), run_of({{20, 30}}), run_of({{10, 20}})}, teh + " " + beh + " " + kaf},
      {"one run of two ranges is one region of two lines, top first",
       {run_of({{0, 10}, {20, 30}}), run_of({{10, 20}})}, beh + " " + teh + " " + kaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadingOrder order{c.runs};
    const std::vector<Rect> figures = {{0, 400, 50, 450}};
    const auto regions = reconstruct_regions(page, fonts(), figures, &order);
    EXPECT_EQ(region_letters(regions), c.letters);
    for (const Region& r : regions) EXPECT_TRUE(r.figures.empty());
  }
  const ReadingOrder two_lines{{run_of({{0, 10}, {20, 30}})}};
  const auto regions = reconstruct_regions(page, fonts(), {}, &two_lines);
  // The kaf line, which no run names, follows as a region of its own.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].lines.size(), 2u);
}

TEST(ReconstructRegions, RunsOfWhiteSpaceYieldNoRegion) {
  std::vector<G> g = line_at(kBeh, 0, 300);
  for (const G& x : line_at(kSpace, 0, 200)) g.push_back(x);
  for (const G& x : line_at(kTeh, 0, 100)) g.push_back(x);
  const ReadingOrder order{{run_of({{0, 10}}), run_of({{10, 20}}), run_of({{20, 30}})}};
  const auto regions = reconstruct_regions(page_of(g), fonts(), {}, &order);
  EXPECT_EQ(regions.size(), 2u);
}

// What the tree leaves out (running headers and footers marked as artifacts, text the
// producer forgot to tag) is still on the page and is read where it stands.
TEST(ReconstructRegions, UntaggedTextIsKeptWhereItStands) {
  const std::string beh = "\u0628", teh = "\u062A", kaf = "\u0643", meem = "\u0645",
                    noon = "\u0646";
  struct Case {
    const char* name;
    std::vector<G> glyphs;        // tagged glyphs first, then the untagged ones
    std::vector<StructRun> runs;  // over the tagged glyphs
    std::string letters;
  };
  // Two tagged paragraphs: beh at y 600 (glyphs 0-9), teh at y 400 (glyphs 10-19).
  std::vector<G> body = line_at(kBeh, 100, 600);
  for (const G& x : line_at(kTeh, 100, 400)) body.push_back(x);
  const std::vector<StructRun> body_runs = {run_of({{0, 10}}), run_of({{10, 20}})};
  auto with = [&](std::vector<std::vector<G>> extra) {
    std::vector<G> g = body;
    for (const auto& e : extra) g.insert(g.end(), e.begin(), e.end());
    return g;
  };
  const std::vector<Case> cases = {
      {"fully tagged page", body, body_runs, beh + " " + teh},
      {"running header above the text", with({line_at(kKaf, 100, 750)}), body_runs,
       kaf + " " + beh + " " + teh},
      {"footer and page number below it",
       with({line_at(kMeem, 100, 80), line_at(kNoon, 140, 40, 2)}), body_runs,
       beh + " " + teh + " " + meem + " " + noon},
      {"untagged text between the paragraphs", with({line_at(kKaf, 100, 500)}), body_runs,
       beh + " " + kaf + " " + teh},
      {"untagged marker on a paragraph's first line", with({line_at(kKaf, 160, 400, 1)}),
       body_runs, beh + " " + kaf + " " + teh},
      {"untagged text beside the paragraphs, in another column", with({line_at(kKaf, 400, 500)}),
       body_runs, beh + " " + teh + " " + kaf},
      {"untagged white space adds nothing", with({line_at(kSpace, 100, 500)}), body_runs,
       beh + " " + teh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadingOrder order{c.runs};
    const auto regions = reconstruct_regions(page_of(c.glyphs), fonts(), {}, &order);
    EXPECT_EQ(region_letters(regions), c.letters);
    std::size_t glyphs = 0;
    for (const Region& r : regions) {
      for (const TextLine& l : r.lines) glyphs += l.glyphs;
    }
    std::size_t visible = 0;
    for (const G& g : c.glyphs) visible += g.code != kSpace;
    EXPECT_GE(glyphs, visible);
  }
}

// Structure elements that end inside a printed line (a list label before its item, a word
// a browser wraps in an element of its own) do not break the line.
TEST(ReconstructRegions, RunsMeetingOnOneLineShareIt) {
  const std::string beh = "\u0628", teh = "\u062A", kaf = "\u0643", one = "\u0661";
  struct Case {
    const char* name;
    std::vector<G> glyphs;
    std::vector<StructRun> runs;
    std::vector<std::string> lines;  // per region, its lines joined by "|"
  };
  // An item "kaf kaf kaf" at x 100-115 with its label (Arabic-Indic one) at x 120.
  std::vector<G> item = line_at(kKaf, 100, 500, 3);
  item.push_back(G{kOneAI, 120, 5, 500});
  // A line of six beh, the middle two a run of their own, then a second line of teh.
  std::vector<G> bold = line_at(kBeh, 100, 500, 6);
  for (const G& g : line_at(kTeh, 100, 485, 6)) bold.push_back(g);
  // Two cells of one row, far apart.
  std::vector<G> cells = line_at(kBeh, 100, 500, 3);
  for (const G& g : line_at(kTeh, 300, 500, 3)) cells.push_back(g);
  const std::vector<Case> cases = {
      {"label and item", item, {run_of({{3, 4}}, "Lbl"), run_of({{0, 3}}, "NonStruct")},
       {one + " " + kaf + kaf + kaf}},
      {"a word in a run of its own",
       bold, {run_of({{0, 2}}), run_of({{2, 4}}, "NonStruct"), run_of({{4, 6}, {6, 12}})},
       {beh + beh + beh + beh + beh + beh + "|" + teh + teh + teh + teh + teh + teh}},
      {"cells far apart stay apart", cells, {run_of({{3, 6}}, "TD"), run_of({{0, 3}}, "TD")},
       {teh + teh + teh, beh + beh + beh}},
      {"the next paragraph starts a region", bold, {run_of({{0, 6}}), run_of({{6, 12}})},
       {beh + beh + beh + beh + beh + beh, teh + teh + teh + teh + teh + teh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadingOrder order{c.runs};
    std::vector<std::string> got;
    for (const Region& r : reconstruct_regions(page_of(c.glyphs), fonts(), {}, &order)) {
      std::string s;
      for (const TextLine& l : r.lines) s += (s.empty() ? "" : "|") + l.text;
      got.push_back(s);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// A re-distilled map that gives marks Latin letters (fatha as N, sukun as R) leaves words
// that mix scripts: their Latin letters neither turn the line left to right nor make its
// words look written in reading order.
TEST(BuildLine, WronglyMappedMarksKeepTheLineRightToLeft) {
  // Every letter carries two marks (shadda and fatha as Q and N): more Latin letters than
  // Arabic ones.
  const std::u32string logical =
      U"\u062EQN\u0631QN\u062CQN \u0627\u0644QR\u0623QN\u0633QN\u062FQO \u0645QP\u0646QN "
      U"\u0627\u0644QR\u063AQN\u0627\u0628QN\u0629QP \u0648QN\u0628QN\u0642QP\u064AQN\u062AQR "
      U"\u0630QP\u0643QR\u0631QN\u0649 \u062AQP\u0644QR\u0643QN";
  // Each pair of Latin letters is a left-to-right run and keeps the order it stands in.
  std::u32string want = logical;
  for (std::size_t i = 0; i + 1 < want.size(); ++i) {
    if (want[i] != U'Q') continue;
    std::swap(want[i], want[i + 1]);
    ++i;
  }
  EXPECT_EQ(built(visual_glyphs(rev(logical), 0), ufonts()), utf8(want));
}
