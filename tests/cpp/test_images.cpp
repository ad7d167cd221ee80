/*
 * Checks image extraction at four levels. images::encode_samples turns raw PDF samples into PNG
 * files, and extract_one either passes a codec stream through or encodes its samples.
 * extract_placed and place_unread give one placed image per painting, and Document places images
 * among a page's blocks. Encoded PNGs are read back with libpng's simplified API, so the tests
 * compare stored samples rather than file bytes and do not depend on the encoder's filter or
 * compression choices. Refusals are compared by their exact reason text.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks.h"
#include "document.h"
#include "images.h"
#include "pdf_builder.h"

using namespace velko;
using velko::test::PageSpec;
using velko::test::PdfBuilder;
using velko::test::simple_pdf;

namespace {

// Each value is narrowed to uint8_t, so tests write bytes as plain ints from 0 to 255.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Copies every byte of the string, including embedded NULs when the string was built with an
// explicit length.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every image here is named Im0, so encoded files are Im0.png and refusals carry that name. All
// other fields keep RawImage's defaults.
RawImage raw_image(ImageColorSpace space, std::uint32_t w, std::uint32_t h, Bytes data) {
  RawImage r;
  r.name = "Im0";
  r.width = w;
  r.height = h;
  r.color_space = space;
  r.data = std::move(data);
  return r;
}

// A PNG read back with libpng itself: its size, whether it is colour, and its samples.
struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  // color and alpha_or_16bit are taken from the header's format flags, before any sample is read.
  bool color = false;
  bool alpha_or_16bit = false;
  Bytes samples;
};

// On a bad header it records a failure and returns a zero-sized result, so the caller's
// comparisons fail instead of reading garbage.
DecodedPng read_png(const Bytes& file) {
  DecodedPng out;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  // begin_read only parses the header, filling in width, height and format.
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) {
    ADD_FAILURE() << "not a PNG: " << img.message;
    return out;
  }
  out.width = img.width;
  out.height = img.height;
  out.color = (img.format & PNG_FORMAT_FLAG_COLOR) != 0;
  out.alpha_or_16bit = (img.format & (PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_LINEAR)) != 0;
  // Read in the file's own format: no conversion, the stored samples.
  out.samples.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks for packed rows: width × channels bytes per row with no padding, the
  // same layout as RawImage data.
  if (!png_image_finish_read(&img, nullptr, out.samples.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG decoding failed: " << img.message;
  }
  return out;
}

// Returns a static empty Image after recording the failure, so a test keeps going and reports
// every mismatch.
const Image& decoded(const ExtractedImage& e) {
  if (const auto* u = std::get_if<UnsupportedImage>(&e)) {
    ADD_FAILURE() << "unsupported: " << u->reason;
    static const Image none;
    return none;
  }
  return std::get<Image>(e);
}

// "(decoded)" is only a label for comparisons; no reason used in these tests equals it.
std::string reason_of(const ExtractedImage& e) {
  if (const auto* u = std::get_if<UnsupportedImage>(&e)) return u->reason;
  return "(decoded)";
}

}  // namespace

TEST(EncodeSamples, EachColourSpaceRoundTripsThroughPng) {
  struct Case {
    const char* name;
    RawImage raw;
    bool color;
    Bytes samples;  // what the PNG must hold
  };
  // Builds an Indexed image whose lookup holds entries of the base space's size, one entry per
  // index value.
  auto indexed = [](std::uint32_t w, std::uint32_t h, Bytes index, Bytes lookup,
                    ImageColorSpace base) {
    RawImage r = raw_image(ImageColorSpace::Indexed, w, h, std::move(index));
    r.palette = std::pair{std::move(lookup), base};
    return r;
  };
  // Bytes past width × height × channels are dropped, as the 1x1 RGB case shows. The mixed CMYK
  // pixel's other channels use the same truncated product: (255-20)(255-40)/255 = 198.1 gives 198,
  // and (255-30)(255-40)/255 = 189.7 gives 189. Over RGB, indices 1 and 0 read 40 50 60 and 10 20
  // 30. Index 2 would start at byte 6 of a six-byte lookup, so it reads zeros.
  const std::vector<Case> cases = {
      {"grey", raw_image(ImageColorSpace::Gray, 3, 2, bytes({0, 50, 100, 150, 200, 255})), false,
       bytes({0, 50, 100, 150, 200, 255})},
      {"grey 1x1", raw_image(ImageColorSpace::Gray, 1, 1, bytes({77})), false, bytes({77})},
      {"rgb", raw_image(ImageColorSpace::Rgb, 2, 2, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})),
       true, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {"rgb with data past the end", raw_image(ImageColorSpace::Rgb, 1, 1, bytes({9, 8, 7, 6, 5})),
       true, bytes({9, 8, 7})},
      // White, black, cyan ink, and a mixed pixel: (255-10)(255-40)/255 = 206.56 -> 206, ...
      {"cmyk",
       raw_image(ImageColorSpace::Cmyk, 4, 1,
                 bytes({0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 10, 20, 30, 40})),
       true, bytes({255, 255, 255, 0, 0, 0, 0, 255, 255, 206, 198, 189})},
      {"indexed over rgb, one index past the palette",
       indexed(3, 1, bytes({1, 0, 2}), bytes({10, 20, 30, 40, 50, 60}), ImageColorSpace::Rgb),
       true, bytes({40, 50, 60, 10, 20, 30, 0, 0, 0})},
      {"indexed over grey", indexed(2, 2, bytes({0, 1, 1, 0}), bytes({30, 220}), ImageColorSpace::Gray),
       false, bytes({30, 220, 220, 30})},
      // A CMYK palette is written as RGB; an index past it reads (0,0,0,0), which is white.
      {"indexed over cmyk",
       indexed(3, 1, bytes({0, 1, 7}), bytes({0, 0, 0, 255, 255, 0, 0, 0}), ImageColorSpace::Cmyk),
       true, bytes({0, 0, 0, 0, 255, 255, 255, 255, 255})},
      // A lookup shorter than hival promises: the entry cut in half also reads as zeros.
      {"palette shorter than its indices",
       indexed(2, 1, bytes({0, 1}), bytes({9, 9, 9, 7, 7}), ImageColorSpace::Rgb), true,
       bytes({9, 9, 9, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask never reaches the PNG. With has_mask set the samples are the same, and only
    // dropped_transparency records the loss.
    for (bool mask : {false, true}) {
      RawImage raw = c.raw;
      raw.has_mask = mask;
      const auto got = images::encode_samples(raw);
      ASSERT_TRUE(std::holds_alternative<Image>(got)) << std::get<std::string>(got);
      const Image& img = std::get<Image>(got);
      EXPECT_EQ(img.format, ImageFormat::Png);
      EXPECT_EQ(img.file_name(), "Im0.png");
      EXPECT_EQ(img.width, raw.width);
      EXPECT_EQ(img.height, raw.height);
      EXPECT_EQ(img.dropped_transparency, mask);
      const DecodedPng png = read_png(img.data);
      EXPECT_EQ(png.width, raw.width);
      EXPECT_EQ(png.height, raw.height);
      EXPECT_EQ(png.color, c.color);
      EXPECT_FALSE(png.alpha_or_16bit);
      EXPECT_EQ(png.samples, c.samples);
    }
  }
}

TEST(EncodeSamples, LargeImageRoundTripsRowByRow) {
  // Enough rows and varied content that every row filter and several zlib blocks are used.
  const std::uint32_t w = 301, h = 157;
  Bytes data(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Each row is 301 × 3 = 903 bytes, so i / 903 is the row number and neighbouring rows differ.
    data[i] = static_cast<std::uint8_t>((i * 7919u) ^ (i / 903u) ^ (i % 3 ? 0 : i / 5));
  }
  const auto got = images::encode_samples(raw_image(ImageColorSpace::Rgb, w, h, data));
  ASSERT_TRUE(std::holds_alternative<Image>(got));
  EXPECT_EQ(read_png(std::get<Image>(got).data).samples, data);
}

TEST(EncodeSamples, EveryReasonForNoFile) {
  struct Case {
    const char* name;
    RawImage raw;
    std::string reason;
  };
  // Sixteen bytes cover eight pixels even at 16 bits, so the refusal comes from the depth alone
  // and not from the length.
  auto bits = [](std::uint8_t n) {
    RawImage r = raw_image(ImageColorSpace::Gray, 8, 1, Bytes(16, 0));
    r.bits_per_component = n;
    return r;
  };
  // A single RGB entry; the cases vary only the base space.
  auto with_palette = [](RawImage r, ImageColorSpace base) {
    r.palette = std::pair{bytes({1, 2, 3}), base};
    return r;
  };
  auto in_state = [](RawImage r, ImageData state) {
    r.data_state = state;
    return r;
  };
  // huge × huge × 3 and huge × huge × 4 both pass 2^64. With empty data these cases still report
  // overflow rather than truncation.
  const std::uint32_t huge = std::numeric_limits<std::uint32_t>::max();
  RawImage filtered = raw_image(ImageColorSpace::Rgb, 1, 1, bytes({1, 2, 3}));
  filtered.filters = {"FlateDecode", "Foo"};
  // The limit is 256 MiB, which is 268,435,456 bytes. 2^31 grey bytes and 10000² × 4 = 400,000,000
  // CMYK bytes both exceed it. An indexed image is judged by its RGB expansion, 10000² × 3 =
  // 300,000,000, even though its 100,000,000 index bytes alone would fit. The size checks come
  // before the length check, since these images have no data at all. The Undecoded and OverLimit
  // states report their own reasons, and a Damaged stream is still checked for length.
  const std::vector<Case> cases = {
      {"1-bit", bits(1), "1-bit samples are not yet unpacked"},
      {"2-bit", bits(2), "2-bit samples are not yet unpacked"},
      {"4-bit", bits(4), "4-bit samples are not yet unpacked"},
      {"16-bit", bits(16), "16-bit samples are not yet unpacked"},
      {"rgb overflowing 64 bits", raw_image(ImageColorSpace::Rgb, huge, huge, {}),
       "image dimensions overflow"},
      {"cmyk over 2^62 pixels", raw_image(ImageColorSpace::Cmyk, huge, huge, {}),
       "image dimensions overflow"},
      {"short rgb", raw_image(ImageColorSpace::Rgb, 2, 2, Bytes(11, 0)),
       "truncated: 11 sample bytes for a 2x2 image needing 12"},
      {"no data at all", raw_image(ImageColorSpace::Gray, 5, 4, {}),
       "truncated: 0 sample bytes for a 5x4 image needing 20"},
      {"short cmyk", raw_image(ImageColorSpace::Cmyk, 2, 1, Bytes(7, 0)),
       "truncated: 7 sample bytes for a 2x1 CMYK image needing 8"},
      {"indexed without palette", raw_image(ImageColorSpace::Indexed, 1, 1, bytes({0})),
       "indexed image with no palette"},
      {"palette in an unresolved space",
       with_palette(raw_image(ImageColorSpace::Indexed, 1, 1, bytes({0})), ImageColorSpace::Unresolved),
       "palette in an unresolved colour space"},
      {"palette in an indexed space",
       with_palette(raw_image(ImageColorSpace::Indexed, 1, 1, bytes({0})), ImageColorSpace::Indexed),
       "palette in an indexed colour space"},
      {"short indices",
       with_palette(raw_image(ImageColorSpace::Indexed, 2, 2, bytes({0, 0, 0})), ImageColorSpace::Rgb),
       "truncated: 3 index bytes for a 2x2 image"},
      {"unresolved", raw_image(ImageColorSpace::Unresolved, 1, 1, bytes({0})),
       "unresolved colour space"},
      {"width 2^31", raw_image(ImageColorSpace::Gray, 0x80000000u, 1, {}),
       "image too large: 2147483648x1 needs 2147483648 sample bytes, over the 256 MiB limit"},
      {"cmyk over the limit", raw_image(ImageColorSpace::Cmyk, 10000, 10000, {}),
       "image too large: 10000x10000 needs 400000000 sample bytes, over the 256 MiB limit"},
      {"indexed expanding over the limit",
       with_palette(raw_image(ImageColorSpace::Indexed, 10000, 10000, {}), ImageColorSpace::Rgb),
       "image too large: 10000x10000 needs 300000000 sample bytes, over the 256 MiB limit"},
      {"filters not undone", in_state(filtered, ImageData::Undecoded),
       "stream data could not be decoded (filters: FlateDecode Foo)"},
      {"page limit", in_state(raw_image(ImageColorSpace::Gray, 100, 100, {}), ImageData::OverLimit),
       "not decoded: the page's images passed the 512 MiB limit"},
      {"damaged and short", in_state(raw_image(ImageColorSpace::Gray, 2, 2, Bytes(3, 0)), ImageData::Damaged),
       "truncated: 3 sample bytes for a 2x2 image needing 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = images::encode_samples(c.raw);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), c.reason);
    // extract_one reports the same reason under the image's name.
    const ExtractedImage e = images::extract_one(c.raw);
    ASSERT_TRUE(std::holds_alternative<UnsupportedImage>(e));
    EXPECT_EQ(std::get<UnsupportedImage>(e).name, "Im0");
    EXPECT_EQ(std::get<UnsupportedImage>(e).reason, c.reason);
  }
  // Damaged data that still covers the image is used as far as it goes.
  RawImage damaged = in_state(raw_image(ImageColorSpace::Gray, 2, 1, bytes({5, 6})), ImageData::Damaged);
  EXPECT_EQ(read_png(decoded(images::extract_one(damaged)).data).samples, bytes({5, 6}));
}

TEST(ExtractOne, CodecStreamsPassThroughByteForByte) {
  // The length is given explicitly so that the embedded NUL is kept. Pass-through must return
  // these bytes unchanged.
  const Bytes jpeg = bytes(std::string("\xFF\xD8\xFF\xE0 not really a JPEG \x00\x01\xFF\xD9", 27));
  struct Case {
    std::vector<std::string> filters;
    ImageColorSpace space;
    ImageFormat format;
  };
  const Case cases[] = {
      {{"DCTDecode"}, ImageColorSpace::Rgb, ImageFormat::Jpg},
      {{"DCT"}, ImageColorSpace::Gray, ImageFormat::Jpg},
      {{"JPXDecode"}, ImageColorSpace::Unresolved, ImageFormat::Jp2},
      // Only the last filter counts (the access layer already undid the ones before it).
      {{"FlateDecode", "DCTDecode"}, ImageColorSpace::Rgb, ImageFormat::Jpg},
      // A CMYK JPEG is still a JPEG file: passed through, not converted.
      {{"DCTDecode"}, ImageColorSpace::Cmyk, ImageFormat::Jpg},
      // A declared bit depth or size the stream does not match is not looked at.
      {{"DCTDecode"}, ImageColorSpace::Indexed, ImageFormat::Jpg},
  };
  for (const Case& c : cases) {
    // A width of 2^31, a 1-bit depth and a mask would be refused on the sample path. On
    // pass-through the declared size is copied as it is, and the mask only sets
    // dropped_transparency.
    RawImage raw = raw_image(c.space, 0x80000000u, 3, jpeg);
    raw.filters = c.filters;
    raw.bits_per_component = 1;
    raw.has_mask = true;
    const ExtractedImage got = images::extract_one(raw);
    const Image& img = decoded(got);
    EXPECT_EQ(img.data, jpeg);
    EXPECT_EQ(img.format, c.format);
    EXPECT_EQ(img.width, 0x80000000u);
    EXPECT_EQ(img.height, 3u);
    EXPECT_TRUE(img.dropped_transparency);
    EXPECT_EQ(img.file_name(), c.format == ImageFormat::Jpg ? "Im0.jpg" : "Im0.jp2");
  }
  // [DCTDecode, FlateDecode] ends in a general filter: it goes to sample encoding.
  RawImage inner = raw_image(ImageColorSpace::Gray, 1, 1, bytes({42}));
  inner.filters = {"DCTDecode", "FlateDecode"};
  EXPECT_EQ(decoded(images::extract_one(inner)).format, ImageFormat::Png);

  struct Refused {
    std::vector<std::string> filters;
    ImageData state;
    Bytes data;
    std::string reason;
  };
  // Fax and JBIG2 filters, under full or short names, are refused with the name as written. An
  // empty stream is refused even under DCTDecode. The Undecoded and OverLimit states win over a
  // codec filter.
  const Refused refused[] = {
      {{"CCITTFaxDecode"}, ImageData::Complete, jpeg, "CCITTFaxDecode is not decoded"},
      {{"CCF"}, ImageData::Complete, jpeg, "CCF is not decoded"},
      {{"JBIG2Decode"}, ImageData::Complete, jpeg, "JBIG2Decode is not decoded"},
      {{"DCTDecode"}, ImageData::Complete, {}, "empty image stream"},
      {{"Foo", "DCTDecode"}, ImageData::Undecoded, jpeg,
       "stream data could not be decoded (filters: Foo DCTDecode)"},
      {{"JPXDecode"}, ImageData::OverLimit, {},
       "not decoded: the page's images passed the 512 MiB limit"},
  };
  for (const Refused& r : refused) {
    RawImage raw = raw_image(ImageColorSpace::Rgb, 1, 1, r.data);
    raw.filters = r.filters;
    raw.data_state = r.state;
    EXPECT_EQ(reason_of(images::extract_one(raw)), r.reason);
  }
}

TEST(ExtractPlaced, OnePlacedImagePerPainting) {
  // Im1 is passed through as a JPEG. Im2 is decodable but painted only under another name. Im3 is
  // refused.
  RawImage jpeg = raw_image(ImageColorSpace::Rgb, 4, 3, bytes("\xFF\xD8jpeg\xFF\xD9"));
  jpeg.name = "Im1";
  jpeg.filters = {"DCTDecode"};
  RawImage never = raw_image(ImageColorSpace::Gray, 1, 1, bytes({1}));
  never.name = "Im2";
  RawImage broken = raw_image(ImageColorSpace::Unresolved, 1, 1, {});
  broken.name = "Im3";
  const std::vector<RawImage> raw = {jpeg, never, broken};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The box spans the four corners of the unit square under the matrix (a b c d e f), leaving out
  // non-finite coordinates. The rotated matrix sends the corners to (300,400), (300,500),
  // (250,400) and (250,500), which gives 250..300 by 400..500.
  const std::vector<XObjectUse> uses = {
      {"Im1", {100, 0, 0, 50, 10, 20}, 0},
      {"Fm0/Im2", {1, 0, 0, 1, 0, 0}, 0},  // painted only inside a form: another name
      {"Im3", {1, 0, 0, 1, 0, 0}, 0},
      // Rotated a quarter turn: the corners still give x0 <= x1 and y0 <= y1.
      {"Im1", {0, 100, -50, 0, 300, 400}, 0},
      {"Im1", {nan, 0, 0, 50, 10, 20}, 0},   // one corner coordinate is not a number
      {"Im1", {inf, 0, 0, nan, nan, nan}, 0},  // nothing finite on an axis: no box
  };
  // Results are grouped by raw image in the order given, each group listing that image's paintings
  // in use order. An image never painted under its exact name still gets one entry, without a box.
  const std::vector<PlacedImage> placed = images::extract_placed(raw, uses);
  ASSERT_EQ(placed.size(), 6u);
  // In the NaN matrix, two corners have a NaN x and are left out. That leaves x from 10 to 10 and
  // y from 20 to 70.
  const Rect want[] = {{10, 20, 110, 70}, {250, 400, 300, 500}, {10, 20, 10, 70}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(placed[i].bbox);
    EXPECT_EQ(*placed[i].bbox, want[i]);
    const Image& img = decoded(placed[i].image);
    EXPECT_EQ(img.data, jpeg.data);
    EXPECT_EQ(img.file_name(), "Im1.jpg");
  }
  // With NaN in both e and f, no corner is finite on either axis, so the painting is kept without
  // a box.
  EXPECT_FALSE(placed[3].bbox);
  EXPECT_EQ(decoded(placed[3].image).data, jpeg.data);
  EXPECT_FALSE(placed[4].bbox);
  EXPECT_EQ(decoded(placed[4].image).file_name(), "Im2.png");
  // Im3's painting keeps its box even though its data is refused.
  ASSERT_TRUE(placed[5].bbox);
  EXPECT_EQ(*placed[5].bbox, (Rect{0, 0, 1, 1}));
  EXPECT_EQ(reason_of(placed[5].image), "unresolved colour space");
  EXPECT_EQ(std::get<UnsupportedImage>(placed[5].image).name, "Im3");

  EXPECT_TRUE(images::extract_placed({}, uses).empty());

  // Listed without their data (text extraction), the same images take the same places.
  const std::vector<PlacedImage> unread = images::place_unread(raw, uses);
  ASSERT_EQ(unread.size(), placed.size());
  for (std::size_t i = 0; i < unread.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(unread[i].bbox, placed[i].bbox);
    const auto* u = std::get_if<UnsupportedImage>(&unread[i].image);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->name, std::visit([](const auto& im) { return im.name; }, placed[i].image));
    EXPECT_EQ(u->reason, images::kNotRead);
  }
  EXPECT_TRUE(images::place_unread({}, uses).empty());
}

TEST(ExtractPlaced, PaintedTenThousandTimesStaysBounded) {
  // A 64 KiB JPEG painted 10,000 times would hold 640 MiB in copies; the copies stop at the
  // limit, every painting still gets its placed image and the first keeps the file.
  RawImage jpeg = raw_image(ImageColorSpace::Rgb, 1, 1, Bytes(64 << 10, 0xAB));
  jpeg.filters = {"DCTDecode"};
  RawImage tiny = raw_image(ImageColorSpace::Gray, 1, 1, bytes({7}));
  tiny.name = "Im1";
  // The uses alternate Im0 and Im1, but the results come grouped: the 10,000 Im0 paintings first,
  // then the 10,000 Im1 ones, each one unit further right.
  std::vector<XObjectUse> uses;
  for (int i = 0; i < 10000; ++i) {
    uses.push_back({"Im0", {1, 0, 0, 1, static_cast<double>(i), 0}, 0});
    uses.push_back({"Im1", {1, 0, 0, 1, static_cast<double>(i), 0}, 0});
  }
  const std::vector<PlacedImage> placed = images::extract_placed(std::vector{jpeg, tiny}, uses);
  ASSERT_EQ(placed.size(), 20000u);
  std::size_t held = 0, refused = 0;
  // Copies are checked in painting order. After the first refusal, every later repeat must also be
  // refused.
  for (std::size_t i = 0; i < 10000; ++i) {
    ASSERT_TRUE(placed[i].bbox);
    EXPECT_EQ(placed[i].bbox->x0, static_cast<double>(i));
    if (const auto* img = std::get_if<Image>(&placed[i].image)) {
      EXPECT_EQ(refused, 0u) << "a copy after a refusal at " << i;
      held += img->data.size();
    } else {
      ++refused;
      EXPECT_NE(reason_of(placed[i].image).find("first placement of Im0"), std::string::npos);
    }
  }
  EXPECT_TRUE(std::holds_alternative<Image>(placed[0].image));
  EXPECT_GT(refused, 0u);
  // The total held may pass kMaxRepeatCopyBytes by at most one file, and falls short of it by less
  // than one file.
  EXPECT_LE(held, images::kMaxRepeatCopyBytes + jpeg.data.size());
  EXPECT_GT(held, images::kMaxRepeatCopyBytes - jpeg.data.size());
  // The limit is the page's: once spent, the next image's first placement still holds its
  // file, its repeats do not.
  EXPECT_TRUE(std::holds_alternative<Image>(placed[10000].image));
  EXPECT_EQ(reason_of(placed[19999].image).find("repeated placement not copied"), 0u);
}

TEST(DocumentImages, PlacedInReadingOrderWithTheText) {
  // A one-page PDF with raw grey samples, a DCT stream, a fax stream that is refused, and an image
  // that is declared but never painted.
  PdfBuilder b;
  int font = beh_teh_kaf_font(b);
  const std::string jpeg = "\xFF\xD8\xFF\xE0 fake JPEG body \xFF\xD9";
  int bg = b.add_stream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                        "/BitsPerComponent 8", std::string("\x00\x40\x80\xFF", 4), true);
  int fig = b.add_stream("/Type /XObject /Subtype /Image /Width 4 /Height 3 /ColorSpace /DeviceRGB "
                         "/BitsPerComponent 8 /Filter /DCTDecode", jpeg);
  int fax = b.add_stream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                         "/BitsPerComponent 1 /Filter /CCITTFaxDecode", "fax");
  int never = b.add_stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB "
                           "/BitsPerComponent 8", "abc");
  auto ref = [](int n) { return std::to_string(n) + " 0 R"; };
  const std::string resources = "/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + ref(font) +
                                " >> /XObject << /Bg " + ref(bg) + " /Fig " + ref(fig) + " /Fax " +
                                ref(fax) + " /Never " + ref(never) + " >> >>";
  // A full-page background, a line, a figure, a second line, the figure again and a fax
  // image below it; /Never is declared and not painted.
  const std::string content =
      "q 612 0 0 792 0 0 cm /Bg Do Q "
      "BT /F1 12 Tf 100 700 Td <030201> Tj ET "
      "q 300 0 0 150 100 450 cm /Fig Do Q "
      "BT /F1 12 Tf 100 350 Td <01020301> Tj ET "
      "q 300 0 0 100 100 200 cm /Fig Do Q "
      "q 300 0 0 100 100 50 cm /Fax Do Q";
  // Each cm scales the unit square to the image's size and moves it, so "300 0 0 150 100 450"
  // covers 100..400 by 450..600.
  auto doc = Document::open(simple_pdf(b, {PageSpec{content, resources}}));
  ASSERT_TRUE(doc) << doc.error().message();
  const Page& page = doc.value().pages.at(0);

  // Page::images: resource order (names ascending), one entry per painting.
  ASSERT_EQ(page.images.size(), 5u);
  auto name = [](const PlacedImage& p) {
    return std::visit([](const auto& i) { return i.name; }, p.image);
  };
  // Names sort as Bg, Fax, Fig, Never. The two paintings of Fig stay in content order, and Never
  // has no box because it is never painted.
  EXPECT_EQ(name(page.images[0]), "Bg");
  // The 2x2 grey samples survive the stream's decoding and the PNG round trip unchanged.
  EXPECT_EQ(read_png(decoded(page.images[0].image).data).samples, bytes({0, 0x40, 0x80, 0xFF}));
  EXPECT_EQ(name(page.images[1]), "Fax");
  EXPECT_EQ(reason_of(page.images[1].image), "CCITTFaxDecode is not decoded");
  EXPECT_EQ(name(page.images[2]), "Fig");
  EXPECT_EQ(name(page.images[3]), "Fig");
  EXPECT_EQ(decoded(page.images[2].image).data, bytes(jpeg));
  EXPECT_EQ(decoded(page.images[3].image).data, bytes(jpeg));
  EXPECT_EQ(*page.images[2].bbox, (Rect{100, 450, 400, 600}));
  EXPECT_EQ(*page.images[3].bbox, (Rect{100, 200, 400, 300}));
  EXPECT_EQ(name(page.images[4]), "Never");
  EXPECT_FALSE(page.images[4].bbox);

  // Blocks: background first, then text and figures as read, the unplaced image last.
  std::vector<std::string> order;
  // Blocks follow reading order, not resource order. The background comes first, each figure sits
  // between the lines it was painted among, and the unplaced image comes last.
  for (const Block& block : page.blocks) {
    if (const auto* im = std::get_if<ImageBlock>(&block.value)) {
      order.push_back((im->is_background ? "background " : "image ") + name(im->image));
      // A boxed image that is not the background is never the unpainted one.
      if (im->image.bbox && !im->is_background) {
        EXPECT_NE(order.back(), "image Never");
      }
    } else {
      order.push_back("text " + block.text());
    }
  }
  const std::vector<std::string> want = {
      "background Bg",
      "text \u0628\u062A\u0643",
      "image Fig",
      "text \u0628\u0643\u062A\u0628",
      "image Fig",
      "image Fax",
      "image Never",
  };
  EXPECT_EQ(order, want);
  // Each block's reading_index() equals its position in page.blocks.
  for (std::size_t i = 0; i < page.blocks.size(); ++i) EXPECT_EQ(page.blocks[i].reading_index(), i);
  // The second "Fig" block is the lower painting.
  EXPECT_EQ(std::get<ImageBlock>(page.blocks[4].value).image.bbox->y0, 200);
  // The page text holds only the two text lines, joined by a newline; images add nothing to it.
  EXPECT_EQ(page.text(), "\u0628\u062A\u0643\n\u0628\u0643\u062A\u0628");
}

// extract_text reads pages without decoding their images, yet a figure still takes part in
// the layout: here a wide figure between two rows keeps the two columns of text from being
// cut apart, so each row reads as one line. The text is Document's, and not the text the
// same page gives without the figure.
TEST(DocumentImages, ExtractTextPlacesImagesItDoesNotDecode) {
  PdfBuilder b;
  int font = beh_teh_kaf_font(b);
  int fig = b.add_stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceRGB "
                         "/BitsPerComponent 8", std::string(6, '\x7F'), true);
  const std::string resources = "/MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                                std::to_string(font) + " 0 R >> /XObject << /Fig " +
                                std::to_string(fig) + " 0 R >> >>";
  // Two rows 50 apart, each of two runs of 12 letters 228 apart; the figure lies between
  // the rows across both runs.
  const std::string run = "<010203010203010203010203>";
  const std::string text = "BT /F1 12 Tf 100 650 Td " + run + " Tj 300 0 Td " + run + " Tj ET "
                           "BT /F1 12 Tf 100 600 Td " + run + " Tj 300 0 Td " + run + " Tj ET ";
  // The figure spans x from 100 to 472, reaching past the second run's start at 400. It covers y
  // from 620 to 630, inside the gap between the rows at 600 and 650.
  const std::string figure = "q 372 0 0 10 100 620 cm /Fig Do Q ";
  const std::string with_figure = simple_pdf(b, {PageSpec{text + figure, resources}});
  const std::string without_figure = simple_pdf(b, {PageSpec{text, resources}});

  auto doc = Document::open(with_figure);
  ASSERT_TRUE(doc) << doc.error().message();
  // extract_text never decodes images, yet it must give the same text as a fully opened Document.
  auto fast = extract_text(with_figure);
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(fast.value(), doc.value().text());
  auto plain = extract_text(without_figure);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_NE(fast.value(), plain.value());
  EXPECT_EQ(std::count(fast.value().begin(), fast.value().end(), '\n'), 1);
}
