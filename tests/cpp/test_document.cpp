#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <new>
#include <string_view>

#include "document.h"
#include "font_builder.h"
#include "types.h"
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

TEST(Document, FromMemoryAsFromTheFile) {
  PdfBuilder b;
  int cmap = b.add_stream("", "begincmap 2 beginbfchar <01> <0628> <02> <062A> endbfchar endcmap");
  int font = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 "
                   "/Widths [500 500] /ToUnicode " + std::to_string(cmap) + " 0 R >>");
  const std::string res = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
  const std::string path =
      simple_pdf(b, {PageSpec{"BT /F1 12 Tf 100 700 Td <0201> Tj ET", res}, PageSpec{"", ""}});
  std::ifstream f(path, std::ios::binary);
  const Bytes data{std::istreambuf_iterator<char>(f), {}};

  auto from_file = Document::open(path);
  auto from_memory = Document::open_bytes(data);
  ASSERT_TRUE(from_file) << from_file.error().message();
  ASSERT_TRUE(from_memory) << from_memory.error().message();
  EXPECT_EQ(from_memory.value().text(), "\u0628\u062A");
  EXPECT_EQ(from_memory.value().text(), from_file.value().text());
  EXPECT_EQ(from_memory.value().pages_needing_ocr(), from_file.value().pages_needing_ocr());
  ASSERT_EQ(from_memory.value().pages.size(), 2u);

  auto text = extract_text_bytes(data);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text.value(), from_file.value().text());

  // Bytes that are no PDF are malformed, never an I/O error: there is no file to name.
  for (const std::string junk : {"", "not a pdf", "%PDF-1.7\n"}) {
    SCOPED_TRACE(junk);
    auto r = extract_text_bytes(Bytes(junk.begin(), junk.end()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Malformed);
    EXPECT_EQ(r.error().message().rfind("malformed PDF: ", 0), 0u) << r.error().message();
  }
}

namespace {

// A simple font whose ToUnicode maps codes 1, 2, 3 to beh, teh, kaf, every glyph 500 units
// wide; returns the resource dictionary entry naming it F1.
std::string arabic_font(PdfBuilder& b) {
  const int font = beh_teh_kaf_font(b);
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

// Pages that share font objects each read with the right font: a font built on one page
// and kept for the next serves only the same object under the same name.
TEST(Document, PagesSharingFontsReadAlike) {
  PdfBuilder b;
  int cmap_a = b.add_stream("", "begincmap 2 beginbfchar <01> <0628> <02> <062A> endbfchar endcmap");
  int cmap_b = b.add_stream("", "begincmap 2 beginbfchar <01> <0643> <02> <0644> endbfchar endcmap");
  auto font = [&](int cmap) {
    return std::to_string(b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 "
                                "/Widths [500 500] /ToUnicode " + std::to_string(cmap) + " 0 R >>")) +
           " 0 R";
  };
  const std::string a = font(cmap_a), c = font(cmap_b);
  const std::string show = "BT /F1 12 Tf 100 700 Td <0102> Tj ET";
  // F1 is font A, then font B, then A again; on the last page A is also named F2.
  const std::vector<PageSpec> pages = {
      {show, "/Resources << /Font << /F1 " + a + " >> >>"},
      {show, "/Resources << /Font << /F1 " + c + " /F2 " + a + " >> >>"},
      {show + " BT /F2 12 Tf 100 600 Td <01> Tj ET", "/Resources << /Font << /F1 " + a + " /F2 " + c + " >> >>"},
      {show, "/Resources << /Font << /F1 " + a + " >> >>"},
  };
  auto doc = Document::open(simple_pdf(b, pages));
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc.value().pages.size(), 4u);
  const std::vector<std::string> want = {"\u062A\u0628", "\u0644\u0643",
                                         "\u062A\u0628\n\u0643", "\u062A\u0628"};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(doc.value().pages[i].text(), want[i]) << i;
  auto text = extract_text(simple_pdf(b, pages));
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value(), doc.value().text());
}

// A simple TrueType font's program is read for the pages that show a code nothing else
// decodes, where its outlines tell a kashida (a baseline bar, read as U+0640) from other
// glyphs; a font kept from a page that showed none is completed on the page that does.
// A damaged program is reported by the pages that needed it, and only by those.
TEST(Document, KashidaGlyphsReadFromTheProgramWhereShown) {
  velko::testing::Sfnt sfnt;
  sfnt.add("cmap", velko::testing::cmap_table({{1, 0, velko::testing::cmap_format0({{9, 1}, {10, 2}})}}));
  velko::testing::add_outlines(sfnt, {velko::testing::Outline{}, velko::testing::Outline{1, 0, -5, 320, 77},
                                      velko::testing::Outline{1, 0, 0, 500, 700}});
  const velko::testing::Buf program = sfnt.build();
  const std::string good(program.begin(), program.end());
  // Pages 1 and 4 show mapped codes only; page 2 shows the kashida (9) between them, page 3
  // the other unmapped glyph (10).
  auto read = [](const std::string& deflated_program) {
    PdfBuilder b;
    int cmap = b.add_stream("", "begincmap 2 beginbfchar <01> <0628> <02> <062A> endbfchar endcmap");
    int file = b.add_stream("/Filter /FlateDecode", deflated_program);
    int font = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 /LastChar 10 "
                     "/Widths [500 500 500 500 500 500 500 500 500 500] /ToUnicode " +
                     std::to_string(cmap) + " 0 R /FontDescriptor << /Type /FontDescriptor /FontFile2 " +
                     std::to_string(file) + " 0 R >> >>");
    const std::string res = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
    auto show = [](const std::string& codes) { return "BT /F1 12 Tf 100 700 Td <" + codes + "> Tj ET"; };
    return Document::open(simple_pdf(b, {{show("0201"), res}, {show("020901"), res},
                                         {show("020A01"), res}, {show("0201"), res}}));
  };
  const std::string font_damage =
      "a font program or character map is cut short or too large; only its first part was read";
  auto damaged = [&](const Page& p) {
    return std::count(p.assessment.reasons.begin(), p.assessment.reasons.end(), font_damage) > 0;
  };

  const std::string deflated = velko::test::deflate(good);
  auto doc = read(deflated);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc.value().pages.size(), 4u);
  const std::vector<std::uint64_t> unresolved = {0, 0, 1, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    const Page& p = doc.value().pages[i];
    EXPECT_EQ(p.assessment.unresolved_count, unresolved[i]) << "page " << i + 1;
    EXPECT_FALSE(damaged(p)) << "page " << i + 1;
  }
  // The kashida stretches the word; it is not part of its text.
  EXPECT_EQ(doc.value().pages[1].text(), "\u0628\u062A");

  // The program cut short: the kashida goes unread, and pages 2 and 3 say why.
  auto cut = read(deflated.substr(0, deflated.size() / 2));
  ASSERT_TRUE(cut) << cut.error().message();
  const std::vector<bool> reported = {false, true, true, false};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(damaged(cut.value().pages[i]), reported[i]) << "page " << i + 1;
  }
  EXPECT_EQ(cut.value().pages[1].assessment.unresolved_count, 1u);
}

// Files of ordinary size are read whole into memory; larger ones are read through the
// file as the PDF library reads it. Both ways give the same document.
TEST(Document, LargeFilesReadLikeSmallOnes) {
  PdfBuilder small;
  const std::string res = arabic_font(small);
  const std::vector<PageSpec> page = {{"BT /F1 12 Tf 100 700 Td <030201> Tj ET", res}};
  const std::string small_path = simple_pdf(small, page);
  PdfBuilder large;
  arabic_font(large);
  large.add_stream("", std::string(std::size_t{33} << 20, ' '));  // nothing refers to it
  const std::string large_path = simple_pdf(large, page);
  std::FILE* f = std::fopen(large_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  EXPECT_GT(std::ftell(f), 32L << 20);
  std::fclose(f);
  for (const std::string& path : {small_path, large_path}) {
    auto text = extract_text(path);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text.value(), "\u0628\u062A\u0643") << path;
  }
  std::remove(large_path.c_str());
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

// The text handed over page by page joins to extract_text's: a page needing OCR and an
// empty page hand over nothing, and each later piece brings its blank line with it.
TEST(Document, TextHandedOverPageByPage) {
  PdfBuilder b;
  const std::string res = arabic_font(b);
  const std::string text = "BT /F1 12 Tf 100 700 Td <030201> Tj ET";
  const std::string path = simple_pdf(
      b, {{text, res}, {"q 100 0 0 100 0 0 cm Q", ""}, {"", ""}, {text, res}, {text, res}});
  std::vector<std::string> pieces;
  auto handed = extract_text_to(path, [&](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_TRUE(handed) << handed.error().message();
  const std::string page = "\u0628\u062A\u0643";
  EXPECT_EQ(pieces, (std::vector<std::string>{page, "\n\n" + page, "\n\n" + page}));
  auto whole = extract_text(path);
  ASSERT_TRUE(whole);
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined, whole.value());

  std::ifstream f(path, std::ios::binary);
  const Bytes data{std::istreambuf_iterator<char>(f), {}};
  std::string from_memory;
  auto in_memory = extract_text_bytes_to(data, [&](std::string_view piece) { from_memory += piece; });
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(from_memory, whole.value());
}

// A sink that runs out of memory (the Python binding's, when the interpreter does) ends
// the extraction as the engine's own shortage would, naming the page.
TEST(Document, SinkOutOfMemoryIsAnError) {
  PdfBuilder b;
  const std::string res = arabic_font(b);
  const std::string text = "BT /F1 12 Tf 100 700 Td <030201> Tj ET";
  const std::string path = simple_pdf(b, {{text, res}, {text, res}, {text, res}});
  int calls = 0;
  auto r = extract_text_to(path, [&](std::string_view) {
    if (++calls == 2) throw std::bad_alloc();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::OutOfMemory);
  EXPECT_EQ(r.error().page, 2u);
  EXPECT_EQ(calls, 2);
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

// A composite font whose ToUnicode maps two-byte codes to the characters of the same
// number (code 0x0628 is beh), every glyph 500 units wide; named F2.
std::string identity_font(PdfBuilder& b) {
  int cmap = b.add_stream("", "begincmap 1 beginbfrange <0001> <FFFF> <0001> endbfrange endcmap");
  int font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /GlyphLessFont /Encoding /Identity-H "
                   "/DW 500 /ToUnicode " + std::to_string(cmap) + " 0 R >>");
  return "/Resources << /Font << /F2 " + std::to_string(font) + " 0 R >> >>";
}

// The UTF-16BE hex of a text, as a two-byte font's codes.
std::string hex_codes(const std::u32string& text) {
  std::string out = "<";
  char buf[8];
  for (char32_t c : text) {
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out + ">";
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

// An OCR layer over a scan (as Tesseract writes it): invisible text, each right-to-left
// word on a mirrored baseline with its letters in reading order. It is read as written,
// and said to be an OCR layer.
TEST(Document, OcrLayerReadInTheOrderWritten) {
  // "الكتاب المفيد في المكتبة" and "قال إن القراءة مفيدة"
  const std::vector<std::u32string> lines = {
      U"\u0627\u0644\u0643\u062A\u0627\u0628 \u0627\u0644\u0645\u0641\u064A\u062F \u0641\u064A "
      U"\u0627\u0644\u0645\u0643\u062A\u0628\u0629",
      U"\u0642\u0627\u0644 \u0625\u0646 \u0627\u0644\u0642\u0631\u0627\u0621\u0629 "
      U"\u0645\u0641\u064A\u062F\u0629"};
  PdfBuilder b;
  const std::string res = identity_font(b);
  std::string content = "BT 3 Tr /F2 12 Tf";
  double y = 700;
  for (const std::u32string& l : lines) {
    content += " -1 0 0 1 500 " + std::to_string(static_cast<int>(y)) + " Tm " + hex_codes(l) + " Tj";
    y -= 20;
  }
  content += " ET";
  auto doc = Document::open(simple_pdf(b, {PageSpec{content, res}}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc.value().text(), velko::u32_to_utf8(lines[0]) + "\n" + velko::u32_to_utf8(lines[1]));
  const Page& page = doc.value().pages[0];
  EXPECT_EQ(page.assessment.verdict, Verdict::Degraded);
  EXPECT_EQ(page.assessment.reasons,
            std::vector<std::string>{"text is painted invisibly \xE2\x80\x94 this looks like an "
                                     "OCR layer over a scan"});
}

// A re-distilled file whose new maps turn every letter into a pictograph: every code
// resolves, and the page needs OCR all the same; the document's text leaves it out.
TEST(Document, SymbolsInPlaceOfLettersNeedOcr) {
  PdfBuilder b;
  const std::string res = identity_font(b);
  std::u32string dingbats;
  for (char32_t c = 0x2701; c < 0x2730; ++c) dingbats += (c % 5 == 0) ? U' ' : c;
  auto doc = Document::open(simple_pdf(
      b, {PageSpec{"BT /F2 10 Tf 50 700 Td " + hex_codes(dingbats) + " Tj ET", res}}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc.value().pages_needing_ocr(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(doc.value().text(), "");
}

// A ToUnicode destination <0000> (what some producers write for glyphs they leave to
// ActualText) never puts a NUL into the text.
TEST(Document, NulFromToUnicodeNeverReachesTheText) {
  PdfBuilder b;
  int cmap = b.add_stream("", "begincmap 3 beginbfchar <01> <0628> <02> <0000> <03> <062A> "
                              "endbfchar endcmap");
  int font = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 "
                   "/Widths [500 500 500] /ToUnicode " + std::to_string(cmap) + " 0 R >>");
  const std::string res = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
  auto doc = Document::open(simple_pdf(b, {PageSpec{"BT /F1 12 Tf 100 700 Td <030201> Tj ET", res}}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc.value().text(), "\u0628\u062A");
  EXPECT_EQ(doc.value().text().find('\0'), std::string::npos);
}

// ---- tagged documents ------------------------------------------------------------------

namespace {

// One line of a tagged test page: its character codes (1 beh, 2 teh, 3 kaf), its baseline
// and the MCID marking it (none: painted as an artifact, outside the structure tree).
struct Shown {
  std::string codes;
  double y;
  std::optional<int> mcid;
};

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// The content of a page painting `lines` in the order given, each its own text object.
std::string tagged_content(const std::vector<Shown>& lines) {
  std::string out;
  for (const Shown& l : lines) {
    const std::string text = "BT /F1 12 Tf 100 " + std::to_string(l.y) + " Td <" + l.codes +
                             "> Tj ET\n";
    out += l.mcid ? "/P << /MCID " + std::to_string(*l.mcid) + " >> BDC " + text + "EMC\n"
                  : "/Artifact BMC " + text + "EMC\n";
  }
  return out;
}

// A document whose pages paint the given lines; its structure tree has, in order, one /P
// per listed (page, MCID) pair. Without `tree` the catalog has no /StructTreeRoot.
std::string tagged_pdf(const std::vector<std::vector<Shown>>& pages,
                       const std::vector<std::pair<int, int>>& elements, bool tree = true) {
  PdfBuilder b;
  const std::string res = arabic_font(b);
  const int catalog = b.reserve();
  const int page_tree = b.reserve();
  std::vector<int> page_ids;
  std::string kids;
  for (const auto& lines : pages) {
    const int content = b.add_stream("", tagged_content(lines));
    page_ids.push_back(b.add("<< /Type /Page /Parent " + ref(page_tree) +
                             " /MediaBox [0 0 600 800] /Contents " + ref(content) + " " + res +
                             " >>"));
    kids += ref(page_ids.back()) + " ";
  }
  b.set(page_tree, "<< /Type /Pages /Kids [" + kids + "] /Count " +
                       std::to_string(pages.size()) + " >>");
  std::string struct_kids;
  for (const auto& [page, mcid] : elements) {
    struct_kids += ref(b.add("<< /S /P /Pg " + ref(page_ids[page - 1]) + " /K " +
                             std::to_string(mcid) + " >>")) + " ";
  }
  const int root = b.add("<< /Type /StructTreeRoot /K [" + struct_kids + "] >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(page_tree) +
                     (tree ? " /StructTreeRoot " + ref(root) + " /MarkInfo << /Marked true >>"
                           : std::string()) + " >>");
  return b.write(catalog);
}

const std::string kBeh = "\u0628", kTeh = "\u062A", kKaf = "\u0643";

}  // namespace

// The text objects of a tagged page painted in any order read in the tree's order.
TEST(Document, TaggedPageReadsInTheTreesOrder) {
  // Heading, then two paragraphs, top to bottom; the tree lists them in that order.
  const Shown heading{"0303", 700, 0}, first{"010101", 650, 1}, second{"020202", 600, 2};
  const std::vector<std::pair<int, int>> tree = {{1, 0}, {1, 1}, {1, 2}};
  const std::string expected =
      kKaf + kKaf + "\n" + kBeh + kBeh + kBeh + "\n" + kTeh + kTeh + kTeh;
  const std::vector<std::vector<Shown>> paintings = {
      {heading, first, second}, {second, first, heading}, {first, second, heading},
      {second, heading, first}};
  for (const auto& painting : paintings) {
    auto doc = Document::open(tagged_pdf({painting}, tree));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_TRUE(doc.value().pages[0].tagged);
    EXPECT_EQ(doc.value().text(), expected);
  }
}

TEST(Document, TreeOrderOrGeometry) {
  const Shown top{"010101", 700, 0}, middle{"020202", 650, 1}, bottom{"030303", 600, 2};
  const std::string beh = kBeh + kBeh + kBeh, teh = kTeh + kTeh + kTeh, kaf = kKaf + kKaf + kKaf;
  struct Case {
    const char* name;
    std::vector<std::vector<Shown>> pages;
    std::vector<std::pair<int, int>> elements;
    bool tree;
    std::vector<bool> tagged;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the tree's order, not the page's geometry", {{top, middle, bottom}},
       {{1, 2}, {1, 0}, {1, 1}}, true, {true}, kaf + "\n" + beh + "\n" + teh},
      {"the same file without its tree reads by geometry", {{top, middle, bottom}},
       {{1, 2}, {1, 0}, {1, 1}}, false, {false}, beh + "\n" + teh + "\n" + kaf},
      // Two of three equal lines tagged: 67 % of the glyphs, too little to trust.
      {"tags covering too little", {{bottom, middle, top}}, {{1, 2}, {1, 1}}, true, {false},
       beh + "\n" + teh + "\n" + kaf},
      {"a tree naming the first page only", {{top, middle, bottom}, {bottom, middle, top}},
       {{1, 2}, {1, 1}, {1, 0}}, true, {true, false},
       kaf + "\n" + teh + "\n" + beh + "\n\n" + beh + "\n" + teh + "\n" + kaf},
      {"elements naming MCIDs the page does not have", {{top, middle, bottom}},
       {{1, 7}, {1, 8}}, true, {false}, beh + "\n" + teh + "\n" + kaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::open(tagged_pdf(c.pages, c.elements, c.tree));
    ASSERT_TRUE(doc) << doc.error().message();
    std::vector<bool> tagged;
    for (const Page& p : doc.value().pages) tagged.push_back(p.tagged);
    EXPECT_EQ(tagged, c.tagged);
    EXPECT_EQ(doc.value().text(), c.text);
  }
}

// A running header painted as an artifact sits outside the tree; it is still read, where it
// stands, on a page laid out from the tree.
TEST(Document, ArtifactsOnATaggedPageAreKept) {
  std::vector<Shown> lines;
  std::vector<std::pair<int, int>> tree;
  for (int i = 0; i < 5; ++i) {
    lines.push_back({"0101010101", 600.0 - 20 * i, i});
    tree.push_back({1, i});
  }
  lines.push_back({"03", 750, std::nullopt});  // header
  lines.push_back({"02", 50, std::nullopt});   // page number
  auto doc = Document::open(tagged_pdf({lines}, tree));
  ASSERT_TRUE(doc) << doc.error().message();
  const Page& page = doc.value().pages[0];
  EXPECT_TRUE(page.tagged);
  const std::string body = kBeh + kBeh + kBeh + kBeh + kBeh;
  EXPECT_EQ(page.text(), kKaf + "\n" + body + "\n" + body + "\n" + body + "\n" + body + "\n" +
                             body + "\n" + kTeh);
}

TEST(Document, UntaggedDocumentsAreNotTagged) {
  PdfBuilder b;
  const std::string res = arabic_font(b);
  auto doc = Document::open(simple_pdf(
      b, {PageSpec{"/P << /MCID 0 >> BDC BT /F1 12 Tf 100 700 Td <030201> Tj ET EMC", res}}));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_FALSE(doc.value().pages[0].tagged);
  EXPECT_EQ(doc.value().text(), "\u0628\u062A\u0643");
}
