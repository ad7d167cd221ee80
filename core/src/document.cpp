#include "document.h"

#include <algorithm>
#include <bitset>
#include <functional>
#include <memory>
#include <unordered_map>
#include <new>
#include <variant>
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

// What a page adds to a document's text, handed to `add` with the text before it: pages
// needing OCR and empty pages add nothing, and pages are separated by a blank line.
template <class Add>
void add_page_text(bool first, const Page& page, Add&& add) {
  if (page.needs_ocr()) return;
  std::string t = page.text();
  if (t.empty()) return;
  if (!first) t.insert(0, "\n\n");
  add(std::string_view(t));
}

void append_page_text(std::string& out, const Page& page) {
  add_page_text(out.empty(), page, [&](std::string_view piece) { out += piece; });
}

// What a page is read for: everything, or only what its text depends on (images are then
// placed but neither decoded nor encoded).
enum class Want : std::uint8_t { Everything, Text };

// Takes every page through all stages, in page-tree order, handing each finished page to
// `sink` (which may keep it or take what it needs and drop it).
using PageSink = std::function<void(Page&&)>;
Result<std::monostate> visit_pages(const Pdf& pdf, const StopRequested& stop, Want want,
                                   const PageSink& sink);
Result<Document> extract_pages(const Pdf& pdf, const StopRequested& stop);

// The fonts earlier pages built, by the access layer's reuse id, so that a font object
// shared by many pages is parsed and indexed once per document.
class FontStore {
 public:
  // Fonts kept at most; past this, fonts are built again on every page that uses them.
  static constexpr std::size_t kMaxKeptFonts = 4096;

  bool holds(std::uint32_t id) const { return kept_.count(id) != 0; }
  // The page's fonts, in the order the access layer lists them, built or taken from here.
  // They stay writable for read_needed_programs, which completes them where they are.
  std::vector<std::shared_ptr<Font>> page_fonts(std::vector<RawFont> raw);

 private:
  std::unordered_map<std::uint32_t, std::shared_ptr<Font>> kept_;
};

// A page's glyph list is handed on to the next page, so that the room a document's pages
// need is taken once rather than anew on every page, between the objects the PDF library
// keeps for the whole document; a list grown past this many glyphs (a rare, huge page) is
// let go instead.
constexpr std::size_t kMaxHandedOnGlyphs = std::size_t{1} << 15;

Result<Page> read_page(const Pdf& pdf, const PageInfo& info, const RawStructure& structure,
                       Want want, FontStore& store, arabic::GlyphTextCache& glyph_texts,
                       std::vector<Glyph>& spare_glyphs);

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

Result<std::monostate> visit_pages(const Pdf& pdf, const StopRequested& stop, Want want,
                                   const PageSink& sink) {
  // The structure tree is read once and serves every page.
  auto structure = within_memory(0, [&]() -> Result<RawStructure> { return pdf.structure(); });
  if (!structure) return structure.error();

  FontStore store;
  // What the glyphs of the fonts the store keeps stand for, read once for all pages.
  arabic::GlyphTextCache glyph_texts;
  std::vector<Glyph> spare_glyphs;
  for (const PageInfo& info : pdf.pages()) {
    if (stop && stop()) return Error::interrupted();
    auto page = within_memory(info.number, [&]() -> Result<Page> {
      return read_page(pdf, info, structure.value(), want, store, glyph_texts, spare_glyphs);
    });
    if (!page) return page.error();
    auto kept = within_memory(info.number, [&]() -> Result<std::monostate> {
      sink(std::move(page).value());
      return std::monostate{};
    });
    if (!kept) return kept.error();
  }
  return std::monostate{};
}

Result<Document> extract_pages(const Pdf& pdf, const StopRequested& stop) {
  Document doc;
  auto visited = visit_pages(pdf, stop, Want::Everything,
                             [&](Page&& page) { doc.pages.push_back(std::move(page)); });
  if (!visited) return visited.error();
  return doc;
}

// The text Document::text() would give, handed to `sink` page by page so that no page
// outlives its own turn.
Result<std::monostate> extract_text_of(const Pdf& pdf, const StopRequested& stop,
                                       const TextSink& sink) {
  bool first = true;
  return visit_pages(pdf, stop, Want::Text, [&](Page&& page) {
    add_page_text(first, page, [&](std::string_view piece) {
      sink(piece);
      first = false;
    });
  });
}

// The same text as one string, grown as pages come.
Result<std::string> extract_text_of(const Pdf& pdf, const StopRequested& stop) {
  std::string out;
  auto visited = extract_text_of(pdf, stop, [&](std::string_view piece) { out += piece; });
  if (!visited) return visited.error();
  return out;
}

std::vector<std::shared_ptr<Font>> FontStore::page_fonts(std::vector<RawFont> raw) {
  std::vector<std::shared_ptr<Font>> out;
  out.reserve(raw.size());
  for (RawFont& r : raw) {
    const std::optional<std::uint32_t> id = r.reuse_id;
    if (r.reused && id) {
      out.push_back(kept_.at(*id));
      continue;
    }
    auto font = std::make_shared<Font>(Font::from_raw(std::move(r)));
    if (id && kept_.size() < kMaxKeptFonts) kept_.emplace(*id, font);
    out.push_back(std::move(font));
  }
  return out;
}

// A simple TrueType font's program is read only once a page shows a code that nothing else
// decodes, which its outlines may show to be a kashida: many documents never show one, and
// the program is usually the largest stream such a font has. The font is completed where
// it is, for this page's map and every later page that holds it.
void read_needed_programs(const Pdf& pdf, std::span<const std::shared_ptr<Font>> page_fonts,
                          const FontMap& fonts, const PageGlyphs& glyphs, bool* truncated) {
  const auto unsettled = [](const Font& f) { return f.pending_program || f.program_damaged; };
  if (std::none_of(page_fonts.begin(), page_fonts.end(),
                   [&](const auto& f) { return unsettled(*f); })) {
    return;
  }
  std::vector<const Font*> needed;
  const FontName* name = nullptr;
  const Font* font = nullptr;
  const std::bitset<256>* undecoded = nullptr;  // of the font, while it is unsettled
  for (const Glyph& g : glyphs.glyphs) {
    // The glyphs of one run of text share their font name's string.
    if (name == nullptr || !name->same(g.style.font)) {
      name = &g.style.font;
      font = fonts.find(g.style.font);
      undecoded = font != nullptr && unsettled(*font) ? &font->undecoded_codes : nullptr;
    }
    if (undecoded == nullptr || g.code >= 256 || !undecoded->test(g.code)) continue;
    if (std::find(needed.begin(), needed.end(), font) == needed.end()) needed.push_back(font);
  }
  for (const std::shared_ptr<Font>& f : page_fonts) {
    if (std::find(needed.begin(), needed.end(), f.get()) == needed.end()) continue;
    if (f->pending_program) {
      bool cut = false;
      const SharedBytes program = pdf.font_program(*f->pending_program, &cut);
      f->pending_program.reset();
      f->program_damaged = cut;
      if (program) mark_kashida_codes(*f, *program);
    }
    if (f->program_damaged && truncated) *truncated = true;
  }
}

Result<Page> read_page(const Pdf& pdf, const PageInfo& info, const RawStructure& structure,
                       Want want, FontStore& store, arabic::GlyphTextCache& glyph_texts,
                       std::vector<Glyph>& spare_glyphs) {
  const std::uint32_t n = info.number;
  // What the access layer could read only in part; the interpreter adds its own damage.
  PageDamage read_damage;
  read_damage.file_repaired = pdf.repaired();
  // Fonts first: the interpreter needs the font summaries (to tell two-byte fonts)
  // and the font map (for widths).
  auto raw_fonts = pdf.page_raw_fonts(n, &read_damage.fonts_truncated,
                                      [&](std::uint32_t id) { return store.holds(id); });
  if (!raw_fonts) return raw_fonts.error();
  std::vector<FontInfo> font_infos;
  font_infos.reserve(raw_fonts.value().size());
  for (const RawFont& f : raw_fonts.value()) font_infos.push_back(f.info);
  const std::vector<std::shared_ptr<Font>> page_fonts = store.page_fonts(std::move(raw_fonts).value());
  const FontMap fonts = FontMap::from_fonts(
      std::vector<std::shared_ptr<const Font>>(page_fonts.begin(), page_fonts.end()));

  auto content = pdf.page_content(n, &read_damage.content_truncated);
  if (!content) return content.error();
  auto forms = pdf.page_forms(n);
  if (!forms) return forms.error();
  read_damage.content_truncated |= forms.value().truncated;
  PageGlyphs glyphs =
      interpret_with_forms(content.value(), font_infos, forms.value(), fonts, std::move(spare_glyphs));
  glyphs.damage.content_truncated |= read_damage.content_truncated;
  glyphs.damage.fonts_truncated |= read_damage.fonts_truncated;
  glyphs.damage.file_repaired |= read_damage.file_repaired;
  read_needed_programs(pdf, page_fonts, fonts, glyphs, &glyphs.damage.fonts_truncated);

  const std::optional<ReadingOrder> order = ReadingOrder::from_structure(
      structure.elements, n, glyphs.mcid_spans, glyphs.glyphs.size());

  const bool with_images = want == Want::Everything;
  auto raw_images = pdf.page_raw_images(n, with_images);
  if (!raw_images) return raw_images.error();
  std::vector<PlacedImage> images =
      with_images ? images::extract_placed(raw_images.value(), glyphs.xobjects)
                  : images::place_unread(raw_images.value(), glyphs.xobjects);

  auto [blocks, lines] =
      blocks::assemble(glyphs, fonts, images, info.media_box, order ? &*order : nullptr, &glyph_texts);
  Assessment assessment = assess(n, glyphs, fonts, lines.all());
  if (glyphs.glyphs.capacity() <= kMaxHandedOnGlyphs) spare_glyphs = std::move(glyphs.glyphs);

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
  for (const Page& page : pages) append_page_text(out, page);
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
  auto opened = within_memory(0, [&] { return Pdf::open(path); });
  if (!opened) return opened.error();
  return extract_text_of(opened.value(), stop);
}

Result<std::string> extract_text_bytes(Bytes data, const StopRequested& stop) {
  auto opened = within_memory(0, [&] { return Pdf::open_bytes(std::move(data)); });
  if (!opened) return opened.error();
  return extract_text_of(opened.value(), stop);
}

Result<std::monostate> extract_text_to(const std::string& path, const TextSink& sink,
                                       const StopRequested& stop) {
  auto opened = within_memory(0, [&] { return Pdf::open(path); });
  if (!opened) return opened.error();
  return extract_text_of(opened.value(), stop, sink);
}

Result<std::monostate> extract_text_bytes_to(Bytes data, const TextSink& sink,
                                             const StopRequested& stop) {
  auto opened = within_memory(0, [&] { return Pdf::open_bytes(std::move(data)); });
  if (!opened) return opened.error();
  return extract_text_of(opened.value(), stop, sink);
}

}  // namespace velko
