/*
 * Checks how a PDF parser gathers a page's form XObjects and font resources. Each case builds a
 * small file with PdfBuilder, opens it with Pdf::open, and inspects page_forms, page_raw_fonts and
 * collect_forms. Helpers open a one-page file, write form dictionaries, and replay content through
 * interpret_with_forms so that each drawn glyph becomes a "font:code" string. The Fonts fixture
 * loads one /Font dictionary and keeps the resulting RawFont records both by name and in the order
 * returned. Cases cover names qualified by nesting path, resource lookup through enclosing levels,
 * cycles and depth limits, width arrays, stream sharing and reuse of fonts across pages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "content.h"
#include "font_builder.h"
#include "parser.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PageSpec;
using velko::test::PdfBuilder;

namespace {

// Builds an indirect reference with generation 0 to an object number returned by PdfBuilder;
// ref(7) gives "7 0 R".
std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// Writes one page whose dictionary holds `entries` and whose content stream is `content`, puts
// `pages_entries` on the /Pages node, then opens the file. A failed open is recorded as a
// non-fatal expectation carrying the parser's message.
Pdf open_pdf(PdfBuilder& b, const std::string& entries, const std::string& content = "",
             const std::string& pages_entries = "") {
  std::string path = velko::test::simple_pdf(b, {PageSpec{content, entries}}, pages_entries);
  auto pdf = Pdf::open(path);
  // error() is called only on the failure branch of the ternary, so a successful open never
  // touches the error side.
  EXPECT_TRUE(pdf) << (pdf ? "" : pdf.error().message());
  return std::move(pdf).value();
}

// Lists the names of page 1's collected forms in the order page_forms returns them. When
// page_forms fails, the failure is recorded and the list comes back empty.
std::vector<std::string> form_names(const Pdf& pdf) {
  std::vector<std::string> names;
  auto forms = pdf.page_forms(1);
  EXPECT_TRUE(forms);
  if (forms) {
    for (const auto& f : forms.value().forms) names.push_back(f.name);
  }
  return names;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// A null stream prints as "<absent>", so it never equals any content, not even empty content.
std::string text(const SharedBytes& b) { return b ? text(*b) : "<absent>"; }

// A form XObject dictionary with a fixed 10 by 10 box; `extra` adds entries such as /Resources,
// /Matrix or /Filter.
std::string form(const std::string& extra) {
  return "/Type /XObject /Subtype /Form /BBox [0 0 10 10] " + extra;
}

// Gives every glyph the same width, so the interpreted glyph sequence depends only on fonts and
// forms, not on metrics.
class ConstWidths : public GlyphWidths {
 public:
  double width(std::string_view, std::uint32_t) const override { return 0.5; }
};

using Strings = std::vector<std::string>;

// The glyphs a page's content draws with the page's forms and fonts, as "font:code" items.
Strings drawn(const Pdf& pdf, const std::string& content) {
  // Fonts reach the interpreter as their FontInfo summaries alongside the page's forms. Each glyph
  // code is cast to one char, so only single-byte codes read back as written; for example "/F1 9
  // Tf (a) Tj" gives "F1:a".
  auto forms = pdf.page_forms(1);
  auto fonts = pdf.page_raw_fonts(1);
  EXPECT_TRUE(forms && fonts);
  std::vector<FontInfo> infos;
  for (const auto& f : fonts.value()) infos.push_back(f.info);
  ConstWidths w;
  PageGlyphs g = interpret_with_forms(Bytes(content.begin(), content.end()), infos, forms.value(), w);
  Strings out;
  // With no font selected the name part is empty, which is why several cases expect items such as
  // ":c".
  for (const auto& glyph : g.glyphs) out.push_back(glyph.style.font.str() + ":" + char(glyph.code));
  return out;
}

// Unlike form_names, this calls value() without a check, so it relies on page_raw_fonts
// succeeding.
Strings font_names(const Pdf& pdf) {
  Strings names;
  auto fonts = pdf.page_raw_fonts(1);
  for (const auto& f : fonts.value()) names.push_back(f.info.name);
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Form XObjects

TEST(Forms, NestedFormsAreQualifiedAndImagesSkipped) {
  // Images appear at both levels, but only forms are listed. A nested form's name is its parent's
  // name, a slash, and its own name.
  PdfBuilder b;
  int im0 = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1", "x");
  int im1 = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1", "y");
  int fm1 = b.add_stream(form(""), "(inner) Tj");
  int fm0 = b.add_stream(form("/Resources << /XObject << /Fm1 " + ref(fm1) + " /Im0 " + ref(im0) +
                              " >> >>"),
                         "/Fm1 Do");
  Pdf pdf = open_pdf(b, "/Resources << /XObject << /Fm0 " + ref(fm0) + " /Im1 " + ref(im1) + " >> >>");
  // The page-level form comes before the one reached through it.
  EXPECT_EQ(form_names(pdf), (std::vector<std::string>{"Fm0", "Fm0/Fm1"}));
  auto forms = pdf.page_forms(1).value().forms;
  EXPECT_EQ(text(forms[0].content), "/Fm1 Do");
  EXPECT_EQ(text(forms[1].content), "(inner) Tj");
}

TEST(Forms, FormWithoutResourcesUsesTheOuterOnes) {
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Neither form carries /Resources, so F1 and Fm1 used inside Fm0 resolve against the page's
  // dictionary.
  int a = b.add_stream(form(""), "/F1 9 Tf (a) Tj /Fm1 Do");
  int c = b.add_stream(form(""), "(c) Tj");
  Pdf pdf = open_pdf(b, "/Resources << /Font << /F1 " + ref(font) + " >> /XObject << /Fm0 " +
                            ref(a) + " /Fm1 " + ref(c) + " >> >>");
  EXPECT_EQ(form_names(pdf), (Strings{"Fm0", "Fm1"}));
  // Neither form has resources of its own, so the page's font serves both, once.
  EXPECT_EQ(font_names(pdf), (Strings{"F1"}));
  // Fm0 selects F1 and then calls Fm1, whose text keeps the font already in effect, giving "F1:c".
  EXPECT_EQ(drawn(pdf, "/Fm0 Do"), (Strings{"F1:a", "F1:c"}));
  // Drawn straight from the page, Fm1 never sets a font, so its glyph has an empty font name.
  EXPECT_EQ(drawn(pdf, "/Fm1 Do"), (Strings{":c"}));
}

TEST(Forms, NamesResolveWhereTheDoStands) {
  PdfBuilder b;
  int f1 = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int f2 = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /X >>");
  // A producer layout: the page and its forms share one resources dictionary. Fm1 is met
  // first through Fm0 (name order), yet the page's own /Fm1 Do must draw it.
  int shared = b.reserve();
  // Both forms point at the same resources object as the page.
  int fm0 = b.add_stream(form("/Resources " + ref(shared)), "/Fm1 Do");
  int fm1 = b.add_stream(form("/Resources " + ref(shared)), "/F1 1 Tf (b) Tj");
  b.set(shared, "<< /Font << /F1 " + ref(f1) + " >> /XObject << /Fm0 " + ref(fm0) + " /Fm1 " +
                    ref(fm1) + " >> >>");
  {
    Pdf pdf = open_pdf(b, "/Resources " + ref(shared));
    EXPECT_EQ(form_names(pdf), (Strings{"Fm0", "Fm1"}));
    EXPECT_EQ(font_names(pdf), (Strings{"F1"}));  // one dictionary, read once
    // Fm1 is first reached through Fm0, yet the page's own Do still draws it.
    EXPECT_EQ(drawn(pdf, "/Fm1 Do"), (Strings{"F1:b"}));
    // Fm0 reaches Fm1 through the shared dictionary and draws the same glyph as the page's direct
    // call.
    EXPECT_EQ(drawn(pdf, "/Fm0 Do /Fm1 Do"), (Strings{"F1:b", "F1:b"}));
  }
  // A form without resources inside a form whose resources lack the font: the font is
  // found in the enclosing levels, up to the page. A form's own definition comes first.
  PdfBuilder c;
  f1 = c.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  f2 = c.add("<< /Type /Font /Subtype /Type0 /BaseFont /X >>");
  // Leaf has no resources of its own, so its F1 must come from whichever enclosing level defines
  // one.
  int leaf = c.add_stream(form(""), "/F1 1 Tf (l) Tj");
  int middle = c.add_stream(form("/Resources << /XObject << /Leaf " + ref(leaf) + " >> >>"),
                            "/F1 1 Tf (k) Tj /Leaf Do");
  int own = c.add_stream(form("/Resources << /Font << /F1 " + ref(f2) + " >> /XObject << /Leaf " +
                              ref(leaf) + " >> >>"),
                         "/Leaf Do");
  Pdf pdf = open_pdf(c, "/Resources << /Font << /F1 " + ref(f1) + " >> /XObject << /Mid " +
                            ref(middle) + " /Own " + ref(own) + " >> >>");
  // Only Own defines a font of its own, so only Own adds a qualified name; Mid adds none.
  EXPECT_EQ(font_names(pdf), (Strings{"F1", "Own/F1"}));
  // Mid has no /Font entry, so both its F1 and Leaf's F1 fall through to the page's Helvetica.
  EXPECT_EQ(drawn(pdf, "/Mid Do"), (Strings{"F1:k", "F1:l"}));
  EXPECT_EQ(drawn(pdf, "/Own Do"), Strings{});  // a two-byte font: the one byte is no code
}

TEST(Forms, EachFormObjectIsCollectedOnce) {
  PdfBuilder b;
  // One form object, placed below under two page names, A and B.
  int shared = b.add_stream(form("/Resources << >>"), "(x) Tj");
  int self = b.reserve();
  // A form whose own resources name the form itself as Fm0.
  b.set_stream(self, form("/Resources << /XObject << /Fm0 " + ref(self) + " >> >>"), "(s) Tj /Fm0 Do");
  int ping = b.reserve(), pong = b.reserve();
  // Ping and Pong have no resources, so each resolves the other through the page, which forms a
  // two-form cycle.
  b.set_stream(ping, form(""), "(p) Tj /Pong Do");
  b.set_stream(pong, form(""), "(q) Tj /Ping Do");
  int image = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1", "x");
  // Shadow's own /A is an image, while the page's /A is a form.
  int shadow = b.add_stream(form("/Resources << /XObject << /A " + ref(image) + " >> >>"), "/A Do");
  Pdf pdf = open_pdf(b, "/Resources << /XObject << /A " + ref(shared) + " /B " + ref(shared) +
                            " /Fm0 " + ref(self) + " /Ping " + ref(ping) + " /Pong " + ref(pong) +
                            " /Shadow " + ref(shadow) + " >> >>");
  // B is absent because its object was already collected as A. Neither the self-reference nor the
  // Ping/Pong cycle adds a qualified name.
  EXPECT_EQ(form_names(pdf), (Strings{"A", "Fm0", "Ping", "Pong", "Shadow"}));
  // The same object draws under either name; a form never draws itself inside itself, and
  // a cycle through two forms ends where it would repeat.
  EXPECT_EQ(drawn(pdf, "/A Do /B Do"), (Strings{":x", ":x"}));
  EXPECT_EQ(drawn(pdf, "/Fm0 Do /Fm0 Do"), (Strings{":s", ":s"}));
  // "/Ping Do" draws p, then Pong's q, then stops before Ping would repeat; "/Pong Do" mirrors
  // this as q then p.
  EXPECT_EQ(drawn(pdf, "/Ping Do /Pong Do"), (Strings{":p", ":q", ":q", ":p"}));
  // An image in a form's own resources hides the page's form of the same name.
  EXPECT_EQ(drawn(pdf, "/Shadow Do"), Strings{});
}

TEST(Forms, NestingStopsAfterEightLevels) {
  PdfBuilder b;
  // The innermost form draws text without a Do. Eight wrappers then each call the previous one as
  // /X, giving nine forms in all.
  int next = b.add_stream(form(""), "(deepest)");
  for (int level = 0; level < 8; ++level) {
    next = b.add_stream(form("/Resources << /XObject << /X " + ref(next) + " >> >>"), "/X Do");
  }
  Pdf pdf = open_pdf(b, "/Resources << /XObject << /X " + ref(next) + " >> >>");
  auto names = form_names(pdf);
  ASSERT_EQ(names.size(), 8u);  // nine levels exist; depths 0 to 7 are collected
  // The deepest collected form is at the eighth level, named by eight X parts joined with slashes.
  EXPECT_EQ(names.back(), "X/X/X/X/X/X/X/X");
}

TEST(Forms, MatrixAndContent) {
  PdfBuilder b;
  int m = b.add("[2 0 0 2 10 10.1]");
  // Matrix cases in order: six numbers, four numbers, a non-number element, an indirect array, a
  // bare number, and no /Matrix at all. Each form is named F0 to F5 by its index.
  const std::string cases[] = {
      "/Matrix [2 0 0 2 10 10]", "/Matrix [1 0 0 1]", "/Matrix [1 0 0 1 0 /x]",
      "/Matrix " + ref(m),        "/Matrix 5",          "",
  };
  std::string xobjects;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    int f = b.add_stream(form(cases[i]), "q Q");
    xobjects += "/F" + std::to_string(i) + " " + ref(f) + " ";
  }
  // The last argument asks the builder to compress the content, which the parser must decode.
  int flate = b.add_stream(form(""), "(z) Tj", true);
  int broken = b.add_stream(form("/Filter /FlateDecode"), "not zlib");
  xobjects += "/G0 " + ref(flate) + " /G1 " + ref(broken);
  Pdf pdf = open_pdf(b, "/Resources << /XObject << " + xobjects + " >> >>");
  // Names sort as F0 to F5 and then G0, G1, so indexes 0 to 7 follow the order of the cases above.
  auto forms = pdf.page_forms(1).value().forms;
  ASSERT_EQ(forms.size(), 8u);
  using M = std::array<double, 6>;
  const M id{1, 0, 0, 1, 0, 0};
  EXPECT_EQ(forms[0].matrix, (M{2, 0, 0, 2, 10, 10}));
  // Short, non-numeric and non-array matrices all come back as the identity, just like an absent
  // one.
  EXPECT_EQ(forms[1].matrix, id);
  EXPECT_EQ(forms[2].matrix, id);
  // The indirect array is followed. The expected 10.1 is rounded through float, so matrix values
  // are expected at single precision.
  EXPECT_EQ(forms[3].matrix, (M{2, 0, 0, 2, 10, static_cast<double>(10.1f)}));
  EXPECT_EQ(forms[4].matrix, id);
  EXPECT_EQ(forms[5].matrix, id);
  EXPECT_EQ(text(forms[6].content), "(z) Tj");
  // Content whose Flate data will not inflate is kept as its stored bytes.
  EXPECT_EQ(text(forms[7].content), "not zlib");
}

TEST(Forms, MissingPageAndOddResources) {
  PdfBuilder b;
  // /Resources is a number, not a dictionary, so the page has no forms and no fonts, yet both
  // calls succeed.
  Pdf pdf = open_pdf(b, "/Resources 5");
  EXPECT_TRUE(pdf.page_forms(1).value().forms.empty());
  EXPECT_TRUE(pdf.page_raw_fonts(1).value().empty());
  // Pages are numbered from 1, so both 0 and 2 fall outside this one-page file.
  for (std::uint32_t n : {0u, 2u}) {
    EXPECT_EQ(pdf.page_forms(n).error().kind, Error::Kind::PageMissing);
    EXPECT_EQ(pdf.collect_forms(n).error().kind, Error::Kind::PageMissing);
    EXPECT_EQ(pdf.page_raw_fonts(n).error().kind, Error::Kind::PageMissing);
  }
}

// ---------------------------------------------------------------------------------------
// Font resources

class Fonts : public ::testing::Test {
 protected:
  // Builds one page whose /Font dictionary holds the given fonts and reads them back.
  void load(const std::map<std::string, std::string>& fonts, PdfBuilder& b) {
    // Each font body becomes its own object. std::map walks names in sorted order, so the /Font
    // dictionary lists them alphabetically.
    std::string dict;
    for (const auto& [name, body] : fonts) dict += "/" + name + " " + ref(b.add(body)) + " ";
    Pdf pdf = open_pdf(b, "/Resources << /Font << " + dict + " >> >>");
    auto raw = pdf.page_raw_fonts(1);
    ASSERT_TRUE(raw);
    // by_name_ is not cleared, so a later load keeps earlier entries whose names it does not
    // reuse; order_ is rebuilt on every call.
    for (auto& f : raw.value()) by_name_[f.info.name] = f;
    order_.clear();
    for (auto& f : raw.value()) order_.push_back(f.info.name);
  }
  // at() throws std::out_of_range for a name the parser did not return.
  const RawFont& get(const std::string& name) { return by_name_.at(name); }
  std::map<std::string, RawFont> by_name_;
  std::vector<std::string> order_;
};

// Width arrays whose elements are references: to numbers, to a nested list, and dangling
// ones (objects that do not exist), which count as no number but still take their place.
TEST_F(Fonts, WidthArraysFollowReferences) {
  PdfBuilder b;
  const std::string dangling = "999 0 R";
  // The list holds 500, a reference to 600, a dangling reference, and 700; under /W it starts at
  // code 1.
  int list = b.add("[500 " + ref(b.add("600")) + " " + dangling + " 700]");
  int desc = b.add("<< /Type /FontDescriptor >>");
  // The /W array has four parts: "1 [list]" is the list form, "10 ref 300" is a range whose last
  // code is indirect, "20 dangling 5" is a range whose last code dangles, and "30 31" is a range
  // with no width.
  int descendant = b.add("<< /Type /Font /Subtype /CIDFontType2 /FontDescriptor " + ref(desc) +
                         " /W [1 " + ref(list) + " 10 " + ref(b.add("12")) + " 300 20 " +
                         dangling + " 5 30 31] >>");
  load({
           {"A", "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [" + ref(descendant) +
                     "] >>"},
           {"B", "<< /Subtype /TrueType /FirstChar 32 /Widths [500 " + dangling + " " +
                     ref(b.add("250.5")) + " /x 600] >>"},
       },
       b);
  struct Expected {
    std::uint32_t first, last;
    double width;
  };
  // The dangling element of the nested list leaves code 3 without a width; the entry
  // whose last code dangles is dropped whole, and 30 31 lacks its width.
  const std::vector<Expected> expected{{1, 1, 500}, {2, 2, 600}, {4, 4, 700}, {10, 12, 300}};
  const RawFont& a = get("A");
  ASSERT_EQ(a.cid_widths.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(a.cid_widths[i].first, expected[i].first) << i;
    EXPECT_EQ(a.cid_widths[i].last, expected[i].last) << i;
    EXPECT_EQ(a.cid_widths[i].width, expected[i].width) << i;
  }
  // In a simple font's /Widths, elements that are not numbers, here the dangling reference and /x,
  // leave no entry, so 600 follows 250.5 directly.
  EXPECT_EQ(get("B").widths, (std::vector<double>{500, 250.5, 600}));
}

// A TrueType program's stream states its decoded length (/Length1); the buffer is sized
// by it, but what is read must not depend on it, whatever a producer wrote there.
TEST_F(Fonts, StatedProgramLengthDoesNotChangeWhatIsRead) {
  // The program is 5000 bytes and compressed by the builder, so the stream's encoded length
  // differs from every stated /Length1.
  const std::string program(5000, 'T');
  // Stated lengths cover none, exact, too short, off by one each way, huge, the largest 64-bit
  // integer, negative, a string and a dangling reference.
  for (const char* stated : {"", "/Length1 5000", "/Length1 3", "/Length1 4999", "/Length1 5001",
                             "/Length1 1000000000", "/Length1 9223372036854775807",
                             "/Length1 -5", "/Length1 (x)", "/Length1 999 0 R"}) {
    PdfBuilder b;
    int ff2 = b.add_stream(stated, program, true);
    int desc = b.add("<< /Type /FontDescriptor /FontFile2 " + ref(ff2) + " >>");
    int descendant =
        b.add("<< /Type /Font /Subtype /CIDFontType2 /FontDescriptor " + ref(desc) + " >>");
    // The same program stream serves both a CIDFontType2 descendant and a simple TrueType font,
    // which keep it in different fields.
    int simple_desc = b.add("<< /Type /FontDescriptor /FontFile2 " + ref(ff2) + " >>");
    load({
             {"A", "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [" +
                       ref(descendant) + "] >>"},
             {"B", "<< /Subtype /TrueType /FontDescriptor " + ref(simple_desc) + " >>"},
         },
         b);
    // Comparing with == inside EXPECT_TRUE keeps a failure message to the stated entry instead of
    // printing two 5000-byte strings.
    EXPECT_TRUE(text(get("A").font_file2) == program) << stated;
    EXPECT_TRUE(text(get("B").truetype_program) == program) << stated;
  }
}

TEST_F(Fonts, SimpleFontFields) {
  PdfBuilder b;
  // The widths come through a reference and hold a referenced 300 plus a real that is compared
  // after float rounding.
  int w = b.add("[250 " + ref(b.add("300")) + " 595.276]");
  int mw = b.add("275");
  int desc = b.add("<< /Type /FontDescriptor /MissingWidth " + ref(mw) + " /FontFile2 " +
                   ref(b.add_stream("", "TTF")) + " /FontFile3 " +
                   ref(b.add_stream("/Subtype /Type1C", "CFF", true)) + " >>");
  int tu = b.add_stream("", "begincmap endcmap", true);
  load({
           {"A", "<< /Subtype /TrueType /BaseFont /Arial /FirstChar 32 /Widths [500 /x 600] "
                 "/Encoding /WinAnsiEncoding >>"},
           {"B", "<< /Subtype /Type1 /FirstChar -5 /Encoding << /Differences [0 /a 300 /b /c 65 "
                 "/A] >> >>"},
           {"C", "<< /Subtype /Type1 /FirstChar 32.0 /Encoding << /BaseEncoding "
                 "/MacRomanEncoding /Differences [32 /space 40.7 /paren -3 /zero] >> >>"},
           {"D", "<< /Subtype /TrueType /Widths " + ref(w) + " /FontDescriptor " + ref(desc) +
                     " /ToUnicode " + ref(tu) + " /Encoding 7 >>"},
           {"E", "<< /Subtype " + ref(b.add("/Type1")) + " /BaseFont " + ref(b.add("/Times")) +
                     " /ToUnicode /Identity-H /Encoding " + ref(b.add("/StandardEncoding")) +
                     " >>"},
           {"F", "<< >>"},
           {"G", "<< /Subtype /Type3 /FontMatrix [0.01 0 0 " + ref(b.add("0.01")) + " 0 0] >>"},
           {"H", "<< /Subtype /Type3 /FontMatrix [0.01 0 0 0.01] >>"},
           {"I", "<< /Subtype /Type1 /FontMatrix [0.01 0 0 0.01 0 0] >>"},
       },
       b);
  const RawFont& a = get("A");
  EXPECT_EQ(a.info.subtype, "TrueType");
  EXPECT_EQ(a.info.base_font, "Arial");
  EXPECT_EQ(a.info.encoding, "WinAnsiEncoding");
  EXPECT_EQ(a.info.decoding, FontDecoding::HasEncoding);
  EXPECT_EQ(a.first_char, 32u);
  // /x between the numbers is dropped, so 600 directly follows 500.
  EXPECT_EQ(a.widths, (std::vector<double>{500, 600}));
  // A named /Encoding fills both info.encoding and base_encoding.
  EXPECT_EQ(a.base_encoding, "WinAnsiEncoding");
  EXPECT_TRUE(a.differences.empty());

  const RawFont& bf = get("B");
  // FirstChar -5 is out of range and gives 0.
  EXPECT_EQ(bf.first_char, 0u);
  EXPECT_EQ(bf.base_encoding, std::nullopt);
  // An encoding dictionary without /BaseEncoding leaves both names empty but still counts as an
  // encoding.
  EXPECT_EQ(bf.info.encoding, std::nullopt);
  EXPECT_EQ(bf.info.decoding, FontDecoding::HasEncoding);
  using D = std::vector<std::pair<std::uint8_t, std::string>>;
  // Code 300 does not fit in a byte, so the names after it, /b and /c, are dropped until the next
  // code, 65.
  EXPECT_EQ(bf.differences, (D{{0, "a"}, {65, "A"}}));

  const RawFont& c = get("C");
  // FirstChar written as the real 32.0 gives 0, while in /Differences 40.7 is expected as 40 and
  // -3 as 0.
  EXPECT_EQ(c.first_char, 0u);
  EXPECT_EQ(c.base_encoding, "MacRomanEncoding");
  EXPECT_EQ(c.differences, (D{{32, "space"}, {40, "paren"}, {0, "zero"}}));

  const RawFont& d = get("D");
  EXPECT_EQ(d.widths, (std::vector<double>{250, 300, static_cast<double>(595.276f)}));
  // MissingWidth is read through its reference.
  EXPECT_EQ(d.missing_width, 275);
  EXPECT_EQ(text(d.font_file3), "CFF");
  // A simple font's FontFile2 is no source of text; it is kept apart, for its outlines.
  EXPECT_EQ(d.font_file2, nullptr);
  EXPECT_EQ(text(d.truetype_program), "TTF");
  EXPECT_EQ(get("A").truetype_program, nullptr);
  EXPECT_EQ(text(d.to_unicode), "begincmap endcmap");
  // A ToUnicode stream makes the decoding HasToUnicode.
  EXPECT_EQ(d.info.decoding, FontDecoding::HasToUnicode);
  // /Encoding 7 is not a name, so no base encoding is recorded.
  EXPECT_EQ(d.base_encoding, std::nullopt);

  const RawFont& e = get("E");
  EXPECT_EQ(e.info.subtype, "");         // only a name given directly counts
  EXPECT_EQ(e.info.base_font, std::nullopt);
  EXPECT_EQ(e.info.encoding, std::nullopt);
  EXPECT_EQ(e.base_encoding, "StandardEncoding");  // the entry itself follows one reference
  EXPECT_EQ(e.to_unicode, nullptr);
  // A ToUnicode name rather than a stream gives no stream, but decoding still reports
  // HasToUnicode.
  EXPECT_EQ(e.info.decoding, FontDecoding::HasToUnicode);

  const RawFont& f = get("F");
  EXPECT_EQ(f.info.decoding, FontDecoding::Neither);
  EXPECT_EQ(f.missing_width, 0);
  // With no entries given, the missing width is 0 and the default width is 1000.
  EXPECT_EQ(f.default_width, 1000);
  EXPECT_TRUE(f.widths.empty());

  // A Type 3 font's widths need its /FontMatrix (six numbers); other fonts have none.
  const double hundredth = static_cast<float>(0.01);
  EXPECT_EQ(get("G").font_matrix, (std::array<double, 6>{hundredth, 0, 0, hundredth, 0, 0}));
  // H's matrix has only four numbers, so it gives no matrix.
  EXPECT_EQ(get("H").font_matrix, std::nullopt);
  EXPECT_EQ(get("I").font_matrix, std::nullopt);
}

TEST_F(Fonts, CompositeFontFields) {
  PdfBuilder b;
  int ff2 = b.add_stream("", "TRUETYPE", true);
  int desc = b.add("<< /Type /FontDescriptor /FontFile2 " + ref(ff2) + " >>");
  auto descendant = [&](const std::string& extra) {
    return b.add("<< /Type /Font /Subtype /CIDFontType2 /FontDescriptor " + ref(desc) + " " +
                 extra + " >>");
  };
  // Four bytes of a CIDToGIDMap stream, that is, two 16-bit glyph indexes.
  int map = b.add_stream("", std::string("\x00\x01\x00\x02", 4));
  int dw = b.add("500");
  // A composite font's program and CIDToGID map are only read for the program's character
  // map: both are read for a program that has one (C) and left for one whose table
  // directory lists none (E compressed, as OCR layers and XeLaTeX write them; F stored as
  // is). A directory too long to read from the program's first bytes has it read whole (G).
  auto with_program = [&](const velko::testing::Buf& program, bool flate) {
    int file = b.add_stream("", std::string(program.begin(), program.end()), flate);
    return b.add("<< /Type /FontDescriptor /FontFile2 " + ref(file) + " >>");
  };
  // A program whose table directory lists only a head table.
  const velko::testing::Buf no_cmap = velko::testing::Sfnt().add("head", velko::testing::Buf(54, 0)).build();
  velko::testing::Sfnt many;
  // Seventy 4-byte tables. At 16 bytes per directory record after a 12-byte header, the directory
  // alone takes 12 + 70 * 16 = 1132 bytes.
  for (int t = 0; t < 70; ++t) many.add("t" + std::to_string(100 + t), velko::testing::Buf(4, 0));
  const int mapped = with_program(velko::testing::truetype_with_cmap({{0x627, 2}}), true);
  const int unmapped = with_program(no_cmap, true);
  const int unmapped_stored = with_program(no_cmap, false);
  const int long_directory = with_program(many.build(), true);
  // A Type0 font with a direct descendant that uses the given descriptor and the stream map, so
  // only the program differs among E, F and G.
  auto without_cmap = [&](int descriptor) {
    return "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Type /Font "
           "/Subtype /CIDFontType2 /FontDescriptor " + ref(descriptor) + " /CIDToGIDMap " +
           ref(map) + " >>] >>";
  };
  load({
           {"A", "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [" +
                     ref(descendant("/CIDToGIDMap /Identity /DW 600 /W [1 [500 /x 700] 10 12 "
                                    "300]")) +
                     "] /FirstChar 5 /Widths [1 2] >>"},
           {"B", "<< /Subtype /Type0 /Encoding /UniGB-UCS2-H /DescendantFonts [" +
                     ref(descendant("/CIDToGIDMap " + ref(map) + " /DW " + ref(dw) +
                                    " /W [/a 1 [500]]")) +
                     "] >>"},
           {"C", "<< /Subtype /Type0 /Encoding /Identity-V /DescendantFonts [<< /Type /Font "
                 "/Subtype /CIDFontType2 /FontDescriptor " + ref(mapped) + " /CIDToGIDMap " +
                     ref(map) + " /W [4294967296 [1 2 3] 5 6.5 7.25 9 9] >>] >>"},
           {"D", "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [] >>"},
           {"E", without_cmap(unmapped)},
           {"F", without_cmap(unmapped_stored)},
           {"G", without_cmap(long_directory)},
       },
       b);
  const RawFont& a = get("A");
  EXPECT_EQ(text(a.font_file2), "TRUETYPE");
  // A /CIDToGIDMap given as the name /Identity yields no stream.
  EXPECT_EQ(a.cid_to_gid_map, nullptr);
  EXPECT_EQ(a.default_width, 600);
  ASSERT_EQ(a.cid_widths.size(), 3u);
  EXPECT_EQ(a.cid_widths[0].first, 1u);
  EXPECT_EQ(a.cid_widths[0].width, 500);
  // /x takes code 2 without giving it a width, so 700 lands on code 3.
  EXPECT_EQ(a.cid_widths[1].first, 3u);
  EXPECT_EQ(a.cid_widths[1].last, 3u);
  EXPECT_EQ(a.cid_widths[1].width, 700);
  EXPECT_EQ(a.cid_widths[2].first, 10u);
  EXPECT_EQ(a.cid_widths[2].last, 12u);
  EXPECT_EQ(a.cid_widths[2].width, 300);
  EXPECT_TRUE(a.widths.empty());  // no simple-font fields for a composite font
  EXPECT_EQ(a.first_char, 0u);

  const RawFont& bf = get("B");
  // B uses the same descriptor as A, yet neither its program nor its map stream is kept; its /DW
  // is read through a reference.
  EXPECT_EQ(bf.font_file2, nullptr);
  EXPECT_EQ(bf.cid_to_gid_map, nullptr);
  EXPECT_EQ(bf.default_width, 500);
  EXPECT_TRUE(bf.cid_widths.empty());

  const RawFont& c = get("C");
  EXPECT_EQ(text(c.cid_to_gid_map), std::string("\x00\x01\x00\x02", 4));
  // The first code clamps to 4294967295 and codes stop there; 9 9 lacks a width.
  ASSERT_EQ(c.cid_widths.size(), 2u);
  EXPECT_EQ(c.cid_widths[0].first, 4294967295u);
  EXPECT_EQ(c.cid_widths[0].last, 4294967295u);
  EXPECT_EQ(c.cid_widths[0].width, 1);
  EXPECT_EQ(c.cid_widths[1].first, 5u);
  // The real last code 6.5 comes back as 6, and the width that follows it is 7.25.
  EXPECT_EQ(c.cid_widths[1].last, 6u);
  EXPECT_EQ(c.cid_widths[1].width, 7.25);

  const RawFont& d = get("D");
  EXPECT_EQ(d.font_file2, nullptr);
  // An empty /DescendantFonts leaves no program and the default width 1000.
  EXPECT_EQ(d.default_width, 1000);

  ASSERT_NE(c.font_file2, nullptr);
  // C's program is held whole, not cut to its table directory.
  EXPECT_EQ(c.font_file2->size(), velko::testing::truetype_with_cmap({{0x627, 2}}).size());
  for (const char* name : {"E", "F"}) {
    EXPECT_EQ(get(name).font_file2, nullptr) << name;
    EXPECT_EQ(get(name).cid_to_gid_map, nullptr) << name;
  }
  ASSERT_NE(get("G").font_file2, nullptr);
  // G's directory runs past the first bytes read, and the whole program is still kept.
  EXPECT_EQ(get("G").font_file2->size(), many.build().size());
}

TEST_F(Fonts, PageFontsInByteOrderThenFormFonts) {
  PdfBuilder b;
  int f = b.add("<< /Subtype /Type1 >>");
  int inner = b.add_stream(form("/Resources << /Font << /F1 " + ref(f) + " >> >>"), "");
  // The same font object is named Z here and F1 in the inner form; /Bad 5 is not a dictionary.
  int outer = b.add_stream(form("/Resources << /Font << /Z " + ref(f) + " /Bad 5 /A << /Subtype /Type0 >> >> "
                                "/XObject << /Fm1 " + ref(inner) + " >> >>"),
                           "");
  // The page inherits its resources from the /Pages node.
  std::string path = velko::test::simple_pdf(
      b, {PageSpec{"", ""}},
      "/Resources << /Font << /F2 " + ref(f) + " /F10 " + ref(f) + " /a " + ref(f) + " /B " +
          ref(f) + " /N 3 >> /XObject << /Fm0 " + ref(outer) + " >> >>");
  auto pdf = Pdf::open(path);
  ASSERT_TRUE(pdf);
  auto fonts = pdf.value().page_raw_fonts(1);
  ASSERT_TRUE(fonts);
  std::vector<std::string> names;
  for (const auto& r : fonts.value()) names.push_back(r.info.name);
  // Page fonts come first in byte order, so uppercase precedes lowercase and F10 precedes F2. Form
  // fonts follow, qualified by path. /N 3 and /Bad 5 are left out, and the one shared object is
  // listed under every name.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "F10", "F2", "a", "Fm0/A", "Fm0/Z",
                                             "Fm0/Fm1/F1"}));
  // Index 4 is Fm0/A, a direct dictionary whose subtype is still read.
  EXPECT_EQ(fonts.value()[4].info.subtype, "Type0");
}

// A font object read whole on one page is handed out as `reused` on a later page that
// names it the same way, when the caller holds it; anything else is read again.
// A stream named by several fonts (here one ToUnicode map and one program) is decoded once:
// every font, on this page or a later one read again, holds those same bytes, intact.
TEST_F(Fonts, StreamsNamedBySeveralFontsAreSharedWhole) {
  PdfBuilder b;
  const std::string map = "begincmap 1 beginbfchar <01> <0628> endbfchar endcmap";
  // The map is compressed, so each reading of it involves decoding.
  int cmap = b.add_stream("/Filter /FlateDecode", velko::test::deflate(map));
  int program = b.add_stream("", "TRUETYPE");
  int desc = b.add("<< /Type /FontDescriptor /FontFile2 " + ref(program) + " >>");
  std::string fonts;
  for (int i = 0; i < 3; ++i) {
    int f = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /S" + std::to_string(i) +
                  " /FontDescriptor " + ref(desc) + " /ToUnicode " + ref(cmap) + " >>");
    fonts += "/F" + std::to_string(i) + " " + ref(f) + " ";
  }
  const std::string res = "/Resources << /Font << " + fonts + ">> >>";
  // Two pages with identical resources: three fonts each, all naming one ToUnicode stream and one
  // descriptor.
  std::string path = velko::test::simple_pdf(b, {PageSpec{"", res}, PageSpec{"", res}});
  auto opened = Pdf::open(path);
  ASSERT_TRUE(opened);
  std::vector<RawFont> all;
  for (std::uint32_t page : {1u, 2u}) {
    auto raw = opened.value().page_raw_fonts(page);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw.value().size(), 3u);
    all.insert(all.end(), raw.value().begin(), raw.value().end());
  }
  for (const RawFont& f : all) {
    EXPECT_EQ(text(f.to_unicode), map) << f.info.name;
    EXPECT_EQ(text(f.truetype_program), "TRUETYPE") << f.info.name;
    // Pointer equality: every font holds the very same decoded buffer, not merely equal bytes.
    EXPECT_EQ(f.to_unicode, all.front().to_unicode) << f.info.name << ": decoded again";
    EXPECT_EQ(f.truetype_program, all.front().truetype_program) << f.info.name;
  }
}

TEST_F(Fonts, FontsReadWholeAreReusedOnLaterPages) {
  PdfBuilder b;
  int cmap = b.add_stream("", "begincmap 1 beginbfchar <01> <0628> endbfchar endcmap");
  int shared = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Shared /FirstChar 1 "
                     "/Widths [500] /ToUnicode " + ref(cmap) + " >>");
  // A ToUnicode stream cut short: every page that reads this font is damaged, reused or not.
  std::string map = "begincmap 1 beginbfchar <02> <062A> endbfchar endcmap ";
  for (int i = 0; i < 200; ++i) map += "% padding that compresses well\n";
  const std::string packed = velko::test::deflate(map);
  // Only the first half of the compressed map is stored, so inflating it ends early.
  int cut = b.add_stream("/Filter /FlateDecode", packed.substr(0, packed.size() / 2));
  int damaged = b.add("<< /Type /Font /Subtype /TrueType /ToUnicode " + ref(cut) + " >>");
  const std::string direct = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  // Pages 1 and 2 name the shared font, a direct font and the damaged font; page 3 names only the
  // shared font, as G1.
  const std::string res = "/Resources << /Font << /F1 " + ref(shared) + " /F2 " + direct +
                          " /F3 " + ref(damaged) + " >> >>";
  std::string path = velko::test::simple_pdf(
      b, {PageSpec{"", res}, PageSpec{"", res},
          PageSpec{"", "/Resources << /Font << /G1 " + ref(shared) + " >> >>"}});
  auto opened = Pdf::open(path);
  ASSERT_TRUE(opened);
  const Pdf& pdf = opened.value();
  // held stands for the caller's store of kept fonts, and holds answers by reuse id.
  std::set<std::uint32_t> held;
  auto holds = [&](std::uint32_t id) { return held.count(id) != 0; };

  bool first_truncated = false;
  auto first = pdf.page_raw_fonts(1, &first_truncated, holds);
  ASSERT_TRUE(first);
  // F3's cut ToUnicode stream marks page 1 as truncated.
  EXPECT_TRUE(first_truncated);
  ASSERT_EQ(first.value().size(), 3u);
  const RawFont& f1 = first.value()[0];
  // F1 is an indirect object read whole, so it gets a reuse id, but on this first reading it is
  // not reused.
  ASSERT_TRUE(f1.reuse_id.has_value());
  EXPECT_FALSE(f1.reused);
  EXPECT_TRUE(f1.to_unicode != nullptr);
  EXPECT_FALSE(first.value()[1].reuse_id.has_value()) << "a direct dictionary has no object";

  struct Case {
    const char* name;
    std::uint32_t page;
    bool holding;
    std::size_t index;
    bool reused;
  };
  const Case cases[] = {
      {"held, same object and name", 2, true, 0, true},
      {"not held", 2, false, 0, false},
      {"direct dictionary", 2, true, 1, false},
      {"cut short when first read", 2, true, 2, true},
      {"same object under another name", 3, true, 0, false},
  };
  for (const Case& c : cases) {
    // The held set is rebuilt for each case from page 1's reuse ids, or left empty when the case
    // holds nothing.
    held.clear();
    if (c.holding) {
      for (const RawFont& f : first.value()) {
        if (f.reuse_id) held.insert(*f.reuse_id);
      }
    }
    bool truncated = false;
    auto fonts = pdf.page_raw_fonts(c.page, &truncated, holds);
    ASSERT_TRUE(fonts) << c.name;
    // Page 2 reports truncation in every case, even when the damaged font is reused; page 3 does
    // not contain that font.
    EXPECT_EQ(truncated, c.page == 2) << c.name;
    const RawFont& f = fonts.value().at(c.index);
    EXPECT_EQ(f.reused, c.reused) << c.name;
    // A reused font carries its summary and nothing else; a font read again carries all.
    EXPECT_EQ(f.info.name, c.page == 3 ? "G1" : first.value()[c.index].info.name) << c.name;
    // Only the shared font read again brings its ToUnicode stream. The direct font has none, and
    // the damaged font is reused in its one case.
    EXPECT_EQ(f.to_unicode != nullptr, !c.reused && c.index == 0) << c.name;
    if (c.reused) {
      EXPECT_EQ(f.reuse_id, first.value()[c.index].reuse_id) << c.name;
    }
    if (c.page == 3) {
      // The same object named G1 instead of F1 gets a different reuse id, so the earlier reading
      // is not offered.
      EXPECT_NE(f.reuse_id, f1.reuse_id) << c.name;
    }
  }
  // Without a caller that keeps fonts nothing is registered or reused.
  auto plain = pdf.page_raw_fonts(2);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain.value()[0].reused);
  EXPECT_FALSE(plain.value()[0].reuse_id.has_value());
}
