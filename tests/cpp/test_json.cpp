/*
 * Tests that json::to_json turns fixture-built documents into one fixed, pretty-printed text:
 * two-space indentation, keys in a set order, numbers in shortest form with a decimal point,
 * non-finite numbers as null, and escaped strings. The render helper wraps pages in a document and
 * serialises it. number_text reads one number's text back out of that output. Tests either compare
 * the whole output or search it for expected fragments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "document_fixtures.h"
#include "json.h"

using namespace velko;
using namespace velko::test;

namespace {

// The pages are moved into document_of, so each call builds a fresh document.
std::string render(std::vector<Page> pages) { return json::to_json(document_of(std::move(pages))); }

// The JSON text of a single number, read back from a page width.
std::string number_text(double v) {
  Page p = page_of({});
  p.width = v;
  const std::string out = render({p});
  // The 9 is the length of the "width": prefix (quote, five letters, quote, colon, space); the
  // number ends at the comma before "height".
  const auto at = out.find("\"width\": ") + 9;
  return out.substr(at, out.find(',', at) - at);
}

}  // namespace

TEST(Json, EmptyDocument) {
  // Even with no pages, the pages array prints as [] on one line, and the text has no trailing
  // newline.
  EXPECT_EQ(render({}), "{\n  \"page_count\": 0,\n  \"pages\": []\n}");
}

TEST(Json, WholeLayout) {
  // Each colour channel is scaled by 255 and rounded: 0.0157→4 (04), 0.408→104.04→104 (68),
  // 0.294→74.97→75 (4b), giving #04684b.
  TextLine line = text_line("\u0628\u0633\u0645\tx", 11.5, true, Rgb{0.0157f, 0.408f, 0.294f});
  line.glyphs = 4;
  line.unresolved = 1;
  // The image block is given no box, so the expected output has no "bbox" key for it, and it shows
  // only its unsupported reason.
  Page page = page_of({text_block({line}, 0.75), table_block(table_of({{"a"}, {"b", "c"}}, 0.5)),
                       image_block(UnsupportedImage{"Im0", "1-bit samples are not yet unpacked"},
                                   std::nullopt)},
                      3, Verdict::Degraded, 0.75, {"1 of 4 glyph codes unresolved"});
  // The rotation is stored in quarter turns; the expected output prints 3 as 270 degrees.
  page.rotation = 3;
  page.tagged = true;
  const std::string expected = R"({
  "page_count": 1,
  "pages": [
    {
      "number": 3,
      "width": 595.0,
      "height": 842.0,
      "rotation": 270,
      "verdict": "degraded",
      "confidence": 0.75,
      "reasons": [
        "1 of 4 glyph codes unresolved"
      ],
      "tagged": true,
      "blocks": [
        {
          "reading_index": 0,
          "bbox": [
            100.0,
            650.0,
            300.0,
            710.0
          ],
          "type": "text",
          "text": "بسم\tx",
          "confidence": 0.75,
          "lines": [
            {
              "text": "بسم\tx",
              "bbox": [
                100.0,
                698.0,
                300.0,
                710.0
              ],
              "baseline": 700.0,
              "font": "F1",
              "size": 11.5,
              "color": "#04684b",
              "direction": "rtl",
              "confidence": 0.75
            }
          ]
        },
        {
          "reading_index": 1,
          "bbox": [
            50.0,
            400.0,
            550.0,
            500.0
          ],
          "type": "table",
          "confidence": 0.5,
          "row_count": 2,
          "column_count": 1,
          "rows": [
            [
              {
                "text": "a",
                "row": 0,
                "column": 0,
                "bbox": [
                  50.0,
                  480.0,
                  150.0,
                  500.0
                ]
              }
            ],
            [
              {
                "text": "b",
                "row": 1,
                "column": 0,
                "bbox": [
                  50.0,
                  460.0,
                  150.0,
                  480.0
                ]
              },
              {
                "text": "c",
                "row": 1,
                "column": 1,
                "bbox": [
                  150.0,
                  460.0,
                  250.0,
                  480.0
                ]
              }
            ]
          ]
        },
        {
          "reading_index": 2,
          "type": "image",
          "is_background": false,
          "unsupported_reason": "1-bit samples are not yet unpacked"
        }
      ]
    }
  ]
})";
  // An exact comparison pins key order, indentation, the raw UTF-8 text and the \t escape all at
  // once.
  EXPECT_EQ(json::to_json(document_of({page})), expected);
}

TEST(Json, DecodedImageKeysAndEmptyPage) {
  Image img = png_image("Im7", Bytes{1, 2, 3}, 16, 9);
  // The format set here wins over the PNG fixture, and the file name becomes the image id plus
  // ".jp2".
  img.format = ImageFormat::Jp2;
  img.dropped_transparency = true;
  const std::string out =
      render({page_of({image_block(img, Rect{1, 2, 3, 4}, true)}), page_of({}, 2)});
  EXPECT_NE(out.find(R"("type": "image",
          "is_background": true,
          "width": 16,
          "height": 9,
          "format": "jp2",
          "file_name": "Im7.jp2",
          "dropped_transparency": true
        })"),
            std::string::npos)
      << out;
  // A decoded image never carries an unsupported_reason key.
  EXPECT_EQ(out.find("unsupported_reason"), std::string::npos);
  EXPECT_NE(out.find("\"reasons\": [],\n      \"tagged\": false,\n      \"blocks\": []\n    }\n  ]\n}"),
            std::string::npos)
      << out;
}

TEST(Json, NumbersAreShortestWithAPointAndNeverNonFinite) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers gain ".0", -0.0 keeps its sign, exponents show a sign and at least two digits,
  // and NaN or ±infinity become null.
  const Case cases[] = {
      {595, "595.0"},         {1, "1.0"},          {0, "0.0"},
      {-0.0, "-0.0"},         {0.1, "0.1"},        {595.2756, "595.2756"},
      {1.0 / 3, "0.3333333333333333"},             {1e300, "1e+300"},
      {-2.5e-8, "-2.5e-08"},  {1e21, "1e+21"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.value;
  // Whatever the text, it reads back to the same value.
  for (double v : {0.1, 1.0 / 3, 595.2756, 841.8898, 1e-300, 123456.789, 12345678901234567890.0}) {
    // Shortest form must still round-trip: stod of the text gives back the same double.
    EXPECT_EQ(std::stod(number_text(v)), v);
  }
}

TEST(Json, StringEscapes) {
  // The NUL byte is appended on its own because a literal would end at it. Among the rest, 0xff is
  // one invalid byte and \xed\xa0\x80 is an encoded surrogate, three invalid bytes, so four U+FFFD
  // replace them.
  const std::string nasty = std::string("q\"b\\s/\b\f\n\r\t") + '\0' + "\x01\x1f\x7f" +
                            "\u0628\u2028</script><!--" + "\xff" + "\xed\xa0\x80";
  // The string sits in a one-cell table so it appears as that cell's "text" value.
  const std::string out = render({page_of({table_block(table_of({{nasty}}))})});
  // Only quote, backslash and controls below 0x20 are escaped; '/', 0x7f, U+2028 and "</script>"
  // pass through unchanged.
  EXPECT_NE(out.find(std::string("\"text\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f\x7f"
                                 "\u0628\u2028</script><!--\uFFFD\uFFFD\uFFFD\uFFFD\"")),
            std::string::npos)
      << out;
}
