/*
 * Checks how glyph names become UTF-8 text, how the embedded glyph list and glyph-list text are
 * read, and how an Encoding decodes character codes. A name is resolved by glyph_name_to_string,
 * which splits it into components and drops suffixes; component_to_string resolves one bare
 * component through uni/u forms or the glyph list. Encoding::make combines a named base table with
 * Differences pairs, and decode answers one code. Every expectation is written as UTF-32 and
 * converted to UTF-8, so it compares directly with the optional strings these functions return.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "encoding.h"
#include "types.h"

using namespace velko;

namespace {

// Wraps the expected UTF-32 text so it compares with results of type std::optional<std::string>,
// where nullopt means the name or code yields no text.
std::optional<std::string> utf8(std::u32string_view s) { return u32_to_utf8(s); }

}  // namespace

TEST(GlyphNames, Resolve) {
  struct Case {
    const char* name;
    // nullopt means the name must resolve to nothing at all.
    std::optional<std::u32string> text;
  };
  // The table fixes where the two numeric forms differ: "uD800" is rejected, while "uniD800"
  // yields U+FFFD and "uniD83DDE00" joins a surrogate pair into U+1F600. A "u" form outside 4 to 6
  // hex digits or past U+10FFFF fails, and underscores must join non-empty, resolvable parts.
  const Case cases[] = {
      {"alefarabic", U"\u0627"},
      {"aleffinalarabic", U"\uFE8E"},
      {"lamalefisolatedarabic", U"\uFEFB"},
      {"uni0627", U"\u0627"},
      {"u0627", U"\u0627"},
      {"uni06440627", U"\u0644\u0627"},
      {"uni0627uni0644", U"\u0627\u0644"},
      {"uni0627.fina", U"\u0627"},
      {"uni0644_uni0627", U"\u0644\u0627"},
      {"uni062", std::nullopt},
      {"u1EE00", U"\U0001EE00"},
      {"u1ee00", U"\U0001EE00"},
      {"u10FFFF", U"\U0010FFFF"},
      {"u110000", std::nullopt},
      {"uD800", std::nullopt},
      {"uniD800", U"\uFFFD"},
      {"uniD83DDE00", U"\U0001F600"},
      {"u123", std::nullopt},
      {"u1234567", std::nullopt},
      {"hyphenminus", U"-"},
      {"hyphen", U"-"},
      {".notdef", std::nullopt},
      {"", std::nullopt},
      {"_a", std::nullopt},
      {"a_", std::nullopt},
      {"a__b", std::nullopt},
      {"a_foo", std::nullopt},
      {"a.sc", U"a"},
      {"f_f_i", U"ffi"},
      {"g123", std::nullopt},
      {"cid00042", std::nullopt},
      {"index7", std::nullopt},
      {"dalethatafpatah", U"\u05D3\u05B2"},  // a two-character glyph-list entry
      {"afii57388", U"\u060C"},
  };
  for (const auto& c : cases) {
    // nullopt expectations pass through unchanged, so one comparison covers both the hit and the
    // miss cases.
    auto want = c.text ? utf8(*c.text) : std::nullopt;
    EXPECT_EQ(glyph_name_to_string(c.name), want) << c.name;
  }
}

TEST(GlyphNames, ComponentRules) {
  EXPECT_EQ(component_to_string("alefarabic"), utf8(U"\u0627"));
  EXPECT_EQ(component_to_string("hyphenminus"), "-");
  // A uni form that fails the digit test falls through to the u form, which fails too.
  EXPECT_EQ(component_to_string("uniXYZW"), std::nullopt);
  // "uni" alone leaves nothing after the prefix.
  EXPECT_EQ(component_to_string("uni"), std::nullopt);
  EXPECT_EQ(component_to_string("a.sc"), std::nullopt);  // suffixes are the caller's job
}

TEST(GlyphList, EmbeddedListIsComplete) {
  const GlyphList& list = glyph_list();
  // Pins the size of the embedded list, so an entry lost or added in the embedded data is caught
  // here.
  EXPECT_EQ(list.size(), 4281u);
  std::size_t sequences = 0;  // names that stand for more than one character
  // Counts code points, not UTF-8 bytes: a single non-ASCII character has several bytes but still
  // counts as one.
  for (const auto& [name, text] : list) sequences += utf8_to_u32(text).size() > 1;
  EXPECT_EQ(sequences, 81u);
  // A second call must return the very same object, so the list is built only once.
  EXPECT_EQ(&glyph_list(), &list);
}

TEST(GlyphList, ConcurrentFirstUseSeesOneList) {
  std::vector<const GlyphList*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vector needs no lock; matching addresses mean the
  // first use from several threads produced a single list.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &glyph_list(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(GlyphList, Parse) {
  // Only A, pair, plus and tabbed survive. Comments, blank lines and lines without a semicolon are
  // dropped, as are empty, non-hex, surrogate, over-range and over-long codes. Spaces and CR are
  // trimmed, a leading plus is accepted, and tabs separate codes like spaces.
  GlyphList list = parse_glyph_list(
      "# comment\r\n"
      "  A;0041  \r\n"
      "\n"
      "pair;05D3 05B2\n"
      "plus;+0042\n"
      "bad1;00ZZ\n"
      "bad2;D800\n"
      "bad3;110000\n"
      "bad4;100000000\n"
      "nosemicolon 0041\n"
      "empty;\n"
      "A;0061\n"
      "tabbed;0041\t\t0042");
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.at("A"), "a");  // the later line replaces the earlier one
  EXPECT_EQ(list.at("pair"), utf8(U"\u05D3\u05B2"));
  EXPECT_EQ(list.at("plus"), "B");
  EXPECT_EQ(list.at("tabbed"), "AB");
}

// The sorted index answers every name exactly as the map of the same text does: on the
// embedded list (through component_to_string) and on random texts with unsorted and
// repeated names, comments, blank and malformed lines.
TEST(GlyphList, IndexAgreesWithTheMap) {
  // Each embedded entry must come back through the index exactly, so the index leaves no name out.
  for (const auto& [name, text] : glyph_list()) {
    ASSERT_EQ(component_to_string(name), text) << name;
  }
  // Prefixes, one-letter extensions and case variants probe the edges of the binary search; a name
  // is checked only where the map holds it.
  for (const char* name : {"", "a", "alefarabi", "alefarabicc", "zzzzzz", "A", "AE", "aacute_"}) {
    auto it = glyph_list().find(std::string_view(name));
    if (it != glyph_list().end()) EXPECT_EQ(component_to_string(name), it->second) << name;
  }

  const std::vector<std::string> names = {"a", "b", "ab", "ba", "A", "a.sc", "zed", "b_a", ""};
  const std::vector<std::string> codes = {"0041", "0627 0644", "+0042", "D800", "00ZZ", "",
                                          "110000", "1F600", " 0062\t0063 "};
  // The fixed seed makes every random text reproducible, and a failure prints the text that caused
  // it.
  std::mt19937 rng(20240611);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Per line: one chance in ten each of a commented line, a line without a semicolon and a blank
  // line, otherwise a padded entry; CRLF ends a line one time in four.
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int lines = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < lines; ++i) {
      switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0: text += "# " + pick(names) + ";0041"; break;
        case 1: text += pick(names) + " " + pick(codes); break;  // no semicolon
        case 2: break;                                            // blank line
        default: text += "  " + pick(names) + ";" + pick(codes) + " ";
      }
      text += std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? "\r\n" : "\n";
    }
    const GlyphList map = parse_glyph_list(text);
    const GlyphIndex index(text);
    for (const std::string& name : names) {
      auto it = map.find(name);
      // Stays empty when the map lacks the name, so the index must answer nullopt exactly then.
      std::optional<std::string_view> want;
      if (it != map.end()) want = it->second;
      EXPECT_EQ(index.find(name), want) << "name '" << name << "' in\n" << text;
    }
  }
}

TEST(EncodingTest, BaseTables) {
  struct Case {
    const char* base;
    std::uint32_t code;
    std::optional<char32_t> want;
  };
  const Case cases[] = {
      {"WinAnsiEncoding", 0x80, 0x20AC}, {"WinAnsiEncoding", 0x81, std::nullopt},
      {"WinAnsiEncoding", 0xE9, 0x00E9}, {"WinAnsiEncoding", 0x41, 0x0041},
      {"WinAnsiEncoding", 0x7F, std::nullopt}, {"WinAnsiEncoding", 0x1F, std::nullopt},
      {"WinAnsiEncoding", 0x9F, 0x0178}, {"WinAnsiEncoding", 0x8D, std::nullopt},
      {"WinAnsiEncoding", 0xA0, 0x00A0}, {"WinAnsiEncoding", 0x93, 0x201C},
      {"MacRomanEncoding", 0xDB, 0x20AC}, {"MacRomanEncoding", 0xF0, 0xF8FF},
      {"MacRomanEncoding", 0xBD, 0x03A9}, {"MacRomanEncoding", 0xC6, 0x2206},
      {"MacRomanEncoding", 0x80, 0x00C4}, {"MacRomanEncoding", 0xFF, 0x02C7},
      {"MacRomanEncoding", 0x7F, std::nullopt}, {"MacRomanEncoding", 0x27, 0x0027},
      {"StandardEncoding", 0x27, 0x2019}, {"StandardEncoding", 0x60, 0x2018},
      {"StandardEncoding", 0xE9, std::nullopt}, {"StandardEncoding", 0x41, 0x0041},
      {"PDFDocEncoding", 0x27, 0x2019}, {"PDFDocEncoding", 0xE9, std::nullopt},
      {"winansiencoding", 0x41, std::nullopt},  // names are case-sensitive
      {"Identity-H", 0x41, std::nullopt},
  };
  for (const auto& c : cases) {
    // Passing no differences isolates the base table itself.
    Encoding e = Encoding::make(std::string(c.base), {});
    std::optional<std::string> want;
    if (c.want) want = u32_to_utf8(std::u32string(1, *c.want));
    EXPECT_EQ(e.decode(c.code), want) << c.base << " " << c.code;
  }
  // With no base and no differences, every code decodes to nothing.
  EXPECT_EQ(Encoding::make(std::nullopt, {}).decode(0x41), std::nullopt);
}

TEST(EncodingTest, PdfDocDecodesLikeStandard) {
  Encoding pdfdoc = Encoding::make(std::string("PDFDocEncoding"), {});
  Encoding standard = Encoding::make(std::string("StandardEncoding"), {});
  // Codes up to 299 run past one byte, so both encodings must also refuse the out-of-range codes
  // in the same way.
  for (std::uint32_t code = 0; code < 300; ++code)
    EXPECT_EQ(pdfdoc.decode(code), standard.decode(code)) << code;
}

TEST(EncodingTest, Differences) {
  Encoding e = Encoding::make(std::string("WinAnsiEncoding"),
                              {{0x41, "alefarabic"}, {0x42, "g123"}, {0x43, "beharabic"},
                               {0x41, "lamarabic"}, {0xC0, "uni0644_uni0627"}});
  EXPECT_EQ(e.decode(0x41), utf8(U"\u0644"));  // the later pair wins
  EXPECT_EQ(e.decode(0x42), std::nullopt);     // unresolved name hides WinAnsi 'B'
  EXPECT_EQ(e.decode(0x43), utf8(U"\u0628"));
  EXPECT_EQ(e.decode(0x44), "D");              // not in the differences: base table
  EXPECT_EQ(e.decode(0xC0), utf8(U"\u0644\u0627"));
  EXPECT_EQ(e.decode(300), std::nullopt);
  // Codes above 0xFF are not masked to their low byte: 0x141 does not reach the entry for 0x41.
  EXPECT_EQ(e.decode(0x141), std::nullopt);  // not folded onto 0x41

  // Without a base table, only codes listed in the differences decode.
  Encoding no_base = Encoding::make(std::nullopt, {{0x20, "space"}});
  EXPECT_EQ(no_base.decode(0x20), " ");
  EXPECT_EQ(no_base.decode(0x21), std::nullopt);
}
