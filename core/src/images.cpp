#include "images.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace velko {

std::string_view format_text(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpg: return "jpg";
    case ImageFormat::Jp2: return "jp2";
    case ImageFormat::Png: return "png";
  }
  return "png";
}

std::string_view format_mime(ImageFormat f) {
  switch (f) {
    case ImageFormat::Jpg: return "image/jpeg";
    case ImageFormat::Jp2: return "image/jp2";
    case ImageFormat::Png: return "image/png";
  }
  return "image/png";
}

std::string Image::file_name() const { return name + "." + std::string(format_text(format)); }

namespace images {

namespace {

// zlib's fastest level. Every image is encoded when the document is opened, so speed comes
// first: measured on scans, figures and photographs, level 1 writes files 24-31 % larger
// than libpng's default level 6 in about half the time or less; levels 2 and 3 save only
// 2-9 % more and are slower (bench/results/images.md).
constexpr int kPngCompressionLevel = 1;
// Adaptive filtering: libpng picks the best of the five row filters for every row. On
// photographs it writes files a fifth smaller than no filtering at level 1.
constexpr int kPngRowFilters = PNG_ALL_FILTERS;
// The largest width and height a PNG header may carry.
constexpr std::uint32_t kPngMaxExtent = 0x7FFFFFFF;
// Bytes of one CMYK sample and of the RGB sample it becomes.
constexpr std::size_t kCmykBytes = 4;
constexpr std::size_t kRgbBytes = 3;
constexpr std::uint64_t kMaxCmykPixels = (std::uint64_t{1} << 62) - 1;

std::string mebibytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// ---------------------------------------------------------------------------------------
// PNG writing through libpng. libpng reports errors by longjmp; the function that sets the
// jump point holds only trivially destructible locals, so nothing is skipped by the jump.

struct PngSink {
  Bytes* out;
  bool out_of_memory;
  char message[200];
};

void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// The engine writes nothing to the terminal; libpng's warnings are not errors.
void png_ignore_warning(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::exception&) {
    sink->out_of_memory = true;
  }
  // The jump is taken outside the handler, so no exception is left in flight.
  if (sink->out_of_memory) png_error(png, "out of memory");
}

// Writes `height` rows of `width` x `channels` 8-bit samples (1 grey, 3 RGB) to `out`;
// the encoder's message on failure.
std::optional<std::string> write_png(const std::uint8_t* samples, std::uint32_t width,
                                     std::uint32_t height, int channels, Bytes& out) {
  PngSink sink{&out, false, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_ignore_warning);
  if (png == nullptr) return std::string("out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::string("out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::string(sink.message);
  }
  png_set_write_fn(png, &sink, png_append, nullptr);
  // libpng's default limit (a million pixels a side) is meant for readers; any extent a
  // PNG can hold is written.
  png_set_user_limits(png, kPngMaxExtent, kPngMaxExtent);
  png_set_IHDR(png, info, width, height, 8, channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kPngCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kPngRowFilters);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, samples + y * row_bytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::nullopt;
}

std::variant<Image, std::string> png_image(const RawImage& raw, const std::uint8_t* samples,
                                           int channels) {
  Image img;
  img.name = raw.name;
  img.width = raw.width;
  img.height = raw.height;
  img.dropped_transparency = raw.has_mask;
  img.format = ImageFormat::Png;
  if (auto failure = write_png(samples, raw.width, raw.height, channels, img.data)) {
    return "PNG encoding failed: " + *failure;
  }
  return img;
}

// ---------------------------------------------------------------------------------------
// Checks shared by the sample paths.

std::string size_text(const RawImage& raw) {
  return std::to_string(raw.width) + "x" + std::to_string(raw.height);
}

std::string too_large(const RawImage& raw, std::uint64_t bytes) {
  return "image too large: " + size_text(raw) + " needs " + std::to_string(bytes) +
         " sample bytes, over the " + mebibytes(kMaxImageSampleBytes) + " limit";
}

std::string joined_filters(const RawImage& raw) {
  std::string out;
  for (const std::string& f : raw.filters) out += (out.empty() ? "" : " ") + f;
  return out;
}

// Why the access layer's data cannot be used, if it cannot. Damaged data is used as far
// as it goes: the length checks report it when it falls short.
std::optional<std::string> data_problem(const RawImage& raw) {
  switch (raw.data_state) {
    case ImageData::Complete:
    case ImageData::Damaged: return std::nullopt;
    case ImageData::Undecoded:
      return "stream data could not be decoded (filters: " + joined_filters(raw) + ")";
    case ImageData::OverLimit:
      return "not decoded: the page's images passed the " + mebibytes(kMaxPageImageBytes) +
             " limit";
  }
  return std::nullopt;
}

// (C, M, Y, K) to RGB: each channel (255 - ink)(255 - K) / 255, truncated.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb) {
  const unsigned k = 255u - cmyk[3];
  rgb[0] = static_cast<std::uint8_t>((255u - cmyk[0]) * k / 255u);
  rgb[1] = static_cast<std::uint8_t>((255u - cmyk[1]) * k / 255u);
  rgb[2] = static_cast<std::uint8_t>((255u - cmyk[2]) * k / 255u);
}

// Grey (1 channel) and RGB (3): the first width x height x channels bytes as they are.
std::variant<Image, std::string> encode_direct(const RawImage& raw, int channels) {
  std::uint64_t needed = 0;
  if (__builtin_mul_overflow(std::uint64_t{raw.width}, std::uint64_t{raw.height}, &needed) ||
      __builtin_mul_overflow(needed, static_cast<std::uint64_t>(channels), &needed)) {
    return std::string("image dimensions overflow");
  }
  if (needed > kMaxImageSampleBytes) return too_large(raw, needed);
  if (auto problem = data_problem(raw)) return *problem;
  if (raw.data.size() < needed) {
    return "truncated: " + std::to_string(raw.data.size()) + " sample bytes for a " +
           size_text(raw) + " image needing " + std::to_string(needed);
  }
  return png_image(raw, raw.data.data(), channels);
}

std::variant<Image, std::string> encode_cmyk(const RawImage& raw) {
  const std::uint64_t pixels = std::uint64_t{raw.width} * raw.height;
  if (pixels > kMaxCmykPixels) return std::string("image dimensions overflow");
  const std::uint64_t needed = pixels * kCmykBytes;
  if (needed > kMaxImageSampleBytes) return too_large(raw, needed);
  if (auto problem = data_problem(raw)) return *problem;
  if (raw.data.size() < needed) {
    return "truncated: " + std::to_string(raw.data.size()) + " sample bytes for a " +
           size_text(raw) + " CMYK image needing " + std::to_string(needed);
  }
  Bytes rgb(pixels * kRgbBytes);
  for (std::uint64_t i = 0; i < pixels; ++i) {
    cmyk_to_rgb(&raw.data[i * kCmykBytes], &rgb[i * kRgbBytes]);
  }
  return png_image(raw, rgb.data(), static_cast<int>(kRgbBytes));
}

// The palette as 256 entries already in output form (CMYK entries turned to RGB), so each
// pixel is one table copy; an index past the lookup's end reads zero bytes, as the base
// colour space would see them.
struct ExpandedPalette {
  std::array<std::uint8_t, 256 * kRgbBytes> entries{};
  std::size_t channels = 1;
};

ExpandedPalette expand_palette(const Bytes& lookup, ImageColorSpace base) {
  ExpandedPalette p;
  const std::size_t size = base == ImageColorSpace::Rgb ? 3 : base == ImageColorSpace::Cmyk ? 4 : 1;
  p.channels = base == ImageColorSpace::Gray ? 1 : kRgbBytes;
  for (std::size_t i = 0; i < 256; ++i) {
    std::array<std::uint8_t, 4> entry{};
    if ((i + 1) * size <= lookup.size()) std::memcpy(entry.data(), &lookup[i * size], size);
    std::uint8_t* out = &p.entries[i * p.channels];
    if (base == ImageColorSpace::Cmyk) {
      cmyk_to_rgb(entry.data(), out);
    } else {
      std::memcpy(out, entry.data(), p.channels);
    }
  }
  return p;
}

std::variant<Image, std::string> encode_indexed(const RawImage& raw) {
  if (!raw.palette) return std::string("indexed image with no palette");
  const auto& [lookup, base] = *raw.palette;
  if (base == ImageColorSpace::Unresolved) return std::string("palette in an unresolved colour space");
  // A palette whose base is itself indexed has no colours to look up.
  if (base == ImageColorSpace::Indexed) return std::string("palette in an indexed colour space");
  const ExpandedPalette palette = expand_palette(lookup, base);
  const std::uint64_t pixels = std::uint64_t{raw.width} * raw.height;
  std::uint64_t expanded = 0;
  if (__builtin_mul_overflow(pixels, std::uint64_t{palette.channels}, &expanded)) {
    return std::string("image dimensions overflow");
  }
  if (expanded > kMaxImageSampleBytes) return too_large(raw, expanded);
  if (auto problem = data_problem(raw)) return *problem;
  if (raw.data.size() < pixels) {
    return "truncated: " + std::to_string(raw.data.size()) + " index bytes for a " +
           size_text(raw) + " image";
  }
  Bytes samples(expanded);
  const std::size_t c = palette.channels;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    std::memcpy(&samples[i * c], &palette.entries[raw.data[i] * c], c);
  }
  return png_image(raw, samples.data(), static_cast<int>(c));
}

ExtractedImage pass_through(const RawImage& raw, ImageFormat format) {
  if (auto problem = data_problem(raw)) return UnsupportedImage{raw.name, *problem};
  if (raw.data.empty()) return UnsupportedImage{raw.name, "empty image stream"};
  Image img;
  img.name = raw.name;
  img.data = raw.data;
  img.width = raw.width;
  img.height = raw.height;
  img.dropped_transparency = raw.has_mask;
  img.format = format;
  return img;
}

// The image of the unit square under the placement's matrix; a coordinate that is not a
// finite number is skipped, and without any finite x or y there is no box.
std::optional<Rect> placement_box(const std::array<double, 6>& m) {
  const double xs[4] = {m[4], m[0] + m[4], m[2] + m[4], m[0] + m[2] + m[4]};
  const double ys[4] = {m[5], m[1] + m[5], m[3] + m[5], m[1] + m[3] + m[5]};
  auto span = [](const double (&v)[4]) -> std::optional<std::pair<double, double>> {
    std::optional<std::pair<double, double>> out;
    for (double x : v) {
      if (!std::isfinite(x)) continue;
      if (!out) {
        out = std::pair{x, x};
      } else {
        out->first = std::min(out->first, x);
        out->second = std::max(out->second, x);
      }
    }
    return out;
  };
  const auto x = span(xs);
  const auto y = span(ys);
  if (!x || !y) return std::nullopt;
  return Rect{x->first, y->first, x->second, y->second};
}

std::size_t file_size(const ExtractedImage& img) {
  if (const Image* i = std::get_if<Image>(&img)) return i->data.size();
  return 0;
}

}  // namespace

std::variant<Image, std::string> encode_samples(const RawImage& raw) {
  if (raw.bits_per_component != 8) {
    return std::to_string(raw.bits_per_component) + "-bit samples are not yet unpacked";
  }
  switch (raw.color_space) {
    case ImageColorSpace::Gray: return encode_direct(raw, 1);
    case ImageColorSpace::Rgb: return encode_direct(raw, 3);
    case ImageColorSpace::Cmyk: return encode_cmyk(raw);
    case ImageColorSpace::Indexed: return encode_indexed(raw);
    case ImageColorSpace::Unresolved: break;
  }
  return std::string("unresolved colour space");
}

ExtractedImage extract_one(const RawImage& raw) {
  const std::string_view last = raw.filters.empty() ? std::string_view() : raw.filters.back();
  if (last == "DCTDecode" || last == "DCT") return pass_through(raw, ImageFormat::Jpg);
  if (last == "JPXDecode") return pass_through(raw, ImageFormat::Jp2);
  if (last == "CCITTFaxDecode" || last == "CCF" || last == "JBIG2Decode") {
    return UnsupportedImage{raw.name, std::string(last) + " is not decoded"};
  }
  auto encoded = encode_samples(raw);
  if (auto* reason = std::get_if<std::string>(&encoded)) {
    return UnsupportedImage{raw.name, std::move(*reason)};
  }
  return std::get<Image>(std::move(encoded));
}

namespace {

// Placements by name, in content order, so each image finds its own in one look-up.
std::unordered_map<std::string_view, std::vector<std::size_t>> placements_by_name(
    std::span<const XObjectUse> placements) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < placements.size(); ++i) by_name[placements[i].name].push_back(i);
  return by_name;
}

}  // namespace

std::vector<PlacedImage> place_unread(std::span<const RawImage> raw,
                                      std::span<const XObjectUse> placements) {
  const auto by_name = placements_by_name(placements);
  std::vector<PlacedImage> out;
  for (const RawImage& r : raw) {
    auto found = by_name.find(r.name);
    if (found == by_name.end()) {
      out.push_back(PlacedImage{std::nullopt, UnsupportedImage{r.name, std::string(kNotRead)}});
      continue;
    }
    for (std::size_t use : found->second) {
      out.push_back(PlacedImage{placement_box(placements[use].ctm),
                                UnsupportedImage{r.name, std::string(kNotRead)}});
    }
  }
  return out;
}

std::vector<PlacedImage> extract_placed(std::span<const RawImage> raw,
                                        std::span<const XObjectUse> placements) {
  const auto by_name = placements_by_name(placements);

  std::vector<PlacedImage> out;
  std::size_t copy_budget = kMaxRepeatCopyBytes;
  for (const RawImage& r : raw) {
    ExtractedImage image = extract_one(r);
    auto found = by_name.find(r.name);
    if (found == by_name.end()) {
      out.push_back(PlacedImage{std::nullopt, std::move(image)});
      continue;
    }
    const std::vector<std::size_t>& uses = found->second;
    const std::size_t size = file_size(image);
    for (std::size_t k = 0; k < uses.size(); ++k) {
      const std::optional<Rect> box = placement_box(placements[uses[k]].ctm);
      if (k == 0) {
        out.push_back(PlacedImage{box, image});
      } else if (size <= copy_budget) {
        copy_budget -= size;
        out.push_back(PlacedImage{box, image});
      } else {
        out.push_back(PlacedImage{
            box, UnsupportedImage{r.name, "repeated placement not copied: the page's repeated "
                                          "images passed " + mebibytes(kMaxRepeatCopyBytes) +
                                          "; the first placement of " + r.name +
                                          " holds the image"}});
      }
    }
  }
  return out;
}

}  // namespace images
}  // namespace velko
