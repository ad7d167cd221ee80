// The engine's entry point and only driver: opens a PDF, takes every page through all
// stages in a fixed order, and keeps only the finished pages. A Document is immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arabic.h"
#include "blocks.h"
#include "detect.h"
#include "error.h"
#include "images.h"
#include "types.h"

namespace velko {

// The finished result for one page.
struct Page {
  Lines lines;  // reconstructed lines, in reading order (the text blocks share them)
  Assessment assessment;
  std::vector<Block> blocks;    // in reading order
  std::vector<PlacedImage> images;  // the page's images with their placements
  double width = 0;
  double height = 0;
  std::uint32_t number = 0;
  bool tagged = false;
  std::uint8_t rotation = 0;  // quarter turns clockwise

  // The non-empty texts of the page's blocks, joined by line feeds.
  std::string text() const;
  bool needs_ocr() const { return assessment.verdict == Verdict::NeedsOcr; }
};

// Asked between pages whether the caller wants extraction to stop (Ctrl-C, say); when it
// answers true, opening ends with Error::Kind::Interrupted.
using StopRequested = std::function<bool()>;

class Document {
 public:
  std::vector<Page> pages;

  // `password` decrypts an encrypted file (see Pdf::open).
  static Result<Document> open(const std::string& path, const StopRequested& stop = {},
                               const std::string& password = {});
  // The same for a PDF held in memory; errors are Malformed only (there is no file).
  static Result<Document> open_bytes(Bytes data, const StopRequested& stop = {},
                                     const std::string& password = {});

  // Pages not needing OCR, non-empty ones only, separated by a blank line.
  std::string text() const;
  // Mean of the page confidences (a page needing OCR counts as 0); 0 without pages.
  double confidence() const;
  std::vector<std::uint32_t> pages_needing_ocr() const;
};

// One call: open the document and return its text.
Result<std::string> extract_text(const std::string& path, const StopRequested& stop = {});
Result<std::string> extract_text_bytes(Bytes data, const StopRequested& stop = {});

// The same text handed over page by page, so that a caller converting it (to another
// encoding, say) never holds it twice. Each piece is one page's share, the blank line that
// separates it from the text before included; joined in order, the pieces are exactly what
// extract_text returns. A sink may throw std::bad_alloc: opening then ends with
// Error::Kind::OutOfMemory.
using TextSink = std::function<void(std::string_view piece)>;
Result<std::monostate> extract_text_to(const std::string& path, const TextSink& sink,
                                       const StopRequested& stop = {});
Result<std::monostate> extract_text_bytes_to(Bytes data, const TextSink& sink,
                                             const StopRequested& stop = {});

}  // namespace velko
