// The driver on damaged files: what the access layer could read only in part reaches the
// page's assessment, and a caller can stop a long extraction between pages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "document.h"
#include "parser.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PageSpec;
using velko::test::PdfBuilder;

namespace {

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// A Latin font every page can use; returns the /Resources entry naming it F1.
std::string latin_font(PdfBuilder& b) {
  int f = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  return "/Resources << /Font << /F1 " + ref(f) + " >> >>";
}

std::string show(const std::string& text) { return "BT /F1 12 Tf 72 700 Td (" + text + ") Tj ET"; }

bool has_reason(const Page& page, const std::string& part) {
  for (const std::string& r : page.assessment.reasons) {
    if (r.find(part) != std::string::npos) return true;
  }
  return false;
}

const char* const kRepaired = "the file is damaged and was repaired";
const char* const kContentCut = "the content stream is cut short or too large";
const char* const kFontCut = "a font program or character map is cut short or too large";

}  // namespace

TEST(DocumentDamage, ReadDamageReachesTheAssessment) {
  struct Case {
    const char* name;
    std::string path;
    std::string text;       // expected document text
    const char* reason;     // expected on every page; null: no damage reason at all
  };
  std::vector<Case> cases;
  {
    PdfBuilder b;
    const std::string res = latin_font(b);
    cases.push_back({"intact", velko::test::simple_pdf(b, {PageSpec{show("intact"), res}}), "intact", nullptr});
  }
  {
    // Junk before the first object shifts every offset: the library recovers this itself,
    // which is no reason to doubt the page.
    PdfBuilder b;
    const std::string res = latin_font(b);
    std::string bytes = velko::test::simple_pdf(b, {PageSpec{show("shifted"), res}});
    std::ifstream f(bytes, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), {});
    data.insert(data.find('\n') + 1, "% junk that shifts every offset\n");
    cases.push_back({"offsets the library recovers", velko::test::temp_file(data), "shifted", nullptr});
  }
  {
    // A page tree that loops: both pages are read, from a file counted as repaired.
    PdfBuilder b;
    const std::string res = latin_font(b);
    int catalog = b.reserve(), root = b.reserve(), inner = b.reserve();
    int c1 = b.add_stream("", show("one")), c2 = b.add_stream("", show("two"));
    int p1 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents " + ref(c1) + " " + res + " >>");
    int p2 = b.add("<< /Type /Page /Parent " + ref(inner) + " /Contents " + ref(c2) + " " + res + " >>");
    b.set(inner, "<< /Type /Pages /Parent " + ref(root) + " /Kids [" + ref(p2) + " " + ref(root) + "] /Count 1 >>");
    b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(inner) + "] /Count 2 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
    cases.push_back({"page tree loop", b.write(catalog), "one\n\ntwo", kRepaired});
  }
  {
    // Content inflating far past the cap: what comes before the cap is read.
    PdfBuilder b;
    const std::string res = latin_font(b);
    int bomb = b.add_stream(velko::test::kTwoFlates,
                            velko::test::two_layer_bomb(show("before the bomb") + "\n",
                                                        Pdf::kMaxContentBytes + (std::size_t{1} << 20)));
    int catalog = b.reserve(), root = b.reserve();
    int p = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents " + ref(bomb) + " " + res + " >>");
    b.set(root, "<< /Type /Pages /Kids [" + ref(p) + "] /Count 1 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
    cases.push_back({"decompression bomb", b.write(catalog), "before the bomb", kContentCut});
  }
  {
    // A second content stream cut short (a truncated download) does not blank the page.
    PdfBuilder b;
    const std::string res = latin_font(b);
    const std::string packed = velko::test::deflate(std::string(100000, '\n') + show("lost"));
    int whole = b.add_stream("", show("kept"));
    int cut = b.add_stream("/Filter /FlateDecode", packed.substr(0, packed.size() / 2));
    int catalog = b.reserve(), root = b.reserve();
    int p = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents [" + ref(whole) + " " + ref(cut) + "] " + res + " >>");
    b.set(root, "<< /Type /Pages /Kids [" + ref(p) + "] /Count 1 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
    cases.push_back({"content cut short", b.write(catalog), "kept", kContentCut});
  }
  {
    // A file cut inside its last object stream, which holds the page, the page tree and the
    // catalog (as pdfTeX and XeLaTeX write them), with no cross-reference or trailer left:
    // the objects inflated before the cut are read.
    std::string filler;  // letters that barely compress, so that the stream stays long
    std::uint32_t seed = 12345;
    for (int i = 0; i < 20000; ++i) {
      seed = seed * 1103515245u + 12345u;
      filler += static_cast<char>('a' + (seed >> 16) % 26);
    }
    const std::vector<std::string> objects = {
        "<< /Type /Page /Parent 4 0 R /MediaBox [0 0 612 792] /Contents 1 0 R "
        "/Resources << /Font << /F1 2 0 R >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "<< /Type /Catalog /Pages 4 0 R >>",
        "(" + filler + ")"};
    std::string index, body;
    for (std::size_t k = 0; k < objects.size(); ++k) {
      index += std::to_string(3 + k) + " " + std::to_string(body.size()) + " ";
      body += objects[k] + "\n";
    }
    const std::string packed = velko::test::deflate(index + body);
    // Cut within the first kilobyte: the PDF library then decodes nothing of the stream
    // (it hands on inflated data in large pieces), while the first objects are there.
    const std::size_t kCut = 1000;
    ASSERT_GT(packed.size(), 2 * kCut);
    const std::string content = show("kept");
    const std::string bytes =
        "%PDF-1.5\n1 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
        "\nendstream\nendobj\n2 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
        "/Encoding /WinAnsiEncoding >>\nendobj\n10 0 obj\n<< /Type /ObjStm /N 4 /First " +
        std::to_string(index.size()) + " /Filter /FlateDecode /Length " + std::to_string(packed.size()) +
        " >>\nstream\n" + packed.substr(0, kCut);
    cases.push_back({"cut inside the last object stream", velko::test::temp_file(bytes), "kept", kRepaired});
  }
  {
    // A character map inflating past the cap: the font keeps its encoding.
    PdfBuilder b;
    int bomb = b.add_stream(velko::test::kTwoFlates,
                            velko::test::two_layer_bomb("", Pdf::kMaxFontStreamBytes + (std::size_t{1} << 20)));
    int f = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /ToUnicode " +
                  ref(bomb) + " >>");
    cases.push_back({"character map bomb",
                     velko::test::simple_pdf(b, {PageSpec{show("font"), "/Resources << /Font << /F1 " + ref(f) + " >> >>"}}),
                     "", kFontCut});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::open(c.path);
    ASSERT_TRUE(doc) << doc.error().message();
    if (!c.text.empty()) {
      EXPECT_EQ(doc.value().text(), c.text);
    }
    for (const Page& page : doc.value().pages) {
      if (c.reason == nullptr) {
        EXPECT_EQ(page.assessment.verdict, Verdict::Ok);
        EXPECT_TRUE(page.assessment.reasons.empty());
      } else {
        EXPECT_TRUE(has_reason(page, c.reason)) << page.number;
        EXPECT_NE(page.assessment.verdict, Verdict::Ok);
        EXPECT_LT(page.assessment.confidence, 1.0);
      }
    }
  }
}

TEST(DocumentInterrupt, StopsBetweenPagesWhenAsked) {
  PdfBuilder b;
  const std::string res = latin_font(b);
  const std::string path = velko::test::simple_pdf(
      b, {PageSpec{show("a"), res}, PageSpec{show("b"), res}, PageSpec{show("c"), res}});
  int asked = 0;
  auto never = Document::open(path, [&] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(never);
  EXPECT_EQ(never.value().pages.size(), 3u);
  EXPECT_EQ(asked, 3);  // once before each page

  asked = 0;
  auto stopped = extract_text(path, [&] { return ++asked == 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Error::Kind::Interrupted);
  EXPECT_EQ(stopped.error().message(), "interrupted");
  EXPECT_EQ(asked, 2);
}
