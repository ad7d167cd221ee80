#include "document.h"

#include <new>
#include <stdexcept>

#include "content.h"
#include "font.h"
#include "parser.h"
#include "structure.h"

namespace velko {

std::string Page::text() const {
  std::string out;
  for (const Block& b : blocks) {
    std::string t = b.text();
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

namespace {

// Runs one step of the driver; running out of memory in it becomes an error naming the
// page (0 outside any page) instead of an exception escaping to the caller.
template <class F>
auto within_memory(std::uint32_t page, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(page);
  } catch (const std::length_error&) {
    return Error::out_of_memory(page);
  }
}

Result<Document> extract_pages(const Pdf& pdf, const StopRequested& stop);
Result<Page> read_page(const Pdf& pdf, const PageInfo& info, const RawStructure& structure);

}  // namespace

Result<Document> Document::open(const std::string& path, const StopRequested& stop,
                                const std::string& password) {
  auto opened = within_memory(0, [&] { return Pdf::open(path, password); });
  if (!opened) return opened.error();
  return extract_pages(opened.value(), stop);
}

Result<Document> Document::open_bytes(Bytes data, const StopRequested& stop,
                                      const std::string& password) {
  auto opened = within_memory(0, [&] { return Pdf::open_bytes(std::move(data), password); });
  if (!opened) return opened.error();
  return extract_pages(opened.value(), stop);
}

namespace {

// Every page through all stages, in page-tree order.
Result<Document> extract_pages(const Pdf& pdf, const StopRequested& stop) {
  // The structure tree is read once and serves every page.
  auto structure = within_memory(0, [&]() -> Result<RawStructure> { return pdf.structure(); });
  if (!structure) return structure.error();

  Document doc;
  for (const PageInfo& info : pdf.pages()) {
    if (stop && stop()) return Error::interrupted();
    auto page = within_memory(info.number, [&]() -> Result<Page> {
      return read_page(pdf, info, structure.value());
    });
    if (!page) return page.error();
    doc.pages.push_back(std::move(page).value());
  }
  return doc;
}

Result<Page> read_page(const Pdf& pdf, const PageInfo& info, const RawStructure& structure) {
  const std::uint32_t n = info.number;
  // What the access layer could read only in part; the interpreter adds its own damage.
  PageDamage read_damage;
  read_damage.file_repaired = pdf.repaired();
  // Fonts first: the interpreter needs the font summaries (to tell two-byte fonts)
  // and the font map (for widths).
  auto raw_fonts = pdf.page_raw_fonts(n, &read_damage.fonts_truncated);
  if (!raw_fonts) return raw_fonts.error();
  std::vector<FontInfo> font_infos;
  font_infos.reserve(raw_fonts.value().size());
  for (const RawFont& f : raw_fonts.value()) font_infos.push_back(f.info);
  FontMap fonts = FontMap::from_raw(std::move(raw_fonts).value());

  auto content = pdf.page_content(n, &read_damage.content_truncated);
  if (!content) return content.error();
  auto forms = pdf.page_forms(n);
  if (!forms) return forms.error();
  read_damage.content_truncated |= forms.value().truncated;
  PageGlyphs glyphs = interpret_with_forms(content.value(), font_infos, forms.value(), fonts);
  glyphs.damage.content_truncated |= read_damage.content_truncated;
  glyphs.damage.fonts_truncated |= read_damage.fonts_truncated;
  glyphs.damage.file_repaired |= read_damage.file_repaired;

  const std::optional<ReadingOrder> order = ReadingOrder::from_structure(
      structure.elements, n, glyphs.mcid_spans, glyphs.glyphs.size());

  auto raw_images = pdf.page_raw_images(n);
  if (!raw_images) return raw_images.error();
  std::vector<PlacedImage> images = images::extract_placed(raw_images.value(), glyphs.xobjects);

  auto [blocks, lines] =
      blocks::assemble(glyphs, fonts, images, info.media_box, order ? &*order : nullptr);
  Assessment assessment = assess(n, glyphs, fonts, lines);

  Page page;
  page.lines = std::move(lines);
  page.assessment = std::move(assessment);
  page.blocks = std::move(blocks);
  page.images = std::move(images);
  page.width = info.media_box.x1 - info.media_box.x0;
  page.height = info.media_box.y1 - info.media_box.y0;
  page.number = info.number;
  page.tagged = order.has_value();
  page.rotation = info.rotation;
  return page;
}

}  // namespace

std::string Document::text() const {
  std::string out;
  for (const Page& page : pages) {
    if (page.needs_ocr()) continue;
    std::string t = page.text();
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

double Document::confidence() const {
  if (pages.empty()) return 0.0;
  double sum = 0.0;
  for (const Page& page : pages) sum += page.assessment.confidence;
  return sum / static_cast<double>(pages.size());
}

std::vector<std::uint32_t> Document::pages_needing_ocr() const {
  std::vector<std::uint32_t> out;
  for (const Page& page : pages) {
    if (page.needs_ocr()) out.push_back(page.number);
  }
  return out;
}

Result<std::string> extract_text(const std::string& path, const StopRequested& stop) {
  auto doc = Document::open(path, stop);
  if (!doc) return doc.error();
  return within_memory(0, [&]() -> Result<std::string> { return doc.value().text(); });
}

Result<std::string> extract_text_bytes(Bytes data, const StopRequested& stop) {
  auto doc = Document::open_bytes(std::move(data), stop);
  if (!doc) return doc.error();
  return within_memory(0, [&]() -> Result<std::string> { return doc.value().text(); });
}

}  // namespace velko
