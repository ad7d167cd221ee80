// One raw image built from arbitrary bytes (size, depth, colour space, palette, data state,
// filters, sample data) goes through extraction and placement; every decoded PNG is read
// back and must have the declared size.
#include <png.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "images.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u16() { return static_cast<std::uint32_t>(byte()) << 8 | byte(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velko;
  Reader r{data, size};
  RawImage raw;
  raw.name = "Im0";
  // Mostly small sizes, sometimes huge ones, to reach the overflow and limit checks.
  const std::uint8_t scale = r.byte();
  raw.width = scale & 0x80 ? r.u16() << 16 | r.u16() : r.u16() % 512 + 1;
  raw.height = scale & 0x40 ? r.u16() << 16 | r.u16() : r.u16() % 512 + 1;
  raw.bits_per_component = r.byte() & 1 ? 8 : static_cast<std::uint8_t>(r.byte() % 17);
  raw.color_space = static_cast<ImageColorSpace>(r.byte() % 5);
  raw.data_state = static_cast<ImageData>(r.byte() % 4);
  raw.has_mask = r.byte() & 1;
  static const char* const kFilters[] = {"FlateDecode", "DCTDecode", "JPXDecode", "CCF",
                                         "JBIG2Decode", "Foo"};
  for (std::uint8_t k = r.byte() % 3; k > 0; --k) raw.filters.push_back(kFilters[r.byte() % 6]);
  if (const std::uint8_t pal = r.byte(); pal & 1) {
    const std::size_t len = std::min<std::size_t>(r.byte() * 4u, r.n);
    raw.palette = std::pair{Bytes(r.p, r.p + len), static_cast<ImageColorSpace>(pal >> 1 & 3)};
    r.p += len;
    r.n -= len;
  }
  raw.data.assign(r.p, r.p + r.n);

  const std::vector<XObjectUse> uses = {{"Im0", {1, 0, 0, 1, 0, 0}, 0}, {"Im0", {0, 1, -1, 0, 5, 5}, 0}};
  for (const PlacedImage& placed : images::extract_placed(std::span(&raw, 1), uses)) {
    const auto* img = std::get_if<Image>(&placed.image);
    if (img == nullptr || img->format != ImageFormat::Png) continue;
    png_image check{};
    check.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&check, img->data.data(), img->data.size()) ||
        check.width != raw.width || check.height != raw.height) {
      std::abort();
    }
    png_image_free(&check);
  }
  return 0;
}
