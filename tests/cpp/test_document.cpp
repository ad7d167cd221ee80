#include <gtest/gtest.h>

#include <algorithm>

#include "document.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PdfBuilder;
using velko::test::PageSpec;
using velko::test::simple_pdf;

TEST(Document, ZeroPages) {
  auto doc = Document::open(simple_pdf({}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc.value().pages.empty());
  EXPECT_EQ(doc.value().text(), "");
  EXPECT_EQ(doc.value().confidence(), 0.0);
  EXPECT_TRUE(doc.value().pages_needing_ocr().empty());
}

TEST(Document, PageGeometry) {
  auto doc = Document::open(simple_pdf({PageSpec{"", "/MediaBox [0 0 612 792] /Rotate 90"},
                                        PageSpec{"", "/MediaBox [10 20 110 220]"}}));
  ASSERT_TRUE(doc) << doc.error().message();
  const auto& pages = doc.value().pages;
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].number, 1u);
  EXPECT_EQ(pages[0].width, 612);
  EXPECT_EQ(pages[0].height, 792);
  EXPECT_EQ(pages[0].rotation, 1);
  EXPECT_EQ(pages[1].number, 2u);
  EXPECT_EQ(pages[1].width, 100);
  EXPECT_EQ(pages[1].height, 200);
  EXPECT_EQ(pages[1].rotation, 0);
  EXPECT_FALSE(pages[0].tagged);
}

TEST(Document, ExtractTextPassesOpenErrorsThrough) {
  auto r = extract_text("/tmp/velko-no-such-file.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  EXPECT_EQ(r.error().message(),
            "could not read `/tmp/velko-no-such-file.pdf`: No such file or directory");
}

namespace {

// A simple font whose ToUnicode maps codes 1, 2, 3 to beh, teh, kaf, every glyph 500 units
// wide; returns the resource dictionary entry naming it F1.
std::string arabic_font(PdfBuilder& b) {
  int cmap = b.add_stream("", "begincmap 3 beginbfchar <01> <0628> <02> <062A> <03> <0643> "
                              "endbfchar endcmap");
  int font = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 "
                   "/Widths [500 500 500] /ToUnicode " + std::to_string(cmap) + " 0 R >>");
  return "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
}

}  // namespace

TEST(Document, TextInReadingOrder) {
  PdfBuilder b;
  const std::string res = arabic_font(b);
  // Painted left to right as kaf teh beh, read right to left as beh teh kaf; a second
  // line below it.
  auto doc = Document::open(simple_pdf(
      b, {PageSpec{"BT /F1 12 Tf 100 700 Td <030201> Tj 0 -20 Td <01> Tj ET", res}}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc.value().text(), "\u0628\u062A\u0643\n\u0628");
  const Page& page = doc.value().pages[0];
  ASSERT_EQ(page.lines.size(), 2u);
  EXPECT_TRUE(page.lines[0].rtl);
  EXPECT_EQ(page.assessment.verdict, Verdict::Ok);
  EXPECT_EQ(page.assessment.confidence, 1.0);
}

TEST(Document, PagesNeedingOcrLeaveTheText) {
  PdfBuilder b;
  const std::string res = arabic_font(b);
  const std::string text = "BT /F1 12 Tf 100 700 Td <030201> Tj ET";
  struct Case {
    const char* name;
    std::vector<PageSpec> pages;
    std::string text;
    std::vector<std::uint32_t> ocr;
    int confidence_pages;  // pages with confidence 1 among all
  };
  const std::vector<Case> cases = {
      {"scan first", {{"q 100 0 0 100 0 0 cm Q", ""}, {text, res}}, "\u0628\u062A\u0643", {1},
       1},
      {"scan last", {{text, res}, {"", ""}}, "\u0628\u062A\u0643", {2}, 1},
      {"two text pages", {{text, res}, {text, res}}, "\u0628\u062A\u0643\n\n\u0628\u062A\u0643",
       {}, 2},
      {"untokenisable content", {{"BT /F1 12 Tf (unterminated Tj ET", res}, {text, res}},
       "\u0628\u062A\u0643", {1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfBuilder pb;
    const std::string r = arabic_font(pb);
    std::vector<PageSpec> pages = c.pages;
    for (auto& p : pages) {
      if (!p.entries.empty()) p.entries = r;
    }
    auto doc = Document::open(simple_pdf(pb, pages));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc.value().text(), c.text);
    EXPECT_EQ(doc.value().pages_needing_ocr(), c.ocr);
    EXPECT_DOUBLE_EQ(doc.value().confidence(),
                     static_cast<double>(c.confidence_pages) / static_cast<double>(pages.size()));
  }
}

namespace {

// A WinAnsi Helvetica with every glyph half an em wide, as the resource entry F1.
std::string latin_font(PdfBuilder& b) {
  std::string widths;
  for (int i = 32; i <= 255; ++i) widths += "500 ";
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
                   "/FirstChar 32 /LastChar 255 /Widths [" + widths + "] >>");
  return "/F1 " + std::to_string(font) + " 0 R";
}

// A Type 3 font whose glyph space is a hundredth of text space (widths of 50: half an em),
// as the resource entry T3; its codes are ASCII letters.
std::string type3_font(PdfBuilder& b) {
  int proc = b.add_stream("", "50 0 0 0 40 70 d1 0 0 40 70 re f");
  std::string procs, diffs, widths;
  for (char c = 'a'; c <= 'z'; ++c) {
    procs += std::string("/") + c + " " + std::to_string(proc) + " 0 R ";
    diffs += std::to_string(int(c)) + " /" + c + " ";
    widths += "50 ";
  }
  int font = b.add("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 50 70] /FontMatrix [0.01 0 0 0.01 0 0] "
                   "/CharProcs << " + procs + ">> /Encoding << /Differences [" + diffs + "] >> "
                   "/FirstChar 97 /LastChar 122 /Widths [" + widths + "] >>");
  return "/T3 " + std::to_string(font) + " 0 R";
}

std::string line(const std::string& word, int y) {
  return "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + word + ") Tj ET\n";
}

}  // namespace

TEST(Document, DamagedAndUnusualPagesKeepTheirText) {
  struct Case {
    const char* name;
    std::string content;
    std::string xobjects;  // built per case, see below
    std::string text;
    Verdict verdict;
    std::string reason;  // a reason the assessment must give, if any
  };
  const std::string flate = "\x78\x9c\xe3\x02\x00\x00\x0b\x00\x0b";
  std::vector<Case> cases = {
      {"stray closers and a string open at the end",
       line("alpha", 700) + "] } >\n" + line("omega", 650) + "(open", "", "alpha\nomega",
       Verdict::Degraded, "the content stream is damaged: 4 syntax errors were skipped"},
      {"an operator inside an unclosed array",
       "BT /F1 12 Tf 72 700 Td [(alp) -0 (ha) TJ ET\n" + line("omega", 650), "", "alpha\nomega",
       Verdict::Degraded, "the content stream is damaged: 1 syntax errors were skipped"},
      {"Latin-1 text right after an inline image",
       "q BI /W 2 /H 2 /F /Fl ID " + flate + " EI Q\nBT /F1 12 Tf 72 700 Td (caf\xe9) Tj ET\n" +
           "q BI /W 2 /H 2 /F /Fl ID " + flate + " EI Q\n",
       "", "caf\xC3\xA9", Verdict::Ok, ""},
      {"an ASCIIHex inline image ending in >EI",
       line("before", 700) + "BI /W 2 /H 1 /BPC 8 /CS /G /F /AHx ID 0A0B>EI\n" + line("after", 650),
       "", "before\nafter", Verdict::Ok, ""},
      {"Type 3 letters placed one by one",
       "BT /T3 20 Tf 1 0 0 1 72 700 Tm (h) Tj 1 0 0 1 82 700 Tm (i) Tj 1 0 0 1 102 700 Tm (yo) Tj ET",
       "", "hi yo", Verdict::Ok, ""},
      {"one form under two names", "/B Do", "twice", "shared", Verdict::Ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfBuilder b;
    std::string fonts = latin_font(b) + " " + type3_font(b);
    std::string xobjects;
    if (!c.xobjects.empty()) {
      int f = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", line("shared", 700));
      xobjects = "/XObject << /A " + std::to_string(f) + " 0 R /B " + std::to_string(f) + " 0 R >>";
    }
    auto doc = Document::open(simple_pdf(
        b, {PageSpec{c.content, "/Resources << /Font << " + fonts + " >> " + xobjects + " >>"}}));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc.value().text(), c.text);
    const Assessment& a = doc.value().pages[0].assessment;
    EXPECT_EQ(a.verdict, c.verdict);
    if (!c.reason.empty()) {
      EXPECT_NE(std::find(a.reasons.begin(), a.reasons.end(), c.reason), a.reasons.end())
          << (a.reasons.empty() ? "no reasons" : a.reasons[0]);
    }
  }
}
