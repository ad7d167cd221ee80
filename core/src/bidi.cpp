#include "bidi.h"

#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <span>

#include "types.h"

namespace velko::bidi {

namespace {

struct BidiCloser {
  void operator()(UBiDi* b) const { ubidi_close(b); }
};
using BidiPtr = std::unique_ptr<UBiDi, BidiCloser>;

// One analysis object per thread, used for every line: setting a new paragraph resets it,
// and it keeps the memory it grew to, so resolving a line's levels allocates nothing of
// ICU's once the thread has seen a line as long.
UBiDi* shared_analysis() {
  thread_local const BidiPtr analysis(ubidi_open());
  return analysis.get();
}

}  // namespace

std::u16string visual_to_logical(std::u16string_view text, bool rtl) {
  if (text.empty()) return {};
  // ICU indexes with int32_t; a longer string cannot be analysed, so it stays as it is.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::u16string(text);
  const auto length = static_cast<int32_t>(text.size());

  UErrorCode err = U_ZERO_ERROR;
  BidiPtr para(ubidi_openSized(length, 0, &err));
  BidiPtr line(ubidi_open());
  if (U_FAILURE(err) || !para || !line) return std::u16string(text);

  // The level is given, not detected: the caller knows whether the line is right-to-left.
  ubidi_setPara(para.get(), reinterpret_cast<const UChar*>(text.data()), length,
                rtl ? 1 : 0, nullptr, &err);
  if (U_FAILURE(err)) return std::u16string(text);

  std::u16string out;
  out.reserve(text.size());
  std::u16string buf;
  const int32_t count = ubidi_countParagraphs(para.get());
  for (int32_t p = 0; p < count; ++p) {
    int32_t start = 0, limit = 0;
    err = U_ZERO_ERROR;
    ubidi_getParagraphByIndex(para.get(), p, &start, &limit, nullptr, &err);
    if (U_FAILURE(err) || limit <= start) continue;
    ubidi_setLine(para.get(), start, limit, line.get(), &err);
    if (U_FAILURE(err)) {
      out.append(text.substr(static_cast<std::size_t>(start),
                             static_cast<std::size_t>(limit - start)));
      continue;
    }
    // No options: no mirroring, no inserted or removed controls, so the output has
    // exactly the input's length.
    buf.resize(static_cast<std::size_t>(limit - start));
    const int32_t written = ubidi_writeReordered(
        line.get(), reinterpret_cast<UChar*>(buf.data()), static_cast<int32_t>(buf.size()),
        0, &err);
    if (U_FAILURE(err) || written < 0) {
      out.append(text.substr(static_cast<std::size_t>(start),
                             static_cast<std::size_t>(limit - start)));
      continue;
    }
    out.append(buf.data(), static_cast<std::size_t>(written));
  }
  return out;
}

// ---- levels and reordering over code points ---------------------------------------------

namespace {

// Runs at this level and above are nested inside the outermost turn of a line: numbers in
// right-to-left text, right-to-left text in a left-to-right paragraph, and deeper.
constexpr std::uint8_t kFirstInnerLevel = 2;

// The Arabic block up to its extended Arabic-Indic digits (U+06F0), which are European numbers.
constexpr char32_t kArabicBlock = 0x0600;
constexpr char32_t kBeforeExtendedDigits = 0xEF;

// Producers that lay numbers out as units (TeX) treat the digits after Arabic letters like
// any other digits, with no Arabic-number context, so that the algorithm joins separators
// and terminators to them: Arabic letters count as plain right-to-left letters. Numbers
// set as whole units keep a sign or hyphen too (as a terminator would be kept); digits
// typed straight into the text leave a hyphen between numbers a neutral.
UCharDirection U_CALLCONV units_classes(const void*, UChar32 c) {
  const UCharDirection d = u_charDirection(c);
  if (d == U_RIGHT_TO_LEFT_ARABIC) return U_RIGHT_TO_LEFT;
  if (d == U_EUROPEAN_NUMBER_SEPARATOR) return U_EUROPEAN_NUMBER_TERMINATOR;
  return static_cast<UCharDirection>(U_BIDI_CLASS_DEFAULT);
}

UCharDirection U_CALLCONV digit_run_classes(const void*, UChar32 c) {
  const UCharDirection d = u_charDirection(c);
  if (d == U_RIGHT_TO_LEFT_ARABIC) return U_RIGHT_TO_LEFT;
  if (d == U_EUROPEAN_NUMBER_SEPARATOR) return U_OTHER_NEUTRAL;
  return static_cast<UCharDirection>(U_BIDI_CLASS_DEFAULT);
}

// Whether every character of a paragraph at the given base direction resolves to the
// paragraph's own level, whatever the numbers' classes: no strong letter of the other
// direction, no number that could take the other direction (Arabic numbers; European
// digits in a right-to-left paragraph), no explicit embedding, isolate or boundary
// neutral, no paragraph or segment separator. Separators, terminators, other neutrals and
// marks then fall between letters of the paragraph's direction or at its edges, and
// resolve to it. Most lines of a page are such lines, and need no analysis.
bool resolves_to_base(std::u32string_view text, bool rtl) {
  for (char32_t c : text) {
    if (c < 0x80) {
      if (c == U' ') continue;
      if (c < 0x20 || c == 0x7F) return false;  // separators and controls
      const bool letter = (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
      const bool digit = c >= U'0' && c <= U'9';
      if (letter && rtl) return false;
      if (digit && rtl) return false;
      continue;
    }
    if (c >= 0x0621 && c <= 0x064A) {  // Arabic letters
      if (rtl) continue;
      return false;
    }
    switch (u_charDirection(static_cast<UChar32>(c))) {
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        if (!rtl) return false;
        break;
      case U_LEFT_TO_RIGHT:
      case U_EUROPEAN_NUMBER:
        if (rtl) return false;
        break;
      case U_WHITE_SPACE_NEUTRAL:
      case U_OTHER_NEUTRAL:
      case U_DIR_NON_SPACING_MARK:
      case U_COMMON_NUMBER_SEPARATOR:
      case U_EUROPEAN_NUMBER_SEPARATOR:
      case U_EUROPEAN_NUMBER_TERMINATOR:
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> resolve_levels(std::u32string_view logical, bool rtl,
                                         NumberLayout numbers) {
  const std::uint8_t base = rtl ? 1 : 0;
  std::vector<std::uint8_t> out(logical.size(), base);
  if (logical.empty() || logical.size() > static_cast<std::size_t>(INT32_MAX / 2)) return out;
  if (resolves_to_base(logical, rtl)) return out;
  const std::u16string units = u32_to_utf16(logical);
  UErrorCode err = U_ZERO_ERROR;
  UBiDi* para = shared_analysis();
  if (para == nullptr) return out;
  // The classes are set for every line: the object keeps the last line's.
  UBiDiClassCallback* const classes = numbers == NumberLayout::Unicode ? nullptr
                                      : numbers == NumberLayout::Units ? units_classes
                                                                        : digit_run_classes;
  UBiDiClassCallback* old_fn = nullptr;
  const void* old_context = nullptr;
  ubidi_setClassCallback(para, classes, nullptr, &old_fn, &old_context, &err);
  if (U_FAILURE(err)) return out;
  ubidi_setPara(para, reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), base, nullptr, &err);
  if (U_FAILURE(err)) return out;
  const UBiDiLevel* levels = ubidi_getLevels(para, &err);
  if (U_FAILURE(err) || levels == nullptr) return out;
  std::size_t u = 0;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    out[i] = levels[u];
    u += logical[i] <= 0xFFFF ? 1 : 2;
  }
  return out;
}

namespace {

// The line reordering (rule L2) of `text` at the given levels. It is its own inverse on a
// visual string whose levels are given in visual order.
// A line at one level throughout: as it stands, or turned around as a whole.
std::u32string at_one_level(std::u32string_view text, bool odd) {
  return odd ? std::u32string(text.rbegin(), text.rend()) : std::u32string(text);
}

std::u32string reorder(std::u32string_view text, const std::vector<std::uint8_t>& levels) {
  if (text.empty()) return {};
  if (std::all_of(levels.begin(), levels.end(), [&](std::uint8_t l) { return l == levels[0]; })) {
    return at_one_level(text, (levels[0] & 1) != 0);
  }
  std::u32string out(text.size(), U' ');
  std::vector<int32_t> map(text.size());
  ubidi_reorderLogical(levels.data(), static_cast<int32_t>(text.size()), map.data());
  for (std::size_t i = 0; i < text.size(); ++i) out[static_cast<std::size_t>(map[i])] = text[i];
  return out;
}

// The common characters (ASCII, Arabic letters) are classed without a property lookup.
bool is_arabic_letter(char32_t c) { return c >= 0x0621 && c <= 0x064A && c != 0x0640; }

bool is_strong_rtl(char32_t c) {
  if (c < 0x80) return false;
  if (is_arabic_letter(c)) return true;
  const UCharDirection d = u_charDirection(static_cast<UChar32>(c));
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC;
}

bool is_strong_ltr(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= U'a' && (c | 0x20) <= U'z';
  if (is_arabic_letter(c)) return false;
  return u_charDirection(static_cast<UChar32>(c)) == U_LEFT_TO_RIGHT;
}

bool is_european_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  if (is_arabic_letter(c)) return false;
  return u_charDirection(static_cast<UChar32>(c)) == U_EUROPEAN_NUMBER;
}

// Whether a text holds any character other than ASCII non-digits and the Arabic block
// before its extended digits (none of which is a European number). Branch-free, so that
// the compiler can look at several characters at once: most lines hold nothing else.
bool may_hold_european_digits(std::u32string_view text) {
  unsigned maybe = 0;
  for (const char32_t c : text) {
    maybe |= static_cast<unsigned>(c - U'0' <= 9) |
             (static_cast<unsigned>(c >= 0x80) & static_cast<unsigned>(c - kArabicBlock > kBeforeExtendedDigits));
  }
  return maybe != 0;
}

// A character that stays where it stands in every reading of the line: the paragraph's
// own strong direction. The text between two of them is a segment.
bool is_fixed(char32_t c, bool rtl) { return rtl ? is_strong_rtl(c) : is_strong_ltr(c); }

// What a number or right-to-left run of the visual string is made of, for the spans that
// a left-to-right paragraph turns around.
bool joins_rtl_span(char32_t c) {
  switch (u_charDirection(static_cast<UChar32>(c))) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_ARABIC_NUMBER:
    case U_EUROPEAN_NUMBER:
    case U_DIR_NON_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

// The visual string with its outermost right-to-left turn undone: reversed as a whole in
// a right-to-left paragraph; in a left-to-right one, each stretch between left-to-right
// letters that holds right-to-left text is turned around from its first to its last
// letter or digit. Digits then have the context they had when the producer laid them out.
std::u32string approximately_logical(std::u32string_view visual, bool rtl) {
  if (rtl) return std::u32string(visual.rbegin(), visual.rend());
  std::u32string out(visual);
  std::size_t i = 0;
  while (i < out.size()) {
    if (is_strong_ltr(out[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool holds_rtl = false;
    for (; j < out.size() && !is_strong_ltr(out[j]); ++j) {
      if (is_strong_rtl(out[j])) holds_rtl = true;
    }
    if (holds_rtl) {
      std::size_t first = i, last = j;
      while (first < last && !joins_rtl_span(out[first])) ++first;
      while (last > first && !joins_rtl_span(out[last - 1])) --last;
      std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first),
                   out.begin() + static_cast<std::ptrdiff_t>(last));
    }
    i = j;
  }
  return out;
}

// Undoes the turns of runs nested inside the outermost one (levels above the paragraph
// level plus one), innermost last, carrying the levels with their characters.
std::u32string undo_inner_turns(std::u32string text, std::vector<std::uint8_t> levels) {
  std::uint8_t top = 0;
  for (std::uint8_t l : levels) top = std::max(top, l);
  for (std::uint8_t k = kFirstInnerLevel; k <= top && k != 0; ++k) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (levels[i] < k) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && levels[j] >= k) ++j;
      std::reverse(text.begin() + static_cast<std::ptrdiff_t>(i),
                   text.begin() + static_cast<std::ptrdiff_t>(j));
      std::reverse(levels.begin() + static_cast<std::ptrdiff_t>(i),
                   levels.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  return text;
}

// How the producer would have shown a logical text: the bidirectional algorithm's layout.
std::u32string shown_as(std::u32string_view logical, bool rtl, NumberLayout numbers) {
  return reorder(logical, resolve_levels(logical, rtl, numbers));
}

// Punctuation that reads against the grain: a mark of punctuation with a space before it
// and a letter right after it (" :word"), as a wrongly reordered run leaves it.
std::size_t awkward_punctuation(std::u32string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    switch (s[i]) {
      case U':': case U';': case U',': case U'.': case U'!': case U'?':
      case 0x060C: case 0x061B: case 0x061F:
        if (s[i - 1] == U' ' && s[i + 1] != U' ' && !is_european_digit(s[i + 1]) &&
            u_isalpha(static_cast<UChar32>(s[i + 1]))) {
          ++n;
        }
        break;
      default:
        break;
    }
  }
  return n;
}

// In a left-to-right paragraph, the visual string with only its right-to-left words turned
// around, everything else taken as it stands: how TeX lays out an Arabic phrase set in
// its own group, with the punctuation and numbers after it outside.
std::u32string rtl_words_turned(std::u32string_view visual) {
  std::u32string out(visual);
  std::size_t i = 0;
  while (i < out.size()) {
    if (!is_strong_rtl(out[i])) {
      ++i;
      continue;
    }
    std::size_t last = i;  // the last right-to-left letter of the run
    std::size_t j = i + 1;
    for (; j < out.size(); ++j) {
      const UCharDirection d = u_charDirection(static_cast<UChar32>(out[j]));
      if (is_strong_rtl(out[j])) {
        last = j;
      } else if (d != U_WHITE_SPACE_NEUTRAL && d != U_DIR_NON_SPACING_MARK) {
        break;
      }
    }
    std::size_t first = i;  // marks drawn before the first letter belong to the run
    while (first > 0 && u_charDirection(static_cast<UChar32>(out[first - 1])) == U_DIR_NON_SPACING_MARK) {
      --first;
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first),
                 out.begin() + static_cast<std::ptrdiff_t>(last + 1));
    i = last + 1;
  }
  return out;
}

// Chooses, segment by segment, among readings of the line: of those whose layout shows
// the segment as it stands (all of them, where none does), the one whose punctuation
// reads most naturally, the first of equals.
std::u32string merge_readings(std::u32string_view visual, std::span<const std::u32string> readings,
                              bool rtl) {
  const std::size_t n = visual.size();
  std::vector<std::u32string> shown;
  shown.reserve(readings.size());
  for (const std::u32string& r : readings) shown.push_back(shown_as(r, rtl, NumberLayout::Unicode));
  auto logical_to_visual_index = [&](std::size_t i) { return rtl ? n - 1 - i : i; };
  // The fixed characters stand at the same places in every reading; if not, the readings
  // cannot be combined piecewise and the first whose layout shows the whole line is taken.
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t v = visual[logical_to_visual_index(i)];
    if (!is_fixed(v, rtl)) continue;
    for (const std::u32string& r : readings) {
      if (r[i] == v) continue;
      for (std::size_t k = 0; k < readings.size(); ++k) {
        if (shown[k] == visual) return readings[k];
      }
      return readings.front();
    }
  }
  std::u32string out;
  out.reserve(n);
  std::size_t a = 0;
  while (a < n) {
    if (is_fixed(visual[logical_to_visual_index(a)], rtl)) {
      out.push_back(readings.front()[a++]);
      continue;
    }
    std::size_t b = a;
    while (b < n && !is_fixed(visual[logical_to_visual_index(b)], rtl)) ++b;
    const std::size_t lo = rtl ? n - b : a;  // the segment's span in the visual string
    const std::size_t len = b - a;
    const std::u32string_view seen = visual.substr(lo, len);
    // Judge the punctuation with one character of context on either side.
    const std::size_t from = a > 0 ? a - 1 : a;
    const std::size_t to = std::min(n, b + 1);
    bool any_fits = false;
    std::vector<bool> fits(readings.size());
    for (std::size_t k = 0; k < readings.size(); ++k) {
      fits[k] = std::u32string_view(shown[k]).substr(lo, len) == seen;
      any_fits = any_fits || fits[k];
    }
    std::size_t pick = 0;
    std::size_t best = static_cast<std::size_t>(-1);
    for (std::size_t k = 0; k < readings.size(); ++k) {
      if (any_fits && !fits[k]) continue;
      const std::size_t awkward =
          awkward_punctuation(std::u32string_view(readings[k]).substr(from, to - from));
      if (awkward < best) {
        best = awkward;
        pick = k;
      }
    }
    out.append(readings[pick], a, len);
    a = b;
  }
  return out;
}

}  // namespace

std::u32string line_to_logical(std::u32string_view visual, bool rtl, NumberLayout numbers) {
  const bool digits = may_hold_european_digits(visual) &&
                      std::any_of(visual.begin(), visual.end(), is_european_digit);
  // Without European digits every layout of numbers agrees; most such lines resolve to
  // the paragraph's level throughout and need neither levels nor a reordering map.
  if (!digits) {
    if (resolves_to_base(visual, rtl)) return at_one_level(visual, rtl);
    return reorder(visual, resolve_levels(visual, rtl, NumberLayout::Unicode));
  }
  const bool rtl_letters = std::any_of(visual.begin(), visual.end(), is_strong_rtl);
  // Read as the producer would lay numbers out as units: digits keep the order they
  // stand in, with their separators and terminators.
  const NumberLayout first = numbers == NumberLayout::Unicode ? NumberLayout::Units : numbers;
  std::u32string text = reorder(visual, resolve_levels(visual, rtl, first));
  // Beside right-to-left letters, for a producer following the bidirectional algorithm,
  // resolve the levels where the digits have their logical context and undo the inner
  // turns; in a left-to-right paragraph also read the right-to-left words alone turned.
  // Of the readings, segment by segment, keep what lays out as it stands.
  if (numbers == NumberLayout::Unicode && rtl_letters) {
    const std::u32string approx = approximately_logical(visual, rtl);
    std::vector<std::u32string> readings;
    readings.push_back(std::move(text));
    readings.push_back(undo_inner_turns(approx, resolve_levels(approx, rtl, NumberLayout::Unicode)));
    if (!rtl) readings.push_back(rtl_words_turned(visual));
    text = merge_readings(visual, readings, rtl);
  }
  return text;
}

std::string visual_to_logical(std::string_view text, bool rtl) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  const icu::UnicodeString in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const std::u16string reordered = visual_to_logical(
      std::u16string_view(reinterpret_cast<const char16_t*>(in.getBuffer()),
                          static_cast<std::size_t>(in.length())),
      rtl);
  std::string out;
  icu::UnicodeString(false, reinterpret_cast<const UChar*>(reordered.data()),
                     static_cast<int32_t>(reordered.size()))
      .toUTF8String(out);
  return out;
}

}  // namespace velko::bidi
