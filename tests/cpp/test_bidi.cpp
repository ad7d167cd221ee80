#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <unicode/ubidi.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <vector>

#include "bidi.h"
#include "glyph_fixtures.h"
#include "types.h"

using velko::bidi::visual_to_logical;

namespace {

struct Case {
  const char* name;
  std::string visual;
  bool rtl;
  std::string logical;
};

}  // namespace

TEST(Bidi, VisualToLogical) {
  const Case cases[] = {
      {"empty", "", true, ""},
      {"empty ltr", "", false, ""},
      // beh teh kaf as painted left to right read kaf teh beh
      {"arabic reversed", "\u0628\u062A\u0643", true, "\u0643\u062A\u0628"},
      {"arabic reversed at level 0 too", "\u0628\u062A\u0643", false, "\u0643\u062A\u0628"},
      // digits painted 1 2 3 inside right-to-left text keep their order
      {"digits keep order", "\u0628 123 \u0643", true, "\u0643 123 \u0628"},
      {"arabic-indic digits keep order", "\u0628 \u0661\u0662\u0663 \u0643", true,
       "\u0643 \u0661\u0662\u0663 \u0628"},
      {"latin unchanged", "abc def", false, "abc def"},
      {"latin word in rtl line", "\u0628 abc \u0643", true, "\u0643 abc \u0628"},
      // two paragraphs are each reordered and kept in order; the separator belongs to the
      // first paragraph's range and takes the paragraph level, so it moves with it
      {"paragraphs", "\u0628\u062A\n\u0643\u0645", true, "\n\u062A\u0628\u0645\u0643"},
      {"paragraphs ltr", "ab\ncd", false, "ab\ncd"},
      // parentheses move but are not mirrored
      {"no mirroring", "(\u0628)", true, ")\u0628("},
      // a mark stays attached by position: it is reversed with its letter
      {"mark moves", "\u064E\u0628", true, "\u0628\u064E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visual_to_logical(c.visual, c.rtl), c.logical) << c.name;
  }
}

TEST(Bidi, Utf16MatchesUtf8) {
  const std::u16string in = u"\u0628\u062A 42 \u0643";
  EXPECT_EQ(visual_to_logical(std::u16string_view(in), true), u"\u0643 42 \u062A\u0628");
}

TEST(Bidi, InvalidUtf8BecomesReplacement) {
  // A stray continuation byte is replaced, never passed through as garbage.
  EXPECT_EQ(visual_to_logical(std::string("a\x80" "b"), false), "a\uFFFDb");
}

TEST(Bidi, LongLine) {
  std::string in;
  for (int i = 0; i < 20000; ++i) in += "\u0628\u062A ";
  const std::string out = visual_to_logical(in, true);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out.substr(0, 5), " \u062A\u0628");
}

// ---- line_to_logical ---------------------------------------------------------------------

namespace {

using velko::bidi::line_to_logical;
using velko::test::shown_by_unicode;
using velko::bidi::NumberLayout;

std::string u8(const std::u32string& s) { return velko::u32_to_utf8(s); }

}  // namespace

// Lines as a producer following the bidirectional algorithm lays them out read back as
// written: numbers with their signs, percentages, dates, times, ranges, phone numbers and
// currency amounts, where the digits' Arabic context is to their right on the page (or
// missing, at the line's left end).
TEST(LineToLogical, UnicodeProducersReadBack) {
  struct Case {
    const char* name;
    std::u32string logical;
    bool rtl;
  };
  const Case cases[] = {
      {"percent", U"\u0646\u0633\u0628\u0629 78%", true},
      {"percent mid-line", U"\u0628\u0644\u063A\u062A 78% \u0647\u0630\u0627", true},
      {"date at the end", U"\u0628\u062A\u0627\u0631\u064A\u062E 2024-06-30", true},
      {"date mid-line", U"\u0641\u064A 2024-06-30 \u0641\u064A", true},
      {"range", U"\u0628\u064A\u0646 10-20", true},
      {"time", U"\u0627\u0644\u0633\u0627\u0639\u0629 10:30", true},
      {"phone number", U"\u0627\u062A\u0635\u0644 050-123-4567", true},
      {"currency before", U"\u064A\u0639\u0627\u062F\u0644 $67", true},
      {"negative number", U"\u0625\u0644\u0649 -5 \u062F\u0631\u062C\u0627\u062A", true},
      {"grouped thousands", U"\u0639\u062F\u062F 1,250,000 \u0646\u0633\u0645\u0629", true},
      {"decimal percent", U"\u0646\u0645\u0648 2.5%", true},
      {"Latin word with a number", U"\u0639\u0644\u0649 Windows 10 \u0648", true},
      {"Latin word joined to a number", U"\u0641\u064A\u0631\u0648\u0633 COVID-19 \u0623\u0635\u0627\u0628", true},
      {"Arabic phrase in a Latin sentence", U"This is auto detection: \u0627\u0644\u0633\u0639\u0631 \u0627\u0644\u0627\u062C\u0645\u0627\u0644\u064A: 50.00 USD", false},
      {"Arabic word in a Latin sentence", U"Hello \u0645\u062D\u0645\u062F World.", false},
      {"no digits", U"\u0643\u062A\u0627\u0628 book \u0643\u062A\u0628", true},
  };
  for (const Case& c : cases) {
    const std::u32string visual = shown_by_unicode(c.logical, c.rtl);
    EXPECT_EQ(u8(line_to_logical(visual, c.rtl, NumberLayout::Unicode)), u8(c.logical))
        << c.name << ": shown as " << u8(visual);
  }
}

// Producers that lay numbers out as units (TeX) keep a percentage as written; whole numbers
// set as left-to-right runs keep their hyphens too, digits typed straight into the text
// do not.
TEST(LineToLogical, NumbersAsUnits) {
  struct Case {
    const char* name;
    std::u32string visual;
    NumberLayout layout;
    std::u32string logical;
  };
  // "نسبة" as it stands on the page, turned around
  const std::u32string word = U"\u0629\u0628\u0633\u0646";
  const std::u32string logical_word = U"\u0646\u0633\u0628\u0629";
  const Case cases[] = {
      {"percent kept", U"78% " + word, NumberLayout::Units, logical_word + U" 78%"},
      {"percent kept by digit runs", U"78% " + word, NumberLayout::DigitRuns, logical_word + U" 78%"},
      {"the same, laid out by the algorithm", U"78% " + word, NumberLayout::Unicode,
       logical_word + U" %78"},
      {"date as a unit", U"2024-06-30 " + word, NumberLayout::Units, logical_word + U" 2024-06-30"},
      {"date of digit runs", U"30-06-2024 " + word, NumberLayout::DigitRuns,
       logical_word + U" 2024-06-30"},
      {"range of digit runs", U"20-10 " + word, NumberLayout::DigitRuns, logical_word + U" 10-20"},
      {"sign before a unit", U"-15 " + word, NumberLayout::Units, logical_word + U" -15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u8(line_to_logical(c.visual, true, c.layout)), u8(c.logical)) << c.name;
  }
}

TEST(LineToLogical, EdgesAndLevels) {
  EXPECT_TRUE(line_to_logical(U"", true, NumberLayout::Unicode).empty());
  // A Latin line with digits at a left-to-right level stays as it is.
  EXPECT_EQ(u8(line_to_logical(U"Room 12-14, 3.5%", false, NumberLayout::Unicode)),
            "Room 12-14, 3.5%");
  // Levels: the Arabic letters of a right-to-left line are odd, a Latin run even.
  const std::u32string logical = line_to_logical(U"abc \u0628\u062A", true, NumberLayout::Unicode);
  EXPECT_EQ(u8(logical), u8(U"\u062A\u0628 abc"));
  EXPECT_EQ(velko::bidi::resolve_levels(logical, true, NumberLayout::Unicode),
            (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2}));
  // A long mixed line of a left-to-right paragraph ends (each of its stretches is turned
  // once).
  std::u32string long_line;
  for (int i = 0; i < 2000; ++i) long_line += U"word \u0628\u062A 12: ";
  EXPECT_EQ(line_to_logical(long_line, false, NumberLayout::Unicode).size(), long_line.size());
}

// ICU's levels for a line, resolved with no shortcut, as the reference.
std::vector<std::uint8_t> icu_levels(std::u32string_view text, bool rtl) {
  const std::u16string units = velko::u32_to_utf16(text);
  UErrorCode err = U_ZERO_ERROR;
  UBiDi* para = ubidi_open();
  ubidi_setPara(para, reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), rtl ? 1 : 0, nullptr, &err);
  const UBiDiLevel* levels = ubidi_getLevels(para, &err);
  std::vector<std::uint8_t> out;
  std::size_t u = 0;
  for (char32_t c : text) {
    out.push_back(levels[u]);
    u += c <= 0xFFFF ? 1 : 2;
  }
  ubidi_close(para);
  return out;
}

// Lines that resolve to one level are answered without the full analysis; every line,
// whatever it holds, must get the levels the full analysis gives. Random lines drawn from
// letters of both directions, digits of both kinds, marks, separators, brackets, controls
// and invisible formatting characters cover both the shortcut and its refusals.
TEST(LineToLogical, LevelsMatchTheFullAnalysis) {
  const std::u32string pool =
      U"\u0628\u062A\u0644\u0627\u0640\u064E\u0651\u0670 .,:;-+%()[]!?\u060C\u061F"
      U"\u00A0\u200C\u200D\u200E\u200F\u202B\u2067\u2069\t\nabZ09\u0661\u06F5\u05D0\u00E9\u2026"
      U"\U0001D400";
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int n = 0; n < 4000; ++n) {
    std::u32string line;
    const std::size_t length = 1 + next() % 24;
    // Most lines draw from the right-to-left letters and neutrals only, so that the
    // shortcut is taken often; the rest draw from the whole pool.
    const std::size_t span = n % 3 == 0 ? pool.size() : 20;
    for (std::size_t k = 0; k < length; ++k) line.push_back(pool[next() % span]);
    for (const bool rtl : {true, false}) {
      ASSERT_EQ(velko::bidi::resolve_levels(line, rtl, NumberLayout::Unicode), icu_levels(line, rtl))
          << u8(line) << (rtl ? " rtl" : " ltr");
      // Reordering at the resolved levels agrees with ICU's own reordering too.
      const std::vector<std::uint8_t> levels = icu_levels(line, rtl);
      std::vector<int32_t> map(line.size());
      ubidi_reorderLogical(levels.data(), static_cast<int32_t>(line.size()), map.data());
      std::u32string expected(line.size(), U' ');
      for (std::size_t i = 0; i < line.size(); ++i) expected[static_cast<std::size_t>(map[i])] = line[i];
      // (Lines with European digits are read by several readings, not by one reordering.)
      const auto european_digit = [](char32_t c) { return (c >= U'0' && c <= U'9') || c == 0x06F5; };
      if (std::none_of(line.begin(), line.end(), european_digit)) {
        ASSERT_EQ(u8(line_to_logical(line, rtl, NumberLayout::Unicode)), u8(expected)) << u8(line);
      }
    }
  }
}

// Lines are searched for European digits one character at a time only where they hold
// something other than ASCII and the Arabic block before its extended digits: none of
// those may be a European number but the ASCII digits.
TEST(LineToLogical, NoEuropeanNumbersBeforeTheExtendedDigits) {
  for (char32_t c = 0; c < 0x0700; ++c) {
    if (c >= 0x80 && c < 0x0600) continue;  // looked through one by one
    const bool european = (c >= U'0' && c <= U'9') || (c >= 0x06F0 && c <= 0x06F9);
    EXPECT_EQ(u_charDirection(static_cast<UChar32>(c)) == U_EUROPEAN_NUMBER, european)
        << std::hex << static_cast<unsigned>(c);
  }
}
