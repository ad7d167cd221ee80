// Fonts and text decoding: ToUnicode CMaps, the per-font model that decides which source
// of Unicode to trust, and the page's FontMap (decoding and glyph widths).
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "encoding.h"
#include "truetype.h"
#include "types.h"

namespace velko {

// One lexical item of a CMap program: a hexadecimal string, an array bracket, or any
// other word (operators, names, numbers, "<<").
struct Token {
  enum class Kind : std::uint8_t { Hex, ArrayOpen, ArrayClose, Word };
  Kind kind = Kind::Word;
  Bytes hex;         // Hex
  std::string word;  // Word
};

// Splits a CMap program into tokens; comments, literal strings and ">>" produce nothing.
std::vector<Token> cmap_tokens(std::span<const std::uint8_t> data);

// One bfrange entry: codes lo..hi map to a running text or to an array of texts.
struct BfRange {
  std::variant<std::string, std::vector<std::string>> dst;  // Text or Array
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

// A parsed ToUnicode CMap. Empty means "no ToUnicode".
class CMap {
 public:
  std::vector<BfRange> ranges;
  std::unordered_map<std::uint32_t, std::string> chars;

  // Parses the map and indexes its ranges.
  static CMap parse(std::span<const std::uint8_t> data);
  std::optional<std::string> get(std::uint32_t code) const;
  // The same without a copy: a view of the map's own text, or of `scratch` (overwritten)
  // for a code inside a range that counts up from its first text.
  std::optional<std::string_view> get(std::uint32_t code, std::string& scratch) const;
  bool empty() const { return ranges.empty() && chars.empty(); }
  // Builds the range index: which range answers for each run of codes, so that a lookup
  // is a binary search however many ranges a map has. Until it is built (or after
  // `ranges` changes size), get() visits every range.
  void index_ranges();

 private:
  // Codes first..last are answered by ranges[range].
  struct Segment {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t range = 0;
  };
  const BfRange* answering_range(std::uint32_t code) const;
  std::vector<Segment> segments_;
  std::size_t indexed_ranges_ = 0;
  bool indexed_ = false;
};

// Hexadecimal digits to bytes: other bytes are dropped, an odd digit count gets a 0.
Bytes hex_bytes(std::string_view digits);
// Big-endian UTF-16 to UTF-8; a trailing odd byte is ignored, lone surrogates become U+FFFD.

// One decoded font of a page.
class Font {
 public:
  std::string name;
  CMap to_unicode;
  std::vector<double> widths;
  std::vector<CidWidth> cid_widths;
  std::optional<std::vector<std::uint16_t>> cid_to_gid;
  Encoding encoding;
  std::unordered_map<std::uint32_t, std::string> cff_names;
  // Repairs computed at construction, consulted first: separators the encoding names
  // better, and glyphs of a trusted ToUnicode map that the font's own program shows to
  // be another letter or digit.
  std::unordered_map<std::uint32_t, std::string> overrides;
  GlyphUnicode glyph_unicode;
  double missing_width = 0;
  double default_width = 1000;
  // Glyph space to thousandths of text space: a Type 3 font's /FontMatrix scale (its widths
  // are in its own glyph space), 1 for every other font.
  double width_scale = 1;
  std::uint32_t first_char = 0;
  bool untrustworthy = false;
  bool two_byte = false;
  // One-byte codes that no source maps but whose glyph in the embedded simple TrueType
  // program is drawn as a kashida; they decode to U+0640 as a last resort.
  std::bitset<256> kashida_codes;
  // A simple TrueType font whose program was not read, while some one-byte code decodes to
  // nothing: the program (marked with mark_kashida_codes) may still decode such codes.
  std::optional<StreamRef> pending_program;
  // The one-byte codes of a simple font that decode_table leaves without text.
  std::bitset<256> undecoded_codes;
  // That program, once read, was cut short (or past the page's font budget): pages showing
  // such a code report the damage.
  bool program_damaged = false;

  static Font from_raw(RawFont raw);
  std::optional<std::string> decode(std::uint32_t code) const;
  // The same without a copy: a view of text the font holds, or of `scratch` (overwritten)
  // when the text is worked out for this code.
  std::optional<std::string_view> decode(std::uint32_t code, std::string& scratch) const;
  // The glyph width in glyph units (thousandths of the type size).
  double glyph_width(std::uint32_t code) const;

  // cid_widths resolved into sorted, disjoint ranges (the first /W entry covering a
  // code wins), so a width is a binary search. Built by from_raw; when it is empty,
  // cid_widths is scanned directly.
  std::vector<CidWidth> cid_width_ranges;
  // The same as a table by code, when the last code is below kMaxCidWidthTable (built by
  // from_raw; codes past its end read the ranges).
  static constexpr std::uint32_t kMaxCidWidthTable = 1u << 14;
  std::vector<double> cid_width_table;
  // decode() of every one-byte code of a simple font, worked out once by from_raw (glyphs
  // are decoded several times each); empty for composite fonts, whose codes are decoded
  // as they come.
  std::vector<std::optional<std::string>> decode_table;
};

// The fonts of one page by resource name; the later of two same-named fonts wins. A font
// is shared: pages that use the same font object under the same name hold one Font.
class FontMap : public GlyphWidths {
 public:
  std::unordered_map<std::string, std::shared_ptr<const Font>, StringHash, std::equal_to<>> fonts;

  static FontMap from_raw(std::vector<RawFont> raw);
  static FontMap from_fonts(std::span<const std::shared_ptr<const Font>> page_fonts);
  std::optional<std::string> decode(std::string_view font, std::uint32_t code) const;
  // decode() without a copy; the view is of the font's own text or of `scratch`.
  std::optional<std::string_view> decode(std::string_view font, std::uint32_t code,
                                         std::string& scratch) const;
  double width(std::string_view font, std::uint32_t code) const override;
  Table width_table(std::string_view font) const override;
  const Font* find(std::string_view font) const;
  // find() for a glyph's name: the glyphs of a run share theirs, so the last one found is
  // known by identity, without comparing characters.
  const Font* find(const FontName& font) const;
  const Font* find(const std::string& font) const { return find(std::string_view(font)); }
  const Font* find(const char* font) const { return find(std::string_view(font)); }

 private:
  // The entry the last find() met: glyphs come in runs of one font, so most look-ups
  // compare one short name instead of hashing it; and the font the last glyph's shared
  // name found. A FontMap serves one page on one thread. A copy of the map starts without
  // either (they belong to the map they were found in).
  struct LastHit {
    const std::pair<const std::string, std::shared_ptr<const Font>>* entry = nullptr;
    FontName name;
    const Font* named = nullptr;
    bool has_name = false;
    LastHit() = default;
    LastHit(const LastHit&) {}
    LastHit& operator=(const LastHit&) {
      entry = nullptr;
      name = FontName();
      named = nullptr;
      has_name = false;
      return *this;
    }
  };
  mutable LastHit last_;
};

// Gives the one-byte codes of a simple font that nothing else decodes, and whose glyph in
// the font's TrueType program is drawn as a kashida, the text U+0640 (kashida_codes).
void mark_kashida_codes(Font& f, std::span<const std::uint8_t> program);

// Whether the embedded program's character map contradicts the ToUnicode map often
// enough (or on enough Arabic letters) that the ToUnicode map cannot be trusted.
bool to_unicode_is_untrustworthy(const CMap& to_unicode, const GlyphUnicode& glyph_unicode,
                                 const std::optional<std::vector<std::uint16_t>>& cid_to_gid);
// The base Arabic letter (U+0621-U+063A, U+0641-U+064A) a character folds to under NFKC.
std::optional<char32_t> arabic_letter(char32_t c);
// The letter-variant group (kaf, heh, yeh forms) of a character after NFKC, named by its
// first member.
std::optional<char32_t> variant_group(char32_t c);
// a == b, or both have the same NFKC normalisation.
bool same_letter_after_nfkc(char32_t a, char32_t b);
// NFKC normalisation of a character sequence.
std::u32string nfkc(std::u32string_view s);

}  // namespace velko
