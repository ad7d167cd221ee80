/*
 * Checks how a PDF parser classifies colour spaces and pulls a page's image XObjects.
 * classify_color_space is tested on names, Pdf::color_space_of_object on parsed QPDF objects,
 * page_raw_images on built one-page files, and decode_capped on single streams. Image records are
 * checked for size, depth, mask, colour space, palette, filter list, kept bytes and a data state
 * of Complete, Undecoded, Damaged or OverLimit. Helpers open a page whose /XObject dictionary is
 * given as text. zeros_zlib assembles a huge zlib stream of zeros cheaply, so size limits can be
 * exercised without compressing gigabytes.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include "parser.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PageSpec;
using velko::test::PdfBuilder;
using velko::test::simple_pdf;

namespace {

// Records a non-fatal failure with the parser's message when the file does not open, then hands
// back the value.
Pdf open_ok(const std::string& path) {
  auto r = Pdf::open(path);
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

std::string ref(int n) { return std::to_string(n) + " 0 R"; }

// The page's raw images for a page whose /XObject dictionary is `xobjects` (the body
// between << and >>).
std::vector<RawImage> images_of(PdfBuilder& b, const std::string& xobjects,
                                const std::string& pages_entries = "") {
  // `xobjects` goes into the page's own /Resources, while pages_entries goes on the /Pages node
  // for inherited entries.
  Pdf pdf = open_ok(simple_pdf(
      b, {PageSpec{"", "/Resources << /XObject << " + xobjects + " >> >>"}}, pages_entries));
  auto r = pdf.page_raw_images(1);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return std::move(r).value();
}

// One image XObject with the given extra entries and data, alone on a page.
RawImage one_image(const std::string& entries, const std::string& data, bool flate = false) {
  // Uses a fresh builder on each call, so each image is alone in its file under the name Im0.
  PdfBuilder b;
  const int im = b.add_stream("/Type /XObject /Subtype /Image " + entries, data, flate);
  auto list = images_of(b, "/Im0 " + ref(im));
  if (list.size() != 1) {
    ADD_FAILURE() << list.size() << " images for " << entries;
    // A default RawImage is returned on a wrong count, so the caller's checks fail instead of
    // indexing past the list.
    return {};
  }
  return list[0];
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A zlib stream of `n` zero bytes built without deflating them all: one mebibyte of zeros
// compressed after a full flush does not refer back, so its bytes repeat as they are.
std::string zeros_zlib(std::uint64_t mebibytes) {
  z_stream z{};
  // Raw deflate (negative window bits), so no zlib header or checksum is written here; both are
  // added by hand below.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0'), out(1 << 16, '\0'), block, tail;
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A full flush ends the block on a byte boundary and drops back-references, so its bytes can be
  // copied any number of times.
  deflate(&z, Z_FULL_FLUSH);
  // The produced length is the buffer size minus what deflate left unused.
  block.assign(out.data(), out.size() - z.avail_out);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Finishing with no further input yields only the closing bytes of the stream.
  deflate(&z, Z_FINISH);
  tail.assign(out.data(), out.size() - z.avail_out);
  deflateEnd(&z);
  // The zlib header goes in front of the repeated blocks.
  std::string stream = "\x78\xDA";
  // Each copy adds one mebibyte of zeros to the decoded stream; 4096 copies give 4 GiB.
  for (std::uint64_t i = 0; i < mebibytes; ++i) stream += block;
  stream += tail;
  // Adler-32 of zeros: a stays 1, b adds 1 per byte.
  const std::uint32_t adler = static_cast<std::uint32_t>(((mebibytes << 20) % 65521) << 16 | 1);
  // The checksum is appended high byte first, as zlib stores it.
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>(adler >> shift);
  return stream;
}

}  // namespace

TEST(ColorSpaces, ByName) {
  struct Case {
    const char* name;
    ImageColorSpace want;
  };
  const Case cases[] = {
      {"DeviceGray", ImageColorSpace::Gray}, {"CalGray", ImageColorSpace::Gray},
      {"G", ImageColorSpace::Gray},          {"DeviceRGB", ImageColorSpace::Rgb},
      {"CalRGB", ImageColorSpace::Rgb},      {"RGB", ImageColorSpace::Rgb},
      {"DeviceCMYK", ImageColorSpace::Cmyk}, {"CMYK", ImageColorSpace::Cmyk},
      {"Indexed", ImageColorSpace::Indexed}, {"I", ImageColorSpace::Indexed},
      {"Lab", ImageColorSpace::Unresolved},  {"Separation", ImageColorSpace::Unresolved},
      {"DeviceN", ImageColorSpace::Unresolved}, {"Pattern", ImageColorSpace::Unresolved},
      {"CS0", ImageColorSpace::Unresolved},  {"devicergb", ImageColorSpace::Unresolved},
      {"", ImageColorSpace::Unresolved},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_color_space(c.name), c.want) << c.name;
}

TEST(ColorSpaces, OfObjects) {
  PdfBuilder b;
  auto icc = [&](const std::string& n) { return b.add_stream("/N " + n, "profile"); };
  // Profiles that declare 1, 3, 4 and 2 components, plus one that declares 3.0 as a real.
  const int icc1 = icc("1"), icc3 = icc("3"), icc4 = icc("4"), icc2 = icc("2"), icc_real = icc("3.0");
  const int icc_none = b.add_stream("", "profile");
  const int rgb_name = b.add("/DeviceRGB");
  const int catalog = b.add("<< /Type /Catalog >>");
  // QPDF reads the written file, so references inside the parsed case strings resolve to its
  // objects.
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(b.write(catalog).c_str());
  struct Case {
    std::string object;
    ImageColorSpace want;
  };
  // Only an ICCBased stream with an integer /N of 1, 3 or 4 resolves; a profile given as a
  // dictionary, a missing or real /N, or /N 2 does not. An array's first element is followed
  // through a reference. A bare name or a dictionary outside an array comes back Unresolved from
  // this call.
  const Case cases[] = {
      {"[/ICCBased " + ref(icc1) + "]", ImageColorSpace::Gray},
      {"[/ICCBased " + ref(icc3) + "]", ImageColorSpace::Rgb},
      {"[/ICCBased " + ref(icc4) + "]", ImageColorSpace::Cmyk},
      {"[/ICCBased " + ref(icc2) + "]", ImageColorSpace::Unresolved},
      {"[/ICCBased " + ref(icc_real) + "]", ImageColorSpace::Unresolved},
      {"[/ICCBased " + ref(icc_none) + "]", ImageColorSpace::Unresolved},
      {"[/ICCBased]", ImageColorSpace::Unresolved},
      {"[/ICCBased << /N 3 >>]", ImageColorSpace::Unresolved},  // a dictionary, not a profile
      {"[/CalRGB << /WhitePoint [1 1 1] >>]", ImageColorSpace::Rgb},
      {"[/DeviceGray]", ImageColorSpace::Gray},
      {"[/Indexed /DeviceRGB 1 <000000FFFFFF>]", ImageColorSpace::Indexed},
      {"[/Lab << >>]", ImageColorSpace::Unresolved},
      {"[" + ref(rgb_name) + "]", ImageColorSpace::Rgb},
      {"[]", ImageColorSpace::Unresolved},
      {"[5 /DeviceRGB]", ImageColorSpace::Unresolved},
      {"/DeviceRGB", ImageColorSpace::Unresolved},  // a name is not an object of this kind
      {"<< /N 3 >>", ImageColorSpace::Unresolved},
  };
  for (const Case& c : cases) {
    // Parsing against q lets "n 0 R" inside the case text refer to the file's objects.
    EXPECT_EQ(Pdf::color_space_of_object(QPDFObjectHandle::parse(&q, c.object)), c.want) << c.object;
  }
}

TEST(PageRawImages, ColourSpacesAndPalettes) {
  struct Case {
    const char* name;
    // Holds the /ColorSpace value as it appears in the image dictionary; when it is empty, the
    // image dictionary has no /ColorSpace entry at all.
    std::string space;  // the /ColorSpace entry; objects are added by `make`
    ImageColorSpace want;
    // Holds the expected lookup bytes and the base space they are read in; it is empty when no
    // palette should be produced.
    std::optional<std::pair<std::string, ImageColorSpace>> palette;
  };
  PdfBuilder b;
  const int icc3 = b.add_stream("/N 3", "profile");
  const int icc4 = b.add_stream("/N 4", "profile");
  const int icc2 = b.add_stream("/N 2", "profile");
  // The lookup stream is compressed by the builder and must come back decoded.
  const int lookup_stream = b.add_stream("", std::string("\x00\x10\x20\x30\xFF\xEE\xDD\xCC", 8), true);
  // A lookup stream whose filter cannot be decoded.
  const int lookup_bad = b.add_stream("/Filter /NoSuchFilter", "abc");
  const int indexed_ref = b.add("[/Indexed /DeviceGray 1 <00FF>]");
  // An Indexed space whose base does not resolve still reports Indexed but carries no palette. A
  // missing, numeric or undecodable lookup, or one with only the family name, gives the same
  // result.
  const std::vector<Case> cases = {
      {"gray", "/DeviceGray", ImageColorSpace::Gray, {}},
      {"lab name", "/Lab", ImageColorSpace::Unresolved, {}},
      {"none", "", ImageColorSpace::Unresolved, {}},
      {"icc 3", "[/ICCBased " + ref(icc3) + "]", ImageColorSpace::Rgb, {}},
      {"icc 2", "[/ICCBased " + ref(icc2) + "]", ImageColorSpace::Unresolved, {}},
      {"empty array", "[]", ImageColorSpace::Unresolved, {}},
      {"array of a number", "[1]", ImageColorSpace::Unresolved, {}},
      {"a number", "7", ImageColorSpace::Unresolved, {}},
      {"string lookup", "[/Indexed /DeviceRGB 1 <0102030405FF>]", ImageColorSpace::Indexed,
       std::pair{std::string("\x01\x02\x03\x04\x05\xFF"), ImageColorSpace::Rgb}},
      {"abbreviated, literal string", "[/I /G 2 (abc)]", ImageColorSpace::Indexed,
       std::pair{std::string("abc"), ImageColorSpace::Gray}},
      {"stream lookup over icc cmyk", "[/Indexed [/ICCBased " + ref(icc4) + "] 1 " + ref(lookup_stream) + "]",
       ImageColorSpace::Indexed,
       std::pair{std::string("\x00\x10\x20\x30\xFF\xEE\xDD\xCC", 8), ImageColorSpace::Cmyk}},
      {"lab base: no palette", "[/Indexed /Lab 255 <00>]", ImageColorSpace::Indexed, {}},
      {"no lookup", "[/Indexed /DeviceRGB 255]", ImageColorSpace::Indexed, {}},
      {"lookup a number", "[/Indexed /DeviceRGB 255 12]", ImageColorSpace::Indexed, {}},
      {"lookup that cannot be decoded", "[/Indexed /DeviceRGB 0 " + ref(lookup_bad) + "]",
       ImageColorSpace::Indexed, {}},
      {"only the family", "[/Indexed]", ImageColorSpace::Indexed, {}},
      {"through a reference", ref(indexed_ref), ImageColorSpace::Indexed,
       std::pair{std::string("\x00\xFF", 2), ImageColorSpace::Gray}},
  };
  std::string xobjects;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string entry = cases[i].space.empty() ? "" : "/ColorSpace " + cases[i].space;
    const int im = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 " + entry, "x");
    char name[24];
    // Zero padding keeps Im10 after Im09; without it the names would not sort in case order.
    std::snprintf(name, sizeof name, "/Im%02zu", i);  // names sort in case order
    xobjects += std::string(name) + " " + ref(im) + " ";
  }
  const std::vector<RawImage> list = images_of(b, xobjects);
  ASSERT_EQ(list.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list[i].color_space, c.want);
    // The ASSERT stops the case before palette-> is read whenever presence differs.
    ASSERT_EQ(list[i].palette.has_value(), c.palette.has_value());
    if (c.palette) {
      EXPECT_EQ(text_of(list[i].palette->first), c.palette->first);
      EXPECT_EQ(list[i].palette->second, c.palette->second);
    }
  }
}

TEST(PageRawImages, SizeDepthMaskAndWhichEntriesAreImages) {
  PdfBuilder b;
  // A width supplied through a reference.
  const int w = b.add("3");
  const int smask = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1", "m");
  const int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "");
  const int subtype = b.add("/Image");
  auto image = [&](const std::string& entries) {
    return ref(b.add_stream("/Type /XObject /Subtype /Image " + entries, std::string(64, 'a')));
  };
  const std::string xobjects =
      "/A " + image("/Width 2 /Height 2") +                       // depth absent: 8
      " /B " + image("/Width " + ref(w) + " /Height 1 /BitsPerComponent 0") +
      " /C " + image("/Width 1 /Height 1 /BitsPerComponent 32 /SMask " + ref(smask)) +
      " /D " + image("/Width 1 /Height 1 /BitsPerComponent 4 /Mask [0 0]") +
      " /E " + image("/Width 1 /Height 1 /BitsPerComponent 8.0") +
      " /F " + image("/Width 2147483648 /Height 1 /ColorSpace /DeviceGray") +
      " /G " + image("/Width 99999999999 /Height 1") +
      " /X0 " + image("/Width 0 /Height 1") +                     // no record
      " /X1 " + image("/Width 1") +                               // no record
      " /X2 " + image("/Width 1.5 /Height 1") +                   // no record
      " /X3 " + image("/Width -4 /Height 1") +                    // no record
      " /X4 " + ref(form) +                                       // a form
      " /X5 " + ref(b.add_stream("/Subtype " + ref(subtype) + " /Width 1 /Height 1", "z")) +
      " /X6 " + ref(b.add("<< /Subtype /Image /Width 1 /Height 1 >>")) +  // not a stream
      " /X7 999 0 R";                                              // dangling
  const std::vector<RawImage> list = images_of(b, xobjects);
  // A to G each give a record. Every X entry is left out: a zero, missing, fractional or negative
  // size, a form, a subtype given by reference, a dictionary that is not a stream, or a dangling
  // reference.
  ASSERT_EQ(list.size(), 7u);
  struct Want {
    const char* name;
    std::uint32_t width;
    std::uint8_t bits;
    bool mask;
  };
  // BitsPerComponent 0 gives 1 and 32 gives 16, and the real 8.0 reads as 8. An /SMask or a /Mask
  // array sets has_mask, and a width past 32 bits clamps to 4294967295.
  const Want want[] = {{"A", 2, 8, false},          {"B", 3, 1, false},
                       {"C", 1, 16, true},          {"D", 1, 4, true},
                       {"E", 1, 8, false},          {"F", 2147483648u, 8, false},
                       {"G", 4294967295u, 8, false}};
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].width, want[i].width);
    EXPECT_EQ(list[i].bits_per_component, want[i].bits);
    EXPECT_EQ(list[i].has_mask, want[i].mask);
  }
  // Width 2^31 cannot fit under the image limits: nothing is read.
  EXPECT_EQ(list[5].data_state, ImageData::OverLimit);
  EXPECT_TRUE(list[5].data.empty());
}

TEST(PageRawImages, InheritedResourcesOnlyNotFormOnes) {
  PdfBuilder b;
  const int im = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1", "x");
  const int inner = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1", "y");
  // The form's own image can be reached only through the form.
  const int form = b.add_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << "
                                "/XObject << /Inner " + ref(inner) + " >> >>", "/Inner Do");
  Pdf pdf = open_ok(simple_pdf(
      b, {PageSpec{"", ""}},
      "/Resources << /XObject << /Im0 " + ref(im) + " /Fm0 " + ref(form) + " >> >>"));
  auto list = pdf.page_raw_images(1);
  ASSERT_TRUE(list);
  // Only the inherited image is listed; neither the form itself nor the image inside it appears.
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0].name, "Im0");
  EXPECT_EQ(text_of(list.value()[0].data), "x");

  auto missing = pdf.page_raw_images(2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::PageMissing);
  // A page with no resources, or one whose /XObject is not a dictionary, yields an empty list, not
  // an error.
  EXPECT_TRUE(open_ok(simple_pdf({PageSpec{"", ""}})).page_raw_images(1).value().empty());
  EXPECT_TRUE(open_ok(simple_pdf({PageSpec{"", "/Resources << /XObject 5 >>"}}))
                  .page_raw_images(1).value().empty());
}

TEST(PageRawImages, FiltersAndData) {
  const std::string rgb = "\x01\x02\x03\x04\x05\x06";
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0 JPEG body \xFF\xD9", 16);
  const std::string packed = velko::test::deflate(rgb);
  // Run-length: a literal run of 3 bytes, then 0x07 repeated 3 times (257 - 254 = 3), end.
  const std::string runs = std::string("\x02\x01\x02\x03\xFE\x07\x80", 7);
  struct Case {
    const char* name;
    std::string entries;
    std::string data;
    std::vector<std::string> filters;
    std::string want;
    ImageData state;
  };
  // A 2 by 1 RGB image at the default 8 bits declares 2 * 1 * 3 = 6 bytes, which caps the kept
  // data in the cases below.
  const std::string rgb_2x1 = "/Width 2 /Height 1 /ColorSpace /DeviceRGB ";
  // A codec last in the chain (DCT, CCITT) is kept encoded, with the filters before it undone. An
  // unknown filter, a codec before another filter, or junk in the filter array leaves the stored
  // bytes cut to the declared 6. Only a failing Flate gives Damaged, and then with no bytes.
  const std::vector<Case> cases = {
      {"no filter", rgb_2x1, rgb, {}, rgb, ImageData::Complete},
      {"flate", rgb_2x1 + "/Filter [/FlateDecode]", packed, {"FlateDecode"}, rgb, ImageData::Complete},
      {"run length", rgb_2x1 + "/Filter /RunLengthDecode", runs, {"RunLengthDecode"},
       std::string("\x01\x02\x03\x07\x07\x07", 6), ImageData::Complete},
      {"jpeg stored as is", rgb_2x1 + "/Filter /DCTDecode", jpeg, {"DCTDecode"}, jpeg, ImageData::Complete},
      {"jpeg under flate: the flate is undone", rgb_2x1 + "/Filter [/FlateDecode /DCTDecode]",
       velko::test::deflate(jpeg), {"FlateDecode", "DCTDecode"}, jpeg, ImageData::Complete},
      {"jpeg under hex with parameters",
       rgb_2x1 + "/Filter [/AHx /DCT] /DecodeParms [null null]", "FFD8FFD9>", {"AHx", "DCT"},
       std::string("\xFF\xD8\xFF\xD9", 4), ImageData::Complete},
      {"jpeg under an unknown filter", rgb_2x1 + "/Filter [/Foo /DCTDecode]", "stored",
       {"Foo", "DCTDecode"}, "stored", ImageData::Undecoded},
      {"codec not last", rgb_2x1 + "/Filter [/DCTDecode /FlateDecode]", packed,
       {"DCTDecode", "FlateDecode"}, packed.substr(0, 6), ImageData::Undecoded},
      {"unknown filter", rgb_2x1 + "/Filter /Foo", "abcdefgh", {"Foo"}, "abcdef", ImageData::Undecoded},
      {"ccitt", "/Width 8 /Height 8 /BitsPerComponent 1 /Filter /CCITTFaxDecode", "fax",
       {"CCITTFaxDecode"}, "fax", ImageData::Complete},
      {"longer than declared: read no further", rgb_2x1, rgb + "trailing", {}, rgb, ImageData::Complete},
      {"shorter than declared", rgb_2x1, "\x01\x02", {}, "\x01\x02", ImageData::Complete},
      {"empty", rgb_2x1, "", {}, "", ImageData::Complete},
      {"broken flate", rgb_2x1 + "/Filter /FlateDecode", "not flate", {"FlateDecode"}, "",
       ImageData::Damaged},
      // The library will not decode a chain it cannot read whole.
      {"filter names in an array with junk", rgb_2x1 + "/Filter [/FlateDecode 5]", packed,
       {"FlateDecode"}, packed.substr(0, 6), ImageData::Undecoded},
      {"1-bit rows round up to bytes", "/Width 9 /Height 2 /BitsPerComponent 1 /ColorSpace /DeviceGray",
       "abcdefgh", {}, "abcd", ImageData::Complete},
  };
  // In the 1-bit case, width 9 needs 2 bytes per row, so 2 rows declare 4 bytes and "abcdefgh"
  // keeps "abcd".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawImage img = one_image(c.entries, c.data);
    EXPECT_EQ(img.filters, c.filters);
    EXPECT_EQ(text_of(img.data), c.want);
    EXPECT_EQ(img.data_state, c.state);
  }
  // A Flate stream cut short keeps what it inflated before the cut.
  std::string rows(3000, '\0');
  // A linear congruential sequence gives bytes that deflate cannot shrink much, so half the
  // compressed stream still holds a real part of the rows.
  std::uint32_t seed = 1;
  for (char& c : rows) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string packed_rows = velko::test::deflate(rows);
  const std::string cut = packed_rows.substr(0, packed_rows.size() / 2);
  // Declared 1000 by 1 RGB is 3000 bytes, the length of rows.
  const RawImage damaged = one_image("/Width 1000 /Height 1 /ColorSpace /DeviceRGB /Filter /FlateDecode", cut);
  EXPECT_EQ(damaged.data_state, ImageData::Damaged);
  EXPECT_GT(damaged.data.size(), 0u);
  EXPECT_LT(damaged.data.size(), rows.size());
  // The kept bytes are a prefix of the original rows.
  EXPECT_EQ(text_of(damaged.data), rows.substr(0, damaged.data.size()));
}

TEST(PageRawImages, DecompressionBombsCostOnlyTheDeclaredSize) {
  // A few kilobytes inflating (two Flate layers) to 4 GiB of zeros.
  const std::string bomb = velko::test::deflate(zeros_zlib(4096));
  ASSERT_LT(bomb.size(), 16u << 10);
  const std::string filters = "/Filter [/FlateDecode /FlateDecode] ";
  PdfBuilder b;
  auto image = [&](const std::string& size) {
    return ref(b.add_stream("/Type /XObject /Subtype /Image /ColorSpace /DeviceGray " + filters + size, bomb));
  };
  // Declared 1x1; declared 8 MiB; declared past the per-image limit; then three of 192 MiB
  // each, of which the page limit takes two.
  const std::string big = "/Width 16384 /Height 12288";
  const std::vector<RawImage> list =
      images_of(b, "/A " + image("/Width 1 /Height 1") + " /B " + image("/Width 4096 /Height 2048") +
                       " /C " + image("/Width 20000 /Height 20000") + " /D " + image(big) +
                       " /E " + image(big) + " /F " + image(big));
  ASSERT_EQ(list.size(), 6u);
  // A 1 by 1 gray image declares one byte, so only one zero is kept.
  EXPECT_EQ(list[0].data, Bytes(1, 0));
  EXPECT_EQ(list[0].data_state, ImageData::Complete);
  EXPECT_EQ(list[1].data.size(), std::size_t{8} << 20);
  EXPECT_EQ(list[1].data_state, ImageData::Complete);
  EXPECT_TRUE(list[2].data.empty());
  EXPECT_EQ(list[2].data_state, ImageData::OverLimit);
  EXPECT_EQ(list[3].data.size(), std::size_t{192} << 20);
  EXPECT_EQ(list[4].data.size(), std::size_t{192} << 20);
  EXPECT_TRUE(list[5].data.empty());
  EXPECT_EQ(list[5].data_state, ImageData::OverLimit);
  // Every kept byte is zero, so each image holds an inflated prefix and nothing else.
  for (const RawImage& r : list) EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](auto v) { return v == 0; }));
}

TEST(PageRawImages, OneStreamUnderManyNamesIsCopiedWithinThePageLimit) {
  // 40 names for one 16 MiB stored JPEG: 640 MiB if each were copied.
  PdfBuilder b;
  // 16 MiB of a single byte value. It is stored under DCTDecode, so it is kept as is.
  std::string jpeg(16 << 20, '\x55');
  const int im = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /Filter /DCTDecode", jpeg);
  std::string xobjects;
  // Names Im100 to Im139 all have three digits, so they sort in creation order.
  for (int i = 0; i < 40; ++i) xobjects += "/Im" + std::to_string(100 + i) + " " + ref(im) + " ";
  const std::vector<RawImage> list = images_of(b, xobjects);
  ASSERT_EQ(list.size(), 40u);
  std::size_t copied = 0, refused = 0;
  for (const RawImage& r : list) {
    copied += r.data.size();
    if (r.data_state == ImageData::OverLimit) ++refused;
  }
  EXPECT_LE(copied, kMaxPageImageBytes);
  // Integer division gives how many whole 16 MiB copies fit under the page limit; every other name
  // is refused.
  EXPECT_EQ(refused, 40u - kMaxPageImageBytes / jpeg.size());
  // The first name listed is among the copies and holds the stream whole.
  EXPECT_EQ(text_of(list[0].data), jpeg);
}

TEST(DecodeCapped, SaysWhetherTheFiltersWereUndone) {
  PdfBuilder b;
  // RunLength data: a literal run of three bytes, then the end marker.
  const std::string runs = std::string("\x02\x01\x02\x03\x80", 5);
  const int unknown = b.add_stream("/Filter /NoSuchFilter", "stored");
  const int run_length = b.add_stream("/Filter /RunLengthDecode", runs);
  const int broken = b.add_stream("/Filter /FlateDecode", "not flate at all");
  const int plain = b.add_stream("", "plain");
  const int catalog = b.add("<< /Type /Catalog >>");
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(b.write(catalog).c_str());
  struct Case {
    const char* name;
    int object;
    qpdf_stream_decode_level_e level;
    bool filtered, complete;
    std::string data;
  };
  // filtered reports whether the filters were undone, and complete is false only when decoding
  // fails. RunLength belongs to QPDF's specialised decode level, so at the generalised level it
  // stays stored, and at qpdf_dl_none nothing is undone.
  const Case cases[] = {
      {"unknown filter: stored bytes", unknown, qpdf_dl_specialized, false, true, "stored"},
      {"run length is specialised", run_length, qpdf_dl_generalized, false, true, runs},
      {"run length decoded", run_length, qpdf_dl_specialized, true, true, "\x01\x02\x03"},
      {"broken: decoded, not stored", broken, qpdf_dl_specialized, true, false, ""},
      {"no filter", plain, qpdf_dl_specialized, true, true, "plain"},
      {"stored bytes asked for", run_length, qpdf_dl_none, false, true, runs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Generation 0 matches the references the builder writes.
    const CappedStream got = decode_capped(q.getObjectByID(c.object, 0), 100, c.level);
    EXPECT_EQ(got.filtered, c.filtered);
    EXPECT_EQ(got.complete, c.complete);
    EXPECT_EQ(text_of(got.data), c.data);
  }
}
