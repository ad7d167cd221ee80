/*
 * Exercises the velko PDF reader through GoogleTest. Documents are built into temporary files with
 * PdfBuilder and simple_pdf, opened with Pdf::open or Pdf::open_bytes, and checked through
 * pages(), page_content(), page_raw_fonts() and inherited(). The lower-level helpers are tested
 * directly on QPDF object handles: name and filter lookups, decode_capped, and the Flate path,
 * where inflate_whole and decode_appending must give what decode_with_library gives. Most tests
 * loop over a table of cases under SCOPED_TRACE, so a failure names its case. Encrypted inputs are
 * written with QPDFWriter, and one test inflates from two threads at once.
 */
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "parser.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PdfBuilder;
using velko::test::PageSpec;
using velko::test::simple_pdf;
using velko::test::temp_file;

namespace {

// Opens a file for tests that expect success, and reports Pdf::open's error message as a non-fatal
// test failure when it returns an error.
Pdf open_ok(const std::string& path) {
  auto r = Pdf::open(path);
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

// Copies a string's characters byte for byte into Bytes, so Pdf::open_bytes can be given exactly
// the text that a temp file gives Pdf::open.
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads the whole file in binary mode, so line endings reach the caller untranslated.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Each case builds a one-page document with entries on the page and on the page tree root, then
// checks the page's number, box and rotation. A box must be an array of exactly four numbers or
// the A4 default is used, and reversed corners give the same box. Rotation takes only integer
// multiples of 90, reduced to quarter turns. For example, 450 minus 360 is 90, giving 1, and -810
// plus 1080 is 270, giving 3. The values 45, the real 90.0 and a name all give 0.
TEST(PageInfo, BoxAndRotationRules) {
  struct Case {
    const char* name;
    std::string page_entries;
    std::string pages_entries;
    Rect box;
    std::uint8_t rotation;
  };
  // Default box used when no valid box is found anywhere; it is built from double literals, unlike
  // the parsed boxes in the cases.
  const Rect a4{0, 0, 595.276, 841.89};
  // Parsed box numbers come back as single precision widened to double, so the expected box for
  // 595.276 is built that same way rather than from the double literal.
  const Case cases[] = {
      {"no box anywhere", "", "", a4, 0},
      {"reversed corners", "/MediaBox [612 792 0 0]", "", {0, 0, 612, 792}, 0},
      {"three numbers", "/MediaBox [0 0 612]", "", a4, 0},
      {"a name among the numbers", "/MediaBox [0 0 /W 792]", "", a4, 0},
      {"five numbers", "/MediaBox [0 0 612 792 1]", "", a4, 0},
      {"not an array", "/MediaBox 612", "", a4, 0},
      {"single precision widened", "/MediaBox [0 0 595.276 841.89]", "",
       {0, 0, static_cast<double>(595.276f), static_cast<double>(841.89f)}, 0},
      {"inherited from the page tree", "", "/MediaBox [0 0 300 400]", {0, 0, 300, 400}, 0},
      {"page's own box wins", "/MediaBox [0 0 100 200]", "/MediaBox [0 0 300 400]",
       {0, 0, 100, 200}, 0},
      {"negative origin", "/MediaBox [-10 -20 90 80]", "", {-10, -20, 90, 80}, 0},
      {"rotate -90", "/Rotate -90", "", a4, 3},
      {"rotate 450", "/Rotate 450", "", a4, 1},
      {"rotate 45", "/Rotate 45", "", a4, 0},
      {"rotate real 90.0", "/Rotate 90.0", "", a4, 0},
      {"rotate 180", "/Rotate 180", "", a4, 2},
      {"rotate -810", "/Rotate -810", "", a4, 3},
      {"rotate on the parent", "", "/Rotate 270", a4, 3},
      {"page's rotate wins", "/Rotate 90", "/Rotate 270", a4, 1},
      {"rotate a name", "/Rotate /R90", "", a4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument of simple_pdf goes into the page tree root, which is where the inherited
    // cases find their /MediaBox and /Rotate.
    Pdf pdf = open_ok(simple_pdf({PageSpec{"", c.page_entries}}, c.pages_entries));
    auto pages = pdf.pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].number, 1u);
    EXPECT_EQ(pages[0].media_box, c.box);
    EXPECT_EQ(pages[0].rotation, c.rotation);
  }
}

// Pages writing the same value inline (boxes, resources) are handed one object for it,
// which keeps a long document's memory down; a value written even slightly differently
// stays the page's own, and every page reads what it wrote.
TEST(PageInfo, EqualInlineValuesAreShared) {
  PdfBuilder b;
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string f1 = "/Font << /F1 " + std::to_string(font) + " 0 R >>";
  const std::string res = "/Resources << " + f1 + " /ProcSet [/PDF /Text] >>";
  // Pages 1 and 2 write identical boxes and resources. Page 3 differs in its box and its ProcSet.
  // Page 4 writes 792.0 in its box, while its resources match the text of pages 1 and 2.
  const std::string path = simple_pdf(b, {
      PageSpec{"", "/MediaBox [0 0 612 792] " + res},
      PageSpec{"", "/MediaBox [0 0 612 792] " + res},
      PageSpec{"", "/MediaBox [0 0 612 792.5] /Resources << " + f1 + " /ProcSet [/PDF] >>"},
      PageSpec{"", "/MediaBox [0 0 612 792.0] /Resources << " + f1 + " /ProcSet [/PDF /Text] >>"},
  });
  Pdf pdf = open_ok(path);
  // Fetches an entry from a page's own dictionary by 1-based page number, so isSameObjectAs shows
  // whether two pages were handed one shared object.
  auto value = [&](std::uint32_t page, const char* key) { return pdf.page_object(page)->getKey(key); };
  EXPECT_TRUE(value(2, "/MediaBox").isSameObjectAs(value(1, "/MediaBox")));
  EXPECT_TRUE(value(2, "/Resources").isSameObjectAs(value(1, "/Resources")));
  EXPECT_TRUE(value(4, "/Resources").isSameObjectAs(value(1, "/Resources")));
  // Another box, another number text (792.0 is not written as 792), other resources.
  EXPECT_FALSE(value(3, "/MediaBox").isSameObjectAs(value(1, "/MediaBox")));
  EXPECT_FALSE(value(4, "/MediaBox").isSameObjectAs(value(1, "/MediaBox")));
  EXPECT_FALSE(value(3, "/Resources").isSameObjectAs(value(1, "/Resources")));
  // Within resources of their own, equal parts are shared still.
  EXPECT_TRUE(value(3, "/Resources").getKey("/Font").isSameObjectAs(value(1, "/Resources").getKey("/Font")));
  // Sharing must not change what is read: page 3 still gets 792.5, and page 4 keeps its own number
  // text.
  const std::vector<PageInfo> pages = pdf.pages();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0].media_box.y1, 792);
  EXPECT_EQ(pages[2].media_box.y1, 792.5);
  EXPECT_EQ(value(4, "/MediaBox").getArrayItem(3).unparse(), "792.0");
  EXPECT_EQ(value(3, "/Resources").getKey("/ProcSet").unparse(), "[ /PDF ]");
  // Every page, with shared or with its own resources, must still find its one font.
  for (std::uint32_t n = 1; n <= 4; ++n) {
    auto fonts = pdf.page_raw_fonts(n);
    ASSERT_TRUE(fonts);
    ASSERT_EQ(fonts.value().size(), 1u) << n;
  }
}

// A box element may be an indirect reference to a number. It is resolved before the four-number
// check, so the box is read instead of falling back to the default.
TEST(PageInfo, BoxElementsThroughReferences) {
  PdfBuilder b;
  int w = b.add("612");
  Pdf pdf = open_ok(simple_pdf(b, {PageSpec{"", "/MediaBox [0 0 " + std::to_string(w) + " 0 R 792]"}}));
  EXPECT_EQ(pdf.pages()[0].media_box, (Rect{0, 0, 612, 792}));
}

// inherited() follows /Parent links from the page. Here it must stop on meeting a node it has
// already seen and return nothing, rather than loop between x and y, which carry no entries.
TEST(Inherited, ParentLoopEnds) {
  // The page lists a /Parent chain that loops between two nodes that are not in the tree.
  PdfBuilder b;
  int catalog = b.reserve(), tree = b.reserve(), page = b.reserve();
  int x = b.reserve(), y = b.reserve();
  b.set(x, "<< /Parent " + std::to_string(y) + " 0 R >>");
  b.set(y, "<< /Parent " + std::to_string(x) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  b.set(page, "<< /Type /Page /Parent " + std::to_string(x) + " 0 R >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  Pdf pdf = open_ok(b.write(catalog));
  auto obj = pdf.page_object(1);
  ASSERT_TRUE(obj);
  EXPECT_FALSE(pdf.inherited(obj->getObjGen(), "Rotate"));
  EXPECT_FALSE(pdf.inherited(obj->getObjGen(), "MediaBox"));
}

// With depth nodes, the loop links depth minus one parents, so /Rotate sits on the depth-th node
// above the page. At 63 it is found and gives a quarter turn; at 70 it is not found and the
// rotation stays 0.
TEST(Inherited, StopsAfterSixtyFourLevels) {
  // A chain of 70 /Parent nodes whose last one carries /Rotate: too deep to be found,
  // while the same attribute 63 levels up is still found.
  for (int depth : {63, 70}) {
    PdfBuilder b;
    int catalog = b.reserve(), tree = b.reserve(), page = b.reserve();
    int first = b.reserve();
    int node = first;
    for (int i = 1; i < depth; ++i) {
      int next = b.reserve();
      b.set(node, "<< /Parent " + std::to_string(next) + " 0 R >>");
      node = next;
    }
    b.set(node, "<< /Rotate 90 >>");
    b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
    b.set(page, "<< /Type /Page /Parent " + std::to_string(first) + " 0 R >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    Pdf pdf = open_ok(b.write(catalog));
    EXPECT_EQ(pdf.pages()[0].rotation, depth == 63 ? 1 : 0) << depth;
  }
}

// The entries of /Contents are read in order and decoded streams are joined with a newline. The
// bare 7 is not a stream and is skipped. A stream whose filter is unknown contributes its stored
// bytes unchanged.
TEST(PageContent, ConcatenatesDecodedStreams) {
  PdfBuilder b;
  int s1 = b.add_stream("", "BT (a) Tj ET", true);
  int s2 = b.add_stream("", "BT (b) Tj ET");
  int bad = b.add_stream("/Filter /NoSuchFilter", "raw bytes");
  int catalog = b.reserve(), tree = b.reserve();
  int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /Contents [" +
                   std::to_string(s1) + " 0 R " + std::to_string(s2) + " 0 R 7 " +
                   std::to_string(bad) + " 0 R] >>");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  Pdf pdf = open_ok(b.write(catalog));
  auto content = pdf.page_content(1);
  ASSERT_TRUE(content);
  std::string text(content.value().begin(), content.value().end());
  EXPECT_EQ(text, "BT (a) Tj ET\nBT (b) Tj ET\nraw bytes");

  // Page numbers are 1-based, so page 0 is as absent as page 2 of a one-page document. Both give
  // PageMissing, with the number in the message.
  for (std::uint32_t missing : {0u, 2u}) {
    auto r = pdf.page_content(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::PageMissing);
    EXPECT_EQ(r.error().message(),
              "page " + std::to_string(missing) + " does not exist in this document");
  }
}

// Streams that add nothing (empty, or undecodable with nothing stored) add no separator
// either, wherever they stand; what is read is complete.
TEST(PageContent, StreamsThatAddNothingAddNoSeparator) {
  struct Case {
    const char* label;
    std::vector<const char*> streams;  // "" empty, "~" empty and compressed, "?" unknown filter
    const char* expected;
  };
  const Case cases[] = {
      {"empty first", {"", "a"}, "a"},
      {"empty between", {"a", "", "b"}, "a\nb"},
      {"compressed empty last", {"a", "~"}, "a"},
      {"unknown filter over no bytes", {"?", "a", "?"}, "a"},
      {"all empty", {"", "~", "?"}, ""},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    std::string refs;
    // Each marker chooses how the stream is stored; any other text is stored plain as the stream's
    // content.
    for (const std::string s : c.streams) {
      int n = s == "~"   ? b.add_stream("", "", true)
              : s == "?" ? b.add_stream("/Filter /NoSuchFilter", "")
                         : b.add_stream("", s);
      refs += std::to_string(n) + " 0 R ";
    }
    int catalog = b.reserve(), tree = b.reserve();
    int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /Contents [" +
                     refs + "] >>");
    b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
    b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
    Pdf pdf = open_ok(b.write(catalog));
    // page_content can report through this flag whether some stream was cut short; none of these
    // cases may set it.
    bool truncated = false;
    auto content = pdf.page_content(1, &truncated);
    ASSERT_TRUE(content) << c.label;
    EXPECT_EQ(std::string(content.value().begin(), content.value().end()), c.expected) << c.label;
    EXPECT_FALSE(truncated) << c.label;
  }
}

// A page dictionary with no /Contents entry at all reads as empty content, not as an error.
TEST(PageContent, MissingContentsIsEmpty) {
  Pdf pdf = open_ok(simple_pdf({PageSpec{"", ""}}));
  PdfBuilder b;
  int catalog = b.reserve(), tree = b.reserve();
  int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + std::to_string(page) + " 0 R] /Count 1 >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  Pdf bare = open_ok(b.write(catalog));
  auto content = bare.page_content(1);
  ASSERT_TRUE(content);
  EXPECT_TRUE(content.value().empty());
}

// A missing path and a directory are both I/O errors carrying errno; the message for the missing
// file ends in the system's text for ENOENT.
TEST(Open, BadInputsAreErrorsNotCrashes) {
  namespace fs = std::filesystem;
  const std::string missing = "/tmp/velko-definitely-missing.pdf";
  auto r = Pdf::open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_EQ(r.error().message(), "could not read `" + missing + "`: No such file or directory");

  auto dir = Pdf::open(fs::temp_directory_path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, Error::Kind::Io);
  EXPECT_EQ(dir.error().os_error, EISDIR);

  // Bytes of a valid one-page file, used both for the truncated-header case and for the cuts
  // further down.
  const std::string good = simple_pdf({PageSpec{"BT ET", ""}});
  std::string bytes;
  {
    std::ifstream f(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each input is refused as Malformed, and every message starts with the same prefix.
  const Case malformed[] = {
      {"empty file", ""},
      {"text file", "hello, this is not a PDF at all\n"},
      {"header only", "%PDF-1.7\n"},
      {"truncated in the header", bytes.substr(0, 12)},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    // The same bytes fail the same way from a file and from memory.
    Result<Pdf> opened[] = {Pdf::open(temp_file(c.bytes)), Pdf::open_bytes(as_bytes(c.bytes))};
    for (const auto& m : opened) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind, Error::Kind::Malformed);
      EXPECT_EQ(m.error().message().rfind("malformed PDF: ", 0), 0u);
    }
  }

  // Cut anywhere, a file must either open (recovery) or fail cleanly, and a cut document
  // read from memory must fare exactly as the file does.
  for (std::size_t cut = 20; cut < bytes.size(); cut += 37) {
    // Cuts start at byte 20 and step by 37. Each cut must either open from both file and memory or
    // fail from both; when it opens, both must agree on page count and content.
    SCOPED_TRACE(cut);
    auto t = Pdf::open(temp_file(bytes.substr(0, cut)));
    auto m = Pdf::open_bytes(as_bytes(bytes.substr(0, cut)));
    ASSERT_EQ(t.ok(), m.ok());
    if (t) {
      ASSERT_EQ(t.value().page_count(), m.value().page_count());
      for (const auto& info : t.value().pages()) {
        auto from_file = t.value().page_content(info.number);
        auto from_memory = m.value().page_content(info.number);
        ASSERT_EQ(from_file.ok(), from_memory.ok());
        if (from_file) {
          EXPECT_EQ(from_file.value(), from_memory.value());
        }
      }
    } else {
      EXPECT_EQ(t.error().kind, Error::Kind::Malformed);
      EXPECT_EQ(m.error().kind, Error::Kind::Malformed);
    }
  }
}

// The Pdf must own its bytes. The source buffer is moved in and destroyed, and the Pdf is moved
// into the optional, before pages, content or fonts are read; all of them must still match the
// same file opened from disk.
TEST(OpenBytes, KeepsItsOwnCopyOfTheDocument) {
  PdfBuilder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string file = simple_pdf(
      b, {PageSpec{"BT /F1 12 Tf (first) Tj ET", "/Resources << /Font << /F1 " +
                                                     std::to_string(font) + " 0 R >> >>"},
          PageSpec{"BT (second) Tj ET", "/MediaBox [0 0 300 400] /Rotate 90"}});
  std::optional<Pdf> kept;
  {
    // The caller's buffer is gone, and the Pdf itself moved, before anything is read.
    Bytes data = as_bytes(read_file(file));
    auto r = Pdf::open_bytes(std::move(data));
    ASSERT_TRUE(r) << r.error().message();
    kept.emplace(std::move(r).value());
  }
  Pdf from_file = open_ok(file);
  const auto pages = kept->pages();
  ASSERT_EQ(pages.size(), 2u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].number, from_file.pages()[i].number);
    EXPECT_EQ(pages[i].media_box, from_file.pages()[i].media_box);
    EXPECT_EQ(pages[i].rotation, from_file.pages()[i].rotation);
  }
  // Page 2's /Rotate 90 is one quarter turn.
  EXPECT_EQ(pages[1].rotation, 1);
  for (std::uint32_t n : {1u, 2u}) {
    auto content = kept->page_content(n);
    ASSERT_TRUE(content);
    EXPECT_EQ(content.value(), from_file.page_content(n).value());
  }
  auto fonts = kept->page_raw_fonts(1);
  ASSERT_TRUE(fonts);
  ASSERT_EQ(fonts.value().size(), 1u);
  EXPECT_EQ(fonts.value()[0].info.name, "F1");
  // A two-page document has no page 3, so reading it fails.
  EXPECT_FALSE(kept->page_content(3));
}

// Two encrypted copies of one plain file are made: one needs the user password secret, the other
// has an empty user password and opens without one. Each case is tried from a file and from
// memory.
TEST(Open, PasswordsOfEncryptedFiles) {
  const std::string plain = simple_pdf({PageSpec{"BT (x) Tj ET", ""}});
  // Writes an AES-256 (R6) encrypted copy next to the plain file, with the given user password and
  // owner as the owner password.
  auto encrypt = [&](const std::string& user, const std::string& suffix) {
    QPDF q;
    q.processFile(plain.c_str());
    const std::string out = plain + suffix;
    QPDFWriter w(q, out.c_str());
    w.setR6EncryptionParameters(user.c_str(), "owner", true, true, true, true, true, true,
                                qpdf_r3p_full, true);
    w.write();
    return out;
  };
  const std::string locked = encrypt("secret", ".user.pdf");
  const std::string owner_only = encrypt("", ".owner.pdf");
  struct Case {
    const char* name;
    const std::string& file;
    std::string password;
    bool opens;
  };
  // Passwords are matched exactly, so Secret fails where secret opens; the owner password also
  // opens the file that has a user password.
  const Case cases[] = {
      {"user password, none given", locked, "", false},
      {"user password, a wrong one given", locked, "Secret", false},
      {"user password given", locked, "secret", true},
      {"owner password given", locked, "owner", true},
      {"owner password only, none given", owner_only, "", true},
      {"owner password only, the owner password given", owner_only, "owner", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pdf> opened[] = {Pdf::open(c.file, c.password),
                            Pdf::open_bytes(as_bytes(read_file(c.file)), c.password)};
    for (const auto& r : opened) {
      if (!c.opens) {
        ASSERT_FALSE(r);
        // Still Malformed, as before passwords could be given; told apart by the flag.
        EXPECT_EQ(r.error().kind, Error::Kind::Malformed);
        EXPECT_TRUE(r.error().needs_password);
        EXPECT_EQ(r.error().message().rfind("malformed PDF: ", 0), 0u) << r.error().message();
      } else {
        ASSERT_TRUE(r) << r.error().message();
        auto content = r.value().page_content(1);
        ASSERT_TRUE(content);
        EXPECT_EQ(std::string(content.value().begin(), content.value().end()), "BT (x) Tj ET");
      }
    }
  }
  // Damage is not a password problem.
  auto damaged = Pdf::open_bytes(as_bytes("%PDF-1.7\nnothing here"));
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(damaged.error().needs_password);
}

// is_image_codec matches exact, case-sensitive filter names, including the short forms DCT and
// CCF; JPX is not among them.
TEST(Helpers, FiltersAndCodecs) {
  EXPECT_TRUE(is_image_codec("DCTDecode"));
  EXPECT_TRUE(is_image_codec("DCT"));
  EXPECT_TRUE(is_image_codec("CCF"));
  EXPECT_TRUE(is_image_codec("JBIG2Decode"));
  EXPECT_FALSE(is_image_codec("dctdecode"));
  EXPECT_FALSE(is_image_codec("JPX"));
  EXPECT_FALSE(is_image_codec("FlateDecode"));

  // filters_of takes a single name or the names inside an array, skips other array items, and
  // gives nothing for any other kind of object.
  auto one = QPDFObjectHandle::parse("/FlateDecode");
  EXPECT_EQ(filters_of(one), std::vector<std::string>{"FlateDecode"});
  auto arr = QPDFObjectHandle::parse("[/ASCIIHexDecode 5 /DCTDecode (x)]");
  EXPECT_EQ(filters_of(arr), (std::vector<std::string>{"ASCIIHexDecode", "DCTDecode"}));
  EXPECT_TRUE(filters_of(QPDFObjectHandle::parse("12")).empty());

  // name_of gives a name's text without the slash, and nothing for a missing key or a non-name
  // value. The #FF escape yields a byte that is not valid UTF-8, which comes back as the UTF-8
  // replacement character.
  auto dict = QPDFObjectHandle::parse("<< /Type /Font /N 3 /Enc /Bad#FF /V 1.5 >>");
  EXPECT_EQ(name_of(dict, "Type"), "Font");
  EXPECT_EQ(name_of(dict, "Enc"), "Bad\xEF\xBF\xBD");
  EXPECT_FALSE(name_of(dict, "N"));
  EXPECT_FALSE(name_of(dict, "Missing"));
  // lookup gives a key's raw value. number_of reads a number and gives nothing for anything that
  // is not a number.
  EXPECT_EQ(lookup(dict, "N").value().getIntValue(), 3);
  EXPECT_FALSE(lookup(dict, "Missing"));
  EXPECT_EQ(number_of(lookup(dict, "V").value()), 1.5);
  EXPECT_FALSE(number_of(dict));
}

// decode_capped decodes at most cap bytes. It reports complete only when the whole stream decoded
// within the cap, and over_cap when the cap stopped it.
TEST(DecodeCapped, KeepsWhatWasDecodedAndSaysIfItIsIncomplete) {
  // Two thousand short lines, far beyond 1000 bytes, so both the capped case and the half-cut case
  // keep at least 1000 bytes.
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "BT (line " + std::to_string(i) + ") Tj ET\n";
    return t;
  }();
  const std::string packed = velko::test::deflate(text);
  PdfBuilder b;
  const int whole = b.add_stream("", text, true);
  // A Flate stream cut short, as in a truncated download: /Length is the shorter length.
  const int cut = b.add_stream("/Filter /FlateDecode", packed.substr(0, packed.size() / 2));
  const int plain = b.add_stream("", "BT (x) Tj ET");
  const int catalog = b.add("<< /Type /Catalog >>");
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(b.write(catalog).c_str());

  struct Case {
    int object;
    std::size_t cap;
    bool complete, over_cap;
    std::size_t min_size, max_size;
  };
  // A cut Flate stream keeps what decoded before the damage, with neither flag set. A cap of 0 on
  // plain data keeps nothing and counts as over the cap.
  const Case cases[] = {
      {whole, 1 << 20, true, false, text.size(), text.size()},
      {whole, 1000, false, true, 1000, 1000},
      {cut, 1 << 20, false, false, 1000, text.size() - 1},
      {plain, 1 << 20, true, false, 12, 12},
      {plain, 0, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    const CappedStream got = decode_capped(q.getObjectByID(c.object, 0), c.cap);
    EXPECT_EQ(got.complete, c.complete) << c.object << " cap " << c.cap;
    EXPECT_EQ(got.over_cap, c.over_cap) << c.object << " cap " << c.cap;
    EXPECT_GE(got.data.size(), c.min_size) << c.object << " cap " << c.cap;
    EXPECT_LE(got.data.size(), c.max_size) << c.object << " cap " << c.cap;
    // Whatever was kept is the start of the real text.
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()),
              (c.object == plain ? std::string("BT (x) Tj ET") : text).substr(0, got.data.size()));
  }
  // A dictionary that is not a stream has nothing to decode and is not complete.
  EXPECT_FALSE(decode_capped(q.getObjectByID(catalog, 0), 100).complete);
}

namespace {

// Text of `n` bytes drawn from a few words with a fixed seed: compressible as page content
// is, but not a single repeated run.
std::string word_soup(std::size_t n, unsigned seed) {
  static const char* const kWords[] = {"BT ", "ET\n", "(abc) Tj ", "1 0 0 1 72 700 Tm ",
                                       "/F1 12 Tf ", "q ", "Q\n", "0.5 g ", "[(x) -250 (y)] TJ "};
  // A seeded mt19937 fixes the sequence, so each seed always gives the same text.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return s;
}

// The PNG "None" predictor over rows of `columns` bytes.
std::string png_rows(const std::string& data, std::size_t columns) {
  std::string out;
  // Each row of columns bytes gets a zero tag byte in front, and a short last row stays short. For
  // example, 4000 bytes in 4 columns become 1000 rows and 5000 bytes.
  for (std::size_t i = 0; i < data.size(); i += columns) out += '\0' + data.substr(i, columns);
  return out;
}

}  // namespace

// Inflating a Flate stream whole must give exactly what the PDF library's own decoding
// gives (bytes and flags) on every input, taking the fast way only where that is certain.
TEST(DecodeAppending, InflatingWholeMatchesTheLibrary) {
  // Fixed seeds keep these inputs identical on every run.
  const std::string small = word_soup(100, 1);
  const std::string mid = word_soup(20000, 2);
  // Far beyond the first guess (a multiple of the stored size): the buffer must grow.
  const std::string run = std::string(3 << 20, ' ') + small;
  const std::string packed = velko::test::deflate(mid);
  // Bytes that do not compress: stored, they outgrow what a thread keeps between streams.
  std::string noise(3 << 20, '\0');
  // A linear congruential step, taking its top byte each time, fills 3 MiB with bytes that deflate
  // cannot shrink.
  std::uint32_t seed = 12345;
  for (char& c : noise) {
    seed = seed * 1664525u + 1013904223u;
    c = char(seed >> 24);
  }
  // Flipping bits in the last byte spoils the Adler-32 checksum that ends a zlib stream, while the
  // deflate data itself stays intact.
  std::string bad_check = packed;
  bad_check.back() ^= 0x55;
  // Drops the two-byte zlib header and the four-byte checksum, leaving bare deflate data.
  const std::string raw_deflate = packed.substr(2, packed.size() - 6);
  // Rows for the predictor cases, with one tag byte before every four data bytes.
  const std::string rows = png_rows(mid.substr(0, 4000), 4);

  PdfBuilder b;
  struct Case {
    const char* name;
    int object;
    std::size_t cap;
    bool fast;                  // the fast way is taken
    const std::string* text;    // what a complete decoding gives, when it is taken
  };
  // A 64 MiB cap, above every case's output, so only the cap cases are limited by their cap.
  const std::size_t big = std::size_t{64} << 20;
  const std::string empty, one = "x";
  const int s_empty = b.add_stream("", empty, true);
  const int s_one = b.add_stream("", one, true);
  const int s_small = b.add_stream("", small, true);
  const int s_mid = b.add_stream("", mid, true);
  const int s_run = b.add_stream("", run, true);
  const int s_noise = b.add_stream("", noise, true);
  const int s_array = b.add_stream("/Filter [/FlateDecode]", packed);
  const int s_dl_low = b.add_stream("/DL 10", mid, true);
  const int s_len1 = b.add_stream("/Length1 " + std::to_string(mid.size()), mid, true);
  const int s_dl_huge = b.add_stream("/DL 999999999999", mid, true);
  const int s_nothing = b.add_stream("/Filter /FlateDecode", "");
  const int s_bad_check = b.add_stream("/Filter /FlateDecode", bad_check);
  const int s_cut = b.add_stream("/Filter /FlateDecode", packed.substr(0, packed.size() / 2));
  const int s_cut_check = b.add_stream("/Filter /FlateDecode", packed.substr(0, packed.size() - 2));
  const int s_eol = b.add_stream("/Filter /FlateDecode", packed + "\r\n");
  const int s_garbage = b.add_stream("/Filter /FlateDecode", packed + "garbage");
  const int s_second = b.add_stream("/Filter /FlateDecode", packed + velko::test::deflate(small));
  const int s_raw = b.add_stream("/Filter /FlateDecode", raw_deflate);
  const int s_header_only = b.add_stream("/Filter /FlateDecode", packed.substr(0, 2));
  const int s_predictor = b.add_stream(
      "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>", velko::test::deflate(rows));
  const int s_bad_parms = b.add_stream(
      "/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns (x) >>", velko::test::deflate(rows));
  const int s_empty_parms = b.add_stream("/Filter /FlateDecode /DecodeParms << >>", packed);
  const int s_two = b.add_stream(velko::test::kTwoFlates, velko::test::deflate(packed));
  const int s_hex_flate = b.add_stream("/Filter [/ASCIIHexDecode /FlateDecode]", "");
  const int s_plain = b.add_stream("", small);
  const int catalog = b.add("<< /Type /Catalog >>");
  // The fast way is taken only for a single Flate filter with no decode parameters, not even empty
  // ones, on a whole zlib stream with nothing after it, and with output within the cap. Stated
  // lengths (/DL, /Length1), whether small or huge, do not change the result. A cap exactly equal
  // to the output succeeds, one byte less does not. Small is repeated after the large streams to
  // check that nothing carries over from them.
  const Case cases[] = {
      {"empty data", s_empty, big, false, nullptr},
      {"one byte", s_one, big, true, &one},
      {"small", s_small, big, true, &small},
      {"several pages of content", s_mid, big, true, &mid},
      {"far beyond the first guess", s_run, big, true, &run},
      {"stored bytes past what a thread keeps", s_noise, big, true, &noise},
      {"small again after them", s_small, big, true, &small},
      {"a one-filter array", s_array, big, true, &mid},
      {"a stated length too small", s_dl_low, big, true, &mid},
      {"a stated length", s_len1, big, true, &mid},
      {"a stated length beyond belief", s_dl_huge, big, true, &mid},
      {"exactly the cap", s_mid, mid.size(), true, &mid},
      {"one past the cap", s_mid, mid.size() - 1, false, nullptr},
      {"far past the cap", s_run, 100000, false, nullptr},
      {"a cap of nothing", s_small, 0, false, nullptr},
      {"nothing stored", s_nothing, big, false, nullptr},
      {"a wrong checksum", s_bad_check, big, false, nullptr},
      {"cut in half", s_cut, big, false, nullptr},
      {"cut inside the checksum", s_cut_check, big, false, nullptr},
      {"an end of line after the data", s_eol, big, false, nullptr},
      {"garbage after the data", s_garbage, big, false, nullptr},
      {"a second stream after the data", s_second, big, false, nullptr},
      {"deflate data without the zlib header", s_raw, big, false, nullptr},
      {"only a header", s_header_only, big, false, nullptr},
      {"a predictor", s_predictor, big, false, nullptr},
      {"parameters the library refuses", s_bad_parms, big, false, nullptr},
      {"empty parameters", s_empty_parms, big, false, nullptr},
      {"two filters", s_two, big, false, nullptr},
      {"another filter first", s_hex_flate, big, false, nullptr},
      {"no filter", s_plain, big, false, nullptr},
      {"not a stream", catalog, big, false, nullptr},
  };
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(b.write(catalog).c_str());
  // Output is appended after existing bytes. The prefix checks that the bytes before it are left
  // untouched, and that a refusal leaves the buffer exactly as it was.
  const Bytes prefix = as_bytes("earlier streams ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPDFObjectHandle stream = q.getObjectByID(c.object, 0);
    Bytes fast = prefix;
    EXPECT_EQ(inflate_whole(stream, c.cap, fast), c.fast);
    if (c.fast) {
      EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), fast.begin()));
      EXPECT_EQ(std::string(fast.begin() + prefix.size(), fast.end()), *c.text);
    } else {
      EXPECT_EQ(fast, prefix);
    }
    // Whatever inflate_whole did, decode_appending must match the library's decoding in bytes and
    // in all three flags. Where the fast way works, the library must also have decoded the stream
    // completely.
    Bytes got = prefix, expected = prefix;
    const DecodeOutcome g = decode_appending(stream, c.cap, got);
    const DecodeOutcome e = decode_with_library(stream, c.cap, expected);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(g.complete, e.complete);
    EXPECT_EQ(g.over_cap, e.over_cap);
    EXPECT_EQ(g.filtered, e.filtered);
    if (c.fast) {
      EXPECT_TRUE(e.complete);
    }
  }
  // Undoing no filters at all leaves Flate data stored.
  Bytes stored;
  // At decode level none the stored bytes are appended untouched. Because add_stream compressed
  // mid, they equal the test's own deflate of it.
  EXPECT_FALSE(decode_appending(q.getObjectByID(s_mid, 0), big, stored, qpdf_dl_none).filtered);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), packed);
}

TEST(DecodeAppending, EncryptedStreamsInflateDecrypted) {
  const std::string text = word_soup(5000, 3);
  PdfBuilder b;
  const int content = b.add_stream("", text, true);
  // Referenced from the page tree, so that rewriting the file keeps it.
  const std::string plain = simple_pdf(b, {PageSpec{"BT (x) Tj ET", ""}},
                                       "/Extra " + std::to_string(content) + " 0 R");
  struct Case {
    const char* name;
    std::function<void(QPDFWriter&)> encrypt;
  };
  const Case cases[] = {
      {"AES-256", [](QPDFWriter& w) {
         w.setR6EncryptionParameters("", "owner", true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
       }},
      {"RC4-128", [](QPDFWriter& w) {
         w.setR3EncryptionParametersInsecure("", "owner", true, true, true, true, true, true,
                                             qpdf_r3p_full);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain file is rewritten without any old encryption and with the case's method, using an
    // empty user password so it opens without one.
    const std::string out = plain + ".enc.pdf";
    {
      QPDF q;
      q.processFile(plain.c_str());
      QPDFWriter w(q, out.c_str());
      w.setPreserveEncryption(false);
      c.encrypt(w);
      w.write();
    }
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(out.c_str());
    ASSERT_TRUE(q.isEncrypted());
    // inflate_whole must decrypt the stored bytes before inflating them, giving the original text
    // and the same bytes as the library.
    QPDFObjectHandle stream = q.getRoot().getKey("/Pages").getKey("/Extra");
    ASSERT_TRUE(stream.isStream());
    Bytes fast;
    ASSERT_TRUE(inflate_whole(stream, 1 << 20, fast));
    EXPECT_EQ(std::string(fast.begin(), fast.end()), text);
    Bytes expected;
    EXPECT_TRUE(decode_with_library(stream, 1 << 20, expected).complete);
    EXPECT_EQ(fast, expected);
  }
}

// Each thread has its own decompressor and buffer: documents read side by side must not
// see each other's data.
TEST(DecodeAppending, ThreadsInflateIndependently) {
  PdfBuilder b;
  std::vector<std::string> texts;
  std::vector<int> objects;
  for (unsigned i = 0; i < 6; ++i) {
    // The shift 2*i%12 is 0, 2, 4, 6, 8 and 10 for i from 0 to 5, so the sizes grow fourfold from
    // 1000 to 1024000 bytes.
    texts.push_back(word_soup(1000u << (2 * i % 12), 10 + i));
    objects.push_back(b.add_stream("", texts.back(), true));
  }
  const std::string file = b.write(b.add("<< /Type /Catalog >>"));
  std::atomic<int> wrong{0};
  // Each thread opens its own QPDF on the same file and cycles 50 times through the streams,
  // starting at its offset. Any failure or mismatch is counted in the shared atomic.
  auto work = [&](unsigned offset) {
    QPDF q;
    q.setSuppressWarnings(true);
    q.processFile(file.c_str());
    for (unsigned round = 0; round < 50; ++round) {
      const unsigned i = (round + offset) % objects.size();
      Bytes out;
      if (!inflate_whole(q.getObjectByID(objects[i], 0), 1 << 24, out) ||
          std::string(out.begin(), out.end()) != texts[i]) {
        ++wrong;
      }
    }
  };
  // Offsets 0 and 3 keep the two threads on different streams in every round, starting with sizes
  // 1000 and 64000.
  std::thread one(work, 0), two(work, 3);
  one.join();
  two.join();
  EXPECT_EQ(wrong.load(), 0);
}
