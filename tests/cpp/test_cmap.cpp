/*
 * Tests the CMap reader from raw bytes to text: cmap_tokens splits the input into tokens,
 * CMap::parse collects bfchar entries into chars and bfrange entries into ranges, and get maps a
 * character code to UTF-8 text or nullopt. A table of small CMaps pins down the edge cases:
 * precedence between entries, malformed hex, surrogates, and sections that are unterminated or
 * damaged. Plain reference versions of the UTF-16BE decoder, hex_bytes and the lexer are compared
 * with the library on seeded random input. Another check copies only the ranges into an unindexed
 * CMap, so every range is visited, and requires the same answers as the parsed one.
 */
#include <gtest/gtest.h>

#include <random>

#include "font.h"

using namespace velko;

namespace {

CMap parse(std::string_view text) {
  // Reinterprets the characters as bytes without copying, so each test can write its CMap as a
  // string literal.
  return CMap::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Expected values are written as UTF-32 literals and converted here, because get answers in UTF-8.
std::optional<std::string> u8(std::u32string_view s) { return u32_to_utf8(s); }

// One expectation for a code: the text it must map to, or nullopt when the code must have no
// mapping.
struct Lookup {
  std::uint32_t code;
  std::optional<std::u32string> text;
};

// Checks each lookup through both get overloads, so the owning and the copy-free paths are held to
// the same answers.
void expect_lookups(const CMap& cmap, std::initializer_list<Lookup> lookups,
                    std::string_view label) {
  for (const auto& l : lookups) {
    auto want = l.text ? u8(*l.text) : std::nullopt;
    EXPECT_EQ(cmap.get(l.code), want) << label << " code " << l.code;
    // The copy-free lookup gives the same text, whether held by the map or worked out.
    std::string scratch = "stale";
    // The scratch string starts non-empty, so text built in it must replace the old contents
    // rather than add to them.
    auto view = cmap.get(l.code, scratch);
    EXPECT_EQ(view ? std::optional<std::string>(*view) : std::nullopt, want)
        << label << " code " << l.code;
  }
}

}  // namespace

// Worked example from the table: "<0010> <0012> <0041>" gives 16→A, 17→B (0x41+1) and 18→C, while
// 15 and 19 fall outside and give nullopt. In "<01> <05> <0041> <03> <03> <0058>", codes 2 and 4
// come from the wide range (B and D), but 3 is answered by the narrower single-code range (X).
TEST(CMapTest, Sections) {
  struct Case {
    const char* label;
    const char* text;
    std::initializer_list<Lookup> lookups;
  };
  // In the surrogate-pair case, D83D DE00 decodes to U+1F600. An odd trailing hex digit is padded
  // with zero, so <00410> gives 00 41 00 and only 0041 forms a whole UTF-16 unit.
  const Case cases[] = {
      {"bfchar", "2 beginbfchar <0003> <0627> <0004> <FEFB> endbfchar",
       {{3, U"\u0627"}, {4, U"\uFEFB"}, {5, std::nullopt}}},
      {"bfrange text", "1 beginbfrange <0010> <0012> <0041> endbfrange",
       {{16, U"A"}, {17, U"B"}, {18, U"C"}, {19, std::nullopt}, {15, std::nullopt}}},
      {"bfrange array then later range",
       "2 beginbfrange <01> <03> [<0041> <0042>] <03> <03> <0058> endbfrange",
       {{1, U"A"}, {2, U"B"}, {3, U"X"}}},
      {"two-character start advances the last character",
       "1 beginbfrange <0020> <0021> <06440627> endbfrange",
       {{0x20, U"\u0644\u0627"}, {0x21, U"\u0644\u0628"}}},
      {"white space inside hex", "1 beginbfchar <00 05> <0644 0627> endbfchar",
       {{5, U"\u0644\u0627"}}},
      {"bfchar wins over an earlier range",
       "1 beginbfrange <01> <05> <0041> endbfrange 1 beginbfchar <03> <0627> endbfchar",
       {{2, U"B"}, {3, U"\u0627"}, {4, U"D"}}},
      {"later bfchar wins", "beginbfchar <01> <0041> <01> <0042> endbfchar", {{1, U"B"}}},
      {"empty destination", "beginbfchar <07> <> endbfchar", {{7, U""}}},
      {"odd destination", "beginbfchar <07> <00410> endbfchar", {{7, U"A"}}},
      {"lone surrogate", "beginbfchar <07> <D800> endbfchar", {{7, U"\uFFFD"}}},
      {"surrogate pair", "beginbfchar <07> <D83DDE00> endbfchar", {{7, U"\U0001F600"}}},
      {"long source uses four bytes", "beginbfchar <0000000105> <0041> endbfchar",
       {{1, U"A"}, {0x105, std::nullopt}}},
      {"empty source is code 0", "beginbfchar <> <0041> endbfchar", {{0, U"A"}}},
      {"the narrowest matching range answers",
       "beginbfrange <01> <05> <0041> <03> <03> <0058> endbfrange",
       {{2, U"B"}, {3, U"X"}, {4, U"D"}}},
      {"a range with a wrong end does not shadow later entries",
       "beginbfrange <01ff> <02ff> <feec> <0200> <0200> <feeb> <0219> <0219> <feee> endbfrange",
       {{0x1ff, U"\uFEEC"}, {0x200, U"\uFEEB"}, {0x219, U"\uFEEE"}, {0x21a, U"\uFF07"}}},
      {"equally narrow ranges: the first in file order",
       "beginbfrange <01> <02> <0041> <02> <03> <0061> endbfrange", {{2, U"B"}, {3, U"b"}}},
      {"range beyond the scalar values keeps its last character",
       "beginbfrange <00> <05> <DBFFDFFF> endbfrange", {{0, U"\U0010FFFF"}, {1, U"\U0010FFFF"}}},
      {"range into the surrogates keeps its last character",
       "beginbfrange <00> <05> <D7FF> endbfrange", {{0, U"\uD7FF"}, {1, U"\uD7FF"}}},
      {"lo above hi never matches", "beginbfrange <05> <01> <0041> endbfrange",
       {{5, std::nullopt}, {3, std::nullopt}}},
      {"empty range text", "beginbfrange <01> <03> <> endbfrange", {{2, U""}}},
      {"surroundings do not disturb",
       "%!PS-Adobe-3.0 Resource-CMap\n/CIDInit /ProcSet findresource begin\n"
       "12 dict begin begincmap /CIDSystemInfo << /Registry (Adobe) /Ordering (UCS (x\\) y)) "
       "/Supplement 0 >> def /CMapName /Adobe-Identity-UCS def % comment <0001> <0042>\n"
       "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
       "1 beginbfchar <0001> <0041> endbfchar endcmap CMapName currentdict /CMap "
       "defineresource pop end end",
       {{1, U"A"}}},
      {"missing endcodespacerange loses later sections",
       "begincodespacerange <00> <FF> beginbfchar <01> <0041> endbfchar", {{1, std::nullopt}}},
      {"stray tokens inside sections are skipped",
       "beginbfchar <01> foo <02> <0042> endbfchar beginbfrange <10> <11> /x <12> <13> <0041> "
       "endbfrange",
       {{1, std::nullopt}, {2, U"B"}, {0x12, U"A"}, {0x13, U"B"}, {0x10, std::nullopt}}},
      {"missing end keyword runs to the end", "beginbfchar <01> <0041> <02> <0042>",
       {{1, U"A"}, {2, U"B"}}},
      {"missing > runs to the end", "beginbfchar <01> <0041", {{1, U"A"}}},
      {"array without close", "beginbfrange <01> <02> [<0041> <0042>", {{1, U"A"}, {2, U"B"}}},
      {"stray closing parenthesis", ") ) beginbfchar <01> <0041> endbfchar )", {{1, U"A"}}},
      {"begincidrange is ignored", "begincidrange <01> <02> 5 endcidrange", {{1, std::nullopt}}},
      {"tokens of different lengths in a row",
       "beginbfchar <00000001> <0041> <02> <00420043> <03> <> endbfchar beginbfrange <04> <05> "
       "[<00440045> <46>] <06> <07> [<0047>] <08> <08> <0048> endbfrange",
       {{1, U"A"}, {2, U"BC"}, {3, U""}, {4, U"DE"}, {5, U""}, {6, U"G"}, {7, std::nullopt},
        {8, U"H"}}},
  };
  // Each case is parsed from scratch, so no entries leak from one case into the next.
  for (const auto& c : cases) expect_lookups(parse(c.text), c.lookups, c.label);
}

TEST(CMapTest, RangesStayRanges) {
  // A range over every 32-bit code must stay a single range entry and must not be expanded into
  // chars.
  CMap cmap = parse("beginbfrange <00000000> <FFFFFFFF> <0041> endbfrange");
  ASSERT_EQ(cmap.ranges.size(), 1u);
  EXPECT_TRUE(cmap.chars.empty());
  EXPECT_EQ(cmap.get(0), "A");
  // Code 1 advances the last character by one: 0x41+1 gives B.
  EXPECT_EQ(cmap.get(1), "B");
  // 0x41 + 0xFFFFFFFF is no scalar value: the text is left as it was.
  EXPECT_EQ(cmap.get(0xFFFFFFFF), "A");
}

TEST(CMapTest, EmptyAndUnusable) {
  // Covers no input, unbalanced strings, brackets with no sections, and a begin keyword with no
  // entries. Each must give an empty map that answers nothing.
  for (const char* text : {"", "garbage ( unbalanced", "<<<<>>>>", "beginbfchar", "[[[]]]"}) {
    CMap cmap = parse(text);
    EXPECT_TRUE(cmap.empty()) << text;
    EXPECT_EQ(cmap.get(0), std::nullopt);
  }
}

TEST(CMapTest, Tokens) {
  // The 22 bytes include the trailing 0xFF. The ">>" after "a" and the parenthesized string
  // produce no tokens, so six tokens remain: "<<", "a", "[", the hex <4> padded to 0x40, "]" and
  // the word "x" with its invalid byte.
  auto t = cmap_tokens(std::span(reinterpret_cast<const std::uint8_t*>("<<a>> [<4>] (s(t)r) x\xff"),
                                 22));
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].word, "<<");
  EXPECT_EQ(t[1].word, "a");
  EXPECT_EQ(t[2].kind, Token::Kind::ArrayOpen);
  EXPECT_EQ(t[3].kind, Token::Kind::Hex);
  EXPECT_EQ(t[3].hex, Bytes{0x40});
  EXPECT_EQ(t[4].kind, Token::Kind::ArrayClose);
  EXPECT_EQ(t[5].word, "x\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
  // Each token carries only its own kind of text.
  for (const Token& k : t) {
    if (k.kind != Token::Kind::Hex) {
      EXPECT_TRUE(k.hex.empty());
    }
    if (k.kind != Token::Kind::Word) {
      EXPECT_TRUE(k.word.empty());
    }
  }
}

TEST(CMapTest, HexAndUtf16) {
  // Non-hex characters (space, z, newline) are skipped, and the odd final digit 2 becomes 0x20.
  EXPECT_EQ(hex_bytes("0a1B zz\n2"), (Bytes{0x0A, 0x1B, 0x20}));
  EXPECT_EQ(hex_bytes(""), Bytes{});
  EXPECT_EQ(utf16be_to_string(Bytes{0x06, 0x27, 0x00}), u8(U"\u0627"));
  // A lone low surrogate becomes U+FFFD and the following unit is still read. A trailing odd byte
  // is dropped.
  EXPECT_EQ(utf16be_to_string(Bytes{0xDC, 0x00, 0x00, 0x41}), u8(U"\uFFFDA"));
  EXPECT_EQ(utf16be_to_string(Bytes{0xD8, 0x00}), u8(U"\uFFFD"));
}

// A plain reading of UTF-16BE, one character appended at a time: the library's reading,
// which writes into room made once, must agree with it on any bytes.
std::string reference_utf16be(const Bytes& bytes) {
  std::string out;
  // An odd last byte forms no unit and is ignored.
  const std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t u = char32_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    // With no unit following, next is 0, so a final high surrogate falls to the replacement
    // branch.
    const char32_t next = i + 1 < n ? char32_t(bytes[2 * i + 2] << 8 | bytes[2 * i + 3]) : 0;
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      // Worked example: D83D DE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600, and both units are
      // consumed.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t(0xFFFD) : u);
    }
  }
  return out;
}

TEST(CMapTest, Utf16MatchesAPlainReadingOnRandomBytes) {
  // High bytes drawn mostly from the ranges that matter: ASCII, Arabic, three-byte
  // characters, and both halves of surrogate pairs, in any order; odd lengths too.
  static const std::uint8_t kHigh[] = {0x00, 0x06, 0x07, 0x20, 0xFE, 0xD8, 0xDB, 0xDC, 0xDF};
  // The fixed seed makes every failing round reproducible by its number. Lengths run from 0 to 13,
  // so odd lengths occur.
  std::mt19937 rng(16);
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes(rng() % 14);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Even positions are high bytes; three times in four they come from kHigh, and otherwise
      // every byte is random.
      bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 && rng() % 4 != 0 ? kHigh[rng() % 9] : rng());
    }
    ASSERT_EQ(utf16be_to_string(bytes), reference_utf16be(bytes)) << round;
  }
}

TEST(CMapTest, RangeIndexMatchesTheNarrowestRangeRule) {
  // Overlapping ranges of every shape, text and array destinations, arrays shorter than
  // their ranges, reversed ranges: the index must answer exactly as visiting every range.
  std::uint32_t seed = 12345;
  // A small linear congruential generator with a fixed seed, so the generated CMaps are the same
  // on every run.
  auto next = [&](std::uint32_t mod) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % mod;
  };
  for (int round = 0; round < 40; ++round) {
    std::string text = "beginbfrange\n";
    const int count = 1 + int(next(60));
    for (int i = 0; i < count; ++i) {
      // lo is at most 199 and hi at most 248; one range in ten is swapped so that lo lies above
      // hi.
      std::uint32_t lo = next(200), hi = lo + next(50);
      if (next(10) == 0) std::swap(lo, hi);
      char head[32];
      std::snprintf(head, sizeof head, "<%04X> <%04X> ", lo, hi);
      text += head;
      if (next(3) == 0) {
        text += "[";
        // Arrays hold 0 to 7 entries, often fewer than the range's codes. The decimal numbers 41
        // to 80 are still valid hex digits.
        for (std::uint32_t k = next(8); k > 0; --k) text += " <00" + std::to_string(41 + next(40)) + ">";
        text += "]\n";
      } else {
        text += "<06" + std::to_string(10 + next(80)) + ">\n";
      }
    }
    text += "endbfrange";
    CMap indexed = parse(text);
    CMap plain;
    plain.ranges = indexed.ranges;  // never indexed: every range is visited
    // Codes 0 to 319 cover every possible range end and beyond, so misses are compared as well as
    // hits.
    for (std::uint32_t code = 0; code < 320; ++code) {
      ASSERT_EQ(indexed.get(code), plain.get(code)) << text << "\ncode " << code;
    }
  }
}

TEST(CMapTest, SixtyThousandRanges) {
  // Single-code ranges inside one wide range written with a wrong end: each code answers
  // from its own narrow range, and codes only the wide range covers answer from it.
  std::string text = "beginbfrange <0000> <FFFF> <0041>\n";
  // Codes start at 1, so code 0 and codes above 60000 are covered only by the wide range.
  for (std::uint32_t c = 1; c <= 60000; ++c) {
    char entry[40];
    std::snprintf(entry, sizeof entry, "<%04X> <%04X> <%04X>\n", c, c, 0x0627 + c % 20);
    text += entry;
  }
  text += "endbfrange";
  CMap cmap = parse(text);
  // One wide range plus 60000 single-code ranges.
  ASSERT_EQ(cmap.ranges.size(), 60001u);
  EXPECT_EQ(cmap.get(0), "A");
  // Code 20 gives 0x0627 + 20 % 20 = U+0627.
  EXPECT_EQ(cmap.get(20), u8(U"\u0627"));
  EXPECT_EQ(cmap.get(59999), u8(std::u32string(1, char32_t(0x0627 + 59999 % 20))));
  // Code 60001 is outside every narrow range, so the wide range answers with 0x41 + 60001.
  EXPECT_EQ(cmap.get(60001), u8(std::u32string(1, char32_t(0x41 + 60001))));
}

namespace {

// Hexadecimal digits to bytes with the digit tests spelled out: the reference for hex_bytes.
Bytes reference_hex_bytes(std::string_view digits) {
  Bytes out;
  // high holds a digit waiting for its partner, or -1 when none is pending.
  int high = -1;
  for (char ch : digits) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(std::uint8_t(high << 4 | v));
      high = -1;
    }
  }
  // An odd final digit becomes the high nibble of a byte whose low nibble is zero.
  if (high >= 0) out.push_back(std::uint8_t(high << 4));
  return out;
}

// The lexer as it was first written, byte tests spelled out and hexadecimal strings found
// before they are decoded: the reference for the table-driven one.
std::vector<Token> reference_tokens(std::string_view d) {
  auto space = [](unsigned char b) {
    // NUL counts as white space, along with the usual space characters.
    return b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
  };
  auto delimiter = [&](unsigned char b) {
    return space(b) || b == '%' || b == '(' || b == ')' || b == '<' || b == '>' || b == '[' ||
           b == ']';
  };
  std::vector<Token> out;
  std::size_t i = 0;
  const std::size_t n = d.size();
  auto word = [&](std::string_view w) {
    Token t;
    // Word bytes go through lossy_utf8, so invalid UTF-8 turns into U+FFFD as in the Tokens test.
    t.word = lossy_utf8(w);
    out.push_back(t);
  };
  while (i < n) {
    const unsigned char b = d[i];
    if (space(b)) {
      ++i;
    } else if (b == '%') {
      while (i < n && d[i] != '\n') ++i;
    } else if (b == '(') {
      // Literal strings are skipped whole and emit no token. Parentheses nest by depth, and a
      // backslash hides the byte after it.
      int depth = 1;
      ++i;
      while (i < n && depth > 0) {
        if (d[i] == '\\') {
          // The min keeps a backslash at the very end from stepping past the input.
          i = std::min(i + 2, n);
          continue;
        }
        if (d[i] == '(') ++depth;
        else if (d[i] == ')') --depth;
        ++i;
      }
    } else if (b == '<') {
      // "<<" is a word token, not an empty hex string.
      if (i + 1 < n && d[i + 1] == '<') {
        i += 2;
        word("<<");
        continue;
      }
      std::size_t start = i + 1, end = start;
      while (end < n && d[end] != '>') ++end;
      // A hex string with no closing '>' runs to the end of the input.
      i = end < n ? end + 1 : n;
      Token t;
      t.kind = Token::Kind::Hex;
      t.hex = reference_hex_bytes(d.substr(start, end - start));
      out.push_back(t);
    } else if (b == '>') {
      // '>' and '>>' emit nothing; a dictionary close leaves no trace in the token list.
      ++i;
      if (i < n && d[i] == '>') ++i;
    } else if (b == '[' || b == ']') {
      ++i;
      Token t;
      t.kind = b == '[' ? Token::Kind::ArrayOpen : Token::Kind::ArrayClose;
      out.push_back(t);
    } else if (b == ')') {
      // A stray ')' outside any string is dropped.
      ++i;
    } else {
      std::size_t start = i;
      while (i < n && !delimiter(static_cast<unsigned char>(d[i]))) ++i;
      word(d.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

// The lexer and hex_bytes agree with the reference on random programs built from the
// bytes that matter to them (digits of both cases, delimiters, comments, literal strings,
// NUL, bytes above 0x7F) and on a few written out.
TEST(CMapLexer, AgreesWithReference) {
  // The explicit length on the second part keeps its leading NUL, at which a plain C string would
  // stop.
  const std::string alphabet = std::string("0123456789abcdefABCDEFgxyzG <<>>[]()%\\\n\r\t\f", 43) +
                               std::string("\0\x80\xff\xc3\xa9", 5);
  std::vector<std::string> programs = {
      "", "<", ">", "<>", "<<", "<0>", "<abc>", "<a b\nc>", "<12 34", "1 beginbfchar <01> <0627> endbfchar",
      "<01> [<0041> <> ] (a(b)c\\)d) %x\n<FFFF>", ">> >", "\xff\xfe word\x80"};
  std::uint32_t seed = 99;
  // Same style of generator as above, returning seed>>8 so the weak low bits are dropped.
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8); };
  for (int round = 0; round < 2000; ++round) {
    std::string p;
    const std::size_t size = next() % 40;
    for (std::size_t i = 0; i < size; ++i) p += alphabet[next() % alphabet.size()];
    programs.push_back(p);
  }
  for (const std::string& p : programs) {
    EXPECT_EQ(hex_bytes(p), reference_hex_bytes(p)) << p;
    const auto data = std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    const std::vector<Token> got = cmap_tokens(data);
    const std::vector<Token> want = reference_tokens(p);
    // Asserted rather than expected, so the per-token loop below never indexes past either list.
    ASSERT_EQ(got.size(), want.size()) << p;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, want[i].kind) << p << " token " << i;
      EXPECT_EQ(got[i].hex, want[i].hex) << p << " token " << i;
      EXPECT_EQ(got[i].word, want[i].word) << p << " token " << i;
    }
  }
}
