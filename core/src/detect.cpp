#include "detect.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include <cmath>
#include <cstdio>
#include <memory>

namespace velko {

namespace {

// A page read only in part (damaged content, a budget hit, a repaired file) loses this
// much confidence: its text may be missing pieces the reader cannot see.
constexpr double kDamagePenalty = 0.1;
// Below this share of resolved glyph codes the page needs OCR.
constexpr double kMinResolved = 0.5;
// Above this share of invisible glyphs the page looks like an OCR layer over a scan...
constexpr double kInvisibleShare = 0.9;
// ...and loses this much confidence.
constexpr double kInvisiblePenalty = 0.1;
// U+FFFD and surviving presentation forms lower the confidence by their share, at most this.
constexpr double kMaxBadCharPenalty = 0.5;
// Fonts without a route to Unicode lower the confidence by this times their share.
constexpr double kNoUnicodeFontWeight = 0.2;

// Plausibility of the decoded characters. A page of at least this many characters whose
// visible characters are symbols for at least this share decoded its letters to symbols
// and needs OCR. Words that cannot be written (Arabic letters run together with Latin
// letters or stray symbols, a final-only letter inside a word, Latin-1 read out of UTF-8
// Arabic) make the page degraded when they are at least this share of its Arabic words
// and at least this many; they lower the confidence by their share, at most this much.
constexpr std::size_t kPlausibleMinChars = 20;
constexpr double kSymbolShare = 0.5;
constexpr double kImpossibleShare = 0.02;
constexpr std::size_t kImpossibleWords = 3;
constexpr double kMaxImpossiblePenalty = 0.5;
// Glyphs that a font's map turns into several words at once lower the confidence so much.
constexpr double kPhrasePenalty = 0.2;
// Two separators of different kinds, each after a digit and before three, take at least
// this many digits ("1,234.567"): a text with fewer has no mixed separators.
constexpr std::size_t kMixedSeparatorsMinDigits = 7;

constexpr bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_separator_candidate(char32_t c) {
  return c == U',' || c == U'.' || c == 0x060C || c == 0x066B || c == 0x066C;
}

// Counts the ASCII digits. Branch-free, so that the compiler can look at several characters
// at once: most texts hold too few digits to look for separators at all.
std::size_t ascii_digits(std::u32string_view chars) {
  std::size_t n = 0;
  for (const char32_t c : chars) n += static_cast<std::size_t>(c - U'0' <= 9);
  return n;
}

void raise_to(Verdict& v, Verdict at_least) {
  if (static_cast<int>(v) < static_cast<int>(at_least)) v = at_least;
}

// A font has a route to Unicode when it has a ToUnicode entry of any kind, a base encoding
// or a Differences entry.
bool without_unicode(const Font& f) {
  return f.to_unicode.empty() && !f.encoding.base && f.encoding.differences.empty();
}

// One reason per kind of damage met while reading the page.
void add_damage_reasons(Assessment& a, const PageDamage& d) {
  if (d.file_repaired) {
    a.reasons.push_back("the file is damaged and was repaired to read it; some content may be missing");
  }
  if (d.syntax_errors > 0) {
    a.reasons.push_back("the content stream is damaged: " + std::to_string(d.syntax_errors) +
                        " syntax errors were skipped");
  }
  if (d.content_truncated) {
    a.reasons.push_back("the content stream is cut short or too large; only its first part was read");
  }
  if (d.fonts_truncated) {
    a.reasons.push_back("a font program or character map is cut short or too large; only its first part was read");
  }
  if (d.budget_exceeded) {
    a.reasons.push_back("the page exceeds the work or output budget; part of it was not read");
  }
}

constexpr bool is_arabic_letter(char32_t c) {
  return (c >= 0x0620 && c <= 0x063F) || (c >= 0x0641 && c <= 0x064A) || (c >= 0x066E && c <= 0x06D3) || c == 0x06D5 ||
         (c >= 0x06FA && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC);
}

constexpr bool is_latin_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0x00C0 && c <= 0x024F);
}

// A character that stands for no letter, digit or punctuation of a text: pictographs and
// other symbols, private-use code points, and (on a page of Arabic) CJK ideographs that a
// broken map gave a ligature.
bool is_symbol(char32_t c) {
  if (c < 0x80 || (c >= 0x0621 && c <= 0x065F)) return false;  // the common case, no lookup
  if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_OTHER_SYMBOL:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// ASCII symbols that never stand inside an Arabic word.
constexpr bool is_stray_symbol(char32_t c) {
  switch (c) {
    case U'\'': case U'*': case U'^': case U'`': case U'|': case U'\\': case U'~':
    case U'@': case U'#': case U'&': case U'_': case U'=': case U'$':
      return true;
    default:
      return false;
  }
}

// Arabic prefixes written onto the next word: wa, fa, bi, li, ka.
constexpr bool is_prefix_letter(char32_t c) {
  return c == 0x0648 || c == 0x0641 || c == 0x0628 || c == 0x0644 || c == 0x0643;
}

// Arabic letters and harakat: the bulk of an Arabic page, classed through a table.
constexpr char32_t kFirstPlainArabic = 0x0621, kLastPlainArabic = 0x065F;

// A word (no white space in it) holding Arabic letters, or UTF-8 Arabic read as Latin-1,
// cannot be right where two characters side by side cannot be: an Arabic letter touching a
// Latin letter, a symbol or a stray ASCII symbol (a Latin word after a one-letter prefix is
// written so), teh marbuta or alef maksura before a letter (they only end a word), or a lead
// byte of the Arabic block of UTF-8 (Ø, Ù, Ú, Û) before a continuation byte, read as
// Latin-1. Each character is classed once: what it is (`in`) and what may not follow it
// (`out`, in the same bits), so that a pair is judged by one AND.
enum : std::uint8_t {
  kArabicLetter = 1,
  kLatinLetter = 2,
  kStray = 4,          // a symbol or a stray ASCII symbol
  kContinuation = 8,   // U+0080..U+00BF: a UTF-8 continuation byte read as Latin-1
};

struct CharClass {
  std::uint8_t in = 0;
  std::uint8_t out = 0;
  // The bits of `out` kept at a word's start: a Latin word may follow a one-letter prefix.
  std::uint8_t out_at_start = 0;
  bool symbol = false;  // counted among the page's symbols
  // Counted for the page as well: ASCII digits, presentation forms, U+FFFD.
  bool digit = false;
  bool form = false;
  bool replacement = false;
};

constexpr CharClass class_of(char32_t c, bool symbol) {
  constexpr char32_t kTehMarbuta = 0x0629, kAlefMaksura = 0x0649;
  const bool letter = is_arabic_letter(c), latin = is_latin_letter(c);
  const bool stray = symbol || is_stray_symbol(c);
  CharClass k;
  k.symbol = symbol;
  k.digit = is_ascii_digit(c);
  k.in = static_cast<std::uint8_t>((letter ? kArabicLetter : 0) | (latin ? kLatinLetter : 0) |
                                   (stray ? kStray : 0) |
                                   (c >= 0x0080 && c <= 0x00BF ? kContinuation : 0));
  const bool final_only = c == kTehMarbuta || c == kAlefMaksura;
  k.out = static_cast<std::uint8_t>((letter ? kLatinLetter | kStray : 0) |
                                    (latin || stray || final_only ? kArabicLetter : 0) |
                                    (c >= 0x00D8 && c <= 0x00DB ? kContinuation : 0));
  k.out_at_start = is_prefix_letter(c) ? static_cast<std::uint8_t>(k.out & ~kLatinLetter) : k.out;
  return k;
}

// The classes of ASCII and of the Arabic letters and harakat, which hold no symbol.
template <char32_t First, std::size_t N>
constexpr std::array<CharClass, N> class_table() {
  std::array<CharClass, N> t{};
  for (std::size_t i = 0; i < N; ++i) t[i] = class_of(First + static_cast<char32_t>(i), false);
  return t;
}
constexpr auto kAsciiClasses = class_table<0, 0x80>();
constexpr auto kPlainArabicClasses =
    class_table<kFirstPlainArabic, kLastPlainArabic - kFirstPlainArabic + 1>();

// The class of a character outside the Arabic letters and harakat, made in `scratch` where
// no table holds it.
const CharClass& class_outside_plain(char32_t c, CharClass& scratch) {
  if (c < 0x80) return kAsciiClasses[c];
  scratch = class_of(c, is_symbol(c));
  scratch.form = is_presentation_form(c);  // neither table holds a form or U+FFFD
  scratch.replacement = c == 0xFFFD;
  return scratch;
}

// Whether a ToUnicode text holds several words: white space with other characters on both
// sides. A map that gives one glyph a whole phrase (a producer's bug) makes the words of
// the page repeat or come out of order.
bool holds_words(std::string_view text) {
  bool before = false, gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8(text, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      gap = before;
    } else if (gap) {
      return true;
    } else {
      before = true;
    }
  }
  return false;
}

// Whether a glyph's ToUnicode text holds several words. A font's map is looked through
// once, when a glyph of it first comes, and only a font that holds such texts is asked
// about each of its glyphs.
class PhraseGlyphs {
 public:
  explicit PhraseGlyphs(const FontMap& fonts) : fonts_(fonts) {}

  // Whether any font of the page holds a phrase: when none does, no glyph is asked about.
  bool any_phrases() {
    return std::any_of(fonts_.fonts.begin(), fonts_.fonts.end(),
                       [&](const auto& entry) { return holds_phrases(*entry.second); });
  }

  bool operator()(const Glyph& g) {
    if (font_ == nullptr || g.style.font != name_) {
      name_ = g.style.font;
      font_ = fonts_.find(name_);
      phrases_ = font_ != nullptr && holds_phrases(*font_);
    }
    if (!phrases_) return false;
    const auto it = font_->to_unicode.chars.find(g.code);
    return it != font_->to_unicode.chars.end() && is_phrase(it->second);
  }

 private:
  // Two characters of Arabic take four bytes: anything shorter is no phrase.
  static bool is_phrase(const std::string& text) { return text.size() > 4 && holds_words(text); }

  bool holds_phrases(const Font& f) {
    const auto known = std::find_if(seen_.begin(), seen_.end(),
                                    [&](const auto& s) { return s.first == &f; });
    if (known != seen_.end()) return known->second;
    bool any = false;
    for (const auto& [code, text] : f.to_unicode.chars) {
      if (is_phrase(text)) {
        any = true;
        break;
      }
    }
    seen_.emplace_back(&f, any);
    return any;
  }

  const FontMap& fonts_;
  FontName name_;
  const Font* font_ = nullptr;
  bool phrases_ = false;
  std::vector<std::pair<const Font*, bool>> seen_;
};

// The glyphs painted invisibly (as an OCR layer is) or only clipped with.
std::size_t invisible_glyphs(const std::vector<Glyph>& glyphs) {
  std::size_t n = 0;
  for (const Glyph& g : glyphs) {
    n += static_cast<std::size_t>(g.style.render_mode == RenderMode::Invisible ||
                                  g.style.render_mode == RenderMode::Clip);
  }
  return n;
}

struct Plausibility {
  std::size_t visible = 0;  // characters other than white space
  std::size_t symbols = 0;
  std::size_t digits = 0;  // ASCII
  std::size_t forms = 0;   // presentation forms
  std::size_t replacements = 0;
  std::size_t arabic_words = 0;
  std::size_t impossible_words = 0;
};

// The characters of the page's lines, each line decoded on its own, and where each line
// ends among them. They are written into storage left uninitialised: a page's worth of
// zeros written only to be overwritten would cost as much as the decoding.
struct LineChars {
  std::unique_ptr<char32_t[]> storage;
  std::u32string_view chars;  // of `storage`
  std::vector<std::size_t> ends;
};

// Decodes a text to `w`, which has room for one character per byte, and returns where the
// characters end. ASCII and two-byte sequences (Arabic) are read here, anything else as
// next_utf8 reads it, so the characters are the same as next_utf8's. A std::string ends in
// a NUL, which is no continuation byte: a lead byte at the end needs no check of its own.
char32_t* decode_utf8_into(const std::string& text, char32_t* w) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.c_str());
  const unsigned char* p = begin;
  const unsigned char* const end = begin + text.size();
  while (p < end) {
    const unsigned char b0 = *p;
    if (b0 < 0x80) {
      *w++ = b0;
      ++p;
      continue;
    }
    const unsigned char b1 = p[1];  // the NUL at the end at worst
    if (static_cast<unsigned char>(b0 - 0xC2) <= 0xDF - 0xC2 && (b1 & 0xC0) == 0x80) {
      *w++ = (char32_t(b0 & 0x1F) << 6) | char32_t(b1 & 0x3F);
      p += 2;
      continue;
    }
    std::size_t i = static_cast<std::size_t>(p - begin);
    *w++ = next_utf8_any(text, i);
    p = begin + i;
  }
  return w;
}

LineChars decode_lines(const std::vector<TextLine>& lines) {
  LineChars out;
  std::size_t bytes = 0;
  for (const TextLine& line : lines) bytes += line.text.size();
  // No more characters than bytes: written in place, then cut to length.
  out.storage = std::make_unique_for_overwrite<char32_t[]>(bytes);
  out.ends.reserve(lines.size());
  char32_t* const first = out.storage.get();
  char32_t* w = first;
  for (const TextLine& line : lines) {
    w = decode_utf8_into(line.text, w);
    out.ends.push_back(static_cast<std::size_t>(w - first));
  }
  out.chars = std::u32string_view(first, static_cast<std::size_t>(w - first));
  return out;
}

// Whether the lines decoded one by one give the characters of their texts run together. They
// do unless a line starts with a UTF-8 continuation byte: only such a byte can carry on a
// sequence the line before left unfinished (any other byte stops it, as the line's end does,
// with one U+FFFD either way).
bool decodes_alone(const std::vector<TextLine>& lines) {
  return std::none_of(lines.begin(), lines.end(), [](const TextLine& line) {
    if (line.text.empty()) return false;
    const auto b = static_cast<unsigned char>(line.text.front());
    return b >= 0x80 && b <= 0xBF;
  });
}

// What the walk over one word learns: whether it holds an Arabic letter, and the pairs of
// characters side by side that cannot be (as `in` bits of their second character). A word
// of UTF-8 Arabic read as Latin-1 counts as Arabic, and such a pair shows it.
struct WordWalk {
  std::uint8_t letters = 0;    // kArabicLetter if the word holds one
  std::uint8_t wrong = 0;      // bits of pairs that cannot be
  std::uint8_t forbidden = 0;  // what may not follow the character before
  bool at_start = true;

  void take(const CharClass& k) {
    wrong |= forbidden & k.in;
    letters |= k.in;
    forbidden = at_start ? k.out_at_start : k.out;
    at_start = false;
  }
  bool arabic() const { return (letters & kArabicLetter) != 0 || (wrong & kContinuation) != 0; }
  bool impossible() const { return wrong != 0; }
};

// The page's words, one line at a time (a line's end ends a word). Arabic letters and
// harakat are classed by one table look-up, everything else on a path of its own.
Plausibility plausibility(const LineChars& page) {
  Plausibility p;
  const std::u32string_view chars = page.chars;
  WordWalk walk;
  std::size_t spaces = 0;
  auto close = [&] {
    if (walk.arabic()) {
      ++p.arabic_words;
      p.impossible_words += walk.impossible() ? 1 : 0;
    }
    walk = WordWalk{};
  };
  CharClass scratch;
  std::size_t k = 0;
  for (const std::size_t line_end : page.ends) {
    for (; k < line_end; ++k) {
      const char32_t c = chars[k];
      if (c - kFirstPlainArabic <= kLastPlainArabic - kFirstPlainArabic) {
        walk.take(kPlainArabicClasses[c - kFirstPlainArabic]);
      } else if (c == U' ') {
        ++spaces;
        close();
      } else {
        const CharClass& cls = class_outside_plain(c, scratch);
        p.symbols += cls.symbol ? 1 : 0;
        p.digits += cls.digit ? 1 : 0;
        p.forms += cls.form ? 1 : 0;
        p.replacements += cls.replacement ? 1 : 0;
        walk.take(cls);
      }
    }
    close();
  }
  p.visible = chars.size() - spaces;
  return p;
}

// Whether two separators of different kinds each stand after a digit and before exactly
// three, in a text known to hold enough digits for it.
bool separators_mixed(std::u32string_view c) {
  char32_t found[5];
  std::size_t distinct = 0;
  const std::size_t n = c.size();
  for (std::size_t i = 1; i + 4 <= n; ++i) {
    if (!is_ascii_digit(c[i - 1]) || !is_separator_candidate(c[i])) continue;
    if (!is_ascii_digit(c[i + 1]) || !is_ascii_digit(c[i + 2]) || !is_ascii_digit(c[i + 3])) {
      continue;
    }
    if (i + 4 < n && is_ascii_digit(c[i + 4])) continue;
    if (std::find(found, found + distinct, c[i]) == found + distinct) {
      found[distinct++] = c[i];
      if (distinct >= 2) return true;
    }
  }
  return false;
}

// Counts the presentation forms and U+FFFD of the page text. Branch-free, so that the
// compiler can look at several characters at once.
void count_bad_chars(std::u32string_view chars, Assessment& a) {
  std::size_t forms = 0, replacements = 0;
  for (const char32_t c : chars) {
    forms += static_cast<std::size_t>(is_presentation_form(c));
    replacements += static_cast<std::size_t>(c == 0xFFFD);
  }
  a.presentation_form_count += forms;
  a.replacement_count += replacements;
}

}  // namespace

std::string_view verdict_text(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Degraded:
      return "degraded";
    case Verdict::NeedsOcr:
      return "needs_ocr";
  }
  return "ok";
}

bool has_mixed_separators(std::u32string_view c) {
  return ascii_digits(c) >= kMixedSeparatorsMinDigits && separators_mixed(c);
}

Assessment assess(std::uint32_t page_number, const PageGlyphs& glyphs, const FontMap& fonts,
                  const std::vector<TextLine>& lines) {
  Assessment a;
  a.page = page_number;

  // The page text: the lines' texts run together, no separator. Decoded line by line, as
  // the words are judged, and run together only where that could differ.
  const LineChars by_line = decode_lines(lines);
  const bool alone = decodes_alone(lines);
  std::u32string joined;
  if (!alone) {
    std::string text;
    for (const TextLine& line : lines) text += line.text;
    joined = utf8_to_u32(text);
  }
  const std::u32string_view chars = alone ? by_line.chars : joined;
  a.char_count = chars.size();
  // The walk over the words counts the digits, presentation forms and U+FFFD on its way:
  // the same characters where the lines decode alone.
  const Plausibility plausible = plausibility(by_line);
  std::size_t digits = plausible.digits;
  if (alone) {
    a.presentation_form_count += plausible.forms;
    a.replacement_count += plausible.replacements;
  } else {
    count_bad_chars(chars, a);
    digits = ascii_digits(chars);
  }

  a.glyph_count = glyphs.glyphs.size();
  for (const TextLine& line : lines) a.unresolved_count += line.unresolved;
  a.font_count = fonts.fonts.size();
  for (const auto& [name, font] : fonts.fonts) {
    if (without_unicode(*font)) ++a.fonts_without_unicode;
  }
  a.invisible_count = invisible_glyphs(glyphs.glyphs);
  // A font's map is looked through once a page (the answer is kept for the glyphs), so
  // asking every font first costs what asking the fonts the glyphs meet would; and on the
  // pages of nearly every file it spares the question for each glyph.
  PhraseGlyphs is_phrase(fonts);
  std::uint64_t phrase_glyphs = 0;
  if (is_phrase.any_phrases()) {
    for (const Glyph& g : glyphs.glyphs) phrase_glyphs += is_phrase(g) ? 1 : 0;
  }
  a.mixed_separators = digits >= kMixedSeparatorsMinDigits && separators_mixed(chars);

  a.verdict = Verdict::Ok;
  if (a.glyph_count == 0) {
    a.reasons.push_back("no text layer: the page paints no glyphs at all");
    add_damage_reasons(a, glyphs.damage);
    a.verdict = Verdict::NeedsOcr;
    a.confidence = 0.0;
    return a;
  }

  const double glyph_count = static_cast<double>(a.glyph_count);
  const double resolved = 1.0 - static_cast<double>(a.unresolved_count) / glyph_count;
  if (resolved < kMinResolved) {
    // Printed without decimals, an exact half going to the even neighbour.
    char buf[64];
    std::snprintf(buf, sizeof buf, "only %.0f%% of glyph codes could be resolved",
                  std::nearbyint(resolved * 100.0));
    a.reasons.emplace_back(buf);
    a.verdict = Verdict::NeedsOcr;
  } else if (resolved < 1.0) {
    a.reasons.push_back(std::to_string(a.unresolved_count) + " of " +
                        std::to_string(a.glyph_count) + " glyph codes unresolved");
    a.verdict = Verdict::Degraded;
  }

  if (a.fonts_without_unicode > 0) {
    a.reasons.push_back(std::to_string(a.fonts_without_unicode) + " of " +
                        std::to_string(a.font_count) +
                        " fonts have neither /ToUnicode nor a usable /Encoding");
    raise_to(a.verdict, Verdict::Degraded);
  }
  if (a.presentation_form_count > 0) {
    a.reasons.push_back(std::to_string(a.presentation_form_count) +
                        " presentation-form characters survived normalisation");
    raise_to(a.verdict, Verdict::Degraded);
  }
  const bool mostly_invisible = static_cast<double>(a.invisible_count) / glyph_count > kInvisibleShare;
  if (mostly_invisible) {
    a.reasons.push_back(
        "text is painted invisibly \xE2\x80\x94 this looks like an OCR layer over a scan");
    raise_to(a.verdict, Verdict::Degraded);
  }
  if (a.mixed_separators) {
    a.reasons.push_back(
        "digits are grouped with both `,` and `.` \xE2\x80\x94 some numbers may have the wrong "
        "separator, and so the wrong value");
    raise_to(a.verdict, Verdict::Degraded);
  }
  if (glyphs.damage.any()) {
    add_damage_reasons(a, glyphs.damage);
    raise_to(a.verdict, Verdict::Degraded);
  }
  // Every glyph may resolve and still to the wrong characters: a re-distilled font mapped
  // to symbols, or a map wrong for some letters.
  const bool symbol_garbage =
      a.char_count >= kPlausibleMinChars &&
      static_cast<double>(plausible.symbols) >= kSymbolShare * static_cast<double>(plausible.visible);
  double impossible_share = 0;
  if (symbol_garbage) {
    a.reasons.push_back(std::to_string(plausible.symbols) + " of " +
                        std::to_string(plausible.visible) +
                        " characters are symbols, not letters \xE2\x80\x94 the fonts' maps to "
                        "Unicode are wrong and the page needs OCR");
    a.verdict = Verdict::NeedsOcr;
  } else if (phrase_glyphs > 0) {
    a.reasons.push_back(std::to_string(phrase_glyphs) +
                        " glyphs decode to several words at once \xE2\x80\x94 a font's map to "
                        "Unicode is wrong and words may repeat or be out of order");
    raise_to(a.verdict, Verdict::Degraded);
  }
  if (!symbol_garbage && plausible.arabic_words > 0) {
    impossible_share = static_cast<double>(plausible.impossible_words) /
                       static_cast<double>(plausible.arabic_words);
    if (plausible.impossible_words >= kImpossibleWords && impossible_share >= kImpossibleShare) {
      a.reasons.push_back(std::to_string(plausible.impossible_words) + " of " +
                          std::to_string(plausible.arabic_words) +
                          " Arabic words cannot be right (letters mixed with Latin letters or "
                          "symbols) \xE2\x80\x94 some characters were decoded wrongly");
      raise_to(a.verdict, Verdict::Degraded);
    } else {
      impossible_share = 0;
    }
  }
  if (a.char_count < 2) {
    a.reasons.push_back("glyphs were painted but produced almost no text");
    a.verdict = Verdict::NeedsOcr;
    a.confidence = 0.0;
    return a;
  }

  if (a.verdict == Verdict::NeedsOcr) {
    a.confidence = 0.0;
    return a;
  }
  double c = resolved;
  c -= std::min(static_cast<double>(a.replacement_count + a.presentation_form_count) /
                    static_cast<double>(a.char_count),
                kMaxBadCharPenalty);
  if (a.font_count > 0) {
    c -= kNoUnicodeFontWeight * static_cast<double>(a.fonts_without_unicode) / static_cast<double>(a.font_count);
  }
  if (mostly_invisible) c -= kInvisiblePenalty;
  if (glyphs.damage.any()) c -= kDamagePenalty;
  c -= std::min(impossible_share, kMaxImpossiblePenalty);
  if (phrase_glyphs > 0) c -= kPhrasePenalty;
  a.confidence = std::clamp(c, 0.0, 1.0);
  return a;
}

}  // namespace velko
