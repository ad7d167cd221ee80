/*
 * Reads an embedded TrueType program's bytes. TrueTypeTables finds the cmap, head, loca, glyf and
 * maxp tables in one directory pass. Its outline headers then feed the tatweel extension in
 * glyph_unicode and the bar test in is_baseline_bar. glyph_unicode inverts a Windows Unicode
 * character map (format 4 or 12) through record(), which keeps one character per glyph.
 * simple_code_glyphs maps one-byte codes through symbol or Macintosh subtables. Each read is
 * preceded by a fits() check, so a truncated or inconsistent program yields nothing or a partial
 * map rather than a read outside the span.
 */
#include "truetype.h"

#include <algorithm>

#include "types.h"

namespace velko {

namespace {

using Span = std::span<const std::uint8_t>;

// Big-endian reads; callers must already have checked the bytes with fits().
std::uint16_t u16(Span b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }
std::uint32_t u32(Span b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Whether n bytes can be read at `at` (overflow-safe).
bool fits(Span b, std::size_t at, std::size_t n) { return at <= b.size() && n <= b.size() - at; }

bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }
bool is_private_use(std::uint32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) ||
         (c >= 0x100000 && c <= 0x10FFFD);
}
// Adds one (character, glyph) pair of the character map, keeping one character per glyph:
// a presentation form beats a plain character, otherwise the smaller code point wins.
void record(GlyphUnicode& map, std::uint32_t c, std::uint32_t glyph) {
  // Glyph 0 is the missing-glyph slot and takes no character; ids above 0xFFFF cannot be stored in
  // the 16-bit keyed map.
  if (glyph == 0 || glyph > 0xFFFF) return;
  if (!is_scalar(c) || is_private_use(c)) return;
  auto old = map.get(std::uint16_t(glyph));
  if (old) {
    bool old_pf = is_presentation_form(*old), new_pf = is_presentation_form(c);
    // If the kinds differ, the presentation form wins whichever came first. If they match, a
    // larger or equal code point returns early, so a repeated pair leaves the map unchanged.
    if (old_pf != new_pf) {
      if (!new_pf) return;
    } else if (c >= *old) {
      return;
    }
  }
  map.set(std::uint16_t(glyph), char32_t(c));
}

// A well-formed character map has disjoint segments or groups, so it can never name more
// characters than its format can address (the BMP for format 4, all of Unicode for
// format 12); overlapping ranges in a hostile program could otherwise make the walk cost
// billions of steps. Past the budget the rest of the subtable is ignored.
constexpr std::size_t kFormat4Budget = 0x10000;
constexpr std::size_t kFormat12Budget = 0x110000;

void read_format4(Span st, GlyphUnicode& map) {
  std::size_t budget = kFormat4Budget;
  if (st.size() < 8) return;
  std::size_t seg_x2 = u16(st, 6);
  std::size_t seg_count = seg_x2 / 2;
  for (std::size_t i = 0; i < seg_count; ++i) {
    // Format 4 keeps four parallel arrays of seg_x2 bytes each: end codes from 14, then start
    // codes past a two-byte pad, then deltas, then range offsets.
    std::size_t end_at = 14 + 2 * i, start_at = 16 + seg_x2 + 2 * i;
    std::size_t delta_at = 16 + 2 * seg_x2 + 2 * i, range_at = 16 + 3 * seg_x2 + 2 * i;
    // The idRangeOffset array comes last; once it runs out, so do all the others.
    if (!fits(st, range_at, 2)) return;
    std::uint32_t end = u16(st, end_at), start = u16(st, start_at);
    std::uint16_t delta = u16(st, delta_at), range = u16(st, range_at);
    if (end < start) continue;
    // c is 32-bit so the loop ends when end is 0xFFFF; a 16-bit counter would wrap and never stop.
    for (std::uint32_t c = start; c <= end; ++c) {
      // One budget covers all segments together, so overlapping segments cannot multiply the work.
      if (budget-- == 0) return;
      std::uint32_t glyph;
      if (range == 0) {
        // Delta arithmetic is modulo 65536: c 0x41 with delta 0xFFE3 gives (0x41 + 0xFFE3) &
        // 0xFFFF = 0x24.
        glyph = (c + delta) & 0xFFFF;
      } else {
        // A range offset counts from its own slot, so the entry sits range bytes past range_at
        // plus two bytes per code from start.
        std::size_t at = range_at + range + 2 * std::size_t(c - start);
        if (!fits(st, at, 2)) continue;
        std::uint16_t entry = u16(st, at);
        if (entry == 0) continue;
        glyph = (entry + delta) & 0xFFFF;
      }
      record(map, c, glyph);
    }
  }
}

void read_format12(Span st, GlyphUnicode& map) {
  std::size_t budget = kFormat12Budget;
  if (st.size() < 16) return;
  // The group count is clamped to the 12-byte groups that fit after the 16-byte header: a 40-byte
  // subtable allows (40 - 16) / 12 = 2.
  std::size_t groups = std::min<std::size_t>(u32(st, 12), (st.size() - 16) / 12);
  for (std::size_t j = 0; j < groups; ++j) {
    std::uint32_t start = u32(st, 16 + 12 * j), end = u32(st, 20 + 12 * j);
    std::uint32_t first_glyph = u32(st, 24 + 12 * j);
    if (end < start) continue;
    // Bounded to 65536 characters per group: no group can reach more glyphs than exist.
    std::uint32_t span = std::min<std::uint32_t>(end - start, 0xFFFF);
    for (std::uint32_t k = 0; k <= span; ++k) {
      // 64-bit sum so first_glyph + k cannot wrap; once past 0xFFFF every later k is too, hence
      // break.
      std::uint64_t glyph = std::uint64_t(first_glyph) + k;
      if (glyph > 0xFFFF) break;
      if (budget-- == 0) return;
      record(map, start + k, std::uint32_t(glyph));
    }
  }
}

}  // namespace

void GlyphUnicode::set(std::uint16_t glyph, char32_t c) {
  // Growth fills new slots with kNone; count_ rises only when an empty slot is filled, so
  // overwriting keeps the count.
  if (glyph >= by_glyph_.size()) by_glyph_.resize(std::size_t(glyph) + 1, kNone);
  if (by_glyph_[glyph] == kNone) ++count_;
  by_glyph_[glyph] = c;
}

std::vector<std::pair<std::uint16_t, char32_t>> GlyphUnicode::iter() const {
  std::vector<std::pair<std::uint16_t, char32_t>> out;
  out.reserve(count_);
  for_each([&](std::uint16_t g, char32_t c) { out.emplace_back(g, c); });
  return out;
}

std::optional<Span> table(Span font, std::string_view tag) {
  if (tag.size() != 4 || font.size() < 6) return std::nullopt;
  // numTables at offset 4 is clamped to font.size() / 16, so a forged count cannot drive a long
  // loop.
  std::size_t n = std::min<std::size_t>(u16(font, 4), font.size() / 16);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at = 12 + 16 * i;
    if (!fits(font, at, 16)) return std::nullopt;
    if (std::equal(tag.begin(), tag.end(), font.begin() + std::ptrdiff_t(at))) {
      std::size_t offset = u32(font, at + 8), length = u32(font, at + 12);
      // The first entry with the tag decides; if its bounds fail, nothing is returned even when a
      // later entry with that tag is valid.
      if (!fits(font, offset, length)) return std::nullopt;
      return font.subspan(offset, length);
    }
  }
  return std::nullopt;
}

std::optional<bool> lists_table(Span head, std::string_view tag) {
  if (tag.size() != 4 || head.size() < 12) return std::nullopt;
  const std::size_t n = u16(head, 4);
  // Requires the whole 16-byte-per-entry directory inside head; n is at most 65535, so the sum
  // cannot overflow.
  if (12 + 16 * n > head.size()) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::equal(tag.begin(), tag.end(), head.begin() + std::ptrdiff_t(12 + 16 * i))) return true;
  }
  return false;
}

TrueTypeTables::TrueTypeTables(Span font) {
  if (font.size() < 6) return;
  // One pass over the directory; the first entry of each tag counts, as in table().
  const std::size_t n = std::min<std::size_t>(u16(font, 4), font.size() / 16);
  struct Wanted {
    std::string_view tag;
    std::optional<Span>* slot;
  };
  const Wanted wanted[] = {{"cmap", &cmap}, {"head", &head}, {"loca", &loca}, {"glyf", &glyf},
                           {"maxp", &maxp}};
  // seen keeps each slot bound to the first entry of its tag, matching table(): a bad first entry
  // leaves the slot empty.
  std::array<bool, std::size(wanted)> seen{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 12 + 16 * i;
    if (!fits(font, at, 16)) break;
    for (std::size_t w = 0; w < std::size(wanted); ++w) {
      if (seen[w] || !std::equal(wanted[w].tag.begin(), wanted[w].tag.end(),
                                 font.begin() + std::ptrdiff_t(at))) {
        continue;
      }
      seen[w] = true;
      const std::size_t offset = u32(font, at + 8), length = u32(font, at + 12);
      if (fits(font, offset, length)) *wanted[w].slot = font.subspan(offset, length);
    }
  }
  // indexToLocFormat sits at offset 50 and needs 52 bytes. Without it loca_format_ stays 0xFFFF
  // and record() finds no outlines.
  if (head && head->size() > 51) loca_format_ = u16(*head, 50);
}

std::optional<std::size_t> TrueTypeTables::record(std::uint16_t glyph) const {
  if (loca_format_ > 1 || !loca || !glyf) return std::nullopt;
  const Span& l = *loca;
  std::size_t start, end;
  if (loca_format_ == 0) {
    const std::size_t at = 2 * std::size_t(glyph);
    if (!fits(l, at, 4)) return std::nullopt;
    // Short offsets are stored halved: entries 0x0010 and 0x0020 give start 32 and end 64.
    start = std::size_t(u16(l, at)) * 2;
    end = std::size_t(u16(l, at + 2)) * 2;
  } else {
    const std::size_t at = 4 * std::size_t(glyph);
    if (!fits(l, at, 8)) return std::nullopt;
    start = u32(l, at);
    end = u32(l, at + 4);
  }
  // start equal to end is an empty glyph. Under ten bytes cannot hold the header that outline()
  // and x_max() read.
  if (start >= end || end > glyf->size() || end - start < 10) return std::nullopt;
  return start;
}

std::optional<OutlineHeader> TrueTypeTables::outline(std::uint16_t glyph) const {
  auto at = record(glyph);
  if (!at) return std::nullopt;
  const Span& g = *glyf;
  OutlineHeader h;
  // Header layout: contours at 0, xMin 2, yMin 4, xMax 6, yMax 8, each signed 16-bit.
  h.contours = std::int16_t(u16(g, *at));
  h.x_min = std::int16_t(u16(g, *at + 2));
  h.y_min = std::int16_t(u16(g, *at + 4));
  h.y_max = std::int16_t(u16(g, *at + 8));
  return h;
}

std::optional<std::int16_t> TrueTypeTables::x_max(std::uint16_t glyph) const {
  auto at = record(glyph);
  if (!at) return std::nullopt;
  return std::int16_t(u16(*glyf, *at + 6));
}

// Rebuilds the directory on each call; for many glyphs keep one TrueTypeTables.
std::optional<OutlineHeader> glyph_outline(Span font, std::uint16_t glyph) {
  return TrueTypeTables(font).outline(glyph);
}

namespace {

// The Windows Unicode subtable of a character map that glyph reading understands (format
// 4 or 12; full-repertoire encoding 10 preferred to BMP encoding 1), or nothing.
std::optional<Span> unicode_subtable(const std::optional<Span>& cmap) {
  if (!cmap || cmap->size() < 4) return std::nullopt;
  std::size_t records = u16(*cmap, 2);
  int best_priority = 0;
  std::size_t best_offset = 0;
  for (std::size_t i = 0; i < records; ++i) {
    std::size_t at = 4 + 8 * i;
    // A record array cut short abandons the search entirely, even if an earlier record matched.
    if (!fits(*cmap, at, 8)) return std::nullopt;
    std::uint16_t platform = u16(*cmap, at), encoding = u16(*cmap, at + 2);
    std::size_t offset = u32(*cmap, at + 4);
    if (platform != 3 || offset > cmap->size()) continue;
    // Encoding 10 ranks over 1 and others are ineligible; the strict comparison keeps the first
    // record of the best rank.
    int priority = encoding == 1 ? 1 : encoding == 10 ? 2 : 0;
    if (priority > best_priority) {
      best_priority = priority;
      best_offset = offset;
    }
  }
  if (best_priority == 0) return std::nullopt;
  // The subtable runs to the end of cmap; its own length field is not used, and the readers bound
  // themselves with fits().
  Span st = cmap->subspan(best_offset);
  if (st.size() < 2) return std::nullopt;
  const std::uint16_t format = u16(st, 0);
  if (format != 4 && format != 12) return std::nullopt;
  return st;
}

}  // namespace

bool has_unicode_cmap(Span font) {
  if (font.size() < 6) return false;
  return unicode_subtable(TrueTypeTables(font).cmap).has_value();
}

GlyphUnicode glyph_unicode(Span font) {
  GlyphUnicode map;
  if (font.size() < 6) return map;
  const TrueTypeTables tables(font);
  const std::optional<Span> st = unicode_subtable(tables.cmap);
  if (!st) return map;
  if (u16(*st, 0) == 4) {
    read_format4(*st, map);
  } else {
    read_format12(*st, map);
  }

  // Kashidas of other lengths are separate glyphs with no character of their own; they
  // share the tatweel's contours and vertical extent and differ only in xMax.
  std::optional<std::uint16_t> tatweel;
  // for_each runs in ascending glyph order, so the pattern is the lowest glyph mapped to U+0640.
  map.for_each([&](std::uint16_t g, char32_t c) {
    if (!tatweel && c == 0x0640) tatweel = g;
  });
  if (!tatweel) return map;
  auto pattern = tables.outline(*tatweel);
  // Needs at least one contour, so an empty pattern cannot match every empty glyph.
  if (!pattern || pattern->contours < 1) return map;
  const auto& maxp = tables.maxp;
  if (!maxp || maxp->size() < 6) return map;
  std::uint16_t count = u16(*maxp, 4);
  for (std::uint32_t g = 0; g < count; ++g) {
    if (map.contains(std::uint16_t(g))) continue;
    auto h = tables.outline(std::uint16_t(g));
    // Compares contours, xMin, yMin and yMax but not xMax, so longer or shorter kashidas still
    // match; only glyphs without a character are given U+0640.
    if (h && *h == *pattern) map.set(std::uint16_t(g), 0x0640);
  }
  return map;
}

namespace {

// Glyphs of the codes base .. base + 255 in a format 4 subtable (0 where none), in one
// walk over its segments: the first segment holding a code decides it.
std::array<std::uint16_t, 256> format4_glyphs(Span st, std::uint32_t base) {
  std::array<std::uint16_t, 256> out{};
  std::array<bool, 256> decided{};
  if (st.size() < 8) return out;
  const std::size_t seg_x2 = u16(st, 6);
  // Testing 2 * i against seg_x2 also covers an odd seg_x2.
  for (std::size_t i = 0; 2 * i < seg_x2; ++i) {
    const std::size_t end_at = 14 + 2 * i, start_at = 16 + seg_x2 + 2 * i;
    const std::size_t delta_at = 16 + 2 * seg_x2 + 2 * i, range_at = 16 + 3 * seg_x2 + 2 * i;
    if (!fits(st, range_at, 2)) break;  // every later segment is unreadable too
    const std::uint32_t end = u16(st, end_at), start = u16(st, start_at);
    // Clips the segment to the window: 0xF020..0xF07E with base 0xF000 fills out[0x20] through
    // out[0x7E].
    const std::uint32_t lo = std::max(start, base), hi = std::min(end, base + 255);
    if (lo > hi) continue;
    const std::uint16_t delta = u16(st, delta_at), range = u16(st, range_at);
    for (std::uint32_t c = lo; c <= hi; ++c) {
      // A code is decided by its first segment even when that segment yields glyph 0.
      if (decided[c - base]) continue;
      decided[c - base] = true;
      if (range == 0) {
        out[c - base] = std::uint16_t(c + delta);
        continue;
      }
      const std::size_t at = range_at + range + 2 * (c - start);
      if (fits(st, at, 2) && u16(st, at) != 0) out[c - base] = std::uint16_t(u16(st, at) + delta);
    }
  }
  return out;
}

// Glyphs of the codes base .. base + 255 in a byte-code subtable (formats 0, 4 and 6).
std::array<std::uint16_t, 256> byte_subtable_glyphs(Span st, std::uint32_t base) {
  std::array<std::uint16_t, 256> out{};
  if (st.size() < 2) return out;
  switch (u16(st, 0)) {
    case 0:
      // Format 0 holds 256 one-byte glyph ids from offset 6; with base 0xF000 the loop never runs,
      // since c starts at 0xF000.
      for (std::uint32_t c = base; c < 256; ++c) {
        if (fits(st, 6 + c, 1)) out[c - base] = st[6 + c];
      }
      return out;
    case 4:
      return format4_glyphs(st, base);
    case 6: {
      if (st.size() < 10) return out;
      // Format 6: first code at 6, entry count at 8, 16-bit glyph ids from 10.
      const std::uint32_t first = u16(st, 6), count = u16(st, 8);
      for (std::uint32_t k = 0; k < 256; ++k) {
        const std::uint32_t c = base + k;
        if (c < first || c - first >= count || !fits(st, 10 + 2 * (c - first), 2)) continue;
        out[k] = u16(st, 10 + 2 * (c - first));
      }
      return out;
    }
    default:
      return out;
  }
}

}  // namespace

std::array<std::uint16_t, 256> simple_code_glyphs(const TrueTypeTables& tables) {
  std::array<std::uint16_t, 256> out{};
  const auto& cmap = tables.cmap;
  if (!cmap || cmap->size() < 4) return out;
  std::optional<Span> symbol, mac;
  const std::size_t records = u16(*cmap, 2);
  for (std::size_t i = 0; i < records; ++i) {
    const std::size_t at = 4 + 8 * i;
    if (!fits(*cmap, at, 8)) break;
    const std::uint16_t platform = u16(*cmap, at), encoding = u16(*cmap, at + 2);
    const std::size_t offset = u32(*cmap, at + 4);
    if (offset >= cmap->size()) continue;
    // The first subtable of each kind wins; later duplicates are ignored.
    if (platform == 3 && encoding == 0 && !symbol) symbol = cmap->subspan(offset);
    if (platform == 1 && encoding == 0 && !mac) mac = cmap->subspan(offset);
  }
  std::array<std::uint16_t, 256> at_f000{}, at_code{}, at_mac{};
  if (symbol) {
    at_f000 = byte_subtable_glyphs(*symbol, 0xF000);
    at_code = byte_subtable_glyphs(*symbol, 0);
  }
  if (mac) at_mac = byte_subtable_glyphs(*mac, 0);
  for (std::size_t code = 0; code < 256; ++code) {
    // Per code, the symbol subtable's 0xF000 + code entry comes first, then its entry at the code
    // itself, then the Macintosh one.
    out[code] = at_f000[code] != 0 ? at_f000[code] : at_code[code] != 0 ? at_code[code] : at_mac[code];
  }
  return out;
}

std::array<std::uint16_t, 256> simple_code_glyphs(Span font) {
  return simple_code_glyphs(TrueTypeTables(font));
}

bool is_baseline_bar(const TrueTypeTables& tables, std::uint16_t glyph) {
  const auto& head = tables.head;
  if (!head || head->size() < 20) return false;
  // unitsPerEm at offset 18; below 16 is refused.
  const double em = u16(*head, 18);
  if (em < 16) return false;
  auto h = tables.outline(glyph);
  auto x_max = tables.x_max(glyph);
  if (!h || !x_max || h->contours != 1) return false;
  const double thick = double(h->y_max) - double(h->y_min);
  const double length = double(*x_max) - double(h->x_min);
  // With em 1000: thickness at most 150, top above 0 and at most 200, bottom at least -150. A bar
  // 60 thick over y 0..60 needs a length of at least 150.
  return thick > 0 && thick <= 0.15 * em && length >= 2.5 * thick && h->y_min >= -0.15 * em &&
         h->y_max > 0 && h->y_max <= 0.2 * em;
}

// Rebuilds the directory on each call, like glyph_outline.
bool is_baseline_bar(Span font, std::uint16_t glyph) {
  return is_baseline_bar(TrueTypeTables(font), glyph);
}

}  // namespace velko
