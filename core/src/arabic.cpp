#include "arabic.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <variant>

#include "bidi.h"
#include "font.h"
#include "layout.h"

namespace velko::arabic {

namespace {

using layout::total_less;

constexpr char32_t kTatweel = 0x0640;
// The harakat, fathatan to sukun, and the combining class of the first (each next one's
// is one more).
constexpr char32_t kFirstHaraka = 0x064B;
constexpr char32_t kLastHaraka = 0x0652;
constexpr int kFirstHarakaClass = 27;
// The Arabic letters of the basic block (hamza to yeh, tatweel among them).
constexpr char32_t kFirstArabicLetter = 0x0621;
constexpr char32_t kLastArabicLetter = 0x064A;
// Untagged text on a tagged page is placed among the tree's regions by comparing each
// untagged line with each tagged region; beyond this many comparisons it goes last.
constexpr std::size_t kMaxPlacementChecks = std::size_t{1} << 22;
// Consecutive structure runs whose text meets on one printed line are read as one region
// when the gap between the two pieces is at most this many type sizes.
constexpr double kRunJoinGap = 2.0;

// A glyph's box reaches this share of its type size below the baseline and this share
// above it.
constexpr double kDescent = 0.25;
constexpr double kAscent = 0.75;
// Below this share of its type size a glyph's advance counts as none.
constexpr double kZeroAdvance = 0.05;
// A gap wider than this share of the type size is a word space; in a line that paints its
// own space glyphs, the wider share.
constexpr double kInferredSpaceGap = 0.15;
constexpr double kPaintedSpaceGap = 0.25;
// ...though at most this share of the narrowest space it paints.
constexpr double kPaintedSpaceShare = 0.8;
// A painted space whose first part of this share is covered by the next glyph is none.
constexpr double kCoveredSpace = 0.5;
// Baselines closer than this share of the type size are one line.
constexpr double kBaselineTolerance = 0.3;
// A line is at most this many type sizes tall (a cascading Nastaliq baseline).
constexpr double kLineHeight = 1.0;
// ...and neither tolerance is below this many points.
constexpr double kSmallestTolerance = 0.5;

// Zero-advance glyphs: a mark's letter is searched among this many glyphs written before
// and after it, and lies within this many type sizes of it; a letter drawn at its host's
// origin lies within this share of the type size of it; a zero-advance letter's host is
// searched among this many glyphs either side.
constexpr std::size_t kMarkReach = 4;
constexpr double kMarkSpan = 1.0;
// A mark at a line's end, beside one letter only, belongs to it when it lies over its
// advance or at most this share of the type size before it.
constexpr double kMarkLead = 0.25;
// Whether marks precede or follow their letter is told by the page's first this many
// marks in streams written in visual order.
constexpr std::size_t kConventionSample = 64;
constexpr double kSameOrigin = 0.01;
constexpr std::size_t kHostWindow = 8;
// A zero-advance space counts as lying inside a letter only this share of its advance
// away from either end.
constexpr double kSpaceInside = 0.05;
// An invisible line is read in the order it was written when at least this share of its
// glyphs follow the one written before them along the baseline and none steps back by
// more than this share of its type size.
constexpr double kWrittenAlong = 0.5;
constexpr double kOverlapStep = 0.5;

// Reading order of a line's glyphs: words shorter than this are judged only as whole short
// words; a line's own word shapes decide with this many votes and none against (or twice
// as many and this majority); a font's lines together with this many votes and majority.
constexpr std::size_t kShortestJudgedWord = 3;
constexpr std::uint32_t kOwnOrderVotes = 3;
constexpr std::uint32_t kOrderMajority = 4;
constexpr std::uint32_t kGroupOrderVotes = 4;
// An Arabic word of this many letters touching a Latin word or a number is a separate word.
constexpr std::size_t kSeparatedWord = 2;
// Numbers are read for their value up to this (larger ones compare as equal).
constexpr std::uint64_t kValueCap = std::uint64_t{1} << 56;

// Paragraph direction: one direction's letters dominate a region when they outnumber the
// other's this many times; a line is flush with a region edge within this many type sizes
// and ragged beyond that many.
constexpr double kClearMajority = 2.0;
constexpr double kFlushEdge = 0.5;
constexpr double kRaggedEdge = 2.0;
// A line's column is made of the lines that overlap it for this share of the narrower's
// width; a line of no type size is measured in this many points.
constexpr double kColumnOverlap = 0.5;
constexpr double kFallbackSize = 10.0;

// A line's dominant style is found without sorting while it holds at most this many
// styles (font, colour and rendering mode); glyph sizes within this many points merge
// (as Style::merges_with has it).
constexpr std::size_t kFewStyles = 8;
constexpr double kSizeMerge = 0.01;
// A document's table of glyph texts starts afresh past this many (font, code) entries: a
// book's fonts show a few thousand codes, a document of many fonts may show many more.
constexpr std::size_t kMaxKeptGlyphTexts = std::size_t{1} << 15;

// ---- character classes ----------------------------------------------------------------

// The White_Space property beyond ASCII, spelt out.
bool is_white_beyond(char32_t c) {
  switch (c) {
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The White_Space property: it is asked of every character of every line.
inline bool is_white(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  // Arabic letters and marks, and the presentation forms, are answered here.
  if (c > 0x3000 || (c > 0x00A0 && c < 0x1680)) return false;
  return is_white_beyond(c);
}

bool in_arabic_block(char32_t c) {
  return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
         (c >= 0xFB50 && c <= 0xFEFF);
}

bool is_arabic_letter(char32_t c) {
  return in_arabic_block(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// ---- UTF-8 walking ---------------------------------------------------------------------


bool all_ascii(std::string_view s) {
  for (unsigned char b : s) {
    if (b >= 0x80) return false;
  }
  return true;
}

bool has_rtl(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_rtl_char(next_utf8(s, i))) return true;
  }
  return false;
}

// Non-empty and white space only.
bool only_white(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_white(next_utf8(s, i))) return false;
  }
  return true;
}

// Empty, or U+FFFD characters only.
bool empty_or_replacement(std::string_view s) {
  static constexpr std::string_view kFffd = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < s.size(); i += kFffd.size()) {
    if (s.substr(i, kFffd.size()) != kFffd) return false;
  }
  return true;
}

// The text's only scalar value, if it has exactly one.
std::optional<char32_t> single_cp(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  const char32_t c = next_utf8(s, i);
  if (i != s.size()) return std::nullopt;
  return c;
}

// ---- normalisation ---------------------------------------------------------------------

const icu::Normalizer2* nfkc() {
  static const icu::Normalizer2* n = [] {
    UErrorCode e = U_ZERO_ERROR;
    return icu::Normalizer2::getNFKCInstance(e);
  }();
  return n;
}

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* n = [] {
    UErrorCode e = U_ZERO_ERROR;
    return icu::Normalizer2::getNFDInstance(e);
  }();
  return n;
}

// The canonical decomposition of c as (base, mark) when it is exactly two characters, the
// second in the mark set and the first different from c.
std::optional<std::pair<char32_t, char32_t>> base_and_mark(char32_t c) {
  const icu::Normalizer2* n = nfd();
  if (!n) return std::nullopt;
  icu::UnicodeString d;
  if (!n->getDecomposition(static_cast<UChar32>(c), d)) return std::nullopt;
  if (d.countChar32() != 2) return std::nullopt;
  const auto b = static_cast<char32_t>(d.char32At(0));
  const auto m = static_cast<char32_t>(d.char32At(d.moveIndex32(0, 1)));
  if (!is_mark_char(m) || b == c) return std::nullopt;
  return std::make_pair(b, m);
}

// ---- diagnostics -----------------------------------------------------------------------

// Whether VELKO_DBG is set, asked of the environment at most once per line and only when
// there is something to report: the common path never reads the environment.
class DebugFlag {
 public:
  bool on() {
    if (state_ < 0) state_ = std::getenv("VELKO_DBG") != nullptr ? 1 : 0;
    return state_ == 1;
  }

 private:
  int state_ = -1;
};

// Double-quoted with backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_utf8(s, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

void write_stderr(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

double along_start(const Glyph& g) {
  switch (g.rotation & 3) {
    case 1: return g.y;
    case 2: return -g.x;
    case 3: return -g.y;
    default: return g.x;
  }
}

// The larger of two ends; a NaN operand is skipped. Written out rather than as fmax, which
// is a library call here and is asked once per glyph (of two equal zeros either will do:
// an end is only ever subtracted from and compared).
double later_end(double a, double b) { return b > a || a != a ? b : a; }

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string_view::npos;
       p = hay.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

// In place: each maximal run of digits mixing sets is converted to the set that dominates.
// The digit sets a text holds, one bit per set. Branch-free, so that the compiler can
// look at several characters at once: most lines hold digits of one set or none.
unsigned digit_sets_in(std::u32string_view s) {
  unsigned sets = 0;
  for (const char32_t c : s) {
    sets |= static_cast<unsigned>(c - kDigitZero[0] < 10) |
            static_cast<unsigned>(c - kDigitZero[1] < 10) << 1 |
            static_cast<unsigned>(c - kDigitZero[2] < 10) << 2;
  }
  return sets;
}

void unify_digit_runs(std::u32string& s) {
  // A run can only mix sets that the line holds.
  if (std::popcount(digit_sets_in(s)) < 2) return;
  std::size_t i = 0;
  while (i < s.size()) {
    if (digit_set(s[i]) < 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::array<std::size_t, 3> n{0, 0, 0};
    while (j < s.size() && digit_set(s[j]) >= 0) ++n[static_cast<std::size_t>(digit_set(s[j++]))];
    const int sets = (n[0] > 0) + (n[1] > 0) + (n[2] > 0);
    if (sets > 1) {
      const auto [l, a, e] = n;
      const std::size_t target = (a > l && a >= e) ? 1 : (e > a && e > l) ? 2 : 0;
      for (std::size_t k = i; k < j; ++k) {
        const int set = digit_set(s[k]);
        s[k] = kDigitZero[target] + (s[k] - kDigitZero[static_cast<std::size_t>(set)]);
      }
    }
    i = j;
  }
}

// Drops tatweel runs that stand inside an Arabic word.
void drop_inner_tatweel(std::u32string& s) {
  // Most lines hold no tatweel: nothing moves before the first one.
  std::size_t i = s.find(kTatweel);
  if (i == std::u32string::npos) return;
  std::size_t w = i;
  while (i < s.size()) {
    if (s[i] != kTatweel) {
      s[w++] = s[i++];
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] == kTatweel) ++j;
    const bool inner = i > 0 && is_arabic_letter(s[i - 1]) && j < s.size() && is_arabic_letter(s[j]);
    if (!inner) {
      for (std::size_t k = i; k < j; ++k) s[w++] = kTatweel;
    }
    i = j;
  }
  s.resize(w);
}

// A space immediately followed by a mark: what NFKC leaves of an isolated haraka, dropped.
bool is_mark_base(const std::u32string& s, std::size_t i) {
  return s[i] == U' ' && i + 1 < s.size() && is_mark_char(s[i + 1]);
}

// Joins the non-white parts with single spaces, as UTF-8, leaving out the mark bases
// (a dropped space leaves no gap of its own).
std::string collapse_white(const std::u32string& s) {
  // Written in place into room for four bytes a character (a joining space takes the place
  // of at least one white character), without a check of the room per byte; the line keeps
  // a copy of just the bytes written, as it lives as long as its page.
  std::string out(s.size() * kMaxUtf8Bytes, '\0');
  char* const begin = out.data();
  char* w = begin;
  bool gap = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (is_white(c)) {
      if (!is_mark_base(s, i)) gap = w != begin;
      continue;
    }
    if (gap) *w++ = ' ';
    gap = false;
    w = put_utf8(w, c);
  }
  return std::string(begin, static_cast<std::size_t>(w - begin));
}

// Colours equal as Color compares them. Grey and RGB, the colours of text, are compared
// here without a call: this is asked of every glyph of a line.
bool same_colour(const Color& a, const Color& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const Gray* ga = std::get_if<Gray>(&a.value)) return ga->g == std::get_if<Gray>(&b.value)->g;
  if (const Rgb* ra = std::get_if<Rgb>(&a.value)) {
    const Rgb* rb = std::get_if<Rgb>(&b.value);
    return ra->r == rb->r && ra->g == rb->g && ra->b == rb->b;
  }
  return a == b;
}

bool same_font_mode_colour(const Style& a, const Style& b) {
  return a.render_mode == b.render_mode && same_colour(a.color, b.color) && a.font == b.font;
}

// The styles of a line's glyphs counted as they come, while they are few and each of
// their glyphs merges with all the others: then a glyph's partners are exactly its
// style's glyphs, and the first glyph of the largest style wins (of equals, the style that
// starts first). A line with more styles, or a style whose sizes spread (or are not
// finite), needs the count of every glyph's own partners: the tally gives up.
struct StyleTally {
  struct Group {
    const Style* style;  // its first glyph's
    std::size_t first;
    std::size_t members;
    double smallest;
    double largest;
  };
  std::array<Group, kFewStyles> groups;
  std::size_t count = 0;
  std::size_t last = 0;  // the group of the last glyph counted
  bool gave_up = false;
};

// Counts glyph `i`, of style `s`, into the tally.
void tally_style(StyleTally& t, const Style& s, std::size_t i) {
  if (t.gave_up) return;
  // A glyph matching a group's colour has a colour equal to itself. Groups hold unequal
  // styles, so at most one matches: the last glyph's, which a run of one style keeps
  // matching, is asked first.
  std::size_t g = t.last;
  if (g >= t.count || !same_font_mode_colour(*t.groups[g].style, s)) {
    g = 0;
    while (g < t.count && !same_font_mode_colour(*t.groups[g].style, s)) ++g;
  }
  if (g == t.count && !(s.color == s.color)) return;  // such a colour merges with nothing
  if (!std::isfinite(s.size) || (g == t.count && t.count == kFewStyles)) {
    t.gave_up = true;
    return;
  }
  if (g == t.count) t.groups[t.count++] = StyleTally::Group{&s, i, 0, s.size, s.size};
  t.last = g;
  StyleTally::Group& group = t.groups[g];
  ++group.members;
  // Sizes are finite here, so plain comparisons stand for fmin and fmax.
  if (s.size < group.smallest) group.smallest = s.size;
  if (s.size > group.largest) group.largest = s.size;
}

// The dominant glyph the tally tells, when it could tell one.
std::optional<std::size_t> dominant_of_tally(const StyleTally& t) {
  if (t.gave_up) return std::nullopt;
  std::size_t best = 0;
  std::size_t most = 0;
  for (std::size_t g = 0; g < t.count; ++g) {
    if (!(t.groups[g].largest - t.groups[g].smallest < kSizeMerge)) return std::nullopt;
    if (t.groups[g].members > most) {
      most = t.groups[g].members;
      best = t.groups[g].first;
    }
  }
  return best;
}

// Index of the first glyph whose style is shared (Style::merges_with) by the most glyphs.
// Merging needs equal font, colour and mode and sizes within 0.01; sorting by those keys
// lets a sliding window count the partners of every glyph in O(n log n).
// `tally` holds the glyphs' styles counted as they came.
std::size_t dominant_style(std::span<const Placed* const> glyphs, const StyleTally& tally) {
  const std::size_t n = glyphs.size();
  if (n <= 1) return 0;
  // Most lines are set in one style, or a few (a Latin font beside the Arabic one, a bold
  // word): their glyphs are counted by style without any sorting.
  if (const std::optional<std::size_t> few = dominant_of_tally(tally)) return *few;

  struct Key {
    std::size_t variant;
    std::array<float, 4> comps;
  };
  auto color_key = [](const Color& c) {
    Key k{c.value.index(), {0, 0, 0, 0}};
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Gray>) k.comps = {v.g, 0, 0, 0};
          if constexpr (std::is_same_v<T, Rgb>) k.comps = {v.r, v.g, v.b, 0};
          if constexpr (std::is_same_v<T, Cmyk>) k.comps = {v.c, v.m, v.y, v.k};
        },
        c.value);
    for (float& f : k.comps) f += 0.0f;  // -0 and +0 are equal colours
    return k;
  };
  std::vector<Key> keys;
  keys.reserve(n);
  for (const Placed* p : glyphs) keys.push_back(color_key(p->glyph->style.color));

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Style& sa = glyphs[a]->glyph->style;
    const Style& sb = glyphs[b]->glyph->style;
    if (const int c = sa.font.compare(sb.font); c != 0) return c < 0;
    if (sa.render_mode != sb.render_mode) return sa.render_mode < sb.render_mode;
    if (keys[a].variant != keys[b].variant) return keys[a].variant < keys[b].variant;
    for (std::size_t k = 0; k < 4; ++k) {
      const double ca = keys[a].comps[k], cb = keys[b].comps[k];
      if (total_less(ca, cb)) return true;
      if (total_less(cb, ca)) return false;
    }
    if (total_less(sa.size, sb.size)) return true;
    if (total_less(sb.size, sa.size)) return false;
    return a < b;
  });

  std::vector<std::size_t> count(n, 0);
  std::size_t run = 0;
  while (run < n) {
    const Style& head = glyphs[order[run]]->glyph->style;
    std::size_t end = run + 1;
    while (end < n) {
      const Style& s = glyphs[order[end]]->glyph->style;
      if (s.font != head.font || s.render_mode != head.render_mode || !(s.color == head.color)) break;
      ++end;
    }
    // Within a run only finite sizes can merge (|a - b| < 0.01 fails for NaN and for
    // infinities); they are contiguous and ascending, and the merge window only moves right.
    if (head.color == head.color) {
      std::size_t lo = run, hi = run;
      for (std::size_t k = run; k < end; ++k) {
        const double s = glyphs[order[k]]->glyph->style.size;
        if (!std::isfinite(s)) continue;
        auto merges = [&](std::size_t j) {
          return std::fabs(s - glyphs[order[j]]->glyph->style.size) < kSizeMerge;
        };
        if (lo < k && !std::isfinite(glyphs[order[lo]]->glyph->style.size)) lo = k;
        while (lo < k && !merges(lo)) ++lo;
        if (hi < k) hi = k;
        while (hi < end && merges(hi)) ++hi;
        count[order[k]] = hi - lo;
      }
    }
    run = end;
  }

  std::size_t best = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (count[i] > count[best]) best = i;
  }
  return best;
}

// The box of a line's glyphs, folded glyph by glyph: each glyph's extent from a quarter
// of its size below the baseline to three quarters above, and its advance along the
// baseline.
struct BoxFold {
  double x0 = std::numeric_limits<double>::infinity();
  double y0 = std::numeric_limits<double>::infinity();
  double x1 = -std::numeric_limits<double>::infinity();
  double y1 = -std::numeric_limits<double>::infinity();
};

// Written as selects, which compile to min and max without branches; a NaN never replaces
// a bound, and of equal bounds the first is kept, as plain comparisons do.
inline void fold_glyph(BoxFold& b, const Glyph& g) {
  const double s = g.style.size;
  // The advance runs along x for upright and upside-down glyphs, along y for the others,
  // backwards for the second half turn.
  const bool along_x = (g.rotation & 1) == 0;
  const double advance = (g.rotation & 2) != 0 ? -g.width : g.width;
  const double dx = along_x ? advance : 0.0;
  const double dy = along_x ? 0.0 : advance;
  auto fold_x = [&](double x) {
    b.x0 = x < b.x0 ? x : b.x0;
    b.x1 = x > b.x1 ? x : b.x1;
  };
  auto fold_y = [&](double y) {
    b.y0 = y < b.y0 ? y : b.y0;
    b.y1 = y > b.y1 ? y : b.y1;
  };
  // The glyph's origin, its descent and ascent above it, and the end of its advance.
  fold_x(g.x);
  fold_x(g.x + dx);
  fold_y(g.y - kDescent * s);
  fold_y(g.y + kAscent * s);
  fold_y(g.y + dy);
}

// No finite coordinate on an axis: an empty box rather than one spanning infinity.
Rect box_of(const BoxFold& b) {
  if (std::isinf(b.x0) || std::isinf(b.y0)) return Rect{};
  return Rect{b.x0, b.y0, b.x1, b.y1};
}

Rect line_bbox(std::span<const Placed* const> glyphs) {
  BoxFold box;
  for (const Placed* p : glyphs) fold_glyph(box, *p->glyph);
  return box_of(box);
}

// A line's box and the tally of its styles, gathered in one walk over its glyphs.
struct LineShape {
  Rect bbox;
  StyleTally styles;
};

LineShape line_shape(std::span<const Placed* const> glyphs) {
  LineShape shape;
  BoxFold box;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const Glyph& g = *glyphs[i]->glyph;
    fold_glyph(box, g);
    tally_style(shape.styles, g.style, i);
  }
  shape.bbox = box_of(box);
  return shape;
}

std::optional<std::string> glyph_text(const Placed& p, const FontMap& fonts) {
  if (p.actual_text) return *p.actual_text;
  return fonts.decode(p.glyph->style.font, p.glyph->code);
}

// ---- line building ---------------------------------------------------------------------

// A glyph with a real advance: at least 5% of its size (a NaN width is not one). Below that
// it is a zero-advance glyph: a mark, or a piece drawn over its neighbour.
bool is_wide(const Glyph& g) { return std::fabs(g.width) >= kZeroAdvance * g.style.size; }

enum class PieceKind : std::uint8_t {
  Letter,  // anything that is neither a space nor a mark: letters, digits, punctuation
  Mark,    // a combining mark following the letter it belongs to
  Space,   // a painted or inferred word space
};

// Whether a text holds a character of the right-to-left ranges, and whether it reads
// right to left (holds one that is not a digit).
struct TextScript {
  bool rtl_char = false;
  bool reads_rtl = false;
};

TextScript script_of_text(std::string_view text) {
  TextScript t;
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const char32_t c = next_utf8(text, i);
    if (!is_rtl_char(c)) continue;
    t.rtl_char = true;
    if (digit_set(c) < 0) {
      t.reads_rtl = true;
      break;
    }
  }
  return t;
}

// The text's only character when it has exactly one, else 0 (no text that reaches a line
// holds U+0000).
char32_t only_char(std::string_view text) { return single_cp(text).value_or(0); }

struct Piece {
  Piece(std::string_view t, bool actual, PieceKind k)
      : text(t), from_actual_text(actual), kind(k), script(script_of_text(text)), single(only_char(text)) {}
  Piece(std::string_view t, bool actual, PieceKind k, TextScript s, char32_t one)
      : text(t), from_actual_text(actual), kind(k), script(s), single(one) {}

  // A view of the text of the line item it was made from (which the line draft keeps), or
  // of a literal space.
  std::string_view text;
  bool from_actual_text = false;
  PieceKind kind = PieceKind::Letter;
  TextScript script;
  char32_t single = 0;  // only_char(text): most pieces are one character
};

// A word space inferred from a gap; a space reads in no direction.
Piece inferred_space() { return Piece{" ", false, PieceKind::Space, TextScript{}, U' '}; }

// What a glyph's text is, as line building reads it.
struct GlyphText {
  std::string_view text;  // control characters dropped; U+FFFD where nothing tells it
  bool resolved = false;  // the font or an ActualText span gave the text
  bool white = false;     // the text is white space only
  bool mark = false;      // the text is a combining mark (is_mark_glyph)
  bool ghost = false;     // resolved to nothing or to U+FFFD: a silent glyph
  TextScript script;
  char32_t single = 0;    // only_char(text)
};

// Texts of a line that neither a page table entry nor a glyph holds: an ActualText span's
// with its controls dropped, and hamza letters merged into the letter they sit on. Each is held on its own,
// so that views of it outlive the list growing and the line's draft moving.
class OwnedTexts {
 public:
  std::string_view keep(std::string text) {
    texts_.push_back(std::make_unique<std::string>(std::move(text)));
    return *texts_.back();
  }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
};

struct LineItem {
  const Placed* placed = nullptr;
  GlyphText facts;  // its text views the page's table, the glyph's ActualText or the line's owned texts
  bool from_actual_text = false;
};

struct PendingHamza {
  std::string letter;  // c, UTF-8
  std::string base;    // b, UTF-8
  std::size_t index = 0;
};

// C0 and C1 control characters never reach a line's text: a tab, line feed or other
// line break becomes a space (it separates words), every other control character goes.
// ToUnicode maps write U+0000 for glyphs they leave to ActualText; it must not surface.
// Whether the text holds a control character that drop_controls acts on.
bool has_controls(std::string_view s) {
  bool found = false;
  for (std::size_t i = 0; i < s.size() && !found; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    found = b < 0x20 || b == 0x7F || (b == 0xC2 && i + 1 < s.size() &&
                                      static_cast<unsigned char>(s[i + 1]) < 0xA0);
  }
  return found;
}

void drop_controls(std::string& s) {
  if (!has_controls(s)) return;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_utf8(s, i);
    if (c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85) {
      out += ' ';
    } else if (!(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      append_utf8(out, c);
    }
  }
  s = std::move(out);
}

bool paints_nothing(const Glyph& g) {
  return g.style.render_mode == RenderMode::Invisible || g.style.render_mode == RenderMode::Clip;
}

// An invisible line (an OCR layer over a scan) written in an order that runs along its
// baseline, but for small overlaps: OCR engines write each word where they found it and
// estimate the boxes of its letters, so a word's first letter may reach back into the
// word before. The order they were written in is then the order to read them in.
bool written_along(std::span<const Placed* const> by_index) {
  std::size_t along = 0;
  for (std::size_t k = 1; k < by_index.size(); ++k) {
    const double step = by_index[k]->u - by_index[k - 1]->u;
    if (step >= 0) {
      ++along;
    } else if (!(-step <= kOverlapStep * std::fabs(by_index[k]->glyph->style.size))) {
      return false;
    }
  }
  return static_cast<double>(along) >= kWrittenAlong * static_cast<double>(by_index.size() - 1);
}

// Whether a text is white space only, its script and its only character, read in one walk
// over its characters: the same answers as only_white, script_of_text and only_char.
// Returns whether is_mark_glyph can tell the text holds no mark without normalising it:
// it is empty, ASCII, or starts with an Arabic letter.
bool read_characters(std::string_view text, GlyphText& f) {
  bool white = !text.empty();
  bool ascii = true;
  std::size_t count = 0;
  char32_t first = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8(text, i);
    if (count++ == 0) first = c;
    white = white && is_white(c);
    if (c < 0x80) continue;
    ascii = false;  // (a character below 0x80 is read from an ASCII byte only)
    if (!is_rtl_char(c)) continue;
    f.script.rtl_char = true;
    if (digit_set(c) < 0) f.script.reads_rtl = true;
  }
  f.white = white;
  f.single = count == 1 ? first : 0;
  return count == 0 || ascii || (first >= kFirstArabicLetter && first <= kLastArabicLetter);
}

// The facts of a text as line building reads them, worked out from the text itself.
GlyphText facts_of(std::string_view text, bool resolved) {
  GlyphText f;
  f.text = text;
  f.resolved = resolved;
  const bool plainly_no_mark = read_characters(text, f);
  f.mark = !plainly_no_mark && is_mark_glyph(text);
  f.ghost = resolved && empty_or_replacement(text);
  return f;
}

// What a code no font tells stands for: U+FFFD.
constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// Whether the view lies in the string's buffer.
bool views_into(std::string_view v, const std::string& s) {
  const std::less_equal<const char*> at_most;
  return at_most(s.data(), v.data()) && at_most(v.data(), s.data() + s.capacity());
}

// A glyph text as a table keeps it: the facts view the font's own text, or the entry's
// copy of a text the font worked out for the code or that had controls to drop.
struct TextEntry {
  std::string text;  // the copy, when one is needed
  GlyphText facts;
};

// Decodes a code of a font (none: a name no font answers to) into `e`; `scratch` takes
// text the font works out rather than holds.
void fill_entry(TextEntry& e, const Font* font, std::uint32_t code, std::string& scratch) {
  const std::optional<std::string_view> decoded = font ? font->decode(code, scratch) : std::nullopt;
  const bool resolved = decoded.has_value();
  std::string_view text = resolved ? *decoded : kReplacementText;
  // The font's own texts live as long as the font, which the table holds: they are viewed
  // where they are, and only a text in the scratch buffer (which the next code overwrites)
  // or one with controls to drop is copied.
  if ((resolved && views_into(text, scratch)) || has_controls(text)) {
    e.text.assign(text);
    drop_controls(e.text);
    text = e.text;
  }
  e.facts = facts_of(text, resolved);
}

// Slots of an open-addressing table: a power of two of them, at most half taken, so that
// linear probes stay short.
constexpr std::size_t kFirstCodeSlots = 64;
constexpr std::size_t kFirstPageSlots = 512;  // a page of text shows a few hundred glyphs

// Fibonacci hashing: the high bits of the product are well mixed.
std::size_t spread(std::uint64_t key, std::size_t slots) {
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
}

// The texts of one font's codes met so far; the font is held so that the texts viewed in
// it live on, and so that no other font can take its address while its entries stand.
struct FontTexts {
  struct Slot {
    std::uint32_t code = 0;
    const TextEntry* entry = nullptr;  // none: the slot is free
  };
  std::shared_ptr<const Font> font;
  std::deque<TextEntry> entries;  // entries never move once made
  std::vector<Slot> slots;
};

// The slot of a font's code, or the free slot where it belongs.
std::size_t code_slot(const FontTexts& f, std::uint32_t code) {
  std::size_t at = spread(code, f.slots.size());
  while (f.slots[at].entry != nullptr && f.slots[at].code != code) at = (at + 1) & (f.slots.size() - 1);
  return at;
}

// The font's slots doubled (or first made), its entries placed anew.
void grow_codes(FontTexts& f) {
  std::vector<FontTexts::Slot> old = std::move(f.slots);
  f.slots.assign(old.empty() ? kFirstCodeSlots : 2 * old.size(), FontTexts::Slot{});
  for (const FontTexts::Slot& slot : old) {
    if (slot.entry != nullptr) f.slots[code_slot(f, slot.code)] = slot;
  }
}

// A page's look-up of a glyph's text by the very string of its font name (which the
// glyphs of one font share) and its code; slots of earlier pages are told apart by their
// page's stamp, so that no page clears the table.
struct PageSlot {
  const void* name = nullptr;
  std::uint32_t code = 0;
  std::uint32_t stamp = 0;           // the page that filled it; 0: never filled
  const GlyphText* facts = nullptr;
};

}  // namespace

// A document's glyph texts by font identity and code: what a code stands for depends on
// its font alone, which no page changes; and the look-up table of the page being read.
struct GlyphTextCache::Store {
  std::unordered_map<const Font*, FontTexts> fonts;
  std::size_t entries = 0;
  std::string scratch;
  std::vector<PageSlot> page_slots;
  std::uint32_t stamp = 0;  // the page being read
  std::size_t page_used = 0;
};

GlyphTextCache::GlyphTextCache() : store_(std::make_unique<Store>()) {}
GlyphTextCache::~GlyphTextCache() = default;
GlyphTextCache::GlyphTextCache(GlyphTextCache&&) noexcept = default;
GlyphTextCache& GlyphTextCache::operator=(GlyphTextCache&&) noexcept = default;

namespace {

// Readies the document's table for a page: fonts no page holds any more are let go with
// their texts (no later page can show them, and a long document need not keep every
// page's own fonts), a table grown past its bound starts afresh, and the page's look-up
// table starts empty.
void begin_page(GlyphTextCache::Store& store) {
  if (store.entries > kMaxKeptGlyphTexts) {
    store.fonts.clear();
    store.entries = 0;
  }
  std::erase_if(store.fonts, [&](const auto& held) {
    const FontTexts& f = held.second;
    if (f.font == nullptr || f.font.use_count() > 1) return false;
    store.entries -= f.entries.size();
    return true;
  });
  store.page_used = 0;
  if (++store.stamp == 0) {  // stamps wrapped: every slot is cleared once
    std::fill(store.page_slots.begin(), store.page_slots.end(), PageSlot{});
    store.stamp = 1;
  }
}

// The font's texts in the document's table, made when the font is first met.
FontTexts& texts_of_font(GlyphTextCache::Store& store, const std::shared_ptr<const Font>& font) {
  auto [at, added] = store.fonts.try_emplace(font.get());
  if (added) at->second.font = font;
  return at->second;
}

// The text of one code of the font, decoded when first asked for.
const GlyphText& text_of_code(GlyphTextCache::Store& store, FontTexts& font, std::uint32_t code) {
  if (font.slots.empty()) grow_codes(font);
  std::size_t at = code_slot(font, code);
  if (font.slots[at].entry != nullptr) return font.slots[at].entry->facts;
  if (2 * (font.entries.size() + 1) > font.slots.size()) {
    grow_codes(font);
    at = code_slot(font, code);
  }
  TextEntry& e = font.entries.emplace_back();
  fill_entry(e, font.font.get(), code, store.scratch);
  font.slots[at] = FontTexts::Slot{code, &e};
  ++store.entries;
  return e.facts;
}

// The texts of a page's glyphs by font name and code, found in the document's table: a
// page shows its few hundred distinct glyphs thousands of times, and looks each up there
// once. Views of the texts stay valid while the page is read (the document's table lets
// nothing go before the next page); the glyphs it is asked about (and so their font
// names) live at least as long. One page is read at a time.
class GlyphTexts {
 public:
  GlyphTexts(const FontMap& fonts, GlyphTextCache& document)
      : fonts_(fonts), store_(document.store()) {
    begin_page(store_);
    stamp_ = store_.stamp;
    if (store_.page_slots.empty()) grow();
    held_slots();
  }
  GlyphTexts(const GlyphTexts&) = delete;
  GlyphTexts& operator=(const GlyphTexts&) = delete;

  // The text of a glyph shown without an ActualText span.
  const GlyphText& of(const Glyph& g) {
    // The font itself is found only for a glyph not met before. Two equal names held
    // apart find the same font and the same entries.
    const void* name = &g.style.font.str();
    std::size_t at = find_slot(name, g.code);
    if (slots_[at].stamp == stamp_) return *slots_[at].facts;
    if (2 * (store_.page_used + 1) > mask_ + 1) {
      grow();
      at = find_slot(name, g.code);
    }
    slots_[at] = PageSlot{name, g.code, stamp_, &text_of_code(store_, font_named(g.style.font, name), g.code)};
    ++store_.page_used;
    return *slots_[at].facts;
  }

 private:
  // The document's texts of the font the page knows by this name; the glyphs of a run
  // share one name, so the last one found is known by identity.
  FontTexts& font_named(const FontName& font, const void* name) {
    if (name != last_name_ || last_font_ == nullptr) {
      const auto it = fonts_.fonts.find(std::string_view(font));
      last_font_ = &texts_of_font(store_, it == fonts_.fonts.end() ? std::shared_ptr<const Font>() : it->second);
      last_name_ = name;
    }
    return *last_font_;
  }

  // The page's slots as the hot path reads them, without going through the store.
  void held_slots() {
    slots_ = store_.page_slots.data();
    mask_ = store_.page_slots.size() - 1;
  }

  std::size_t slot_of(const void* name, std::uint32_t code) const {
    const std::uint64_t key = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) << 16) ^ code;
    return spread(key, mask_ + 1);
  }

  // The slot holding the glyph's text this page, or the free slot where it belongs.
  std::size_t find_slot(const void* name, std::uint32_t code) const {
    std::size_t at = slot_of(name, code);
    while (slots_[at].stamp == stamp_ && !(slots_[at].name == name && slots_[at].code == code)) {
      at = (at + 1) & mask_;
    }
    return at;
  }

  // The page's slots doubled (or first made), this page's entries placed anew.
  void grow() {
    std::vector<PageSlot> old = std::move(store_.page_slots);
    store_.page_slots.assign(old.empty() ? kFirstPageSlots : 2 * old.size(), PageSlot{});
    held_slots();
    for (const PageSlot& slot : old) {
      if (slot.stamp == store_.stamp) slots_[find_slot(slot.name, slot.code)] = slot;
    }
  }

  const FontMap& fonts_;
  GlyphTextCache::Store& store_;
  PageSlot* slots_ = nullptr;
  std::size_t mask_ = 0;
  std::uint32_t stamp_ = 0;  // the page's
  const void* last_name_ = nullptr;
  FontTexts* last_font_ = nullptr;
};

// A page's glyph texts in the document's table when one is given, else in a table of
// this page's own.
class PageTexts {
 public:
  PageTexts(const FontMap& fonts, GlyphTextCache* document)
      : own_(document ? std::nullopt : std::make_optional<GlyphTextCache>()),
        texts_(fonts, document ? *document : *own_) {}
  GlyphTexts& texts() { return texts_; }

 private:
  std::optional<GlyphTextCache> own_;
  GlyphTexts texts_;
};

// A span's text with its controls dropped, as a text of the line's own. Rare, and kept
// out of the hot loop of decode_items.
[[gnu::noinline]] std::string_view kept_without_controls(std::string_view text, OwnedTexts& owned) {
  std::string kept(text);
  drop_controls(kept);
  return owned.keep(std::move(kept));
}

// The line's glyphs in visual order along the baseline (anchored glyphs share their
// host's position), or in the order they were written where that runs along it, each
// with its text. `written` tells which.
std::vector<LineItem> decode_items(std::span<const Placed* const> glyphs, GlyphTexts& texts,
                                   OwnedTexts& owned, bool& written) {
  std::vector<const Placed*> order(glyphs.begin(), glyphs.end());
  // Settled by the first glyph that paints, in most lines the first.
  const bool invisible =
      std::all_of(glyphs.begin(), glyphs.end(), [](const Placed* p) { return paints_nothing(*p->glyph); });
  written = false;
  if (invisible && order.size() >= 2) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Placed* a, const Placed* b) { return a->index < b->index; });
    written = written_along(order);
  }
  if (!written) {
    // Glyphs grouped on one baseline come sorted along it already.
    layout::stable_sort_runs(order, [](const Placed* a, const Placed* b) { return total_less(a->u, b->u); });
  }
  std::vector<LineItem> items(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Placed* p = order[i];
    LineItem& item = items[i];
    item.placed = p;
    if (p->actual_text) {
      // The glyphs a line is drafted from stand unchanged until its draft is finished, so
      // a span's text is viewed where the glyph holds it; only one with controls to drop
      // becomes a text of the line's own.
      std::string_view text = *p->actual_text;
      if (has_controls(text)) text = kept_without_controls(text, owned);
      item.facts = facts_of(text, true);
      item.from_actual_text = true;
    } else {
      item.facts = texts.of(*p->glyph);
    }
  }
  return items;
}

// Walks a line's items in visual order into pieces: infers spaces from gaps, merges hamza
// letters drawn on their own into the letter they sit on, and tells letters from marks.
// Pieces stay in the order they stand on the page; which way a letter and its marks read
// is settled when the line's text is assembled.
class PieceWalker {
 public:
  // `written`: the items are in the order they were written, which may step back a little
  // where boxes overlap, so no painted space counts as covered.
  PieceWalker(std::span<LineItem> items, OwnedTexts& owned, bool written, DebugFlag& debug)
      : items_(items), owned_(owned), debug_(debug), written_(written) {
    bool paints_spaces = false;
    double narrowest = std::numeric_limits<double>::infinity();  // of the painted spaces, in ems
    for (const LineItem& item : items) {
      if (!item.facts.white) continue;
      paints_spaces = true;
      const Glyph& g = *item.placed->glyph;
      if (is_wide(g) && g.style.size > 0) narrowest = std::fmin(narrowest, std::fabs(g.width) / g.style.size);
    }
    // A line that paints its own spaces needs a wider gap before one is inferred, but never
    // wider than most of a space it paints (a producer may leave out the space at a change
    // of direction and round positions to whole points).
    gap_factor_ = paints_spaces ? kPaintedSpaceGap : kInferredSpaceGap;
    if (std::isfinite(narrowest)) {
      gap_factor_ = std::fmin(gap_factor_, std::fmax(kInferredSpaceGap, kPaintedSpaceShare * narrowest));
    }
    pieces_.reserve(items.size() + items.size() / 4);
  }

  void walk() {
    for (std::size_t i = 0; i < items_.size(); ++i) step(i);
  }

  std::vector<Piece>& pieces() { return pieces_; }
  std::size_t unresolved() const { return unresolved_; }
  // Whether some piece holds a character of the right-to-left ranges. A piece a hamza
  // merge takes away leaves its letter in the merged piece, so every piece ever made counts.
  bool has_rtl() const { return has_rtl_; }
  // The bytes of the pieces' texts.
  std::size_t bytes() const { return bytes_; }

 private:
  // A painted space that the next glyph covers more than half of: a producer's space
  // glyph under a hyphen or sign (XeTeX writes one inside numbers), not a gap a reader
  // sees. Items in the order written may step back where boxes overlap: none is covered.
  bool covered(std::size_t i) const {
    if (written_) return false;
    const Glyph& g = *items_[i].placed->glyph;
    if (!is_wide(g)) return false;
    for (std::size_t j = i + 1; j < items_.size(); ++j) {
      const Glyph& n = *items_[j].placed->glyph;
      if (items_[j].facts.white || !is_wide(n)) continue;
      return along_start(n) < along_start(g) + kCoveredSpace * std::fabs(g.width);
    }
    return false;
  }

  void step(std::size_t i) {
    LineItem& item = items_[i];
    const Glyph& g = *item.placed->glyph;
    const double start = along_start(g);
    const bool wide = is_wide(g);

    const GlyphText& facts = item.facts;
    // Ghosts (the silent glyphs of an ActualText span, explicit U+FFFD) keep their place.
    if (facts.ghost) {
      if (wide) reach(start + g.width, true);
      return;
    }
    if (!facts.resolved) ++unresolved_;
    const bool is_mark = facts.mark;
    // A glyph with an advance reaches its end; a zero-advance letter (the first part of a
    // ligature drawn at its origin) reaches its origin; a zero-advance mark reaches
    // nothing, so that a mark standing in the gap before a word cannot swallow the space
    // in front of it.
    const bool takes_room = wide || !is_mark;
    const double reached = wide ? start + g.width : start;
    if (facts.white && covered(i)) {
      reach(reached, wide);
      return;
    }
    // Where the last glyph has no advance, where its ink ends is not known (a font whose
    // widths are missing draws a whole run at one point): no gap is measured from it.
    if (takes_room && seen_ && sure_of_end_) infer_space(start, g.style.size);
    if (takes_room) reach(reached, wide);
    if (item.placed->anchored && facts.white) return;
    if (pending_ && wide && merge_hamza(item)) return;

    const PieceKind kind = is_mark && last_was_letter_ ? PieceKind::Mark
                           : facts.white               ? PieceKind::Space
                                                       : PieceKind::Letter;
    pieces_.emplace_back(facts.text, item.from_actual_text, kind, facts.script, facts.single);
    counted(pieces_.back());
    if (kind == PieceKind::Letter) last_was_letter_ = !is_mark;
    if (kind == PieceKind::Space) last_was_letter_ = false;
    pending_.reset();
    if (!wide) note_hamza(pieces_.back().text, pieces_.size() - 1);
  }

  // A piece just made counts towards the line's direction and length.
  void counted(const Piece& piece) {
    has_rtl_ = has_rtl_ || piece.script.rtl_char;
    bytes_ += piece.text.size();
  }

  // The furthest along-baseline position reached so far moves on to `end` (a NaN
  // comparison keeps the previous one).
  void reach(double end, bool by_advance) {
    previous_end_ = seen_ ? later_end(previous_end_, end) : end;
    seen_ = true;
    sure_of_end_ = by_advance;
  }

  void infer_space(double start, double size) {
    const double gap = start - previous_end_;
    const bool after_space = !pieces_.empty() && !pieces_.back().from_actual_text &&
                             pieces_.back().text == " ";
    if (!after_space && gap > gap_factor_ * size) {
      pieces_.push_back(inferred_space());
      counted(pieces_.back());
      last_was_letter_ = false;
    }
  }

  // A hamza letter drawn as its own zero-advance glyph joins the letter it sits on.
  bool merge_hamza(LineItem& item) {
    const std::string_view text = item.facts.text;
    std::optional<std::string> merged;
    if (text.find(pending_->letter) != std::string::npos) {
      merged = std::string(text);  // the precomposed letter was drawn twice
    } else if (count_occurrences(text, pending_->base) == 1) {
      merged = std::string(text);
      merged->replace(merged->find(pending_->base), pending_->base.size(), pending_->letter);
    }
    if (!merged) return false;
    if (debug_.on()) {
      const std::string at = pending_->index < pieces_.size()
                                 ? "Some(" + debug_quote(pieces_[pending_->index].text) + ")"
                                 : "None";
      write_stderr("MERGE slot=" + std::to_string(pending_->index) + " at_slot=" + at +
                   " host=" + debug_quote(text) + " -> " + debug_quote(*merged) +
                   " len=" + std::to_string(pieces_.size()) + "\n");
    }
    if (pending_->index < pieces_.size()) {
      bytes_ -= pieces_[pending_->index].text.size();
      pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(pending_->index));
    }
    // The item is not read again: it keeps the merged text for the piece.
    item.facts.text = owned_.keep(std::move(*merged));
    pieces_.push_back(Piece{item.facts.text, false, PieceKind::Letter});
    counted(pieces_.back());
    last_was_letter_ = true;
    pending_.reset();
    return true;
  }

  // A zero-advance letter that is a base letter with a hamza or madda waits for the wide
  // letter it is drawn on.
  void note_hamza(std::string_view text, std::size_t index) {
    const auto c = single_cp(text);
    if (!c) return;
    const auto bm = base_and_mark(*c);
    if (!bm) return;
    PendingHamza h;
    append_utf8(h.letter, *c);
    append_utf8(h.base, bm->first);
    h.index = index;
    pending_ = std::move(h);
  }

  std::span<LineItem> items_;
  OwnedTexts& owned_;
  DebugFlag& debug_;
  std::vector<Piece> pieces_;
  bool written_ = false;
  double gap_factor_ = kInferredSpaceGap;
  double previous_end_ = 0;
  bool seen_ = false;
  bool sure_of_end_ = true;
  bool last_was_letter_ = false;
  std::optional<PendingHamza> pending_;
  std::size_t unresolved_ = 0;
  bool has_rtl_ = false;
  std::size_t bytes_ = 0;
};

// Writes a piece's characters at `w`, turned around when `reversed`; returns the end.
char32_t* put_piece(char32_t* w, const Piece& piece, bool reversed) {
  // One character reads the same either way, and is known without decoding.
  if (piece.single != 0) {
    *w = piece.single;
    return w + 1;
  }
  char32_t* const at = w;
  const std::string_view text = piece.text;
  for (std::size_t i = 0; i < text.size();) *w++ = next_utf8(text, i);
  if (reversed) std::reverse(at, w);
  return w;
}

// The bytes of the pieces' texts.
std::size_t text_bytes(std::span<const Piece> pieces) {
  std::size_t bytes = 0;
  for (const Piece& p : pieces) bytes += p.text.size();
  return bytes;
}

// Whether the piece at i is a letter that marks follow.
bool takes_marks(std::span<const Piece> pieces, std::size_t i) {
  return pieces[i].kind == PieceKind::Letter && i + 1 < pieces.size() &&
         pieces[i + 1].kind == PieceKind::Mark;
}

// The pieces as a visual string: each right-to-left letter with the marks that follow it
// is turned around (the marks then precede it, and the line's reordering puts them back
// after it), and so is a piece of several right-to-left characters (a ligature's text is
// in logical order). With `as_written`, the pieces are taken as they stand: the line was
// laid out in reading order already.
// `bytes` is the bytes of the pieces' texts: a UTF-8 byte makes at most one character, so
// they bound the string, which is then written without growing.
std::u32string assemble(std::span<const Piece> pieces, bool as_written, std::size_t bytes) {
  std::u32string out(bytes, U'\0');
  char32_t* w = out.data();
  std::size_t i = 0;
  while (i < pieces.size()) {
    // Most pieces are one character that no mark follows: written as it is.
    if (pieces[i].single != 0 && !takes_marks(pieces, i)) {
      *w++ = pieces[i++].single;
      continue;
    }
    std::size_t j = i + 1;
    if (pieces[i].kind == PieceKind::Letter) {
      while (j < pieces.size() && pieces[j].kind == PieceKind::Mark) ++j;
    }
    const bool rtl = !as_written && pieces[i].script.reads_rtl;
    if (rtl && j > i + 1) {
      for (std::size_t k = j; k-- > i;) w = put_piece(w, pieces[k], true);
    } else {
      for (std::size_t k = i; k < j; ++k) {
        w = put_piece(w, pieces[k], !as_written && pieces[k].script.reads_rtl);
      }
    }
    i = j;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

// ---- what a line tells about its own reading -------------------------------------------

constexpr char32_t kAlef = 0x0627;
constexpr char32_t kLam = 0x0644;
constexpr char32_t kTehMarbuta = 0x0629;
constexpr char32_t kAlefMaksura = 0x0649;

enum class Strong : std::int8_t { None = 0, Rtl = 1, Ltr = -1 };

// strong_direction of a character beyond ASCII and the basic Arabic letters.
Strong strong_direction_by_property(char32_t c) {
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
      return Strong::Rtl;
    case U_LEFT_TO_RIGHT:
      return Strong::Ltr;
    default:
      return Strong::None;
  }
}

// Asked of every character of a line, several times: the common characters are answered
// here, inline, without a property lookup.
inline Strong strong_direction(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= U'a' && (c | 0x20) <= U'z') ? Strong::Ltr : Strong::None;
  if (c >= kFirstArabicLetter && c <= kLastArabicLetter) return c == kTatweel ? Strong::None : Strong::Rtl;
  return strong_direction_by_property(c);
}

// The letters of the basic Arabic block, tatweel and the harakat left out.
inline bool is_basic_letter(char32_t c) { return (c >= 0x0621 && c <= 0x063A) || (c >= 0x0641 && c <= 0x064A); }

// The base letter of a presentation form, or 0.
char32_t folded_letter(char32_t c) { return arabic_letter(c).value_or(0); }

// The base Arabic letter a character stands for (presentation forms folded), or 0; inline
// for the basic letters, as it is asked of every character of a line.
inline char32_t base_letter(char32_t c) {
  if (is_basic_letter(c)) return c;
  if (is_presentation_form(c)) return folded_letter(c);
  return 0;
}

// Common short words of Arabic prose whose letters turned around spell no common word.
constexpr std::array<std::u32string_view, 43> kFunctionWords = {
    U"\u0641\u064A",                    // في
    U"\u0645\u0646",                    // من
    U"\u0639\u0644\u0649",              // على
    U"\u0625\u0644\u0649",              // إلى
    U"\u0627\u0644\u0649",              // الى
    U"\u0639\u0646",                    // عن
    U"\u0623\u0646",                    // أن
    U"\u0625\u0646",                    // إن
    U"\u0647\u0630\u0627",              // هذا
    U"\u0647\u0630\u0647",              // هذه
    U"\u0630\u0644\u0643",              // ذلك
    U"\u062A\u0644\u0643",              // تلك
    U"\u0627\u0644\u062A\u064A",        // التي
    U"\u0627\u0644\u0630\u064A",        // الذي
    U"\u0643\u0627\u0646",              // كان
    U"\u0643\u0627\u0646\u062A",        // كانت
    U"\u0642\u0627\u0644",              // قال
    U"\u0644\u0627",                    // لا
    U"\u0648\u0644\u0627",              // ولا
    U"\u0625\u0644\u0627",              // إلا
    U"\u0647\u0648",                    // هو
    U"\u0647\u064A",                    // هي
    U"\u0642\u062F",                    // قد
    U"\u062B\u0645",                    // ثم
    U"\u0628\u064A\u0646",              // بين
    U"\u0623\u0648",                    // أو
    U"\u0645\u0639",                    // مع
    U"\u062D\u062A\u0649",              // حتى
    U"\u0644\u0646",                    // لن
    U"\u0628\u0639\u062F",              // بعد
    U"\u0642\u0628\u0644",              // قبل
    U"\u0639\u0646\u062F",              // عند
    U"\u0625\u0630\u0627",              // إذا
    U"\u0644\u0643\u0646",              // لكن
    U"\u0643\u0645\u0627",              // كما
    U"\u0645\u062B\u0644",              // مثل
    U"\u062D\u064A\u062B",              // حيث
    U"\u063A\u064A\u0631",              // غير
    U"\u0645\u0646\u0630",              // منذ
    U"\u062E\u0644\u0627\u0644",        // خلال
    U"\u0641\u064A\u0647",              // فيه
    U"\u0645\u0646\u0647",              // منه
    U"\u0639\u0644\u064A\u0647",        // عليه
};

// The longest of the short words.
constexpr std::size_t kLongestFunctionWord = 4;

// A word of at most kLongestFunctionWord basic Arabic letters packed into one number:
// its length, then each letter's offset in the block (six bits each); 0 for any other.
// `turned` packs its letters from the last.
constexpr std::uint32_t word_key(std::u32string_view w, bool turned) {
  if (w.empty() || w.size() > kLongestFunctionWord) return 0;
  std::uint32_t key = static_cast<std::uint32_t>(w.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    const char32_t c = turned ? w[w.size() - 1 - k] : w[k];
    if (c < kFirstArabicLetter || c > kLastArabicLetter) return 0;
    key = (key << 6) | static_cast<std::uint32_t>(c - (kFirstArabicLetter - 1));
  }
  return key;
}

// The short words' keys, sorted for a binary search.
constexpr std::array<std::uint32_t, kFunctionWords.size()> kFunctionWordKeys = [] {
  std::array<std::uint32_t, kFunctionWords.size()> keys{};
  for (std::size_t i = 0; i < kFunctionWords.size(); ++i) keys[i] = word_key(kFunctionWords[i], false);
  std::sort(keys.begin(), keys.end());
  return keys;
}();

static_assert(kFunctionWordKeys.front() != 0, "every short word packs into a key");
static_assert(std::adjacent_find(kFunctionWordKeys.begin(), kFunctionWordKeys.end()) ==
                  kFunctionWordKeys.end(),
              "the short words are distinct");

bool is_function_key(std::uint32_t key) {
  return key != 0 && std::binary_search(kFunctionWordKeys.begin(), kFunctionWordKeys.end(), key);
}

bool is_function_word(std::u32string_view w) { return is_function_key(word_key(w, false)); }

bool is_function_word_turned(std::u32string_view w) { return is_function_key(word_key(w, true)); }

// What a line says about how it should be read, gathered while it is drafted and weighed
// with what the lines around it say before it is finished.
struct LineEvidence {
  std::uint32_t strong_rtl = 0;  // characters of strong right-to-left direction
  std::uint32_t strong_ltr = 0;  // characters of strong left-to-right direction
  Strong leftmost = Strong::None;   // direction of the leftmost strong character
  Strong rightmost = Strong::None;  // direction of the rightmost one
  // Word shapes that only the order as written (logical) makes Arabic, and those that
  // only the turned-around order (visual) does.
  std::uint32_t as_written = 0;
  std::uint32_t turned = 0;
  // Percent signs standing where the bidirectional algorithm puts them and where producers
  // laying numbers out as units keep them; ranges standing as written and turned around.
  std::uint32_t unicode_numbers = 0;
  std::uint32_t unit_numbers = 0;
  std::uint32_t ranges_kept = 0;
  std::uint32_t ranges_turned = 0;
};

// What a word's shape is judged by, gathered letter by letter without keeping the word:
// its length, its first letters (all of a short word's) and its last two.
struct WordLetters {
  std::array<char32_t, kLongestFunctionWord> head{};
  char32_t last = 0;
  char32_t before_last = 0;
  std::size_t size = 0;

  void add(char32_t c) {
    if (size < head.size()) head[size] = c;
    before_last = last;
    last = c;
    ++size;
  }
  // The whole word when it is no longer than the common short words, else empty (which
  // is none of them).
  std::u32string_view short_word() const {
    return size <= head.size() ? std::u32string_view(head.data(), size) : std::u32string_view();
  }
};
static_assert(kShortestJudgedWord >= 2 && kShortestJudgedWord <= kLongestFunctionWord,
              "a judged word's first two letters are kept");

// Weighs the Arabic words of a visual string one way and the other: the article at a
// word's start, teh marbuta and alef maksura at its end, and common short words. A word
// holding any other letter (a wrongly mapped glyph) is not weighed.
void weigh_word_shapes(std::u32string_view s, LineEvidence& e) {
  WordLetters word;
  bool clean = true;
  auto judge = [&] {
    if (word.size > 0 && clean) {
      if (is_function_word(word.short_word())) ++e.as_written;
      if (is_function_word_turned(word.short_word())) ++e.turned;
      if (word.size >= kShortestJudgedWord) {
        if (word.head[0] == kAlef && word.head[1] == kLam) ++e.as_written;
        if (word.last == kAlef && word.before_last == kLam) ++e.turned;
        if (word.last == kTehMarbuta || word.last == kAlefMaksura) ++e.as_written;
        if (word.head[0] == kTehMarbuta || word.head[0] == kAlefMaksura) ++e.turned;
      }
    }
    word = WordLetters{};
    clean = true;
  };
  for (char32_t c : s) {
    // A basic letter, the common case, is neither a mark nor tatweel, and its own base.
    if (is_basic_letter(c)) {
      word.add(c);
      continue;
    }
    if (is_mark_char(c) || c == kTatweel) continue;
    if (const char32_t b = base_letter(c)) {
      word.add(b);
    } else if (is_white(c) || !u_isalpha(static_cast<UChar32>(c))) {
      judge();
    } else {
      clean = false;  // another letter inside the word
    }
  }
  judge();
}

bool is_percent(char32_t c) { return c == U'%' || c == 0x066A || c == 0x2030; }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The number of ASCII digits of s starting at i, and their value (saturating).
std::pair<std::size_t, std::uint64_t> digits_at(std::u32string_view s, std::size_t i) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (i + n < s.size() && is_ascii_digit(s[i + n])) {
    if (value < kValueCap) value = value * 10 + (s[i + n] - U'0');
    ++n;
  }
  return {n, value};
}

bool joins_numbers(char32_t c) {
  return c == U'-' || c == U'.' || c == U',' || c == U'/' || c == U':' || is_ascii_digit(c);
}

// Where a line's percent signs and ranges stand. Read right to left, "78%" is laid out by
// the bidirectional algorithm as "%78" after Arabic words and kept as "78%" by producers
// that lay numbers out as units. A range of two numbers of as many digits, written
// rising, stands rising where numbers are units and falling where the hyphen between
// them is a neutral.
void weigh_numbers(std::u32string_view s, LineEvidence& e) {
  // Most lines hold neither a percent sign nor a hyphen: one plain look settles them.
  if (std::none_of(s.begin(), s.end(), [](char32_t c) { return c == U'-' || is_percent(c); })) return;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool digit_before = i > 0 && is_ascii_digit(s[i - 1]);
    const bool digit_after = i + 1 < n && is_ascii_digit(s[i + 1]);
    if (is_percent(s[i]) && digit_before != digit_after) {
      ++(digit_after ? e.unicode_numbers : e.unit_numbers);
      continue;
    }
    if (s[i] != U'-' || !digit_before || !digit_after) continue;
    std::size_t a = i;
    while (a > 0 && is_ascii_digit(s[a - 1])) --a;
    const auto [left_len, left] = digits_at(s, a);
    const auto [right_len, right] = digits_at(s, i + 1);
    const std::size_t end = i + 1 + right_len;
    if (left_len != right_len || left == right) continue;
    if ((a > 0 && joins_numbers(s[a - 1])) || (end < n && joins_numbers(s[end]))) continue;
    ++(left < right ? e.ranges_kept : e.ranges_turned);
  }
}

bool is_latin_or_digit(char32_t c) {
  return is_ascii_digit(c) || (c < 0x0250 && strong_direction(c) == Strong::Ltr);
}

// The Arabic letters of the word that starts at s[i] and runs in direction `step`, or 0
// when the word is elongated with tatweel (an abbreviation written onto what follows) or
// runs on into a Latin letter (wrongly mapped glyphs inside one word).
std::size_t arabic_word_length(std::u32string_view s, std::size_t i, int step) {
  std::size_t letters = 0;
  for (std::size_t k = i; k < s.size(); k = step > 0 ? k + 1 : k - 1) {
    if (s[k] == kTatweel) return 0;
    if (base_letter(s[k]) != 0) {
      ++letters;
    } else if (is_latin_or_digit(s[k])) {
      return 0;
    } else if (!is_mark_char(s[k])) {
      break;
    }
    if (step < 0 && k == 0) break;
  }
  return letters;
}

// The Latin letters and digits of the run that starts at s[i] and runs in direction
// `step`, or 0 when it runs on into an Arabic letter (it lies inside an Arabic word).
std::size_t latin_run(std::u32string_view s, std::size_t i, int step) {
  std::size_t n = 0;
  for (std::size_t k = i; k < s.size(); k = step > 0 ? k + 1 : k - 1) {
    if (is_latin_or_digit(s[k])) {
      ++n;
    } else if (base_letter(s[k]) != 0) {
      return 0;
    } else {
      break;
    }
    if (step < 0 && k == 0) break;
  }
  return n;
}

// A Latin word or a number touching an Arabic word of two or more letters with no space
// between lost the space at a change of direction (Word sets it at the far end of the
// left-to-right run, pango may drop it): one is put back. A one-letter prefix (wa, fa,
// bi, li, ka) is written onto the next word by rule and stays so.
void separate_scripts(std::u32string& s) {
  // Most Arabic lines hold no Latin letter or digit at all: nothing to separate.
  if (std::none_of(s.begin(), s.end(), is_latin_or_digit)) return;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const bool latin_then_arabic = is_latin_or_digit(s[i - 1]) && base_letter(s[i]) != 0;
    const bool arabic_then_latin = base_letter(s[i - 1]) != 0 && is_latin_or_digit(s[i]);
    if (!latin_then_arabic && !arabic_then_latin) continue;
    const std::size_t letters =
        latin_then_arabic ? arabic_word_length(s, i, +1) : arabic_word_length(s, i - 1, -1);
    // The Latin side must be a word or a number of its own too: a lone Latin letter among
    // Arabic letters is a wrongly mapped glyph of the word, not a word.
    const std::size_t at = latin_then_arabic ? i - 1 : i;
    const std::size_t latin = latin_then_arabic ? latin_run(s, i - 1, -1) : latin_run(s, i, +1);
    if (letters >= kSeparatedWord && latin > 0 && (latin >= kSeparatedWord || is_ascii_digit(s[at]))) {
      s.insert(s.begin() + static_cast<std::ptrdiff_t>(i++), U' ');
    }
  }
}

// The strong letters of a line, word by word. Latin letters inside a word of Arabic
// letters are wrongly mapped glyphs of that word (or a Latin word written onto a
// one-letter prefix) and take no part in deciding the line's direction.
void weigh_directions(std::u32string_view s, LineEvidence& e) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_white(s[i])) {
      ++i;
      continue;
    }
    // The word's letters of each direction; where it has right-to-left ones, only those
    // count, and then they are its leftmost and rightmost counted letters alike.
    std::size_t j = i;
    std::uint32_t rtl = 0, ltr = 0;
    for (; j < s.size() && !is_white(s[j]); ++j) {
      const Strong d = strong_direction(s[j]);
      if (d == Strong::Rtl) ++rtl;
      if (d == Strong::Ltr) ++ltr;
    }
    if (rtl > 0 || ltr > 0) {
      const Strong counted = rtl > 0 ? Strong::Rtl : Strong::Ltr;
      if (rtl > 0) {
        e.strong_rtl += rtl;
      } else {
        e.strong_ltr += ltr;
      }
      if (e.leftmost == Strong::None) e.leftmost = counted;
      e.rightmost = counted;
    }
    i = j;
  }
}

LineEvidence weigh_line(std::u32string_view visual) {
  LineEvidence e;
  weigh_directions(visual, e);
  if (e.strong_rtl > 0) {
    weigh_word_shapes(visual, e);
    weigh_numbers(visual, e);
  }
  return e;
}

// A line on its way: its pieces in the order they stand, their visual string, what they
// say about the line's reading, and everything of the finished line but its text.
struct LineDraft {
  LineDraft() = default;
  LineDraft(LineDraft&&) = default;
  LineDraft& operator=(LineDraft&&) = default;
  // Not copied: its pieces view its owned texts.
  LineDraft(const LineDraft&) = delete;
  LineDraft& operator=(const LineDraft&) = delete;

  OwnedTexts owned;  // texts of the line's own that pieces view
  std::vector<Piece> pieces;
  std::u32string visual;
  LineEvidence evidence;
  bool has_rtl = false;  // some character lies in the right-to-left ranges
  std::uint8_t rotation = 0;
  Style style;
  double baseline = 0;
  Rect bbox;
  std::size_t unresolved = 0;
  std::size_t glyphs = 0;
};

// How a line is to be read: its paragraph direction, whether its glyphs stand in reading
// order already, and how its producer laid out numbers.
struct LineReading {
  bool rtl = false;
  bool as_written = false;
  bidi::NumberLayout numbers = bidi::NumberLayout::Unicode;
};

std::optional<LineDraft> draft_line(std::span<const Placed* const> glyphs, GlyphTexts& texts,
                                    DebugFlag& debug) {
  if (glyphs.empty()) return std::nullopt;
  bool written = false;
  LineDraft d;
  std::vector<LineItem> items = decode_items(glyphs, texts, d.owned, written);
  PieceWalker walker(items, d.owned, written, debug);
  walker.walk();
  d.pieces = std::move(walker.pieces());
  d.unresolved = walker.unresolved();
  d.has_rtl = walker.has_rtl();
  d.visual = assemble(d.pieces, false, walker.bytes());
  separate_scripts(d.visual);
  d.evidence = weigh_line(d.visual);
  const LineShape shape = line_shape(glyphs);
  d.style = glyphs[dominant_style(glyphs, shape.styles)]->glyph->style;
  d.rotation = glyphs.front()->glyph->rotation;
  d.baseline = glyphs.front()->glyph->y;
  d.bbox = shape.bbox;
  d.glyphs = glyphs.size();
  return d;
}

// The paragraph direction a line shows on its own: none of one direction's letters, or
// the other's at both ends, settle it; otherwise the letters of the majority.
bool rtl_by_itself(const LineDraft& d) {
  const LineEvidence& e = d.evidence;
  if (e.strong_rtl == 0 && e.strong_ltr == 0) return d.has_rtl;
  if (e.strong_rtl == 0) return false;
  if (e.strong_ltr == 0) return true;
  if (e.leftmost == Strong::Rtl && e.rightmost == Strong::Rtl) return true;
  return e.strong_rtl >= e.strong_ltr;
}

// How numbers were laid out, from where percent signs and ranges stand: percent signs kept
// after their digits mean units, and then ranges standing as written mean whole numbers
// as units; ranges standing as written without percent signs mean so too.
bidi::NumberLayout number_layout(std::uint32_t percent_moved, std::uint32_t percent_kept,
                                 std::uint32_t ranges_kept, std::uint32_t ranges_turned) {
  if (percent_kept > percent_moved) {
    return ranges_turned > ranges_kept ? bidi::NumberLayout::DigitRuns : bidi::NumberLayout::Units;
  }
  if (percent_kept == percent_moved && ranges_kept > ranges_turned) return bidi::NumberLayout::Units;
  return bidi::NumberLayout::Unicode;
}

// Whether a line's own word shapes say it was written in reading order (1), turned
// around as laid out for display (-1), or too little to tell (0).
int order_by_itself(const LineEvidence& e) {
  if (e.as_written >= kOwnOrderVotes && e.turned == 0) return 1;
  if (e.as_written >= kOwnOrderVotes * 2 && e.as_written >= kOrderMajority * e.turned) return 1;
  if (e.turned > e.as_written) return -1;
  return 0;
}

LineReading reading_by_itself(const LineDraft& d) {
  LineReading r;
  r.rtl = rtl_by_itself(d);
  r.as_written = d.has_rtl && order_by_itself(d.evidence) > 0;
  r.numbers = number_layout(d.evidence.unicode_numbers, d.evidence.unit_numbers,
                            d.evidence.ranges_kept, d.evidence.ranges_turned);
  return r;
}

// Paired punctuation that the producer named by the shape it drew rather than by the
// character it stands for: in right-to-left text a mirrored glyph stands for its partner.
constexpr bool is_opening(char32_t c) {
  return c == U'(' || c == U'[' || c == U'{' || c == 0x00AB || c == 0x2039;
}
constexpr bool is_closing(char32_t c) {
  return c == U')' || c == U']' || c == U'}' || c == 0x00BB || c == 0x203A;
}

// The same characters as a list, for looking for any of them without branches.
constexpr std::array<char32_t, 10> kPairedPunctuation = {U'(', U')', U'[', U']', U'{',
                                                         U'}', 0x00AB, 0x00BB, 0x2039, 0x203A};

constexpr bool lists_every_paired_punctuation() {
  std::size_t found = 0;
  for (char32_t c = 0; c <= 0x203A; ++c) found += is_opening(c) || is_closing(c);
  for (const char32_t c : kPairedPunctuation) {
    if (!is_opening(c) && !is_closing(c)) return false;
  }
  return found == kPairedPunctuation.size();
}
static_assert(lists_every_paired_punctuation());

char32_t partner(char32_t c) {
  switch (c) {
    case U'(': return U')';
    case U')': return U'(';
    case U'[': return U']';
    case U']': return U'[';
    case U'{': return U'}';
    case U'}': return U'{';
    case 0x00AB: return 0x00BB;
    case 0x00BB: return 0x00AB;
    case 0x2039: return 0x203A;
    case 0x203A: return 0x2039;
    default: return c;
  }
}

// Brackets and quotation marks of the right-to-left parts of a logical line that open
// towards a space and close towards a word ("الحوسبة )Cloud( هي") were named by the
// shape the producer drew; each is replaced by its partner.
void mend_mirrored_pairs(std::u32string& s, const LineReading& reading) {
  if (std::none_of(s.begin(), s.end(), [](char32_t c) { return is_opening(c) || is_closing(c); })) {
    return;
  }
  const std::vector<std::uint8_t> levels = bidi::resolve_levels(s, reading.rtl, reading.numbers);
  int against = 0, along = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((levels[i] & 1) == 0 || !(is_opening(s[i]) || is_closing(s[i]))) continue;
    const bool space_before = i == 0 || is_white(s[i - 1]);
    const bool space_after = i + 1 == s.size() || is_white(s[i + 1]);
    if (space_before == space_after) continue;
    const bool opens_to_word = is_opening(s[i]) ? space_before : space_after;
    ++(opens_to_word ? along : against);
  }
  if (against <= along) return;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (levels[i] & 1) s[i] = partner(s[i]);
  }
}

// Characters that the steps of finishing a line act on, met anywhere in it.
struct CharactersMet {
  bool paired_punctuation = false;
  bool tatweel = false;
};

// Branch-free, so that the compiler can look at several characters at once.
CharactersMet characters_met(std::u32string_view s) {
  unsigned paired = 0, tatweel = 0;
  for (const char32_t c : s) {
    for (const char32_t p : kPairedPunctuation) paired |= static_cast<unsigned>(c == p);
    tatweel |= static_cast<unsigned>(c == kTatweel);
  }
  return {paired != 0, tatweel != 0};
}

// Whether a string is in NFKC by its characters alone: ASCII, the Arabic letters, digits
// and punctuation, and the harakat, which normalisation leaves as they are; the harakat
// (combining marks) must stand in order of their combining classes, or normalisation
// would reorder them. False where it cannot tell: the normaliser decides.
bool plainly_nfkc(std::u32string_view s) {
  int last_class = 0;
  for (const char32_t c : s) {
    int cls = 0;
    if (c >= kFirstHaraka && c <= kLastHaraka) {
      cls = kFirstHarakaClass + static_cast<int>(c - kFirstHaraka);
    } else if (!(c < 0x80 || c == 0x060C || c == 0x061B || c == 0x061F ||
                 (c >= kFirstArabicLetter && c <= 0x063A) || (c >= kTatweel && c < kFirstHaraka) ||
                 (c >= 0x0660 && c <= 0x066D) || (c >= 0x06F0 && c <= 0x06F9))) {
      return false;
    }
    if (cls != 0 && cls < last_class) return false;
    last_class = cls;
  }
  return true;
}

// NFKC by the normaliser, through UTF-16.
std::u32string normalised_nfkc(const std::u32string& s) {
  const std::u16string units = u32_to_utf16(s);
  const icu::UnicodeString src(false, reinterpret_cast<const UChar*>(units.data()),
                               static_cast<int32_t>(units.size()));
  icu::UnicodeString folded;
  bool normalised = false;
  if (const icu::Normalizer2* n = nfkc()) {
    UErrorCode e = U_ZERO_ERROR;
    // Most lines are in NFKC already: they are taken as they are rather than copied
    // through the normaliser and back.
    if (n->isNormalized(src, e) && U_SUCCESS(e)) return s;
    e = U_ZERO_ERROR;
    n->normalize(src, folded, e);
    normalised = U_SUCCESS(e);
  }
  const icu::UnicodeString& text16 = normalised ? folded : src;
  std::u32string text;
  text.reserve(static_cast<std::size_t>(text16.length()));
  for (int32_t i = 0; i < text16.length();) {
    const UChar32 c = text16.char32At(i);
    text.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return text;
}

}  // namespace

std::u32string nfkc_of(const std::u32string& s) {
  // Most lines are plainly in NFKC: they are taken as they are without a round trip
  // through UTF-16.
  return plainly_nfkc(s) ? s : normalised_nfkc(s);
}

namespace {

// The finished line: its text in logical order, normalised.
std::optional<TextLine> finish_line(LineDraft&& d, const LineReading& reading, DebugFlag& debug) {
  std::u32string text;
  if (reading.as_written) {
    text = assemble(d.pieces, true, text_bytes(d.pieces));
    separate_scripts(text);
    unify_digit_runs(text);
  } else {
    unify_digit_runs(d.visual);
    text = bidi::line_to_logical(d.visual, reading.rtl, reading.numbers);
  }
  // One look at the line tells which of the later steps have anything to do.
  CharactersMet met = characters_met(text);
  if (!reading.as_written && met.paired_punctuation) mend_mirrored_pairs(text, reading);
  // A line plainly in NFKC is kept as it is, without a copy.
  if (!plainly_nfkc(text)) {
    text = normalised_nfkc(text);
    met = characters_met(text);
  }
  if (met.tatweel) drop_inner_tatweel(text);
  std::string result = collapse_white(text);

  if (debug.on() && result.find("\u0625\u0625") != std::string::npos) {
    std::string list = "PIECES: [";
    for (std::size_t i = 0; i < d.pieces.size(); ++i) {
      if (i) list += ", ";
      list += debug_quote(d.pieces[i].text);
    }
    list += "]\n";
    write_stderr(list);
  }

  if (result.empty()) return std::nullopt;
  TextLine line;
  line.text = std::move(result);
  line.style = std::move(d.style);
  line.baseline = d.baseline;
  line.bbox = d.bbox;
  line.unresolved = d.unresolved;
  line.glyphs = d.glyphs;
  line.rtl = d.has_rtl && reading.rtl;
  return line;
}

// ---- reading a page's lines together ---------------------------------------------------

// What the lines of a page say together: how its producer laid out numbers, and for each
// font, rendering mode and baseline direction whether its lines stand in reading order
// already.
struct PageReading {
  bidi::NumberLayout numbers = bidi::NumberLayout::Unicode;
  struct Votes {
    std::string font;
    RenderMode mode = RenderMode::Fill;
    std::uint8_t rotation = 0;
    std::uint32_t as_written = 0;
    std::uint32_t turned = 0;
  };
  std::vector<Votes> orders;  // one per font and rendering mode seen
  // Letters of each direction over the page, and each line's extent across the page.
  std::uint64_t strong_rtl = 0;
  std::uint64_t strong_ltr = 0;
  std::vector<std::pair<double, double>> extents;

  // Where the words of a font's lines say too little, an invisible layer written on a
  // mirrored baseline is an OCR layer's, which writes right-to-left words in reading order.
  bool written_in_order(const Style& s, std::uint8_t rotation) const {
    const bool ocr_like = rotation == 2 && (s.render_mode == RenderMode::Invisible ||
                                            s.render_mode == RenderMode::Clip);
    for (const Votes& v : orders) {
      if (v.font == s.font && v.mode == s.render_mode && v.rotation == rotation) {
        if (v.as_written + v.turned < kGroupOrderVotes) return ocr_like && v.turned <= v.as_written;
        return v.as_written >= kGroupOrderVotes && v.as_written >= kOrderMajority * v.turned;
      }
    }
    return ocr_like;
  }
};

PageReading read_page(std::span<const std::span<const LineDraft>> regions) {
  PageReading page;
  std::uint32_t unicode = 0, units = 0, kept = 0, turned = 0;
  for (const std::span<const LineDraft> drafts : regions) {
  for (const LineDraft& d : drafts) {
    page.strong_rtl += d.evidence.strong_rtl;
    page.strong_ltr += d.evidence.strong_ltr;
    page.extents.emplace_back(d.bbox.x0, d.bbox.x1);
    unicode += d.evidence.unicode_numbers;
    units += d.evidence.unit_numbers;
    kept += d.evidence.ranges_kept;
    turned += d.evidence.ranges_turned;
    if (d.evidence.as_written == 0 && d.evidence.turned == 0) continue;
    auto it = std::find_if(page.orders.begin(), page.orders.end(), [&](const auto& v) {
      return v.font == d.style.font && v.mode == d.style.render_mode && v.rotation == d.rotation;
    });
    if (it == page.orders.end()) {
      page.orders.push_back({d.style.font, d.style.render_mode, d.rotation, 0, 0});
      it = std::prev(page.orders.end());
    }
    it->as_written += d.evidence.as_written;
    it->turned += d.evidence.turned;
  }
  }
  page.numbers = number_layout(unicode, units, kept, turned);
  return page;
}

bool clearly(std::uint64_t a, std::uint64_t b) {
  return static_cast<double>(std::max(a, b)) >= kClearMajority * static_cast<double>(std::min(a, b));
}

// The extent across the page of the column a line stands in: the union of the lines that
// overlap it for at least half of the narrower one's width.
std::pair<double, double> column_of(const LineDraft& d, const PageReading& page) {
  double x0 = d.bbox.x0, x1 = d.bbox.x1;
  for (const auto& [a, b] : page.extents) {
    const double overlap = std::fmin(b, d.bbox.x1) - std::fmax(a, d.bbox.x0);
    const double narrower = std::fmin(b - a, d.bbox.x1 - d.bbox.x0);
    if (!(overlap >= kColumnOverlap * narrower)) continue;
    x0 = std::fmin(x0, a);
    x1 = std::fmax(x1, b);
  }
  return {x0, x1};
}

// The direction a line's alignment in its column shows: a short line flush right and
// ragged on the left ends a right-to-left paragraph (1), the mirror image a left-to-right
// one (-1); a full or centred line shows nothing (0).
int direction_by_alignment(const LineDraft& d, const PageReading& page) {
  const auto [x0, x1] = column_of(d, page);
  const double em = std::fabs(d.style.size) > 0 ? std::fabs(d.style.size) : kFallbackSize;
  const double left_gap = d.bbox.x0 - x0, right_gap = x1 - d.bbox.x1;
  if (right_gap <= kFlushEdge * em && left_gap >= kRaggedEdge * em) return 1;
  if (left_gap <= kFlushEdge * em && right_gap >= kRaggedEdge * em) return -1;
  return 0;
}

// The paragraph direction of each line of a region. A line whose letters all run one way
// settles its own direction. The others (Latin words at both ends of a line of an Arabic
// paragraph, a Latin sentence with an Arabic word, an Arabic paragraph given a
// left-to-right direction because it starts with a Latin word) follow, in this order:
// their own alignment in their column (a paragraph's short last line is flush with the
// side it starts from); the alignment of the region's other lines; right-to-left letters
// at both of their ends; the letters of the region, then of the page, where one
// direction clearly dominates; their own majority.
std::vector<bool> region_directions(std::span<const LineDraft> drafts, const PageReading& page) {
  std::uint64_t rtl = 0, ltr = 0;
  bool mixed = false;  // some line holds letters of both directions
  for (const LineDraft& d : drafts) {
    rtl += d.evidence.strong_rtl;
    ltr += d.evidence.strong_ltr;
    mixed = mixed || (d.evidence.strong_rtl > 0 && d.evidence.strong_ltr > 0);
  }
  // The lines' alignment is only asked for where some line cannot settle its direction.
  std::uint32_t aligned_rtl = 0, aligned_ltr = 0;
  std::vector<int> aligned(drafts.size(), 0);
  for (std::size_t i = 0; mixed && i < drafts.size(); ++i) {
    const LineDraft& d = drafts[i];
    if (d.evidence.strong_rtl + d.evidence.strong_ltr == 0) continue;
    aligned[i] = direction_by_alignment(d, page);
    if (aligned[i] > 0) ++aligned_rtl;
    if (aligned[i] < 0) ++aligned_ltr;
  }
  const bool region_rtl = rtl >= ltr;
  const bool region_clear = clearly(rtl, ltr);
  const bool page_rtl = page.strong_rtl >= page.strong_ltr;
  const bool page_clear = clearly(page.strong_rtl, page.strong_ltr);
  const int region_aligned = aligned_rtl > 0 && aligned_ltr == 0   ? 1
                             : aligned_ltr > 0 && aligned_rtl == 0 ? -1
                                                                   : 0;
  std::vector<bool> out;
  out.reserve(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const LineDraft& d = drafts[i];
    const LineEvidence& e = d.evidence;
    bool line_rtl;
    if (e.strong_rtl == 0 && e.strong_ltr == 0) {
      line_rtl = rtl + ltr > 0 ? region_rtl : d.has_rtl;
    } else if (e.strong_rtl == 0 || e.strong_ltr == 0) {
      line_rtl = e.strong_ltr == 0;
    } else if (aligned[i] != 0) {
      line_rtl = aligned[i] > 0;
    } else if (region_aligned != 0) {
      line_rtl = region_aligned > 0;
    } else if (e.leftmost == Strong::Rtl && e.rightmost == Strong::Rtl) {
      line_rtl = !(region_clear && !region_rtl);
    } else if (region_clear) {
      line_rtl = region_rtl;
    } else if (page_clear) {
      line_rtl = page_rtl;
    } else {
      line_rtl = e.strong_rtl >= e.strong_ltr;
    }
    out.push_back(line_rtl);
  }
  return out;
}

// Finishes the drafted lines of one region with what the page and the region say.
std::vector<TextLine> finish_region(std::vector<LineDraft>& drafts, const PageReading& page,
                                    DebugFlag& debug) {
  const std::vector<bool> directions = region_directions(drafts, page);
  std::vector<TextLine> lines;
  lines.reserve(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    LineDraft& d = drafts[i];
    LineReading r;
    r.rtl = directions[i];
    r.numbers = page.numbers;
    if (d.has_rtl) {
      const int own = order_by_itself(d.evidence);
      r.as_written = own > 0 || (own == 0 && page.written_in_order(d.style, d.rotation));
    }
    if (auto line = finish_line(std::move(d), r, debug)) lines.push_back(std::move(*line));
  }
  return lines;
}

// Pointers to the glyphs given, in their order: lines are built over pointers.
std::vector<const Placed*> pointers_to(std::span<const Placed> glyphs) {
  std::vector<const Placed*> pointed;
  pointed.reserve(glyphs.size());
  for (const Placed& p : glyphs) pointed.push_back(&p);
  return pointed;
}

// Glyphs grouped into lines: the glyphs in line order, each line a slice of them ending
// where `ends` says. The lines are views of one vector, not a vector each.
struct LineGroups {
  std::vector<const Placed*> glyphs;
  std::vector<std::size_t> ends;
};

std::size_t line_count(const LineGroups& groups) { return groups.ends.size(); }

std::span<const Placed* const> line_at(const LineGroups& groups, std::size_t i) {
  const std::size_t start = i == 0 ? 0 : groups.ends[i - 1];
  return std::span<const Placed* const>(groups.glyphs).subspan(start, groups.ends[i] - start);
}

// Whether glyph `p` starts a new line after the glyph at `ref_v`, in a line whose first
// glyph stands at `top_v`, turned by `ref_rot`.
bool starts_new_line(const Placed& p, double top_v, double ref_v, std::uint8_t ref_rot) {
  const double size = p.glyph->style.size;
  // (As fmax against a positive constant: a NaN size takes the constant.)
  const double scaled_tolerance = kBaselineTolerance * size;
  const double scaled_height = kLineHeight * size;
  const double tolerance = scaled_tolerance > kSmallestTolerance ? scaled_tolerance : kSmallestTolerance;
  const double height = scaled_height > kSmallestTolerance ? scaled_height : kSmallestTolerance;
  return p.glyph->rotation != ref_rot || !(std::fabs(p.v - ref_v) <= tolerance) ||
         !(std::fabs(top_v - p.v) <= height);
}

// The glyphs grouped into lines by baseline, top line first, each line by `u`; the lines
// point at the glyphs given.
LineGroups group_line_pointers(std::vector<const Placed*> sorted) {
  LineGroups groups;
  if (sorted.empty()) return groups;
  const auto top_down_along = [](const Placed* a, const Placed* b) {
    if (total_less(b->v, a->v)) return true;
    if (total_less(a->v, b->v)) return false;
    return total_less(a->u, b->u);
  };
  layout::stable_sort_runs(sorted, top_down_along);
  // Each glyph is compared with the one above it in the line, not only with the line's
  // first: scripts set on a cascading baseline (Urdu Nastaliq) step down a word's letters
  // by up to half an em, in steps the tolerance admits. The line's total height is capped
  // at one em so that such steps cannot chain two lines set at the usual spacing.
  double top_v = sorted.front()->v;
  double ref_v = top_v;
  std::uint8_t ref_rot = sorted.front()->glyph->rotation;
  for (std::size_t k = 1; k < sorted.size(); ++k) {
    const Placed* p = sorted[k];
    if (starts_new_line(*p, top_v, ref_v, ref_rot)) {
      groups.ends.push_back(k);
      top_v = p->v;
      ref_rot = p->glyph->rotation;
    }
    ref_v = p->v;
  }
  groups.ends.push_back(sorted.size());
  groups.glyphs = std::move(sorted);
  return groups;
}

// Drafts the lines of a set of glyphs (grouped by baseline), in grouping order.
std::vector<LineDraft> drafts_of(const LineGroups& lines, GlyphTexts& texts, DebugFlag& debug) {
  std::vector<LineDraft> drafts;
  drafts.reserve(line_count(lines));
  for (std::size_t i = 0; i < line_count(lines); ++i) {
    if (auto d = draft_line(line_at(lines, i), texts, debug)) drafts.push_back(std::move(*d));
  }
  return drafts;
}

std::vector<LineDraft> draft_lines(std::span<const Placed> glyphs, GlyphTexts& texts,
                                   DebugFlag& debug) {
  return drafts_of(group_line_pointers(pointers_to(glyphs)), texts, debug);
}

// The same for glyphs given by pointer; the lines hold the pointers, no glyph is copied.
std::vector<LineDraft> draft_lines(std::vector<const Placed*> glyphs, GlyphTexts& texts,
                                   DebugFlag& debug) {
  return drafts_of(group_line_pointers(std::move(glyphs)), texts, debug);
}

bool is_number_glyph_text(std::string_view t) {
  const std::optional<char32_t> c = single_cp(t);
  return c && (digit_set(*c) >= 0 || *c == U'.' || *c == U',' || *c == U':' || *c == U'/' ||
               *c == 0x066B || *c == 0x066C);
}

// Glyphs drawn with a mirrored text matrix (the baseline running leftwards while the
// glyphs stay upright) on the baseline of upright glyphs. OCR layers write each
// right-to-left word so, its characters in reading order, beside left-to-right words
// written plainly; such a glyph is placed as the upright glyph it covers, so that the
// line reads as any other line set in visual order. A number inside a mirrored run is
// written in reading order too: its digits are put back left to right, as a number
// shows. A turned glyph is a changed copy of the page's glyph, kept in `turned_glyphs`,
// which must outlive the placed glyphs.
void unmirror_runs(std::span<Placed> glyphs, const FontMap& fonts,
                   std::vector<Glyph>& turned_glyphs) {
  const auto mirrored = static_cast<std::size_t>(std::count_if(
      glyphs.begin(), glyphs.end(), [](const Placed& p) { return p.glyph->rotation == 2; }));
  if (mirrored == 0) return;
  std::vector<std::pair<double, double>> upright;  // (v, size) of upright glyphs
  for (const Placed& p : glyphs) {
    if (p.glyph->rotation == 0) upright.emplace_back(p.v, p.glyph->style.size);
  }
  if (upright.empty()) return;
  std::sort(upright.begin(), upright.end(),
            [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
  // Reserved whole first: the placed glyphs point into it.
  turned_glyphs.clear();
  turned_glyphs.reserve(mirrored);
  std::vector<Glyph*> turned(glyphs.size(), nullptr);
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    Placed& p = glyphs[i];
    if (p.glyph->rotation != 2) continue;
    const double v = p.glyph->y;
    const double tolerance = kBaselineTolerance * std::fabs(p.glyph->style.size);
    auto it = std::lower_bound(upright.begin(), upright.end(), v - tolerance,
                               [](const auto& a, double x) { return a.first < x; });
    if (it == upright.end() || !(it->first <= v + tolerance)) continue;
    Glyph& g = turned_glyphs.emplace_back(*p.glyph);
    g.x -= g.width;
    g.rotation = 0;
    p.glyph = &g;
    p.u = g.x;
    p.v = g.y;
    turned[i] = &g;
  }
  std::size_t i = 0;
  while (i < glyphs.size()) {
    std::size_t j = i;
    while (j < glyphs.size() && turned[j]) {
      const std::optional<std::string> t = glyph_text(glyphs[j], fonts);
      if (!t || !is_number_glyph_text(*t)) break;
      ++j;
    }
    // Reverse the run's places: its first digit takes the leftmost place.
    for (std::size_t a = i, b = j; a + 1 < b; ++a, --b) {
      std::swap(turned[a]->x, turned[b - 1]->x);
      std::swap(glyphs[a].u, glyphs[b - 1].u);
    }
    i = j > i ? j : i + 1;
  }
}

// ---- zero-advance glyphs ---------------------------------------------------------------

struct Script {
  bool rtl = false;         // holds a right-to-left character
  bool latin_mark = false;  // holds a Latin combining mark (U+0300-U+036F)
};

Script script_of(std::string_view text) {
  Script s;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8(text, i);
    if (c >= 0x0300 && c <= 0x036F) s.latin_mark = true;
    if (is_rtl_char(c)) s.rtl = true;
  }
  return s;
}

// What a glyph is to the glyphs around it when zero-advance glyphs are placed.
enum class Role : std::uint8_t {
  Wide,    // has an advance
  Mark,    // zero-advance combining mark
  Letter,  // zero-advance anything else (a narrow letter, a piece of a ligature)
  Ghost,   // zero-advance and silent (the text of its ActualText span is carried elsewhere)
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool zero_advance(const Glyph& g) {
  // Written so that a NaN width counts as wide: only a glyph shown to have no advance
  // is moved.
  return std::fabs(g.width) < kZeroAdvance * g.style.size;
}

bool same_line(const Placed& a, const Placed& b) {
  return a.glyph->rotation == b.glyph->rotation &&
         std::fabs(a.v - b.v) <= std::fabs(b.glyph->style.size);
}

// The nearest glyph before (step -1) or after (step +1) glyph i in emission order that is
// neither a mark nor silent, within reach and on the same line; kNone if there is none.
std::size_t neighbour(std::span<const Placed> glyphs, std::span<const Role> roles, std::size_t i,
                      int step) {
  for (std::size_t k = 1; k <= kMarkReach; ++k) {
    if (step < 0 && k > i) break;
    const std::size_t j = step < 0 ? i - k : i + k;
    if (j >= glyphs.size()) break;
    if (roles[j] == Role::Mark || roles[j] == Role::Ghost) continue;
    return same_line(glyphs[j], glyphs[i]) ? j : kNone;
  }
  return kNone;
}

bool is_white_glyph(const Placed& p, const FontMap& fonts) {
  const std::optional<std::string> t = glyph_text(p, fonts);
  return t && only_white(*t);
}

// A mark and the glyphs it may belong to.
struct MarkSite {
  std::size_t mark = kNone;
  std::size_t before = kNone;  // the nearest glyph emitted before it that is not a mark
  std::size_t after = kNone;   // the nearest one emitted after it
  bool rightward = false;  // the stream runs rightwards here: glyphs are written in visual order
};

MarkSite site_of(std::span<const Placed> glyphs, std::span<const Role> roles, std::size_t i) {
  MarkSite s;
  s.mark = i;
  s.before = neighbour(glyphs, roles, i, -1);
  s.after = neighbour(glyphs, roles, i, +1);
  s.rightward = s.after != kNone && (s.before == kNone || glyphs[s.before].u < glyphs[s.after].u);
  return s;
}

// Which glyphs of a page are spaces, decoded once each and only when asked.
class Spaces {
 public:
  Spaces(std::span<const Placed> glyphs, const FontMap& fonts)
      : glyphs_(glyphs), fonts_(fonts), known_(glyphs.size(), kUnknown) {}

  bool at(std::size_t j) {
    if (known_[j] == kUnknown) known_[j] = is_white_glyph(glyphs_[j], fonts_) ? 1 : 0;
    return known_[j] == 1;
  }

 private:
  static constexpr std::int8_t kUnknown = -1;
  std::span<const Placed> glyphs_;
  const FontMap& fonts_;
  std::vector<std::int8_t> known_;
};

// Whether the page's producer writes marks after their letter in a stream written in
// visual order. HarfBuzz-shaped producers (LibreOffice, XeLaTeX, Chromium) write a mark
// just before its letter; others write it after. The two show where a word ends: a mark
// right after a space belongs to the letter after it, and one right before a space to
// the letter before it. The page's first marks tell.
bool marks_follow_letters(std::span<const MarkSite> sites, Spaces& spaces) {
  std::size_t follow = 0, precede = 0, asked = 0;
  for (const MarkSite& s : sites) {
    if (!s.rightward) continue;
    if (++asked > kConventionSample) break;
    const bool before_space = s.before == kNone || spaces.at(s.before);
    const bool after_space = s.after == kNone || spaces.at(s.after);
    if (after_space && s.after != kNone && s.before != kNone && !before_space) ++follow;
    if (before_space && s.after != kNone && !after_space) ++precede;
  }
  return follow > precede;
}

// The letter a mark belongs to. Between two letters, where glyphs are written in visual
// order it is the one written next to it on the side the page's producer puts marks;
// where they are written in reading order (pango), the one written before it, which lies
// to its right. Beside a space it is the letter on the other side; at the end of a line,
// the only letter, if the mark lies over it.
std::size_t base_of(const MarkSite& s, bool follow, std::span<const Placed> glyphs,
                    Spaces& spaces) {
  const bool before_first = !s.rightward || follow;
  const std::size_t first = before_first ? s.before : s.after;
  const std::size_t other = before_first ? s.after : s.before;
  std::size_t only = kNone;
  if (first != kNone && !spaces.at(first)) {
    if (other != kNone) return first;  // beside a letter or a space: either way this one
    only = first;
  } else if (other != kNone && !spaces.at(other)) {
    if (first != kNone) return other;  // the first side is a space
    only = other;
  }
  if (only == kNone) return kNone;
  const Placed& p = glyphs[s.mark];
  const Placed& b = glyphs[only];
  const double lead = kMarkLead * std::fabs(p.glyph->style.size);
  return b.u - lead <= p.u && p.u < b.u + std::fabs(b.glyph->width) ? only : kNone;
}

// Places each Arabic mark just after the letter it belongs to, on that letter's baseline,
// so that sorting along the line keeps them together and line grouping cannot split them
// (pango draws marks far above or below the baseline).
void attach_marks(std::span<Placed> glyphs, std::span<const Role> roles,
                  std::span<const std::size_t> marks, const FontMap& fonts) {
  if (marks.empty()) return;
  std::vector<MarkSite> sites;
  sites.reserve(marks.size());
  for (std::size_t i : marks) sites.push_back(site_of(glyphs, roles, i));
  Spaces spaces(glyphs, fonts);
  const bool follow = marks_follow_letters(sites, spaces);
  for (const MarkSite& s : sites) {
    const std::size_t b = base_of(s, follow, glyphs, spaces);
    if (b == kNone) continue;
    Placed& p = glyphs[s.mark];
    const Placed& base = glyphs[b];
    const double centre = base.u + 0.5 * base.glyph->width;
    if (!(std::fabs(p.u - centre) <= kMarkSpan * std::fabs(p.glyph->style.size))) continue;
    p.u = std::nextafter(base.u, std::numeric_limits<double>::infinity());
    p.v = base.v;
    p.anchored = true;
  }
}

// A right-to-left producer writing in reading order may split a ligature into a wide glyph
// and a zero-advance glyph at the very same origin (pango draws lam-alef as a lam followed
// by a zero-advance alef, with the lam's marks between them). Equal positions keep
// emission order when sorted, which would read the pair backwards; the second glyph is
// put just left of its host instead. Not where glyphs are written left to right in visual
// order: there the later glyph reads first and already sorts so.
bool attach_same_origin_letter(std::span<Placed> glyphs, std::span<const Role> roles,
                               std::size_t i, std::string_view text) {
  if (!script_of(text).rtl) return false;
  const std::size_t h = neighbour(glyphs, roles, i, -1);
  if (h == kNone || roles[h] != Role::Wide) return false;
  Placed& p = glyphs[i];
  const Placed& host = glyphs[h];
  if (!(std::fabs(host.u - p.u) <= kSameOrigin * std::fabs(p.glyph->style.size))) return false;
  const std::size_t before = neighbour(glyphs, roles, h, -1);
  const std::size_t after = neighbour(glyphs, roles, i, +1);
  if ((before != kNone && glyphs[before].u < host.u) ||
      (after != kNone && glyphs[after].u > host.u)) {
    return false;
  }
  p.u = std::nextafter(host.u, -std::numeric_limits<double>::infinity());
  p.v = host.v;
  p.anchored = true;
  return true;
}

// A zero-advance letter takes the position of the wide glyph whose advance it lies in
// (never a space's: a letter is not part of a word gap), and keeps its reading order with
// it: where glyphs are written left to right that is the order they were written in,
// which equal positions keep; where they are written in reading order (right to left), a
// letter written before its host reads before it and goes just right of it.
void anchor_to_host(std::span<Placed> glyphs, std::span<const Role> roles, std::size_t i,
                    const FontMap& fonts) {
  Placed& p = glyphs[i];
  const double size = p.glyph->style.size;
  const bool white = is_white_glyph(p, fonts);
  const std::size_t from = i >= kHostWindow ? i - kHostWindow : 0;
  const std::size_t to = std::min(i + kHostWindow + 1, glyphs.size());
  for (std::size_t j = from; j < to; ++j) {
    const Placed& h = glyphs[j];
    if (!is_wide(*h.glyph)) continue;
    if (!(std::fabs(h.v - p.v) <= size)) continue;
    if (!(h.u < p.u && p.u < h.u + h.glyph->width)) continue;
    if (is_white_glyph(h, fonts)) continue;
    // A space drawn with no advance is a word space, unless it lies well inside a letter.
    if (white) {
      const double margin = kSpaceInside * h.glyph->width;
      if (!(h.u + margin < p.u && p.u < h.u + h.glyph->width - margin)) continue;
    }
    const std::size_t before = neighbour(glyphs, roles, i, -1);
    const std::size_t after = neighbour(glyphs, roles, i, +1);
    const bool leftward = before != kNone && after != kNone && glyphs[after].u < glyphs[before].u;
    p.u = h.u;
    if (leftward) {
      p.u = std::nextafter(h.u, i < j ? std::numeric_limits<double>::infinity()
                                       : -std::numeric_limits<double>::infinity());
    }
    p.v = h.v;
    p.anchored = true;
    return;
  }
}

}  // namespace

// ---- public interface ---------------------------------------------------------------

std::vector<Placed> apply_actual_text(const PageGlyphs& page) {
  std::vector<Placed> out;
  out.reserve(page.glyphs.size());
  for (const Glyph& g : page.glyphs) {
    // The glyph is pointed at, not copied: a page holds thousands, each with its style.
    double u, v;
    switch (g.rotation & 3) {
      case 0: u = g.x; v = g.y; break;
      case 1: u = g.y; v = g.x; break;
      case 2: u = -g.x; v = g.y; break;
      default: u = -g.y; v = g.x; break;
    }
    const auto index = static_cast<std::uint32_t>(out.size());
    out.emplace_back(&g, std::nullopt, u, v, false, index);
  }
  for (const ActualText& span : page.actual_texts) {
    const std::size_t end = std::min(span.end, out.size());
    if (span.start >= end) continue;
    // The span's text is carried by its glyph with the largest advance (the first of
    // equals), so that it stands where the span is drawn and takes part in space
    // inference: a cluster that a producer starts with a zero-advance mark (Chromium
    // writes the mark before its letter) would otherwise be pinned to the mark's origin,
    // which lies in the neighbouring letter, and its letter may itself be narrower than
    // a wide glyph.
    std::size_t carrier = span.start;
    for (std::size_t i = span.start; i < end; ++i) {
      if (std::fabs(out[i].glyph->width) > std::fabs(out[carrier].glyph->width)) carrier = i;
    }
    for (std::size_t i = span.start; i < end; ++i) out[i].actual_text.emplace();
    out[carrier].actual_text = span.text;
  }
  return out;
}

void anchor_zero_advance(std::span<Placed> glyphs, const FontMap& fonts) {
  const std::size_t n = glyphs.size();
  std::vector<Role> roles(n, Role::Wide);
  std::vector<std::size_t> marks;
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < n; ++i) {
    if (!zero_advance(*glyphs[i].glyph)) continue;
    const std::optional<std::string> text = glyph_text(glyphs[i], fonts);
    const std::string_view t = text ? std::string_view(*text) : std::string_view();
    if (text && empty_or_replacement(t)) {
      roles[i] = Role::Ghost;
      continue;
    }
    if (!is_mark_glyph(t)) {
      roles[i] = Role::Letter;
      letters.push_back(i);
      continue;
    }
    roles[i] = Role::Mark;
    const Script script = script_of(t);
    if (script.rtl && !script.latin_mark) marks.push_back(i);
  }
  // Letters first: marks follow their letter wherever it goes.
  for (std::size_t i : letters) {
    const std::optional<std::string> text = glyph_text(glyphs[i], fonts);
    if (attach_same_origin_letter(glyphs, roles, i, text ? std::string_view(*text) : "")) continue;
    anchor_to_host(glyphs, roles, i, fonts);
  }
  attach_marks(glyphs, roles, marks, fonts);
}

std::vector<std::vector<Placed>> group_into_lines(std::span<const Placed> glyphs) {
  return group_pointed_into_lines(pointers_to(glyphs));
}

std::vector<std::vector<Placed>> group_pointed_into_lines(std::vector<const Placed*> glyphs) {
  std::vector<std::vector<Placed>> lines;
  const LineGroups groups = group_line_pointers(std::move(glyphs));
  lines.reserve(line_count(groups));
  for (std::size_t i = 0; i < line_count(groups); ++i) {
    const std::span<const Placed* const> pointed = line_at(groups, i);
    std::vector<Placed>& line = lines.emplace_back();
    line.reserve(pointed.size());
    for (const Placed* p : pointed) line.push_back(*p);
  }
  return lines;
}

namespace {

double median_pointed_size(std::span<const Placed* const> glyphs) {
  if (glyphs.empty()) return 10.0;
  std::vector<double> sizes;
  sizes.reserve(glyphs.size());
  for (const Placed* p : glyphs) sizes.push_back(p->glyph->style.size);
  const auto mid = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), mid, sizes.end(), total_less);
  return *mid;
}

}  // namespace

double median_text_size(std::span<const Placed> glyphs) {
  return median_pointed_size(pointers_to(glyphs));
}

bool is_mark_glyph(std::string_view text) {
  if (text.empty()) return false;
  // ASCII is its own NFKC form and holds no mark: the common Latin case costs one scan.
  if (all_ascii(text)) return false;
  // Nor does a text that starts with an Arabic letter: normalisation keeps a letter first
  // (at most composing it with a following hamza or madda), and no letter is a mark.
  {
    std::size_t i = 0;
    const char32_t c = next_utf8(text, i);
    if (c >= kFirstArabicLetter && c <= kLastArabicLetter) return false;
  }
  std::string normalised;
  std::string_view s = text;
  if (const icu::Normalizer2* n = nfkc()) {
    UErrorCode e = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    if (!n->isNormalizedUTF8(piece, e) || U_FAILURE(e)) {
      e = U_ZERO_ERROR;
      icu::StringByteSink<std::string> sink(&normalised);
      n->normalizeUTF8(0, piece, sink, nullptr, e);
      if (U_SUCCESS(e)) s = normalised;
    }
  }
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size()) return false;
  while (i < s.size()) {
    if (!is_mark_char(next_utf8(s, i))) return false;
  }
  return true;
}

std::optional<TextLine> build_line(std::span<const Placed> glyphs, const FontMap& fonts,
                                   GlyphTextCache* document_texts) {
  DebugFlag debug;
  PageTexts page_texts(fonts, document_texts);
  GlyphTexts& texts = page_texts.texts();
  std::optional<LineDraft> d = draft_line(pointers_to(glyphs), texts, debug);
  if (!d) return std::nullopt;
  const LineReading reading = reading_by_itself(*d);
  return finish_line(std::move(*d), reading, debug);
}

std::optional<Rect> region_bbox(std::span<const TextLine> lines,
                                std::span<const std::size_t> figure_indices,
                                std::span<const Rect> figures) {
  std::optional<Rect> acc;
  auto fold = [&](const Rect& b) {
    Rect c = acc ? *acc : b;
    if (acc) {
      if (b.x0 < c.x0) c.x0 = b.x0;
      if (b.y0 < c.y0) c.y0 = b.y0;
      if (b.x1 > c.x1) c.x1 = b.x1;
      if (b.y1 > c.y1) c.y1 = b.y1;
    }
    if (c.x1 < c.x0) std::swap(c.x0, c.x1);
    if (c.y1 < c.y0) std::swap(c.y0, c.y1);
    acc = c;
  };
  for (const TextLine& l : lines) fold(l.bbox);
  for (std::size_t f : figure_indices) {
    if (f < figures.size()) fold(figures[f]);
  }
  return acc;
}

namespace {

// Whether the first line of a run continues the last line of the run before it: the two
// pieces group into one line and stand close together along it. Structure elements often
// end inside a printed line (a list label before its item, a bold word a browser wraps in
// an element of its own); read apart, such a line would break in pieces, and a label like
// "1." alone on a line would lose the direction of the text it belongs to.
bool continues_line(std::span<const Placed* const> last, std::span<const Placed* const> first) {
  if (last.empty() || first.empty()) return false;
  std::vector<const Placed*> both(last.begin(), last.end());
  both.insert(both.end(), first.begin(), first.end());
  if (line_count(group_line_pointers(std::move(both))) != 1) return false;
  const Rect a = line_bbox(last);
  const Rect b = line_bbox(first);
  const double gap = std::max({0.0, a.x0 - b.x1, b.x0 - a.x1, a.y0 - b.y1, b.y0 - a.y1});
  const double size = std::max(median_pointed_size(last), median_pointed_size(first));
  return gap <= kRunJoinGap * size;
}

// A region's lines drafted, and the figures that fell into it.
struct DraftRegion {
  std::vector<LineDraft> lines;
  std::vector<std::size_t> figures;
};

// The regions of the structure tree's runs, drafted: one per run that yields lines, and
// consecutive runs whose text meets on one printed line share one.
std::vector<DraftRegion> structure_drafts(std::span<const StructRun> runs,
                                          std::span<const Placed> prepared, GlyphTexts& texts,
                                          DebugFlag& debug) {
  std::vector<DraftRegion> regions;
  // The glyphs of consecutive runs that continue one another's lines, and the last line
  // of the latest of them.
  std::vector<const Placed*> joined;
  std::vector<const Placed*> last_line;
  // While `joined` holds one run alone, its lines are that run's, already grouped: most
  // regions are a single run, and grouping them again would give the very same lines.
  LineGroups single;
  std::size_t joined_runs = 0;
  auto flush = [&] {
    DraftRegion region;
    region.lines = joined_runs == 1 ? drafts_of(single, texts, debug)
                                    : draft_lines(std::move(joined), texts, debug);
    joined.clear();
    joined_runs = 0;
    if (!region.lines.empty()) regions.push_back(std::move(region));
  };
  std::vector<const Placed*> members;
  for (const StructRun& run : runs) {
    members.clear();
    for (const auto& [start, end] : run.ranges) {
      for (std::size_t i = start; i < end && i < prepared.size(); ++i) {
        members.push_back(&prepared[i]);
      }
    }
    if (members.empty()) continue;
    LineGroups lines = group_line_pointers(members);
    if (line_count(lines) == 0) continue;
    if (!continues_line(last_line, line_at(lines, 0))) flush();
    joined.insert(joined.end(), members.begin(), members.end());
    const std::span<const Placed* const> last = line_at(lines, line_count(lines) - 1);
    last_line.assign(last.begin(), last.end());
    if (++joined_runs == 1) single = std::move(lines);
  }
  flush();
  return regions;
}

// A page reads right to left when the first glyph whose text holds a right-to-left
// character is found.
bool page_is_rtl(std::span<const Placed> prepared, const FontMap& fonts) {
  for (const Placed& p : prepared) {
    const std::optional<std::string> t = glyph_text(p, fonts);
    if (t && has_rtl(*t)) return true;
  }
  return false;
}

// The box XY-cut sees for a glyph: its advance across and the type's ascent and descent
// about the baseline, turned with the glyph.
Item segmented_item(const Glyph& g) {
  const double s = g.style.size;
  if ((g.rotation & 1) == 0) return Item{g.x, g.x + g.width, g.y - kDescent * s, g.y + kAscent * s, s};
  return Item{g.x, g.x + s, g.y - kDescent * g.width, g.y + kAscent * g.width, s};
}

// The boxes XY-cut sees: the chosen glyphs' (indices into `prepared`), then the figures'.
std::vector<Item> segmented_items(std::span<const Placed> prepared,
                                  std::span<const std::size_t> chosen,
                                  std::span<const Rect> figures) {
  std::vector<Item> items(chosen.size() + figures.size());
  Item* out = items.data();
  for (std::size_t k : chosen) *out++ = segmented_item(*prepared[k].glyph);
  if (!figures.empty()) {
    const double figure_size = median_text_size(prepared);
    for (const Rect& f : figures) *out++ = Item{f.x0, f.x1, f.y0, f.y1, figure_size};
  }
  return items;
}

// Regions by XY-cut over the chosen glyphs (indices into `prepared`, in glyph order) and
// the figure boxes, drafted.
std::vector<DraftRegion> segmented_drafts(std::span<const Placed> prepared,
                                          std::span<const std::size_t> chosen,
                                          std::span<const Rect> figures, bool rtl,
                                          GlyphTexts& texts, DebugFlag& debug) {
  const std::size_t n = chosen.size();
  std::vector<DraftRegion> regions;
  const std::vector<layout::Group> groups =
      layout::segment(segmented_items(prepared, chosen, figures), rtl);
  regions.reserve(groups.size());
  for (const layout::Group& group : groups) {
    DraftRegion region;
    // Written in place rather than pushed: a region holds hundreds of glyphs.
    std::vector<const Placed*> members(group.size());
    std::size_t glyphs = 0;
    for (std::size_t i : group) {
      if (i < n) {
        members[glyphs++] = &prepared[chosen[i]];
      } else {
        region.figures.push_back(i - n);
      }
    }
    members.resize(glyphs);
    region.lines = draft_lines(std::move(members), texts, debug);
    if (region.lines.empty() && region.figures.empty()) continue;
    regions.push_back(std::move(region));
  }
  return regions;
}

// The drafted regions finished with what the page shows; regions left without lines or
// figures go.
std::vector<Region> finish_regions(std::vector<DraftRegion>& drafted, const PageReading& page,
                                   std::span<const Rect> figures, DebugFlag& debug) {
  std::vector<Region> regions;
  regions.reserve(drafted.size());
  for (DraftRegion& d : drafted) {
    Region region;
    region.lines = finish_region(d.lines, page, debug);
    region.figures = std::move(d.figures);
    if (region.lines.empty() && region.figures.empty()) continue;
    region.bbox = region_bbox(region.lines, region.figures, figures).value_or(Rect{});
    regions.push_back(std::move(region));
  }
  return regions;
}

// What the drafted regions of one or more sets show of the page together.
PageReading read_regions(std::initializer_list<const std::vector<DraftRegion>*> sets) {
  std::vector<std::span<const LineDraft>> lines;
  for (const std::vector<DraftRegion>* set : sets) {
    for (const DraftRegion& r : *set) lines.emplace_back(r.lines);
  }
  return read_page(lines);
}

// The glyphs no run names (running headers and footers marked as artifacts, text the
// producer left untagged), in glyph order.
std::vector<std::size_t> untagged_glyphs(std::span<const StructRun> runs, std::size_t n) {
  std::vector<bool> tagged(n, false);
  for (const StructRun& run : runs) {
    for (const auto& [start, end] : run.ranges) {
      for (std::size_t i = start; i < end && i < n; ++i) tagged[i] = true;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!tagged[i]) out.push_back(i);
  }
  return out;
}

// Whether untagged text with box `u` is read before a tagged region: its middle lies above
// the bottom of the region's first line, and it either shares some of the region's width
// (a running header above the text) or stands on that first line (a marker beside it).
// Untagged text in another column is not read before a region beside it.
bool reads_before(const Rect& u, const Region& tagged) {
  const Rect& t = tagged.bbox;
  const Rect& first = tagged.lines.empty() ? t : tagged.lines.front().bbox;
  const double middle = 0.5 * (u.y0 + u.y1);
  if (!(middle > first.y0)) return false;
  if (u.x0 < t.x1 && t.x0 < u.x1) return true;
  return middle <= first.y1;
}

// Merges the regions of untagged text into the tree's regions. Each untagged line goes
// before the first tagged region (in tree order) that it reads before, or after all of
// them; consecutive lines of one untagged region bound for the same place stay one region,
// and pieces bound for the same place keep their order. Lines are placed one by one
// because a few scattered glyphs (a running header and a page number) are too few for
// XY-cut to separate. On a page so fragmented that comparing every line with every tagged
// region would take long, the untagged text simply follows.
std::vector<Region> merge_untagged(std::vector<Region> tagged, std::vector<Region> untagged) {
  struct Piece {
    std::size_t slot;
    std::size_t source;
    Region region;
  };
  std::size_t untagged_lines = 0;
  for (const Region& r : untagged) untagged_lines += r.lines.size();
  if (untagged_lines == 0) return tagged;
  const bool compare = tagged.size() * untagged_lines <= kMaxPlacementChecks;
  auto slot_of = [&](const Rect& box) {
    for (std::size_t t = 0; compare && t < tagged.size(); ++t) {
      if (reads_before(box, tagged[t])) return t;
    }
    return tagged.size();
  };
  std::vector<Piece> pieces;
  for (std::size_t u = 0; u < untagged.size(); ++u) {
    for (TextLine& line : untagged[u].lines) {
      const std::size_t slot = slot_of(line.bbox);
      if (pieces.empty() || pieces.back().slot != slot || pieces.back().source != u) {
        pieces.push_back(Piece{slot, u, Region{}});
      }
      pieces.back().region.lines.push_back(std::move(line));
    }
  }
  for (Piece& p : pieces) p.region.bbox = region_bbox(p.region.lines, {}, {}).value_or(Rect{});
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.slot < b.slot; });
  std::vector<Region> out;
  out.reserve(tagged.size() + pieces.size());
  std::size_t next = 0;
  for (std::size_t t = 0; t <= tagged.size(); ++t) {
    for (; next < pieces.size() && pieces[next].slot == t; ++next) {
      out.push_back(std::move(pieces[next].region));
    }
    if (t < tagged.size()) out.push_back(std::move(tagged[t]));
  }
  return out;
}


// A page's glyphs as line building takes them: ActualText applied, mirrored runs turned
// upright and zero-advance glyphs anchored. The turned glyphs are copies that `placed`
// points at, so the two travel together.
struct PreparedGlyphs {
  std::vector<Glyph> turned;
  std::vector<Placed> placed;
};

PreparedGlyphs prepare_glyphs(const PageGlyphs& page, const FontMap& fonts) {
  PreparedGlyphs out;
  out.placed = apply_actual_text(page);
  unmirror_runs(out.placed, fonts, out.turned);
  anchor_zero_advance(out.placed, fonts);
  return out;
}

}  // namespace

std::vector<Region> regions_from_structure(std::span<const StructRun> runs,
                                           std::span<const Placed> prepared,
                                           const FontMap& fonts) {
  DebugFlag debug;
  PageTexts page_texts(fonts, nullptr);
  GlyphTexts& texts = page_texts.texts();
  std::vector<DraftRegion> drafted = structure_drafts(runs, prepared, texts, debug);
  return finish_regions(drafted, read_regions({&drafted}), {}, debug);
}

std::vector<Region> reconstruct_regions(const PageGlyphs& page, const FontMap& fonts,
                                        std::span<const Rect> figures,
                                        const ReadingOrder* order, GlyphTextCache* document_texts) {
  PreparedGlyphs page_glyphs = prepare_glyphs(page, fonts);
  const std::vector<Placed>& prepared = page_glyphs.placed;
  const std::size_t n = prepared.size();
  if (n == 0 && figures.empty()) return {};
  const bool rtl = page_is_rtl(prepared, fonts);
  // Every region's lines are drafted before any is finished: how the page's producer laid
  // out numbers and whether its lines stand in reading order show across the whole page.
  DebugFlag debug;
  PageTexts page_texts(fonts, document_texts);
  GlyphTexts& texts = page_texts.texts();
  if (order) {
    // The tree orders what it names; text it leaves out is still on the page, so it is
    // laid out by geometry and placed where it stands relative to the tagged text.
    const std::vector<std::size_t> rest = untagged_glyphs(order->runs, n);
    std::vector<DraftRegion> tagged = structure_drafts(order->runs, prepared, texts, debug);
    std::vector<DraftRegion> untagged = segmented_drafts(prepared, rest, {}, rtl, texts, debug);
    const PageReading reading = read_regions({&tagged, &untagged});
    return merge_untagged(finish_regions(tagged, reading, {}, debug),
                          finish_regions(untagged, reading, {}, debug));
  }
  // Left uninitialised until numbered: zeroing a page of indices first costs as much as
  // numbering them.
  const auto indices = std::make_unique_for_overwrite<std::size_t[]>(n);
  const std::span<std::size_t> all(indices.get(), n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  std::vector<DraftRegion> drafted = segmented_drafts(prepared, all, figures, rtl, texts, debug);
  return finish_regions(drafted, read_regions({&drafted}), figures, debug);
}

std::string text_within(const PageGlyphs& page, const FontMap& fonts, const Rect& rect) {
  PreparedGlyphs prepared = prepare_glyphs(page, fonts);
  std::vector<Placed> inside;
  for (Placed& p : prepared.placed) {
    const double cx = p.glyph->x + 0.5 * p.glyph->width;
    const double y = p.glyph->y;
    if (cx >= rect.x0 && cx <= rect.x1 && y >= rect.y0 && y <= rect.y1) {
      inside.push_back(std::move(p));
    }
  }
  DebugFlag debug;
  PageTexts page_texts(fonts, nullptr);
  GlyphTexts& texts = page_texts.texts();
  std::vector<LineDraft> drafted = draft_lines(inside, texts, debug);
  const std::span<const LineDraft> all(drafted);
  const PageReading reading = read_page(std::span(&all, 1));
  std::string out;
  for (const TextLine& line : finish_region(drafted, reading, debug)) {
    if (!out.empty()) out += ' ';
    out += line.text;
  }
  return out;
}

std::string lines_to_text(std::span<const TextLine> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].text;
  }
  return out;
}

}  // namespace velko::arabic
