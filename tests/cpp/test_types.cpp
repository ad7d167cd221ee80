/*
 * Checks the value types: Color conversion to clamped 8-bit RGB and CSS hex, Color equality, Style
 * merging, FontName comparison and sharing, Error message text, and UTF-8 decoding and encoding.
 * Each test builds its own values, so the tests share no state and need no order. The UTF-8 tests
 * check lossy decoding against fixed byte sequences, and check that put_utf8 and append_utf8 write
 * the same bytes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "error.h"
#include "types.h"

using namespace velko;

TEST(Color, ToRgb8AndHex) {
  struct Case {
    Color color;
    std::array<std::uint8_t, 3> rgb;
    const char* hex;
  };
  const Case cases[] = {
      {Gray{0.5f}, {128, 128, 128}, "#808080"},
      {Cmyk{0, 0, 0, 1}, {0, 0, 0}, "#000000"},
      {UnknownColor{}, {0, 0, 0}, "#000000"},
      {Rgb{1.2f, -0.1f, 0.5f}, {255, 0, 128}, "#ff0080"},
      {Rgb{0.0157f, 0.408f, 0.294f}, {4, 104, 75}, "#04684b"},
      {Cmyk{1, 0, 0, 0}, {0, 255, 255}, "#00ffff"},
      {Gray{std::numeric_limits<float>::quiet_NaN()}, {0, 0, 0}, "#000000"},
  };
  for (const auto& c : cases) {
    // The hex string is streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(c.color.to_rgb8(), c.rgb) << c.hex;
    EXPECT_EQ(c.color.to_css_hex(), c.hex);
  }
}

// Equality needs the same variant and exactly equal components: a black Gray is not a black Rgb,
// and a 0.001 difference already breaks equality.
TEST(Color, EqualityIsPerVariant) {
  EXPECT_EQ(Color(Gray{0}), Color(Gray{0}));
  EXPECT_FALSE(Color(Gray{0}) == Color(Rgb{0, 0, 0}));
  EXPECT_EQ(Color(UnknownColor{}), Color(UnknownColor{}));
  EXPECT_FALSE(Color(Rgb{1, 0, 0}) == Color(Rgb{1, 0, 0.001f}));
}

// Sizes that differ by 0.004 merge but 0.02 does not, so the size tolerance lies between those two
// values. Font, colour and render mode must match exactly.
TEST(Style, MergesWith) {
  Style a{"F1", 12.0, Gray{0}, RenderMode::Fill};
  Style b = a;
  b.size = 12.004;
  EXPECT_TRUE(a.merges_with(b));
  b.size = 12.02;
  EXPECT_FALSE(a.merges_with(b));
  b = a;
  b.color = Rgb{0, 0, 0};
  EXPECT_FALSE(a.merges_with(b));
  b = a;
  b.font = "Fm0/F1";
  EXPECT_FALSE(a.merges_with(b));
  b = a;
  b.render_mode = RenderMode::Invisible;
  EXPECT_FALSE(a.merges_with(b));
}

// Names made apart compare by their characters; copies share one string; the empty name
// is the default one.
TEST(FontName, EqualityOrderAndSharing) {
  const FontName a = "F1";
  const FontName same_text = std::string("F1");
  const FontName other = "Fm0/F1";
  const FontName copy = a;
  EXPECT_TRUE(a == same_text);
  // same() tests whether two names share one string, not whether their text matches, so two equal
  // names built apart are not the same.
  EXPECT_FALSE(a.same(same_text));
  EXPECT_TRUE(copy.same(a));
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(a == other);
  EXPECT_EQ(a.compare(same_text), 0);
  EXPECT_LT(a.compare(other), 0);
  EXPECT_GT(other.compare(a), 0);
  EXPECT_TRUE(a == "F1");
  EXPECT_TRUE(a == std::string_view("F1"));
  EXPECT_FALSE(a == "F");
  EXPECT_EQ(a.str(), "F1");
  const FontName none;
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(none == FontName(""));
  EXPECT_EQ(none.compare(FontName("")), 0);
  EXPECT_EQ(none.size(), 0u);
}

TEST(Error, Messages) {
  Error io = Error::io("a.pdf", ENOENT);
  EXPECT_EQ(io.message(), "could not read `a.pdf`: No such file or directory");
  EXPECT_EQ(Error::malformed("bad xref").message(), "malformed PDF: bad xref");
  EXPECT_EQ(Error::page_missing(7).message(), "page 7 does not exist in this document");
  EXPECT_EQ(Error::out_of_memory(3).message(), "out of memory while reading page 3");
  EXPECT_EQ(Error::out_of_memory(0).message(), "out of memory while reading the document");
}

// A stray 0xFF becomes U+FFFD (EF BF BD). An encoded surrogate gives three replacements, one for
// each of its bytes.
TEST(Utf8, LossyDecoding) {
  EXPECT_EQ(lossy_utf8("F1"), "F1");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xD8\xA7"), "\xD8\xA7");       // alef stays
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_to_u32("\xD8\xA7z"), U"\u0627z");
  // Ill-formed sequences each read as one U+FFFD, consuming their maximal subpart only.
  const std::pair<std::string_view, std::u32string_view> decoded[] = {
      {"\xD8", U"\uFFFD"},                          // two-byte lead at the end
      {"\xD8z", U"\uFFFDz"},                        // lead without its continuation
      {"\xD8\xD8\xA7", U"\uFFFD\u0627"},            // lead followed by another lead
      {"\xC1\xBF", U"\uFFFD\uFFFD"},                 // overlong lead
      {"\xDF\xBF\xC2\x80", U"\u07FF\u0080"},        // the two-byte extremes
      {"\xBF", U"\uFFFD"},                          // lone continuation
      {"\xE0\xA0\x80\xF4\x8F\xBF\xBF", U"\u0800\U0010FFFF"},
  };
  // The input is streamed on failure so the failing sequence is shown.
  for (const auto& [in, out] : decoded) EXPECT_EQ(utf8_to_u32(in), out) << in;
  // Encoding at each length boundary; values that are not scalars become U+FFFD.
  EXPECT_EQ(u32_to_utf8(std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000}),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
  // A surrogate and a value above U+10FFFF each encode as U+FFFD.
  EXPECT_EQ(u32_to_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(u32_to_utf8(U"\u0627\U0001EE00"), "\xD8\xA7\xF0\x9E\xB8\x80");
}

// Writing in place gives the bytes appending gives, at every length boundary, for values
// that are not scalars, and for random values of every range.
TEST(Utf8, PutMatchesAppend) {
  std::vector<char32_t> values = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDFFF, 0xE000,
                                  0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0xFFFFFFFF};
  // The fixed seed makes every run draw the same random values.
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) {
    const char32_t limits[] = {0x80, 0x800, 0x10000, 0x110000, 0xFFFFFFFF};
    // i % 5 cycles the five limits, so each range gets 800 of the 4000 values.
    values.push_back(static_cast<char32_t>(rng() % limits[i % 5]));
  }
  for (const char32_t c : values) {
    std::string appended;
    append_utf8(appended, c);
    // The buffer is one byte longer than the maximum UTF-8 length and starts zeroed. put_utf8
    // returns the position just past its last written byte.
    char buffer[kMaxUtf8Bytes + 1] = {};
    const char* end = put_utf8(buffer, c);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), end), appended) << static_cast<std::uint32_t>(c);
  }
}
