// Small pages of placed glyphs for line and block tests: a font map built the way real
// files carry it (a ToUnicode CMap per font), and glyphs placed by hand.
#pragma once

#include <unicode/ubidi.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "content.h"
#include "font.h"
#include "pdf_builder.h"
#include "types.h"

namespace velko::test {

// Character codes of the test font and the text its ToUnicode gives them.
enum Code : std::uint32_t {
  kBeh = 1,
  kTeh,
  kKaf,
  kFatha,
  kAlefHamzaAbove,
  kAlef,
  kTwoAlefs,
  kLamAlef,  // a ligature glyph whose ToUnicode gives lam alef in logical order
  kSpace,
  kOneAI,    // ARABIC-INDIC DIGIT ONE
  kTwoAI,
  kThreeAI,
  kFourAI,
  kDigit1,
  kDigit2,
  kDigit3,
  kTatweel,
  kFathaIsolated,  // U+FE76
  kLatinA,
  kLatinB,
  kAlefHamzaBelow,
  kReplacement,   // the font itself says U+FFFD
  kLamAlefForm,   // U+FEFB, the presentation form
  kShadda,
  kAcute,         // U+0301
  kMeem,
  kNoon,
  kEmpty,         // maps to the empty text
  kNul,           // the map writes U+0000 (as for glyphs left to ActualText)
  kUnmapped = 200,
};

inline const std::vector<std::pair<std::uint32_t, std::u32string>>& code_table() {
  static const std::vector<std::pair<std::uint32_t, std::u32string>> t = {
      {kBeh, U"\u0628"},           {kTeh, U"\u062A"},         {kKaf, U"\u0643"},
      {kFatha, U"\u064E"},         {kAlefHamzaAbove, U"\u0623"}, {kAlef, U"\u0627"},
      {kTwoAlefs, U"\u0627\u0627"}, {kLamAlef, U"\u0644\u0627"}, {kSpace, U" "},
      {kOneAI, U"\u0661"},         {kTwoAI, U"\u0662"},       {kThreeAI, U"\u0663"},
      {kFourAI, U"\u0664"},        {kDigit1, U"1"},           {kDigit2, U"2"},
      {kDigit3, U"3"},             {kTatweel, U"\u0640"},     {kFathaIsolated, U"\uFE76"},
      {kLatinA, U"a"},             {kLatinB, U"b"},           {kAlefHamzaBelow, U"\u0625"},
      {kReplacement, U"\uFFFD"},   {kLamAlefForm, U"\uFEFB"}, {kShadda, U"\u0651"},
      {kAcute, U"\u0301"},         {kMeem, U"\u0645"},        {kNoon, U"\u0646"},
      {kNul, std::u32string(1, U'\0')},
  };
  return t;
}

// Hex digits of the text's UTF-16BE code units, without the brackets and mark.
inline std::string utf16_hex_of(const std::u32string& s) {
  const std::string h = utf16_hex(s);  // <FEFF....>
  return h.substr(5, h.size() - 6);
}

// A ToUnicode CMap for the code table (one-byte codes).
inline std::string to_unicode_cmap() {
  std::string s =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n";
  const auto& t = code_table();
  s += std::to_string(t.size() + 1) + " beginbfchar\n";
  char buf[8];
  for (const auto& [code, text] : t) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(code));
    s += "<" + std::string(buf) + "> <" + utf16_hex_of(text) + ">\n";
  }
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(kEmpty));
  s += "<" + std::string(buf) + "> <>\n";
  s += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
  return s;
}

// A page font map with fonts F1 and F2, both carrying the test ToUnicode.
inline FontMap test_fonts() {
  std::vector<RawFont> raw;
  for (const char* name : {"F1", "F2"}) {
    RawFont f;
    f.info.name = name;
    f.info.subtype = "TrueType";
    f.info.decoding = FontDecoding::HasToUnicode;
    const std::string cmap = to_unicode_cmap();
    f.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
    raw.push_back(std::move(f));
  }
  return FontMap::from_raw(std::move(raw));
}

// A page font map with one composite font whose ToUnicode map is the one bfrange line
// given (two-byte codes), e.g. "<0001> <FFFF> <0001>".
inline FontMap one_range_font(const std::string& name, const std::string& bfrange) {
  RawFont f;
  f.info.name = name;
  f.info.subtype = "Type0";
  f.info.decoding = FontDecoding::HasToUnicode;
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "1 beginbfrange " + bfrange + " endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end\n";
  f.to_unicode = share_bytes(Bytes(cmap.begin(), cmap.end()));
  std::vector<RawFont> raw;
  raw.push_back(std::move(f));
  return FontMap::from_raw(std::move(raw));
}

// A page font map with font U, a composite font whose ToUnicode maps every two-byte code
// to the character of the same number: code 0x0628 is beh, code 'a' is "a".
inline FontMap identity_fonts() { return one_range_font("U", "<0001> <FFFF> <0001>"); }

// One upright glyph of font F1 unless told otherwise.
struct G {
  std::uint32_t code = kBeh;
  double x = 0;
  double width = 5;
  double y = 100;
  double size = 10;
  std::uint8_t rotation = 0;
  const char* font = "F1";
};

inline Glyph make_glyph(const G& g) {
  Glyph out;
  out.style.font = g.font;
  out.style.size = g.size;
  out.x = g.x;
  out.y = g.y;
  out.width = g.width;
  out.code = g.code;
  out.rotation = g.rotation;
  return out;
}

inline PageGlyphs page_of(const std::vector<G>& glyphs) {
  PageGlyphs p;
  for (const G& g : glyphs) p.glyphs.push_back(make_glyph(g));
  return p;
}

// Codes laid out left to right from x0, each `width` wide, on baseline y.
inline std::vector<G> run(std::vector<std::uint32_t> codes, double x0, double y = 100,
                          double width = 5, double size = 10) {
  std::vector<G> out;
  for (std::uint32_t c : codes) {
    out.push_back(G{c, x0, width, y, size});
    x0 += width;
  }
  return out;
}

inline std::string utf8(const std::u32string& s) { return u32_to_utf8(s); }

// A visual string laid out from x0 in font U: every character a glyph `width` wide, a
// space a gap of that width (no glyph), a combining mark a zero-advance glyph drawn just
// before the glyph that follows it (as HarfBuzz-shaped producers write marks).
inline std::vector<G> visual_glyphs(const std::u32string& visual, double x0, double y = 100,
                                    double width = 5, double size = 10) {
  std::vector<G> out;
  for (char32_t c : visual) {
    if (c == U' ') {
      x0 += width;
      continue;
    }
    if (is_mark_char(c)) {
      out.push_back(G{static_cast<std::uint32_t>(c), x0 + 0.2 * width, 0, y, size, 0, "U"});
      continue;
    }
    out.push_back(G{static_cast<std::uint32_t>(c), x0, width, y, size, 0, "U"});
    x0 += width;
  }
  return out;
}

}  // namespace velko::test

namespace velko::test {

// How a producer following the Unicode bidirectional algorithm (LibreOffice, Chromium,
// pango, Word) lays out a logical line from left to right: ICU's own layout, unmirrored.
inline std::u32string shown_by_unicode(const std::u32string& logical, bool rtl) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(logical.data()), static_cast<int32_t>(logical.size()));
  UErrorCode err = U_ZERO_ERROR;
  UBiDi* bidi = ubidi_open();
  ubidi_setPara(bidi, in.getBuffer(), in.length(), rtl ? 1 : 0, nullptr, &err);
  std::u16string out(static_cast<std::size_t>(in.length()), u' ');
  const int32_t n = ubidi_writeReordered(bidi, reinterpret_cast<UChar*>(out.data()), in.length(),
                                         0, &err);
  ubidi_close(bidi);
  if (U_FAILURE(err) || n < 0) return logical;
  icu::UnicodeString shown(false, reinterpret_cast<const UChar*>(out.data()), n);
  std::u32string result(static_cast<std::size_t>(shown.countChar32()), U' ');
  err = U_ZERO_ERROR;
  shown.toUTF32(reinterpret_cast<UChar32*>(result.data()), static_cast<int32_t>(result.size()), err);
  return result;
}

}  // namespace velko::test
