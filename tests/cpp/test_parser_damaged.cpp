// The access layer on damaged and hostile files: what is not a regular file, page trees
// that loop, nest too deep or list one page endlessly, files whose cross-reference the
// library cannot recover, and streams that inflate far beyond what a page needs.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parser.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PageSpec;
using velko::test::PdfBuilder;
using velko::test::temp_file;

namespace {

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using velko::test::kTwoFlates;

// Pages told apart by their media box width: page i is 100 + i wide.
std::string page_body(int parent, int i) {
  return "<< /Type /Page /Parent " + ref(parent) + " /MediaBox [0 0 " + std::to_string(100 + i) +
         " 100] >>";
}

std::vector<int> widths(const Pdf& pdf) {
  std::vector<int> out;
  for (const PageInfo& p : pdf.pages()) out.push_back(static_cast<int>(p.media_box.x1) - 100);
  return out;
}

}  // namespace

TEST(Open, RefusesWhatIsNotARegularFile) {
  // A FIFO nobody writes to, one with a writer, and devices that never end: each would
  // block or run forever if read, so each is refused before a byte is read.
  const std::string fifo = "/tmp/velko-test-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fed = fifo + "-fed";
  ::unlink(fed.c_str());
  ASSERT_EQ(::mkfifo(fed.c_str(), 0600), 0);
  const int writer = ::open(fed.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "%PDF-1.7\n", 9), 9);
  for (const std::string& path : {fifo, fed, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    SCOPED_TRACE(path);
    auto r = Pdf::open(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Io);
    EXPECT_EQ(r.error().message(), "could not read `" + path + "`: not a regular file");
  }
  ::close(writer);
  ::unlink(fifo.c_str());
  ::unlink(fed.c_str());
}

TEST(PageTree, WalkedWithoutRecursionOrLoops) {
  // Each case builds a catalog (1), a tree root (2) and whatever else it needs; pages are
  // told apart by width. `repaired`: the walk had to drop or skip something.
  struct Case {
    const char* name;
    std::function<void(PdfBuilder&, int root)> build;
    std::vector<int> pages;
    bool repaired;
  };
  auto chain = [](int levels) {
    return [levels](PdfBuilder& b, int root) {
      int node = root, parent = 0;
      for (int i = 1; i < levels; ++i) {
        int next = b.reserve();
        b.set(node, "<< /Type /Pages " + (parent ? "/Parent " + ref(parent) : std::string()) +
                        " /Kids [" + ref(next) + "] /Count 1 >>");
        parent = node;
        node = next;
      }
      int page = b.reserve();
      b.set(page, page_body(node, 7));
      b.set(node, "<< /Type /Pages /Parent " + ref(parent) + " /Kids [" + ref(page) + "] /Count 1 >>");
    };
  };
  const Case cases[] = {
      {"nested 22,000 levels (the library's walk overflows the stack)", chain(22000), {7}, false},
      {"nested just past the depth the library is given", chain(Pdf::kMaxTreeDepth + 2), {7}, false},
      {"an intermediate node listing its own ancestor",
       [](PdfBuilder& b, int root) {
         int inner = b.reserve(), p1 = b.add(page_body(root, 1)), p2 = b.reserve();
         b.set(p2, page_body(inner, 2));
         b.set(inner, "<< /Type /Pages /Parent " + ref(root) + " /Kids [" + ref(p2) + " " + ref(root) +
                          "] /Count 1 >>");
         b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(inner) + "] /Count 2 >>");
       },
       {1, 2}, true},
      {"a node listing itself",
       [](PdfBuilder& b, int root) {
         int p1 = b.add(page_body(root, 1));
         b.set(root, "<< /Type /Pages /Kids [" + ref(root) + " " + ref(p1) + "] /Count 1 >>");
       },
       {1}, true},
      {"a subtree listed twice is read once",
       [](PdfBuilder& b, int root) {
         int inner = b.reserve(), p1 = b.add(page_body(inner, 1));
         b.set(inner, "<< /Type /Pages /Parent " + ref(root) + " /Kids [" + ref(p1) + "] /Count 1 >>");
         b.set(root, "<< /Type /Pages /Kids [" + ref(inner) + " " + ref(inner) + "] /Count 2 >>");
       },
       {1}, true},
      {"kids that are not dictionaries or do not exist",
       [](PdfBuilder& b, int root) {
         int p1 = b.add(page_body(root, 1)), p2 = b.add(page_body(root, 2));
         b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " 42 null 999 0 R " + ref(p2) +
                         "] /Count 2 >>");
       },
       {1, 2}, true},
      {"one page listed twice stays two pages, as the library reads it",
       [](PdfBuilder& b, int root) {
         int p1 = b.add(page_body(root, 1));
         b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p1) + "] /Count 2 >>");
       },
       {1, 1}, false},
      {"the catalog pointing at a page climbs to the tree's root, as the library does",
       [](PdfBuilder& b, int root) {
         int p1 = b.add(page_body(root, 1)), p2 = b.add(page_body(root, 2));
         b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p2) + "] /Count 2 >>");
         b.set(1, "<< /Type /Catalog /Pages " + ref(p2) + " >>");
       },
       {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PdfBuilder b;
    int catalog = b.reserve(), root = b.reserve();
    b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
    c.build(b, root);
    auto pdf = Pdf::open(b.write(catalog));
    ASSERT_TRUE(pdf) << pdf.error().message();
    EXPECT_EQ(widths(pdf.value()), c.pages);
    EXPECT_EQ(pdf.value().repaired(), c.repaired);
  }
}

TEST(PageTree, OnePageListedEndlesslyIsCapped) {
  PdfBuilder b;
  int catalog = b.reserve(), root = b.reserve(), page = b.add(page_body(root, 3));
  std::string kids;
  for (int i = 0; i < 100000; ++i) kids += ref(page) + " ";
  b.set(root, "<< /Type /Pages /Kids [" + kids + "] /Count 100000 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  auto pdf = Pdf::open(b.write(catalog));
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_EQ(pdf.value().page_count(), Pdf::kMaxRepeatedPages + 1);
  EXPECT_TRUE(pdf.value().repaired());
}

namespace {

// A document of `pages` pages whose content says "page N line M" for a few lines.
std::string text_document(PdfBuilder& b, int pages, bool flate = false) {
  int catalog = b.reserve(), root = b.reserve();
  std::string kids;
  for (int p = 1; p <= pages; ++p) {
    std::string content = "BT /F1 10 Tf 20 700 Td\n";
    for (int line = 1; line <= 6; ++line) {
      content += "(page " + std::to_string(p) + " line " + std::to_string(line) + ") Tj 0 -12 Td\n";
    }
    content += "ET";
    int c = b.add_stream("", content, flate);
    kids += ref(b.add("<< /Type /Page /Parent " + ref(root) + " /Contents " + ref(c) + " >>")) + " ";
  }
  b.set(root, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  return b.build(catalog);
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from);
  return s.replace(at, from.size(), to);
}

// The file as qpdf writes it with object streams and a cross-reference stream, optionally
// encrypted (with an owner password only unless a user password is given).
std::string with_object_streams(const std::string& bytes, bool encrypted,
                                const char* user_password = "") {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("in", bytes.data(), bytes.size());
  const std::string out = temp_file("");
  QPDFWriter w(q, out.c_str());
  w.setObjectStreamMode(qpdf_o_generate);
  w.setStaticID(true);
  if (encrypted) {
    w.setR6EncryptionParameters(user_password, "owner", true, true, true, true, true, true,
                                qpdf_r3p_full, true);
  }
  w.write();
  return read_file(out);
}

std::string startxref_zero(const std::string& bytes) {
  const auto at = bytes.rfind("startxref");
  return bytes.substr(0, at) + "startxref\n0\n%%EOF\n";
}

}  // namespace

TEST(Rebuild, ReadsWhatTheLibraryCannotRecover) {
  // Each case damages a five-page document in a way the library's own recovery gives up
  // on; the rebuilt file must give back the pages whose objects are still there.
  auto document = [](bool flate) {
    PdfBuilder b;
    return text_document(b, 5, flate);
  };
  // Objects: catalog 1, root 2, then content and page of each page (page 2's content is 5).
  const std::string intact = document(false);
  const std::string packed = with_object_streams(document(true), false);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t pages;
    std::uint32_t whole_page = 1;  // a page whose content must be read in full
  };
  // Every dictionary packed in object streams, the file cut just before its
  // cross-reference stream: no trailer, no catalog and no page among the plain objects.
  const std::string packed_cut = packed.substr(0, packed.rfind("obj", packed.find("/Type /XRef")) - 3);
  const Case cases[] = {
      {"startxref at 0 with object and cross-reference streams", startxref_zero(packed), 5},
      {"encrypted, with object streams, startxref at 0",
       startxref_zero(with_object_streams(document(true), true)), 5},
      {"object streams, cut before the cross-reference stream", packed_cut, 5},
      {"cut at 55 %", intact.substr(0, intact.size() * 55 / 100), 2},
      {"an object number of 2^31", replace_once(intact, "\n5 0 obj", "\n2147483648 0 obj"), 5},
      {"a generation of 2^32 (the object is kept)", replace_once(intact, "\n5 0 obj", "\n5 4294967296 obj"), 5, 2},
      {"no /Root in the trailer", replace_once(intact, "/Root 1 0 R", ""), 5},
      {"/Root pointing at a page", replace_once(intact, "/Root 1 0 R", "/Root 4 0 R"), 5},
      {"no catalog at all", replace_once(replace_once(intact, "/Root 1 0 R", ""), "/Type /Catalog", "/Type /Xatalog"), 5},
      {"no catalog and no page tree: the loose pages are read",
       replace_once(replace_once(replace_once(intact, "/Root 1 0 R", ""), "/Type /Catalog", "/Type /Xatalog"),
                    "/Type /Pages /Kids", "/Type /Xages /Xids"),
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pdf = Pdf::open(temp_file(c.bytes));
    ASSERT_TRUE(pdf) << pdf.error().message();
    EXPECT_TRUE(pdf.value().repaired());
    EXPECT_GE(pdf.value().page_count(), c.pages);
    auto content = pdf.value().page_content(c.whole_page);
    ASSERT_TRUE(content);
    EXPECT_NE(text(content.value()).find("(page " + std::to_string(c.whole_page) + " line 6)"),
              std::string::npos);
  }
}

TEST(Rebuild, DecryptsWithThePasswordGiven) {
  // A damaged file behind a user password: the rebuilt structure needs the password too.
  PdfBuilder b;
  const std::string damaged =
      startxref_zero(with_object_streams(text_document(b, 3, true), true, "secret"));
  const std::string path = temp_file(damaged);
  auto opened = Pdf::open(path, "secret");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened.value().repaired());
  EXPECT_EQ(opened.value().page_count(), 3u);
  auto content = opened.value().page_content(2);
  ASSERT_TRUE(content);
  EXPECT_NE(text(content.value()).find("(page 2 line 6)"), std::string::npos);
  auto without = Pdf::open(path);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().kind, Error::Kind::Malformed);
  EXPECT_TRUE(without.error().needs_password);
}

TEST(Rebuild, OnlyWhenTheLibraryGivesUp) {
  // Damage the library's own recovery handles (offsets shifted by junk before the first
  // object) is not reported as a repair; bytes with no PDF objects are still malformed.
  PdfBuilder b;
  const std::string intact = text_document(b, 2);
  auto shifted = Pdf::open(temp_file(replace_once(intact, "%PDF-1.7\n", "%PDF-1.7\n% some junk\n")));
  ASSERT_TRUE(shifted) << shifted.error().message();
  EXPECT_FALSE(shifted.value().repaired());
  EXPECT_EQ(shifted.value().page_count(), 2u);

  for (const std::string& bad : {std::string("%PDF-1.7\n1 0 obj\n<< /Type /Catalog"),
                                 std::string("%PDF-1.7\n1 0 obj 2 0 obj 3 0 obj (x) endobj"),
                                 std::string("plain text 1 0 obj")}) {
    auto r = Pdf::open(temp_file(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Error::Kind::Malformed);
  }
}

TEST(PageContent, TruncatedFlateKeepsWhatWasInflated) {
  PdfBuilder b;
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "BT (line " + std::to_string(i) + ") Tj ET\n";
  const std::string packed = velko::test::deflate(lines);
  int cut = b.add_stream("/Filter /FlateDecode", packed.substr(0, packed.size() / 2));
  int whole = b.add_stream("", "BT (whole) Tj ET", true);
  int catalog = b.reserve(), root = b.reserve();
  int p1 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents [" + ref(whole) + " " + ref(cut) + "] >>");
  int p2 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents " + ref(whole) + " >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p2) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  auto pdf = Pdf::open(b.write(catalog));
  ASSERT_TRUE(pdf);
  bool truncated = false;
  auto content = pdf.value().page_content(1, &truncated);
  ASSERT_TRUE(content);
  EXPECT_TRUE(truncated);
  const std::string got = text(content.value());
  ASSERT_GT(got.size(), 1000u);
  EXPECT_EQ(got, ("BT (whole) Tj ET\n" + lines).substr(0, got.size()));

  truncated = false;
  ASSERT_TRUE(pdf.value().page_content(2, &truncated));
  EXPECT_FALSE(truncated);
}

TEST(PageContent, DecodedSizeIsCapped) {
  // A 4 KB stream inflating (two Flate layers) far past the cap, and many distinct
  // streams that together pass it: each page's content stops at the cap and says so.
  const std::string head = "BT /F1 10 Tf (first) Tj ET\n";
  const std::size_t over = Pdf::kMaxContentBytes + (std::size_t{16} << 20);
  const std::string mib = velko::test::deflate(std::string(1 << 20, ' '));
  PdfBuilder b;
  int bomb = b.add_stream(velko::test::kTwoFlates, velko::test::two_layer_bomb(head, over));
  std::string many;
  for (std::size_t i = 0; i < (Pdf::kMaxContentBytes >> 20) + 8; ++i) {
    many += ref(b.add_stream("/Filter /FlateDecode", mib)) + " ";
  }
  int catalog = b.reserve(), root = b.reserve();
  int p1 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents " + ref(bomb) + " >>");
  int p2 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents [" + many + "] >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p2) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  auto pdf = Pdf::open(b.write(catalog));
  ASSERT_TRUE(pdf);
  for (std::uint32_t page : {1u, 2u}) {
    SCOPED_TRACE(page);
    bool truncated = false;
    auto content = pdf.value().page_content(page, &truncated);
    ASSERT_TRUE(content);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(content.value().size(), Pdf::kMaxContentBytes);
    if (page == 1) {
      EXPECT_EQ(text(content.value()).substr(0, head.size()), head);
    }
  }
}

TEST(PageContent, OneStreamListedEndlesslyIsReadAFewTimes) {
  PdfBuilder b;
  int s = b.add_stream("", "BT (x) Tj ET");
  std::string listed;
  for (int i = 0; i < 5000; ++i) listed += ref(s) + " ";
  int catalog = b.reserve(), root = b.reserve();
  int p1 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents [" + listed + "] >>");
  int p2 = b.add("<< /Type /Page /Parent " + ref(root) + " /Contents [" + ref(s) + " " + ref(s) + "] >>");
  b.set(root, "<< /Type /Pages /Kids [" + ref(p1) + " " + ref(p2) + "] /Count 2 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + ref(root) + " >>");
  auto pdf = Pdf::open(b.write(catalog));
  ASSERT_TRUE(pdf);
  std::string expected = "BT (x) Tj ET";
  for (std::size_t i = 1; i < Pdf::kMaxStreamListings; ++i) expected += "\nBT (x) Tj ET";
  bool truncated = false;
  EXPECT_EQ(text(pdf.value().page_content(1, &truncated).value()), expected);
  EXPECT_TRUE(truncated);
  // A stream listed twice is drawn twice, as renderers do.
  truncated = false;
  EXPECT_EQ(text(pdf.value().page_content(2, &truncated).value()), "BT (x) Tj ET\nBT (x) Tj ET");
  EXPECT_FALSE(truncated);
}

TEST(PageForms, ContentOfAllFormsIsCappedTogether) {
  const std::size_t over = Pdf::kMaxContentBytes + (std::size_t{16} << 20);
  PdfBuilder b;
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 10 10] ";
  int bomb = b.add_stream(form + kTwoFlates, velko::test::two_layer_bomb("BT (in the form) Tj ET\n", over));
  int small = b.add_stream(form, "BT (small) Tj ET");
  std::string path = velko::test::simple_pdf(
      b, {PageSpec{"/Fm0 Do /Fm1 Do", "/Resources << /XObject << /Fm0 " + ref(bomb) + " /Fm1 " + ref(small) + " >> >>"}});
  auto pdf = Pdf::open(path);
  ASSERT_TRUE(pdf);
  auto forms = pdf.value().page_forms(1);
  ASSERT_TRUE(forms);
  ASSERT_EQ(forms.value().forms.size(), 2u);
  EXPECT_TRUE(forms.value().truncated);
  EXPECT_EQ(forms.value().forms[0].content.size(), Pdf::kMaxPageFormBytes);
  EXPECT_EQ(text(forms.value().forms[0].content).substr(0, 22), "BT (in the form) Tj ET");
  // Nothing of the budget is left for the second form.
  EXPECT_TRUE(forms.value().forms[1].content.empty());
}

TEST(PageRawFonts, FontStreamsAreCapped) {
  // One bomb serves as the ToUnicode map and the program of four fonts: each stream is cut
  // at the per-stream cap, and the page's fonts together stop at the page budget.
  const std::size_t over = Pdf::kMaxFontStreamBytes + (std::size_t{4} << 20);
  PdfBuilder b;
  int bomb = b.add_stream(kTwoFlates, velko::test::two_layer_bomb("begincmap\n", over));
  std::string fonts;
  for (int i = 0; i < 4; ++i) {
    int desc = b.add("<< /Type /FontDescriptor /FontFile2 " + ref(bomb) + " >>");
    int f = b.add("<< /Type /Font /Subtype /TrueType /BaseFont /B /FirstChar 32 /Widths [500] "
                  "/FontDescriptor " + ref(desc) + " /ToUnicode " + ref(bomb) + " >>");
    fonts += "/F" + std::to_string(i) + " " + ref(f) + " ";
  }
  std::string path = velko::test::simple_pdf(b, {PageSpec{"", "/Resources << /Font << " + fonts + ">> >>"}});
  auto pdf = Pdf::open(path);
  ASSERT_TRUE(pdf);
  bool truncated = false;
  auto raw = pdf.value().page_raw_fonts(1, &truncated);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw.value().size(), 4u);
  EXPECT_TRUE(truncated);
  std::size_t total = 0;
  for (const RawFont& f : raw.value()) {
    EXPECT_EQ(f.widths, std::vector<double>{500});  // kept whatever happens to the streams
    if (f.to_unicode) {
      EXPECT_EQ(f.to_unicode->size(), Pdf::kMaxFontStreamBytes);
      EXPECT_EQ(text(*f.to_unicode).substr(0, 9), "begincmap");
      total += f.to_unicode->size();
    }
    if (f.truetype_program) total += f.truetype_program->size();
  }
  EXPECT_LE(total, Pdf::kMaxPageFontBytes);
  EXPECT_GE(total, Pdf::kMaxPageFontBytes - 2 * Pdf::kMaxFontStreamBytes);
  EXPECT_FALSE(raw.value().back().to_unicode);
}
