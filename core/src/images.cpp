#include "images.h"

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

// Image extraction is not wired in yet: pages report no images.
std::vector<PlacedImage> extract_placed(std::span<const RawImage>, std::span<const XObjectUse>) {
  return {};
}

}  // namespace images
}  // namespace velko
