// Image extraction measurements (used by bench/images.py; never a test).
//
//   bench_images dump OUTDIR FILE.pdf ...   every page's images written to OUTDIR/<stem>/,
//                                           one JSON line per placed image
//   bench_images encode [--repeat N] FILE.pdf ...
//                                           PNG encoding time per image that takes the
//                                           PNG path (encode_samples, N runs, best kept)
//   bench_images sweep [--repeat N] FILE.pdf ...
//                                           the same images written with each zlib level
//                                           and row filter: size and time, to choose them
//   bench_images stage [--repeat N] FILE.pdf ...
//                                           time of Document::open beside the time of the
//                                           image stage alone (resources copied out, placed
//                                           and encoded), per document
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "content.h"
#include "document.h"
#include "images.h"
#include "parser.h"

using namespace velko;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds, as a double, for the per-image and per-stage timings.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The "?" after the switch covers any value outside the listed enumerators.
const char* space_text(ImageColorSpace s) {
  switch (s) {
    case ImageColorSpace::Gray: return "gray";
    case ImageColorSpace::Rgb: return "rgb";
    case ImageColorSpace::Cmyk: return "cmyk";
    case ImageColorSpace::Indexed: return "indexed";
    case ImageColorSpace::Unresolved: return "unresolved";
  }
  return "?";
}

// Each file is opened twice. The Document supplies the placed images and the blocks, and the Pdf
// supplies each raw image's colour space, bits and filters. If the Pdf cannot be opened, those
// fields print as "?", 0 and an empty string. If the Document cannot be opened, the status becomes
// 1 and the file is skipped.
int dump(const std::string& outdir, const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& path : files) {
    auto doc = Document::open(path);
    if (!doc) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), doc.error().message().c_str());
      status = 1;
      continue;
    }
    auto pdf = Pdf::open(path);
    // There is one directory per input, named by its stem, so a/b/report.pdf writes to
    // OUTDIR/report/.
    const fs::path dir = fs::path(outdir) / fs::path(path).stem();
    fs::create_directories(dir);
    for (const Page& page : doc.value().pages) {
      std::vector<RawImage> raw;
      if (pdf) {
        if (auto r = pdf.value().page_raw_images(page.number)) raw = std::move(r).value();
      }
      // An image placed several times on one page is written to disk once, keyed by name. Each
      // placement still gets its own JSON line.
      std::set<std::string> written;
      for (std::size_t i = 0; i < page.images.size(); ++i) {
        const PlacedImage& p = page.images[i];
        std::string name, reason, file, format;
        std::uint32_t w = 0, h = 0;
        std::size_t size = 0;
        if (const auto* img = std::get_if<Image>(&p.image)) {
          name = img->name;
          w = img->width;
          h = img->height;
          size = img->data.size();
          format = std::string(format_text(img->format));
          // The page number prefix, as in p3-, keeps files from different pages apart in the same
          // directory.
          file = (dir / ("p" + std::to_string(page.number) + "-" + img->file_name())).string();
          if (written.insert(name).second) {
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(img->data.data()),
                       static_cast<std::streamsize>(img->data.size()));
          }
        } else {
          // Otherwise the variant holds an UnsupportedImage. Only its name and reason are known,
          // so width and height stay 0 and format and file print as null.
          const auto& u = std::get<UnsupportedImage>(p.image);
          name = u.name;
          reason = u.reason;
        }
        std::string space = "?", filters;
        int bits = 0;
        // The raw images of the page are matched by name. When several match, space and bits come
        // from the last one. Filters are joined with single spaces.
        for (const RawImage& r : raw) {
          if (r.name != name) continue;
          space = space_text(r.color_space);
          if (r.palette) space += std::string("/") + space_text(r.palette->second);
          bits = r.bits_per_component;
          for (const std::string& f : r.filters) filters += (filters.empty() ? "" : " ") + f;
        }
        // A placement counts as background if any image block flagged as background has a box
        // equal to this placement's box.
        bool background = false;
        for (const Block& b : page.blocks) {
          if (const auto* ib = std::get_if<ImageBlock>(&b.value)) {
            if (ib->is_background && ib->image.bbox == p.bbox) background = true;
          }
        }
        // A placement without a box prints null.
        std::string bbox = "null";
        if (p.bbox) {
          char buf[128];
          std::snprintf(buf, sizeof buf, "[%.2f, %.2f, %.2f, %.2f]", p.bbox->x0, p.bbox->y0,
                        p.bbox->x1, p.bbox->y1);
          bbox = buf;
        }
        std::printf(
            "{\"pdf\": %s, \"page\": %u, \"name\": %s, \"format\": %s, \"width\": %u, "
            "\"height\": %u, \"bytes\": %zu, \"file\": %s, \"reason\": %s, \"space\": %s, "
            "\"bits\": %d, \"filters\": %s, \"bbox\": %s, \"background\": %s}\n",
            json_string(path).c_str(), page.number, json_string(name).c_str(),
            format.empty() ? "null" : json_string(format).c_str(), w, h, size,
            file.empty() ? "null" : json_string(file).c_str(),
            reason.empty() ? "null" : json_string(reason).c_str(), json_string(space).c_str(),
            bits, json_string(filters).c_str(), bbox.c_str(), background ? "true" : "false");
      }
    }
  }
  return status;
}

// The raw images of every page that go to the PNG encoder.
std::vector<std::pair<std::string, RawImage>> png_bound(const std::string& path) {
  // Images whose last filter is an image codec are left out, so only images that go through
  // encode_samples remain. Each is labelled p<page>-<name>, for example p2-Im0. A file that cannot
  // be opened gives an empty list.
  std::vector<std::pair<std::string, RawImage>> out;
  auto pdf = Pdf::open(path);
  if (!pdf) return out;
  for (const PageInfo& info : pdf.value().pages()) {
    auto raw = pdf.value().page_raw_images(info.number);
    if (!raw) continue;
    for (RawImage& r : raw.value()) {
      const std::string last = r.filters.empty() ? "" : r.filters.back();
      if (is_image_codec(last)) continue;
      // (Appended piece by piece: GCC 12 warns, wrongly, of overlap in "p" + std::string.)
      std::string key = "p";
      key += std::to_string(info.number);
      key += '-';
      key += r.name;
      out.emplace_back(std::move(key), std::move(r));
    }
  }
  return out;
}

int encode(int repeat, const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    for (const auto& [label, raw] : png_bound(path)) {
      double best = 1e300;
      std::size_t size = 0;
      std::string reason;
      // Only the best time of the runs is kept. The PNG size or the reason comes from the last
      // run.
      for (int k = 0; k < repeat; ++k) {
        const auto t = Clock::now();
        auto got = images::encode_samples(raw);
        best = std::min(best, seconds_since(t));
        if (auto* img = std::get_if<Image>(&got)) {
          size = img->data.size();
        } else {
          reason = std::get<std::string>(got);
        }
      }
      // Megapixels are width × height ÷ 10^6, so 1000 × 500 gives 0.5. At 0.01 s that image
      // reports 0.02 seconds per megapixel.
      const double mp = static_cast<double>(raw.width) * raw.height / 1e6;
      std::printf(
          "{\"pdf\": %s, \"image\": %s, \"megapixels\": %.4f, \"seconds\": %.6f, "
          "\"seconds_per_mp\": %.6f, \"png_bytes\": %zu, \"reason\": %s}\n",
          json_string(path).c_str(), json_string(label).c_str(), mp, best, best / mp, size,
          reason.empty() ? "null" : json_string(reason).c_str());
    }
  }
  return 0;
}

// Samples of a PNG read back (8-bit grey or RGB).
struct Samples {
  // The rows are packed with no padding, as read_png asks for with a stride of 0, so row y starts
  // at y × width × channels.
  std::uint32_t width = 0, height = 0;
  // The channel count comes from the PNG's own format. write_png writes 1 channel as grey and any
  // other count as RGB.
  int channels = 0;
  std::vector<std::uint8_t> data;
};

// This uses libpng's simplified reading API. The output keeps the format found in the header, and
// the buffer is sized by PNG_IMAGE_SIZE. It returns false if either the header or the pixel read
// fails.
bool read_png(const Bytes& file, Samples& out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) return false;
  out.width = img.width;
  out.height = img.height;
  out.channels = PNG_IMAGE_SAMPLE_CHANNELS(img.format);
  out.data.resize(PNG_IMAGE_SIZE(img));
  return png_image_finish_read(&img, nullptr, out.data.data(), 0, nullptr) != 0;
}

// This is the write callback. The I/O pointer is the vector given to png_set_write_fn, and each
// chunk libpng emits is appended to it.
void append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// The samples are encoded as an 8-bit PNG in memory with the given zlib level and filter mask, and
// only the encoded size is returned. A libpng error jumps back to the setjmp, which frees the
// structures and returns 0.
std::size_t write_png(const Samples& s, int level, int filters) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 0;
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_IHDR(png, info, s.width, s.height, 8, s.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  // The row length is in bytes: a 640-pixel RGB row is 1920 bytes.
  const std::size_t row = static_cast<std::size_t>(s.width) * s.channels;
  for (std::uint32_t y = 0; y < s.height; ++y) png_write_row(png, s.data.data() + y * row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out.size();
}

int sweep(int repeat, const std::vector<std::string>& files) {
  struct Filter {
    const char* name;
    int flags;
  };
  // Five filter choices times six levels gives 30 encodings per input, each repeated. With all
  // filters, libpng chooses a filter row by row.
  const Filter filters[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},
                            {"up", PNG_FILTER_UP},     {"paeth", PNG_FILTER_PAETH},
                            {"adaptive", PNG_ALL_FILTERS}};
  // The samples of every PNG-bound image of the PDFs, and of any PNG file given as is
  // (photographs decoded elsewhere, say).
  std::vector<std::pair<std::string, Samples>> inputs;
  for (const std::string& path : files) {
    // A .png file is decoded directly. One that cannot be read is skipped without a message.
    if (fs::path(path).extension() == ".png") {
      std::ifstream in(path, std::ios::binary);
      const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Samples s;
      if (read_png(file, s)) inputs.emplace_back(path, std::move(s));
      continue;
    }
    // Each PDF image is encoded once by the engine and decoded back. The sweep therefore starts
    // from the same samples the engine writes. An image that yields a reason instead of a PNG is
    // skipped.
    for (const auto& [label, raw] : png_bound(path)) {
      auto got = images::encode_samples(raw);
      const auto* img = std::get_if<Image>(&got);
      Samples s;
      if (img != nullptr && read_png(img->data, s)) inputs.emplace_back(path + ":" + label, std::move(s));
    }
  }
  for (const auto& [label, s] : inputs) {
    {
      for (int level : {1, 2, 3, 4, 6, 9}) {
        for (const Filter& f : filters) {
          double best = 1e300;
          std::size_t size = 0;
          for (int k = 0; k < repeat; ++k) {
            const auto t = Clock::now();
            // The size is the same on every run; only the time varies.
            size = write_png(s, level, f.flags);
            best = std::min(best, seconds_since(t));
          }
          std::printf(
              "{\"image\": %s, \"megapixels\": %.4f, \"level\": %d, \"filter\": %s, "
              "\"seconds\": %.6f, \"bytes\": %zu}\n",
              json_string(label).c_str(),
              static_cast<double>(s.width) * s.height / 1e6, level, json_string(f.name).c_str(),
              best, size);
        }
      }
    }
  }
  return 0;
}

int stage(int repeat, const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    double open_best = 1e300, stage_best = 1e300;
    std::size_t images = 0;
    for (int k = 0; k < repeat; ++k) {
      auto t = Clock::now();
      auto doc = Document::open(path);
      open_best = std::min(open_best, seconds_since(t));
      if (!doc) break;
      // The image stage alone: the same calls the driver makes, on the same placements.
      auto pdf = Pdf::open(path);
      if (!pdf) break;
      // The placements are rebuilt from the Document. Each placement with a box becomes an
      // XObjectUse whose matrix maps the unit square onto that box: box (10, 20, 110, 70) gives
      // [100 0 0 50 10 20]. Placements without a box are left out.
      std::vector<std::vector<XObjectUse>> uses;
      for (const Page& page : doc.value().pages) {
        std::vector<XObjectUse> u;
        for (const PlacedImage& p : page.images) {
          if (!p.bbox) continue;
          const std::string name = std::visit([](const auto& i) { return i.name; }, p.image);
          u.push_back({name, {p.bbox->x1 - p.bbox->x0, 0, 0, p.bbox->y1 - p.bbox->y0, p.bbox->x0, p.bbox->y0}, 0});
        }
        uses.push_back(std::move(u));
      }
      // The timer restarts here, so the stage time excludes both opens and the building of the
      // placements.
      t = Clock::now();
      images = 0;
      for (const PageInfo& info : pdf.value().pages()) {
        auto raw = pdf.value().page_raw_images(info.number);
        if (!raw) continue;
        // The placements are indexed by page number minus one, in the order of the Document's
        // pages. The image count is that of the last pass.
        images += images::extract_placed(raw.value(), uses[info.number - 1]).size();
      }
      stage_best = std::min(stage_best, seconds_since(t));
    }
    std::printf("{\"pdf\": %s, \"open_seconds\": %.6f, \"image_stage_seconds\": %.6f, "
                "\"placed_images\": %zu}\n",
                json_string(path).c_str(), open_best, stage_best, images);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode needs at least one argument after it. Dump takes OUTDIR first and treats the rest as
  // files.
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_images dump OUTDIR FILE.pdf ... | encode|sweep|stage "
                         "[--repeat N] FILE.pdf ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  int i = 2;
  if (mode == "dump") {
    const std::string outdir = argv[i++];
    return dump(outdir, std::vector<std::string>(argv + i, argv + argc));
  }
  // The repeat count defaults to 5 here. It is recognised only directly after the mode, and a
  // value below 1 or a non-numeric value becomes 1.
  int repeat = 5;
  if (i + 1 < argc && std::strcmp(argv[i], "--repeat") == 0) {
    repeat = std::max(1, std::atoi(argv[i + 1]));
    i += 2;
  }
  const std::vector<std::string> files(argv + i, argv + argc);
  if (mode == "encode") return encode(repeat, files);
  if (mode == "sweep") return sweep(repeat, files);
  if (mode == "stage") return stage(repeat, files);
  // An unknown mode exits with 2, the same status as the usage error.
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
