// Image extraction: every image XObject of a page becomes a file the caller can save
// (JPEG and JPEG 2000 passed through, raw samples encoded as PNG) or an undecoded image
// with the reason, placed wherever the content stream painted it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "content.h"
#include "types.h"

namespace velko {

enum class ImageFormat : std::uint8_t { Jpg = 0, Jp2 = 1, Png = 2 };

// "jpg", "jp2" or "png".
std::string_view format_text(ImageFormat f);
// "image/jpeg", "image/jp2" or "image/png".
std::string_view format_mime(ImageFormat f);

// A decoded image: the complete encoded file.
struct Image {
  std::string name;  // resource name in the page's XObject dictionary
  Bytes data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool dropped_transparency = false;  // a mask was declared and not composited
  ImageFormat format = ImageFormat::Png;

  // "{name}.{format}", e.g. Im0.jpg.
  std::string file_name() const;
};

// An image no file could be produced for, and why.
struct UnsupportedImage {
  std::string name;
  std::string reason;
};

// The outcome for one raw image: decoded or unsupported, never dropped.
using ExtractedImage = std::variant<Image, UnsupportedImage>;

// One painting of an image; bbox is absent when the image was never seen drawn.
struct PlacedImage {
  std::optional<Rect> bbox;
  ExtractedImage image;
};

namespace images {

// Repeated placements of one image each carry a copy of its file until the page's copies
// reach this many bytes; later ones carry a reason instead (the first placement of every
// image always holds the file), so an image painted thousands of times stays bounded.
inline constexpr std::size_t kMaxRepeatCopyBytes = std::size_t{128} << 20;

// The page's images, each once per placement carrying its name (or once, unplaced).
std::vector<PlacedImage> extract_placed(std::span<const RawImage> raw,
                                        std::span<const XObjectUse> placements);

// What place_unread's images carry instead of a file.
inline constexpr std::string_view kNotRead = "image data not read: only the text was asked for";

// The same placements extract_placed makes, for images listed without their data: each
// carries kNotRead as its reason. For callers that want the page's text, which depends on
// where images stand and never on what they show.
std::vector<PlacedImage> place_unread(std::span<const RawImage> raw,
                                      std::span<const XObjectUse> placements);

// One raw image as a file: JPEG and JPEG 2000 passed through, other data encoded as PNG,
// or the reason no file can be made.
ExtractedImage extract_one(const RawImage& raw);

// A PNG of the image's 8-bit samples (grey, RGB, CMYK and indexed, the last two written as
// RGB), or the reason it cannot be made.
std::variant<Image, std::string> encode_samples(const RawImage& raw);

}  // namespace images
}  // namespace velko
