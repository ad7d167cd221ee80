/*
 * Checks the HTML that html::to_html writes for documents built from fixture pages. It covers the
 * fixed head and style sheet, one section per page with its number and confidence, notes on pages
 * that need OCR, headings that Headings::analyse infers from type size, colour and text direction,
 * tables with header rows, embedded or listed images, and escaping. Most tests render one page and
 * compare the body of its section exactly, so any change to spacing, attribute order or newlines
 * in the writer shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "document_fixtures.h"
#include "html.h"

using namespace velko;
using namespace velko::test;

namespace {

// By default the document has a title, embeds its images and keeps text colours; tests pass false
// to turn either of the last two off.
HtmlOptions options(std::string title = "Extracted document", bool images = true,
                    bool colour = true) {
  return HtmlOptions{std::move(title), images, colour};
}

// Wraps the pages in a Document and renders it in one step. Tests that also need Headings or the
// Document itself call document_of directly.
std::string render(std::vector<Page> pages, const HtmlOptions& o = options()) {
  return html::to_html(document_of(std::move(pages)), o);
}

// The part of the page between the page's section header and its end.
std::string section_body(const std::string& html) {
  // The first "</div>\n" closes the page-number div and the first "</section>\n" closes the page,
  // so this isolates only the first page's body. The 7 skipped is the length of "</div>\n".
  const auto start = html.find("</div>\n");
  const auto end = html.find("</section>\n");
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  return html.substr(start + 7, end - start - 7);
}

// Multi-byte UTF-8 text that the tests expect to come out byte for byte.
const std::string kArabic = "\u0628\u0633\u0645";  // three Arabic letters

}  // namespace

TEST(Html, EmptyDocumentIsHeadAndClosingTags) {
  // With no pages the body is empty and the html element falls back to lang en and dir ltr.
  const std::string out = render({}, options("T"));
  const std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\" dir=\"ltr\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>T</title>\n<style>";
  const std::string tail = "</style>\n</head>\n<body>\n</body>\n</html>\n";
  ASSERT_EQ(out.substr(0, head.size()), head);
  ASSERT_GE(out.size(), head.size() + tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The style sheet is pinned only by its length and a few fragments, so editing any CSS rule
  // means updating the 1030 here.
  const std::string css = out.substr(head.size(), out.size() - head.size() - tail.size());
  EXPECT_EQ(css.size(), 1030u);
  EXPECT_EQ(css.substr(0, 37), "\n:root { color-scheme: light dark; }\n");
  EXPECT_NE(css.find("img.background { opacity: .55; }\n"), std::string::npos);
  EXPECT_EQ(css.substr(css.size() - 22), "font-style: italic;\n}\n");
}

TEST(Html, PageSectionAndNeedsOcrNote) {
  // Only the first reason is written, escaped and in parentheses. The expected text runs straight
  // on to </section>, so "second" never appears in the section.
  const std::string with_reason =
      render({page_of({}, 7, Verdict::NeedsOcr, 0.0,
                      {"no text layer: the page paints <no> glyphs", "second"})});
  EXPECT_NE(with_reason.find("<section class=\"page\" id=\"page-7\" data-confidence=\"0.00\">\n"
                             "<div class=\"page-number\">7</div>\n"
                             "<p class=\"needs-ocr\">No text layer on this page \u2014 it needs "
                             "OCR. (no text layer: the page paints &lt;no&gt; glyphs)</p>\n"
                             "</section>\n</body>"),
            std::string::npos)
      << with_reason;
  // Without reasons the note ends at its own full stop.
  const std::string bare = render({page_of({}, 1, Verdict::NeedsOcr, 0.0)});
  EXPECT_NE(bare.find("<p class=\"needs-ocr\">No text layer on this page \u2014 it needs OCR.</p>\n"),
            std::string::npos);
  // A readable page has no note; its blocks are still written on a page needing OCR.
  EXPECT_EQ(render({page_of({text_block({text_line("x")})})}).find("needs-ocr\">"),
            std::string::npos);
  // The note comes first, and the page's blocks follow it as on any other page.
  const std::string ocr_with_text =
      render({page_of({text_block({text_line(kArabic)})}, 1, Verdict::NeedsOcr, 0.0)});
  EXPECT_NE(ocr_with_text.find("needs OCR.</p>\n<p>" + kArabic + "</p>\n"), std::string::npos);
}

TEST(Html, ConfidencesHaveTwoDecimalsHalvesToEven) {
  // 0.875 and 0.125 are exact in binary, so both are true ties. Half to even gives 0.88 because 7
  // is odd and rounds up, and 0.12 because 2 is even and stays.
  const std::string out = render({page_of({}, 1, Verdict::Ok, 0.875), page_of({}, 2, Verdict::Ok, 0.125),
                                  page_of({}, 3, Verdict::Ok, 1.0)});
  EXPECT_NE(out.find("id=\"page-1\" data-confidence=\"0.88\""), std::string::npos);
  EXPECT_NE(out.find("id=\"page-2\" data-confidence=\"0.12\""), std::string::npos);
  EXPECT_NE(out.find("id=\"page-3\" data-confidence=\"1.00\""), std::string::npos);
  // A block's own confidence is written on its element as well.
  const std::string block = render({page_of({text_block({text_line(kArabic)}, 0.5)})});
  EXPECT_NE(block.find("<p data-confidence=\"0.50\">" + kArabic + "</p>\n"), std::string::npos);
}

TEST(Html, HeadingLevelsFromTypeSize) {
  // Body text at 10 points carries the most characters; 14 and 12 stand out, 11 does not.
  const std::string body(60, 'b');
  const std::vector<Page> pages{page_of({
      text_block({text_line("big", 14, false)}),
      text_block({text_line("mid", 12, false)}),
      text_block({text_line("small", 11, false)}),
      text_block({text_line(body, 10, false), text_line("second line", 14, false)}),
  })};
  const Document doc = document_of(pages);
  // Characters per size are 60 at 10 points, 3 + 11 = 14 at 14 points, 3 at 12 and 5 at 11, so the
  // body size is 10. The threshold of 1.15 × 10 = 11.5 admits 14 and 12 and keeps 11 out. Larger
  // sizes get smaller level numbers.
  const Headings h = Headings::analyse(doc);
  EXPECT_EQ(h.body_size, 10.0);
  using Pairs = std::vector<std::pair<double, std::uint8_t>>;
  EXPECT_EQ(h.inferred(), (Pairs{{14.0, 1}, {12.0, 2}}));
  // The mixed block stays a paragraph with its lines joined by one space, even though one of its
  // lines is at 14 points. Each line built with false comes out with dir="ltr".
  const std::string out = section_body(html::to_html(doc, options()));
  EXPECT_EQ(out,
            "<h1 dir=\"ltr\">big</h1>\n<h2 dir=\"ltr\">mid</h2>\n<p dir=\"ltr\">small</p>\n"
            "<p dir=\"ltr\">" + body + " second line</p>\n");
}

TEST(Html, HeadingThresholdAndSizeKeys) {
  // 11.5 is exactly 1.15 times the body size of 10; 11.4 rounds to the key of 11.5 too,
  // 11.2 to 11.0.
  const std::string body(40, 'b');
  const Document doc = document_of({page_of({
      text_block({text_line(body, 10)}),
      text_block({text_line("a", 11.5)}),
      text_block({text_line("b", 11.2)}),
  })});
  // Size keys are twice the size, rounded. 11.5 gives 23, and 11.4 gives 22.8, which also rounds
  // to 23. 11.2 gives 22.4, which rounds to 22, the key of 11.0, so only 11.5 reaches the
  // threshold.
  const Headings h = Headings::analyse(doc);
  using Pairs = std::vector<std::pair<double, std::uint8_t>>;
  EXPECT_EQ(h.inferred(), (Pairs{{11.5, 1}}));

  EXPECT_EQ(html::size_key(10.25), 21u);  // 20.5 rounds away from zero
  EXPECT_EQ(html::size_key(11.4), 23u);
  // Negative and NaN sizes map to key 0. Values beyond the uint64 range, infinity included,
  // saturate at its maximum.
  EXPECT_EQ(html::size_key(-3), 0u);
  EXPECT_EQ(html::size_key(std::nan("")), 0u);
  EXPECT_EQ(html::size_key(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(html::size_key(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(Html, SevenHeadingSizesShareTheLastLevel) {
  std::vector<Block> blocks{text_block({text_line(std::string(100, 'b'), 10)})};
  // Levels are handed out from the largest size down and stop at 6, so the seventh size, 18,
  // shares level 6 with 20.
  for (double size : {30, 28, 26, 24, 22, 20, 18}) blocks.push_back(text_block({text_line("h", size)}));
  const Headings h = Headings::analyse(document_of({page_of(std::move(blocks))}));
  using Pairs = std::vector<std::pair<double, std::uint8_t>>;
  EXPECT_EQ(h.inferred(),
            (Pairs{{30, 1}, {28, 2}, {26, 3}, {24, 4}, {22, 5}, {20, 6}, {18, 6}}));
}

TEST(Html, OneSizeOrNoLinesMeansNoHeadings) {
  const Document one = document_of({page_of({text_block({text_line("a", 12)}),
                                             text_block({text_line("bb", 12)})})});
  // With only one size nothing can stand out from the body, so there are no levels and both blocks
  // are plain <p> elements.
  const Headings h = Headings::analyse(one);
  EXPECT_EQ(h.body_size, 12.0);
  EXPECT_TRUE(h.levels.empty());
  EXPECT_EQ(section_body(html::to_html(one, options())), "<p>a</p>\n<p>bb</p>\n");

  // Lines of pages needing OCR count as well; a document without lines has no body size.
  const Headings none = Headings::analyse(document_of({page_of({}), page_of({}, 2)}));
  EXPECT_EQ(none.body_size, 0.0);
  EXPECT_TRUE(none.inferred().empty());
  const Document scans = document_of(
      {page_of({text_block({text_line("abc", 9)})}, 1, Verdict::NeedsOcr, 0.0)});
  EXPECT_EQ(Headings::analyse(scans).body_size, 9.0);
}

TEST(Html, ColourDirectionAndLanguage) {
  // Only the dark red keeps a style. The white, the very light grey and the black line are all
  // written without a colour.
  const Document doc = document_of({page_of({
      text_block({text_line(kArabic + kArabic, 10, true, Rgb{0.5f, 0, 0})}),  // dark red
      text_block({text_line(kArabic, 10, true, Gray{1})}),                     // white
      text_block({text_line(kArabic, 10, true, Rgb{0.9f, 0.9f, 0.9f})}),       // very light
      text_block({text_line("Latin", 10, false, Gray{0})}),
  })});
  const std::string out = html::to_html(doc, options());
  // Three lines marked true outweigh the one Latin line, so the document is lang ar and dir rtl.
  // The Latin paragraph then states dir="ltr" itself, and the Arabic ones need no dir.
  EXPECT_NE(out.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  EXPECT_EQ(section_body(out), "<p style=\"color:#800000\">" + kArabic + kArabic + "</p>\n<p>" +
                                   kArabic + "</p>\n<p>" + kArabic +
                                   "</p>\n<p dir=\"ltr\">Latin</p>\n");
  // With colour off, no element gets a style attribute at all.
  const std::string plain = html::to_html(doc, options("t", true, false));
  EXPECT_EQ(plain.find("style=\""), std::string::npos);

  // Equal shares of right-to-left and left-to-right characters: a left-to-right document.
  const Document tie = document_of({page_of({text_block({text_line("abc", 10, true)}),
                                             text_block({text_line("abc", 10, false)})})});
  EXPECT_NE(html::to_html(tie, options()).find("<html lang=\"en\" dir=\"ltr\">"),
            std::string::npos);
}

TEST(Html, TableHeaders) {
  struct Case {
    std::vector<std::vector<std::string>> cells;
    std::string rows;
  };
  // A header runs from the top row down to and including the first row that has no empty cell.
  // When no row is complete there is no thead, and a table with only complete rows has no tbody.
  const std::vector<Case> cases{
      // An empty corner cell: the header runs down to the first complete row.
      {{{"", "a"}, {"b", "c"}, {"d", ""}},
       "<thead>\n<tr><th></th><th>a</th></tr>\n<tr><th>b</th><th>c</th></tr>\n</thead>\n"
       "<tbody>\n<tr><td>d</td><td></td></tr>\n</tbody>\n"},
      {{{"a", "b"}, {"c", "d"}},
       "<thead>\n<tr><th>a</th><th>b</th></tr>\n</thead>\n<tbody>\n<tr><td>c</td><td>d</td></tr>\n"
       "</tbody>\n"},
      {{{"a", ""}, {"", "d"}},
       "<tbody>\n<tr><td>a</td><td></td></tr>\n<tr><td></td><td>d</td></tr>\n</tbody>\n"},
      {{{"a", "b"}}, "<thead>\n<tr><th>a</th><th>b</th></tr>\n</thead>\n"},
      // A row without cells never makes a header.
      {{{}, {"x"}}, "<thead>\n<tr></tr>\n<tr><th>x</th></tr>\n</thead>\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Every table here has confidence 0.875, which is written as 0.88 by the same half-to-even
    // rule.
    const std::string out = section_body(render({page_of({table_block(table_of(c.cells, 0.875))})}));
    EXPECT_EQ(out, "<table dir=\"ltr\" data-confidence=\"0.88\">\n" + c.rows + "</table>\n");
  }
  // The table states the document's direction.
  const std::string rtl = render({page_of({text_block({text_line(kArabic)}),
                                           table_block(table_of({{"<a>", "&"}}))})});
  EXPECT_NE(rtl.find("<table dir=\"rtl\" data-confidence=\"1.00\">\n<thead>\n"
                     "<tr><th>&lt;a&gt;</th><th>&amp;</th></tr>\n</thead>\n</table>\n"),
            std::string::npos);
}

TEST(Html, Images) {
  // The quote in the name tests escaping of the alt text. Width and height come from the Image
  // fields, not from the data.
  const Image png = png_image("Im\"1", Bytes{'M', 'a', 'n', 'M', 'a'}, 3, 2);
  Image jpeg = png_image("Im2", Bytes{'M'}, 640, 480);
  // The format sets both the extension in alt and the MIME type of the data: URL.
  jpeg.format = ImageFormat::Jpg;
  // The third argument marks the full-page image as a background, which adds class="background".
  // An undecoded image becomes a paragraph that carries its reason.
  const std::vector<Page> pages{page_of({
      image_block(png),
      image_block(jpeg, Rect{0, 0, 595, 842}, true),
      image_block(UnsupportedImage{"Im3", "CCITTFaxDecode is not <decoded>"}, std::nullopt),
  })};
  EXPECT_EQ(section_body(render(pages)),
            "<img alt=\"Im&quot;1.png\" width=\"3\" height=\"2\" "
            "src=\"data:image/png;base64,TWFuTWE=\">\n"
            "<img class=\"background\" alt=\"Im2.jpg\" width=\"640\" height=\"480\" "
            "src=\"data:image/jpeg;base64,TQ==\">\n"
            "<p class=\"undecoded\">[image: CCITTFaxDecode is not &lt;decoded&gt;]</p>\n");
  // With images off, every image, decoded or not, becomes a placeholder naming its file. The
  // undecoded one keeps its reason.
  EXPECT_EQ(section_body(render(pages, options("t", false))),
            "<p class=\"undecoded\">[image: Im&quot;1.png]</p>\n"
            "<p class=\"undecoded\">[image: Im2.jpg]</p>\n"
            "<p class=\"undecoded\">[image: CCITTFaxDecode is not &lt;decoded&gt;]</p>\n");
  // Zero bytes still give an img element, with an empty base64 payload.
  Image empty = png_image("Im4", {}, 0, 0);
  EXPECT_NE(render({page_of({image_block(empty)})}).find("src=\"data:image/png;base64,\">"),
            std::string::npos);
}

TEST(Html, HostileTextCannotBreakOut) {
  const std::string hostile = std::string("</script><!-- \"q\" 'a' & \u2028 ") + '\0' + "\xff\xfe" +
                              "\xed\xa0\x80";  // NUL, stray bytes, an encoded lone surrogate
  const std::string out = render({page_of({text_block({text_line(hostile, 10, false)}),
                                           table_block(table_of({{hostile, "x"}, {"y", "z"}}))})},
                                 options(hostile));
  // The two stray bytes and the three bytes of the surrogate each become U+FFFD, five in all. NUL
  // and U+2028 pass through unchanged.
  const std::string escaped = std::string("&lt;/script&gt;&lt;!-- &quot;q&quot; &#39;a&#39; &amp; \u2028 ") +
                              '\0' + "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD";
  // The same escaping holds in the title, in a paragraph and in a header cell; the table's first
  // row is complete, so it becomes th.
  EXPECT_NE(out.find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(out.find("<p dir=\"ltr\">" + escaped + "</p>"), std::string::npos);
  EXPECT_NE(out.find("<th>" + escaped + "</th>"), std::string::npos);
  // Nothing that could close a script or open a comment survives anywhere in the output, and no
  // raw 0xFF byte remains.
  EXPECT_EQ(out.find("</script"), std::string::npos);
  EXPECT_EQ(out.find("<!--"), std::string::npos);
  EXPECT_EQ(out.find('\xff'), std::string::npos);
  // Five characters are replaced: less-than, greater-than, ampersand and both quote marks. UTF-8
  // letters are left alone.
  EXPECT_EQ(html::escape("a<b>&\"'c"), "a&lt;b&gt;&amp;&quot;&#39;c");
  EXPECT_EQ(html::escape(kArabic), kArabic);
}
