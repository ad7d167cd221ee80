#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <unicode/uchar.h>

#include "detect.h"
#include "types.h"

using namespace velko;

namespace {

// A small seeded generator for the random cases: the same numbers on every machine.
auto random_numbers(std::uint32_t seed) {
  return [state = seed]() mutable {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
}

// A page of `glyphs` glyphs (the first `invisible` of them painted invisibly), lines with
// the given texts and unresolved counts, and fonts with or without a route to Unicode.
struct PageCase {
  std::size_t glyphs = 100;
  std::size_t invisible = 0;
  std::vector<std::pair<std::string, std::size_t>> lines;  // text, unresolved
  std::size_t fonts_with_unicode = 1;
  std::size_t fonts_without = 0;
};

Assessment run(const PageCase& c) {
  PageGlyphs pg;
  for (std::size_t i = 0; i < c.glyphs; ++i) {
    Glyph g;
    g.style.render_mode = i < c.invisible ? RenderMode::Invisible : RenderMode::Fill;
    pg.glyphs.push_back(g);
  }
  std::vector<TextLine> lines;
  for (const auto& [text, unresolved] : c.lines) {
    TextLine l;
    l.text = text;
    l.unresolved = unresolved;
    lines.push_back(l);
  }
  std::vector<RawFont> raw;
  for (std::size_t i = 0; i < c.fonts_with_unicode + c.fonts_without; ++i) {
    RawFont f;
    f.info.name = "F" + std::to_string(i);
    if (i < c.fonts_with_unicode) {
      const std::string cmap = "beginbfchar <01> <0627> endbfchar";
      f.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
    }
    raw.push_back(f);
  }
  return assess(3, pg, FontMap::from_raw(std::move(raw)), lines);
}

const std::string kClean = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 hello";  // 10 characters

}  // namespace

TEST(Assess, Verdicts) {
  const std::string invisible_reason =
      "text is painted invisibly \xE2\x80\x94 this looks like an OCR layer over a scan";
  const std::string separator_reason =
      "digits are grouped with both `,` and `.` \xE2\x80\x94 some numbers may have the wrong "
      "separator, and so the wrong value";
  struct Case {
    const char* name;
    PageCase page;
    Verdict verdict;
    std::vector<std::string> reasons;
    double confidence;
  };
  const Case cases[] = {
      {"no glyphs", {0, 0, {{kClean, 0}}}, Verdict::NeedsOcr,
       {"no text layer: the page paints no glyphs at all"}, 0.0},
      {"clean page", {100, 0, {{kClean, 0}}}, Verdict::Ok, {}, 1.0},
      {"40% resolved", {100, 0, {{kClean, 60}}, 1, 1}, Verdict::NeedsOcr,
       {"only 40% of glyph codes could be resolved",
        "1 of 2 fonts have neither /ToUnicode nor a usable /Encoding"},
       0.0},
      {"12.5% resolved rounds to even", {8, 0, {{kClean, 7}}}, Verdict::NeedsOcr,
       {"only 12% of glyph codes could be resolved"}, 0.0},
      {"half resolved is only degraded", {100, 0, {{kClean, 50}}}, Verdict::Degraded,
       {"50 of 100 glyph codes unresolved"}, 0.5},
      {"99% resolved", {100, 0, {{kClean, 1}}}, Verdict::Degraded,
       {"1 of 100 glyph codes unresolved"}, 0.99},
      {"one font of four without unicode", {100, 0, {{kClean, 0}}, 3, 1}, Verdict::Degraded,
       {"1 of 4 fonts have neither /ToUnicode nor a usable /Encoding"}, 0.95},
      {"presentation forms", {100, 0, {{"\xEF\xBA\x8D\xEF\xBB\xBB" "abcdefgh", 0}}},
       Verdict::Degraded, {"2 presentation-form characters survived normalisation"}, 0.8},
      {"replacements and forms lower by at most 0.5",
       {100, 0, {{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBA\x8D\xEF\xBA\x8D", 0}}}, Verdict::Degraded,
       {"2 presentation-form characters survived normalisation"}, 0.5},
      {"90% invisible", {100, 90, {{kClean, 0}}}, Verdict::Ok, {}, 1.0},
      {"91% invisible", {100, 91, {{kClean, 0}}}, Verdict::Degraded, {invisible_reason}, 0.9},
      {"all invisible", {100, 100, {{kClean, 0}}}, Verdict::Degraded, {invisible_reason}, 0.9},
      {"1,234.567", {100, 0, {{"total 1,234.567", 0}}}, Verdict::Degraded, {separator_reason},
       1.0},
      {"separators across line ends", {100, 0, {{"a 1,234", 0}, {".567", 0}}}, Verdict::Degraded,
       {separator_reason}, 1.0},
      {"1,234.5", {100, 0, {{"total 1,234.5", 0}}}, Verdict::Ok, {}, 1.0},
      {"1,2345", {100, 0, {{"total 1,2345.678", 0}}}, Verdict::Ok, {}, 1.0},
      {"arabic-indic digits never group", {100, 0, {{"\xD9\xA1,\xD9\xA2\xD9\xA3\xD9\xA4 1.234", 0}}},
       Verdict::Ok, {}, 1.0},
      {"one character of text", {100, 95, {{"x", 0}}}, Verdict::NeedsOcr,
       {invisible_reason, "glyphs were painted but produced almost no text"}, 0.0},
      {"no lines at all", {5, 0, {}}, Verdict::NeedsOcr,
       {"glyphs were painted but produced almost no text"}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assessment a = run(c.page);
    EXPECT_EQ(a.page, 3u);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.reasons, c.reasons);
    EXPECT_NEAR(a.confidence, c.confidence, 1e-12);
  }
}

TEST(Assess, Counts) {
  PageCase p{10, 2, {{"\xEF\xBA\x8D" "a\xEF\xBF\xBD", 1}, {"bc", 0}}, 2, 1};
  Assessment a = run(p);
  EXPECT_EQ(a.glyph_count, 10u);
  EXPECT_EQ(a.invisible_count, 2u);
  EXPECT_EQ(a.unresolved_count, 1u);
  EXPECT_EQ(a.font_count, 3u);
  EXPECT_EQ(a.fonts_without_unicode, 1u);
  EXPECT_EQ(a.char_count, 5u);
  EXPECT_EQ(a.presentation_form_count, 1u);
  EXPECT_EQ(a.replacement_count, 1u);
  EXPECT_FALSE(a.mixed_separators);

  // The page text is the lines run together: a sequence one line leaves unfinished is
  // carried on by continuation bytes that start the next (one alef, with an empty line
  // between), and ended by any other byte (U+FFFD, then the letter).
  for (const auto& [second, chars, replaced] :
       {std::tuple{"\xA7", 1u, 0u}, std::tuple{"b", 2u, 1u}}) {
    const Assessment split = run({10, 0, {{"\xD8", 0}, {"", 0}, {second, 0}}, 1, 0});
    EXPECT_EQ(split.char_count, chars);
    EXPECT_EQ(split.replacement_count, replaced);
  }
}

TEST(Assess, FontWithEncodingOrDifferencesHasARoute) {
  std::vector<RawFont> raw(3);
  raw[0].info.name = "A";
  raw[0].base_encoding = "WinAnsiEncoding";
  raw[1].info.name = "B";
  raw[1].differences = {{65, "alefarabic"}};
  raw[2].info.name = "C";
  raw[2].base_encoding = "NoSuchEncoding";  // unknown names are no base encoding
  PageGlyphs pg;
  pg.glyphs.resize(3);
  TextLine l;
  l.text = "abc";
  Assessment a = assess(1, pg, FontMap::from_raw(std::move(raw)), {l});
  EXPECT_EQ(a.fonts_without_unicode, 1u);
}

TEST(Assess, VerdictText) {
  EXPECT_EQ(verdict_text(Verdict::Ok), "ok");
  EXPECT_EQ(verdict_text(Verdict::Degraded), "degraded");
  EXPECT_EQ(verdict_text(Verdict::NeedsOcr), "needs_ocr");
}

TEST(Assess, DamageIsReported) {
  struct Case {
    const char* name;
    PageDamage damage;
    std::size_t glyphs;
    Verdict verdict;
    std::vector<std::string> reasons;
    double confidence;
  };
  const std::string syntax = "the content stream is damaged: 3 syntax errors were skipped";
  const std::string budget = "the page exceeds the work or output budget; part of it was not read";
  const Case cases[] = {
      {"syntax errors", {.syntax_errors = 3}, 100, Verdict::Degraded, {syntax}, 0.9},
      {"budget", {.budget_exceeded = true}, 100, Verdict::Degraded, {budget}, 0.9},
      {"both", {.syntax_errors = 3, .budget_exceeded = true}, 100, Verdict::Degraded, {syntax, budget}, 0.9},
      {"nothing left", {.syntax_errors = 3}, 0, Verdict::NeedsOcr,
       {"no text layer: the page paints no glyphs at all", syntax}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageGlyphs pg;
    pg.glyphs.resize(c.glyphs);
    pg.damage = c.damage;
    TextLine line;
    line.text = kClean;
    const std::string cmap = "beginbfchar <01> <0627> endbfchar";
    RawFont f;
    f.info.name = "F0";
    f.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
    Assessment a = assess(1, pg, FontMap::from_raw({f}), {line});
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.reasons, c.reasons);
    EXPECT_NEAR(a.confidence, c.confidence, 1e-12);
  }
}

// Every glyph may resolve, and to the wrong characters: the decoded text's plausibility
// lowers the verdict. Symbols in place of letters need OCR; words that cannot be written
// (letters mixed with Latin letters or stray symbols, a final-only letter inside a word,
// Latin-1 read out of UTF-8 Arabic) make the page degraded. Intact Arabic with Latin words,
// numbers and punctuation stays ok.
TEST(Assess, PlausibilityOfTheText) {
  // "في المدينة" and "الكتاب الجديد" and an intact mixed line.
  const std::string fi = "\xD9\x81\xD9\x8A";
  const std::string madina = "\xD8\xA7\xD9\x84\xD9\x85\xD8\xAF\xD9\x8A\xD9\x86\xD8\xA9";
  const std::string kitab = "\xD8\xA7\xD9\x84\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8";
  const std::string intact = fi + " " + madina + " " + kitab + " (" + kitab + ") \xC2\xAB" + madina +
                             "\xC2\xBB 2020\xD9\x85 \xD9\x88Python \xD8\xA7\xD9\x84\xD9\x80PDF 78% " +
                             fi + ".";
  std::vector<std::pair<std::string, std::size_t>> intact_page;
  for (int i = 0; i < 20; ++i) intact_page.emplace_back(intact, 0);
  // Ghostscript's rebuilt map: alef as an apostrophe, teh marbuta as an asterisk, meem as G.
  const std::string broken = fi + " '\xD9\x84\xD9\x85\xD8\xAF\xD9\x8A\xD9\x86\xD8\xA9 '\xD9\x84\xD9\x83"
                             "\xD8\xAA'\xD8\xA8 \xD8\xB9\xD8\xA7G " + madina + " " + kitab;
  std::vector<std::pair<std::string, std::size_t>> broken_page;
  for (int i = 0; i < 10; ++i) broken_page.emplace_back(broken, 0);
  // ps2write's Type 3 fonts mapped to Dingbats.
  const std::string dingbats =
      "\xE2\x9C\x82\xE2\x9C\x81 \xE2\x9C\x84\xE2\x9C\x86\xE2\x9C\x87 \xE2\x9C\x88\xE2\x9C\x89"
      "\xE2\x9C\x8A \xE2\x9C\x8B\xE2\x9C\x8C\xE2\x9C\x8D\xE2\x9C\x8E 12";
  std::vector<std::pair<std::string, std::size_t>> symbol_page = {{dingbats, 0}, {dingbats, 0}};
  // UTF-8 Arabic read as Latin-1: "Ø§Ù„Ù…Ø¯ÙŠÙ†Ø©" and more.
  const std::string mojibake = "\xC3\x98\xC2\xA7\xC3\x99\xC2\x84 \xD8\xA7\xD9\x84\xC3\x98\xC2\xA9";
  std::vector<std::pair<std::string, std::size_t>> mojibake_page;
  for (int i = 0; i < 5; ++i) mojibake_page.emplace_back(mojibake + " " + madina, 0);
  // A final-only letter inside a word: "ةبتكملا" (a word written turned around).
  std::vector<std::pair<std::string, std::size_t>> turned_page;
  for (int i = 0; i < 5; ++i) {
    turned_page.emplace_back("\xD8\xA9\xD8\xA8\xD8\xAA\xD9\x83\xD9\x85\xD9\x84\xD8\xA7 " + madina, 0);
  }

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> lines;
    Verdict verdict;
    std::string reason;  // the last reason, if any
  };
  const std::string impossible = " Arabic words cannot be right (letters mixed with Latin letters "
                                 "or symbols) \xE2\x80\x94 some characters were decoded wrongly";
  const Case cases[] = {
      {"intact Arabic with Latin, numbers and punctuation", intact_page, Verdict::Ok, ""},
      {"letters mapped to Latin letters and symbols", broken_page, Verdict::Degraded,
       "30 of 60" + impossible},
      {"letters mapped to symbols", symbol_page, Verdict::NeedsOcr,
       "24 of 28 characters are symbols, not letters \xE2\x80\x94 the fonts' maps to Unicode are "
       "wrong and the page needs OCR"},
      {"UTF-8 Arabic read as Latin-1", mojibake_page, Verdict::Degraded, "10 of 15" + impossible},
      {"final-only letters inside words", turned_page, Verdict::Degraded, "5 of 10" + impossible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Assessment a = run(PageCase{100, 0, c.lines});
    EXPECT_EQ(a.verdict, c.verdict);
    if (c.reason.empty()) {
      EXPECT_TRUE(a.reasons.empty());
      EXPECT_EQ(a.confidence, 1.0);
      continue;
    }
    ASSERT_FALSE(a.reasons.empty());
    EXPECT_EQ(a.reasons.back(), c.reason);
    if (c.verdict == Verdict::NeedsOcr) {
      EXPECT_EQ(a.confidence, 0.0);
    } else {
      EXPECT_LT(a.confidence, 1.0);
    }
  }
}

// A font whose map gives one glyph a whole phrase (as a WeasyPrint bug does, the Latin h
// becoming "حبيبي h") makes words repeat: the page is degraded. A ligature's letters are
// no phrase.
TEST(Assess, GlyphsDecodingToPhrases) {
  for (const bool phrase : {true, false}) {
    SCOPED_TRACE(phrase ? "phrase" : "ligature");
    RawFont f;
    f.info.name = "F1";
    const std::string cmap = phrase ? "beginbfchar <01> <062D0628064A0628064A00200068> endbfchar"
                                    : "beginbfchar <01> <06440627> endbfchar";
    f.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
    std::vector<RawFont> raw;
    raw.push_back(std::move(f));
    PageGlyphs pg;
    Glyph g;
    g.style.font = "F1";
    g.code = 1;
    pg.glyphs.assign(3, g);
    TextLine l;
    l.text = "\xD8\xAD\xD8\xA8\xD9\x8A\xD8\xA8\xD9\x8A h abibi";
    const Assessment a = assess(1, pg, FontMap::from_raw(std::move(raw)), {l});
    if (phrase) {
      EXPECT_EQ(a.verdict, Verdict::Degraded);
      EXPECT_EQ(a.reasons, std::vector<std::string>{
                               "3 glyphs decode to several words at once \xE2\x80\x94 a font's map "
                               "to Unicode is wrong and words may repeat or be out of order"});
      EXPECT_NEAR(a.confidence, 0.8, 1e-12);
    } else {
      EXPECT_EQ(a.verdict, Verdict::Ok);
    }
  }
}

// Only glyphs of a font that holds a phrase count, whatever else the page's fonts hold or
// whichever order the glyphs come in: a phrase font no glyph uses counts for nothing, and
// glyphs of a plain font between phrase glyphs break no count.
TEST(Assess, PhraseGlyphsCountOnlyGlyphsOfPhraseFonts) {
  struct Case {
    std::string glyph_fonts;  // one letter a glyph: p (phrase font), l (ligature font), u (unknown)
    std::uint64_t phrases;
  };
  const Case cases[] = {{"lll", 0}, {"ppp", 3}, {"lpl", 1}, {"plpup", 3}, {"uuu", 0}, {"lulp", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glyph_fonts);
    std::vector<RawFont> raw(2);
    const std::string phrase = "beginbfchar <01> <062D0628064A0628064A00200068> endbfchar";
    const std::string ligature = "beginbfchar <01> <06440627> endbfchar";
    raw[0].info.name = "P";
    raw[0].to_unicode = share_bytes(Bytes(phrase.begin(), phrase.end()));
    raw[1].info.name = "L";
    raw[1].to_unicode = share_bytes(Bytes(ligature.begin(), ligature.end()));
    PageGlyphs pg;
    for (const char f : c.glyph_fonts) {
      Glyph g;
      g.style.font = f == 'p' ? "P" : f == 'l' ? "L" : "U";
      g.code = 1;
      pg.glyphs.push_back(g);
    }
    TextLine l;
    l.text = "\xD8\xAD\xD8\xA8\xD9\x8A\xD8\xA8\xD9\x8A h abibi";
    const Assessment a = assess(1, pg, FontMap::from_raw(std::move(raw)), {l});
    const std::string reason = std::to_string(c.phrases) + " glyphs decode to several words at once";
    const bool reported = std::any_of(a.reasons.begin(), a.reasons.end(),
                                      [&](const std::string& r) { return r.rfind(reason, 0) == 0; });
    EXPECT_EQ(reported, c.phrases > 0);
    EXPECT_EQ(a.verdict, c.phrases > 0 ? Verdict::Degraded : Verdict::Ok);
  }
}

namespace {

// The rule for a word that cannot be written, stated plainly for the characters the random
// words below are drawn from: an Arabic letter next to a symbol, a stray ASCII symbol or a
// Latin letter (a Latin word after a one-letter prefix excepted), a final-only letter
// before a letter, or UTF-8 Arabic read as Latin-1.
bool written_letter(char32_t c) { return (c >= 0x0620 && c <= 0x064A && c != 0x0640) || c == 0x06A9; }
bool latin_letter(char32_t c) { return ((c | 0x20) >= U'a' && (c | 0x20) <= U'z') || (c >= 0xC0 && c <= 0x24F); }
bool mojibake(const std::u32string& w) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] >= 0xD8 && w[i] <= 0xDB && w[i + 1] >= 0x80 && w[i + 1] <= 0xBF) return true;
  }
  return false;
}
bool cannot_be_written(const std::u32string& w) {
  if (mojibake(w)) return true;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!written_letter(w[i])) continue;
    if ((w[i] == 0x0629 || w[i] == 0x0649) && i + 1 < w.size() && written_letter(w[i + 1])) return true;
    for (const std::size_t j : {i - 1, i + 1}) {
      if (j >= w.size()) continue;
      if (w[j] == 0x2702 || w[j] == U'*' || w[j] == U'|') return true;
      const bool prefix = j == 1 && i == 0 && std::u32string_view(U"\u0648\u0641\u0628\u0644\u0643").find(w[0]) != std::u32string_view::npos;
      if (latin_letter(w[j]) && !prefix) return true;
    }
  }
  return false;
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (const char32_t c : s) velko::append_utf8(out, c);
  return out;
}

}  // namespace

// Random words of Arabic letters (final-only ones and prefixes among them), harakat,
// tatweel, Latin letters, Latin-1 pieces of UTF-8 Arabic, digits, punctuation and symbols,
// each on a page beside three impossible words: the page counts the word as the plain
// rule judges it.
TEST(Assess, ImpossibleWordsMatchThePlainRule) {
  const std::u32string pool = U"\u0627\u0628\u0629\u0649\u0648\u0644\u06A9\u064E\u0640aG\u00E9\u00D8\u00A71.*|\u2702";
  auto next = random_numbers(2024);
  const std::u32string sure = U"\u0639\u0627G";  // three of these reach the share that is reported
  const std::string sure_line = utf8(sure + U" " + sure + U" " + sure);
  for (int n = 0; n < 6000; ++n) {
    std::u32string w;
    const std::size_t length = 1 + next() % 6;
    // Half the words hold only Arabic letters, harakat and tatweel.
    const std::size_t span = n % 2 == 0 ? 9 : pool.size();
    for (std::size_t k = 0; k < length; ++k) w.push_back(pool[next() % span]);
    const bool arabic =
        std::any_of(w.begin(), w.end(), [](char32_t c) { return written_letter(c); }) || mojibake(w);
    const std::size_t impossible = 3 + (arabic && cannot_be_written(w) ? 1 : 0);
    const std::string expected = std::to_string(impossible) + " of " + std::to_string(arabic ? 4 : 3) +
                                 " Arabic words cannot be right";
    const Assessment a = run(PageCase{100, 0, {{sure_line, 0}, {utf8(w), 0}}});
    ASSERT_TRUE(std::any_of(a.reasons.begin(), a.reasons.end(), [&](const std::string& r) {
      return r.rfind(expected, 0) == 0;
    })) << utf8(w) << ": " << expected << " expected";
  }
}

namespace {

// The word rule and the symbol rule stated one word at a time, each neighbour of each
// Arabic letter looked at, with the full character classes (ICU's for symbols).
bool oracle_arabic_letter(char32_t c) {
  return (c >= 0x0620 && c <= 0x063F) || (c >= 0x0641 && c <= 0x064A) || (c >= 0x066E && c <= 0x06D3) ||
         c == 0x06D5 || (c >= 0x06FA && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC);
}
bool oracle_latin_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0x00C0 && c <= 0x024F);
}
bool oracle_symbol(char32_t c) {
  if (c < 0x80 || (c >= 0x0621 && c <= 0x065F)) return false;
  if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_OTHER_SYMBOL || type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED;
}
bool oracle_stray(char32_t c) { return std::u32string_view(U"'*^`|\\~@#&_=$").find(c) != std::u32string_view::npos; }
bool oracle_impossible(const std::u32string& w) {
  if (mojibake(w)) return true;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!oracle_arabic_letter(w[i])) continue;
    if ((w[i] == 0x0629 || w[i] == 0x0649) && i + 1 < w.size() && oracle_arabic_letter(w[i + 1])) return true;
    for (const std::size_t j : {i - 1, i + 1}) {
      if (j >= w.size()) continue;
      if (oracle_symbol(w[j]) || oracle_stray(w[j])) return true;
      const bool prefix = j == 1 && i == 0 && std::u32string_view(U"\u0648\u0641\u0628\u0644\u0643").find(w[0]) != std::u32string_view::npos;
      if (oracle_latin_letter(w[j]) && !prefix) return true;
    }
  }
  return false;
}

bool starts_a_reason(const Assessment& a, const std::string& start) {
  return std::any_of(a.reasons.begin(), a.reasons.end(), [&](const std::string& r) { return r.rfind(start, 0) == 0; });
}

}  // namespace

// Random words drawn from the edges of every class a character of a word can be in (Arabic
// letters of each block, harakat, tatweel, prefixes, final-only letters, Latin letters,
// Latin-1 pieces of UTF-8 Arabic, ASCII and other symbols, unassigned and private code
// points, digits and punctuation): the page counts Arabic words, words that cannot be
// right, symbols and visible characters as the word-by-word rule does.
TEST(Assess, WordsAndSymbolsMatchTheWordByWordRule) {
  const std::u32string pool =
      U"\u0620\u0621\u0627\u0628\u0629\u063F\u0640\u0641\u0643\u0644\u0648\u0649\u064A\u064B"
      U"\u065F\u0660\u066D\u066E\u0670\u06A9\u06D3\u06D4\u06D5\u06F9\u06FA\u06FF\u0750\u077F"
      U"\uFB50\uFBC2\uFDD0\uFDFF\uFE70\uFE75\uFEFC\uFEFD"
      U"aZ@[`{\u00C0\u024F\u0250\u00D7\u00D8\u00DB\u00DC\u0080\u00A7\u00A9\u00BF"
      U"*|~$'1.(\u060C\u2702\u4E00\uE000\u0378\U0001F600";
  auto next = random_numbers(4242);
  const std::u32string sure = U"\u0639\u0627G";
  const std::string sure_line = utf8(sure + U" " + sure + U" " + sure);
  std::string plain_words;  // possible Arabic words, so that symbols never make up half the page
  for (int i = 0; i < 20; ++i) plain_words += "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8 ";
  const std::string pad = utf8(std::u32string(60, U'\u2702'));
  std::size_t impossible_seen = 0;
  for (int n = 0; n < 3000; ++n) {
    std::u32string line;
    std::size_t arabic = 0, impossible = 0, symbols = 0, visible = 0;
    const std::size_t words = 1 + next() % 6;
    for (std::size_t w = 0; w < words; ++w) {
      std::u32string word;
      const std::size_t length = 1 + next() % 6;
      for (std::size_t k = 0; k < length; ++k) word.push_back(pool[next() % pool.size()]);
      const bool is_arabic = std::any_of(word.begin(), word.end(), oracle_arabic_letter) || mojibake(word);
      arabic += is_arabic ? 1 : 0;
      impossible += is_arabic && oracle_impossible(word) ? 1 : 0;
      symbols += static_cast<std::size_t>(std::count_if(word.begin(), word.end(), oracle_symbol));
      visible += word.size();
      line += (w > 0 ? U" " : U"") + word;
    }
    impossible_seen += impossible;
    const std::string text = utf8(line);
    const Assessment words_page = run(PageCase{100, 0, {{sure_line, 0}, {plain_words, 0}, {text, 0}}});
    const std::string expected = std::to_string(3 + impossible) + " of " + std::to_string(23 + arabic) +
                                 " Arabic words cannot be right";
    ASSERT_TRUE(starts_a_reason(words_page, expected)) << text << ": " << expected << " expected";
    const Assessment symbols_page = run(PageCase{100, 0, {{pad, 0}, {text, 0}}});
    const std::string counted =
        std::to_string(60 + symbols) + " of " + std::to_string(60 + visible) + " characters are symbols";
    ASSERT_TRUE(starts_a_reason(symbols_page, counted)) << text << ": " << counted << " expected";
  }
  EXPECT_GT(impossible_seen, 0u);
}

// Presentation forms are counted exactly over both of their blocks, up to their edges.
TEST(Assess, PresentationFormsToTheEdgesOfTheirBlocks) {
  const std::pair<char32_t, std::size_t> cases[] = {
      {0xFB4F, 0}, {0xFB50, 1}, {0xFDFF, 1}, {0xFE00, 0}, {0xFE6F, 0},
      {0xFE70, 1}, {0xFEFF, 1}, {0xFF00, 0}, {0x0627, 0}, {0xFFFD, 0},
  };
  for (const auto& [c, forms] : cases) {
    const std::string text = utf8(std::u32string(3, c));
    const Assessment a = run(PageCase{10, 0, {{text, 0}}});
    EXPECT_EQ(a.presentation_form_count, 3 * forms) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(a.replacement_count, c == 0xFFFD ? 3u : 0u) << std::hex << static_cast<unsigned>(c);
  }
}

// Lines of random pieces of UTF-8, well-formed and not (lone continuation bytes, cut
// sequences, overlong forms, surrogates, bytes that never occur, four-byte characters):
// the page counts the characters and U+FFFD that decoding the lines' texts run together
// gives, whichever way the page decodes them.
TEST(Assess, CountsAsTheTextsRunTogetherDecode) {
  const std::string pieces[] = {"a",        " ",        "1",    "\xD8\xA7", "\xD9\x85", "\xC2\xA0",
                                "\xDF\xBF", "\x80",     "\xBF", "\xC2",     "\xD8",     "\xC0\x80",
                                "\xC1\xBF", "\xE2\x80", "\xE2\x80\x94", "\xED\xA0\x80", "\xF0\x9F\x98\x80",
                                "\xF0\x9F", "\xF5\x80", "\xFF", "\xEF\xBF\xBD",
                                "\xEF\xAD\x90", "\xEF\xBB\xBC", "\xEF\xBB\xBD"};
  auto next = random_numbers(77);
  for (int n = 0; n < 3000; ++n) {
    PageCase page{10, 0, {}};
    std::string all;
    const std::size_t line_count = 1 + next() % 4;
    for (std::size_t l = 0; l < line_count; ++l) {
      std::string text;
      const std::size_t length = next() % 7;
      for (std::size_t k = 0; k < length; ++k) text += pieces[next() % std::size(pieces)];
      all += text;
      page.lines.emplace_back(text, 0);
    }
    const std::u32string expected = utf8_to_u32(all);
    const Assessment a = run(page);
    EXPECT_EQ(a.char_count, expected.size()) << testing::PrintToString(all);
    EXPECT_EQ(a.replacement_count, static_cast<std::size_t>(std::count(expected.begin(), expected.end(), U'\uFFFD')))
        << testing::PrintToString(all);
    EXPECT_EQ(a.presentation_form_count,
              static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(), is_presentation_form)))
        << testing::PrintToString(all);
  }
}

namespace {

// Mixed separators stated plainly: every separator after a digit and before exactly three
// digits, and whether two kinds of them are met.
bool mixed_separators_plainly(const std::u32string& c) {
  const std::u32string_view separators = U",.\u060C\u066B\u066C";
  auto digit = [&](std::size_t i) { return i < c.size() && c[i] >= U'0' && c[i] <= U'9'; };
  std::u32string kinds;
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (separators.find(c[i]) == std::u32string_view::npos) continue;
    if (digit(i - 1) && digit(i + 1) && digit(i + 2) && digit(i + 3) && !digit(i + 4) &&
        kinds.find(c[i]) == std::u32string::npos) {
      kinds.push_back(c[i]);
    }
  }
  return kinds.size() >= 2;
}

}  // namespace

// Random texts of digits, separators, Arabic-Indic digits and letters, from a handful of
// digits to many: the quick answer agrees with the plain rule, and the texts hold cases of
// both answers.
TEST(MixedSeparators, AgreesWithThePlainRule) {
  const std::u32string pool = U"0123456789,.,.\u060C\u066B\u066C\u0661a\u0627 ";
  auto next = random_numbers(5);
  std::size_t mixed = 0;
  for (int n = 0; n < 20000; ++n) {
    std::u32string text;
    const std::size_t length = next() % 16;
    for (std::size_t k = 0; k < length; ++k) text.push_back(pool[next() % pool.size()]);
    const bool expected = mixed_separators_plainly(text);
    mixed += expected ? 1 : 0;
    ASSERT_EQ(has_mixed_separators(text), expected) << utf8(text);
    // A page whose lines run together give the text says the same.
    const std::size_t cut = text.empty() ? 0 : next() % text.size();
    const Assessment a = run(PageCase{10, 0, {{utf8(text.substr(0, cut)), 0}, {utf8(text.substr(cut)), 0}}});
    ASSERT_EQ(a.mixed_separators, expected) << utf8(text);
  }
  EXPECT_GT(mixed, 0u);
  // The fewest digits two kinds of separators take.
  EXPECT_TRUE(has_mixed_separators(U"1,234.567"));
  EXPECT_TRUE(has_mixed_separators(U"1\u066C234\u066B567"));
  EXPECT_FALSE(has_mixed_separators(U"1,234.56"));
}
