// Plain records shared across the engine: geometry, colour, text style, placed glyphs,
// font and page summaries, and the records the PDF access layer copies out of a file.
// Everything is a value type with public fields; text is UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velko {

using Bytes = std::vector<std::uint8_t>;
// Decoded bytes that several owners may hold at once without copies (a font stream kept
// by the reader for the whole document and the fonts read from it); null when absent.
using SharedBytes = std::shared_ptr<const Bytes>;
inline SharedBytes share_bytes(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

// Axis-aligned rectangle in page space (points, y up).
struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Colour as the content stream set it: single-precision components, unscaled and
// unclamped. A closed variant: grey, RGB, CMYK, or a colour we cannot represent.
struct Gray {
  float g = 0;
};
struct Rgb {
  float r = 0, g = 0, b = 0;
};
struct Cmyk {
  float c = 0, m = 0, y = 0, k = 0;
};
struct UnknownColor {};

struct Color {
  std::variant<Gray, Rgb, Cmyk, UnknownColor> value = Gray{0};

  Color() = default;
  Color(Gray v) : value(v) {}
  Color(Rgb v) : value(v) {}
  Color(Cmyk v) : value(v) {}
  Color(UnknownColor v) : value(v) {}

  std::array<std::uint8_t, 3> to_rgb8() const;
  std::string to_css_hex() const;
  bool operator==(const Color& o) const;
};

// Inline: styles are compared glyph by glyph when lines are built and runs are styled.
inline bool Color::operator==(const Color& o) const {
  if (value.index() != o.value.index()) return false;
  if (auto* a = std::get_if<Gray>(&value)) return a->g == std::get<Gray>(o.value).g;
  if (auto* a = std::get_if<Rgb>(&value)) {
    const auto& b = std::get<Rgb>(o.value);
    return a->r == b.r && a->g == b.g && a->b == b.b;
  }
  if (auto* a = std::get_if<Cmyk>(&value)) {
    const auto& b = std::get<Cmyk>(o.value);
    return a->c == b.c && a->m == b.m && a->y == b.y && a->k == b.k;
  }
  return true;  // Unknown equals Unknown
}

// Text rendering mode (Tr operand).
enum class RenderMode : std::uint8_t {
  Fill = 0,
  Stroke = 1,
  FillStroke = 2,
  Invisible = 3,
  FillClip = 4,
  StrokeClip = 5,
  FillStrokeClip = 6,
  Clip = 7,
};

// A font's resource name as the glyphs shown in it carry it. The glyphs of one font on a
// page share one immutable string: copying a name copies a pointer, and two names from
// the same source compare by their pointers before their characters.
class FontName {
 public:
  FontName() = default;
  FontName(std::string_view name) : name_(std::make_shared<const std::string>(name)) {}
  FontName(const std::string& name) : FontName(std::string_view(name)) {}
  FontName(const char* name) : FontName(std::string_view(name)) {}

  const std::string& str() const { return name_ ? *name_ : empty_name(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  int compare(const FontName& o) const { return name_ == o.name_ ? 0 : str().compare(o.str()); }
  // The very same name (one string shared), which is then also an equal one.
  bool same(const FontName& o) const { return name_ == o.name_; }

  friend bool operator==(const FontName& a, const FontName& b) {
    return a.name_ == b.name_ || a.str() == b.str();
  }
  friend bool operator==(const FontName& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const FontName& a, const char* b) { return a.str() == b; }
  friend bool operator==(const FontName& a, const std::string& b) { return a.str() == b; }

 private:
  static const std::string& empty_name();
  std::shared_ptr<const std::string> name_;  // none: the empty name
};

// How a glyph was shown.
struct Style {
  FontName font;  // resource name, qualified with the form path (Fm0/F1)
  double size = 0;   // effective type size in page space
  Color color;
  RenderMode render_mode = RenderMode::Fill;

  // Whether two runs in these styles may be joined into one styled run.
  bool merges_with(const Style& other) const;
};

// One shown character code.
struct Glyph {
  Style style;
  double x = 0;
  double y = 0;
  double width = 0;  // page-space advance, never negative
  std::uint32_t code = 0;
  std::uint8_t rotation = 0;  // quarter turns counter-clockwise of the baseline
};

enum class FontDecoding : std::uint8_t { HasToUnicode, HasEncoding, Neither };

// Summary of one font dictionary.
struct FontInfo {
  std::string name;
  std::string subtype;
  std::optional<std::string> base_font;
  std::optional<std::string> encoding;
  FontDecoding decoding = FontDecoding::Neither;
};

// Geometry of one page as the page tree gives it.
struct PageInfo {
  Rect media_box{0, 0, 595.276, 841.89};
  std::uint32_t number = 0;
  std::uint8_t rotation = 0;  // quarter turns clockwise
};

// A form XObject copied out of the file: qualified name, decoded content, /Matrix. A form
// object reachable under several names is copied once, under the first name found.
struct RawForm {
  std::string name;
  Bytes content;
  std::array<double, 6> matrix{1, 0, 0, 1, 0, 0};
  // The form's own /Resources, as an index into its page's resource dictionaries; absent
  // when it has none and uses those of whatever draws it.
  std::optional<std::uint32_t> resources = std::nullopt;
};

// What the names of one resource dictionary stand for, so that a Do or Tf resolves where it
// stands. Entries are sorted by name.
struct RawResources {
  static constexpr std::uint32_t kNotForm = 0xFFFFFFFF;
  std::string font_prefix;  // the fonts defined here are named font_prefix + key ("Fm0/F1")
  std::vector<std::pair<std::string, std::uint32_t>> xobjects;  // name -> form, or kNotForm
  std::vector<std::string> fonts;
};

// A page's form XObjects, each object once, and the resource dictionaries that name them:
// `resources[0]` is the page's own.
struct PageForms {
  std::vector<RawForm> forms;
  std::vector<RawResources> resources;
  // Some form content is missing: a stream ended early, or the page's cap on the number
  // of forms or on their decoded size was reached.
  bool truncated = false;
};

// One (first, last, width) entry of a composite font's /W array.
struct CidWidth {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  double width = 0;
};

// A stream object of the file by number and generation, to be read later.
struct StreamRef {
  std::uint32_t number = 0;
  std::uint32_t generation = 0;
};

// Everything the font model needs from one font dictionary, copied out of the file.
struct RawFont {
  FontInfo info;
  // Set when the font was read whole from a font object: that object under the same name
  // yields this same font on every later page, which may then hand it out as `reused`.
  std::optional<std::uint32_t> reuse_id;
  // Only `info` and `reuse_id` were copied out: the caller holds that font already.
  bool reused = false;
  std::vector<double> widths;
  std::vector<CidWidth> cid_widths;
  std::vector<std::pair<std::uint8_t, std::string>> differences;
  SharedBytes to_unicode;
  std::optional<std::string> base_encoding;
  SharedBytes font_file3;
  SharedBytes font_file2;
  SharedBytes cid_to_gid_map;
  SharedBytes truetype_program;  // simple TrueType fonts: decoded /FontFile2
  // Instead of truetype_program, when its reading was left to the caller (Pdf::font_program).
  std::optional<StreamRef> deferred_program;
  // Type 3 fonts: /FontMatrix, which maps glyph space (their widths) to text space.
  std::optional<std::array<double, 6>> font_matrix;
  double missing_width = 0;
  double default_width = 1000;
  std::uint32_t first_char = 0;
};

// Colour-space classification of an image XObject.
enum class ImageColorSpace : std::uint8_t { Gray, Rgb, Cmyk, Indexed, Unresolved };

// Limits on image data, so that a few kilobytes inflating to gigabytes, or one large stream
// listed under many names, cannot take unbounded memory or time. A 600 dpi A3 colour scan
// needs about 200 MiB of samples, so no real image comes near the per-image limit.
// The decoded sample bytes one image may need (its stream data, or the samples it expands to).
inline constexpr std::size_t kMaxImageSampleBytes = std::size_t{256} << 20;
// The image data one page's resources may copy out in all; later images are left undecoded.
inline constexpr std::size_t kMaxPageImageBytes = std::size_t{512} << 20;

// How far the access layer could take an image's stream data.
enum class ImageData : std::uint8_t {
  Complete,   // decoded through every general-purpose filter (or nothing to decode)
  Damaged,    // decoding stopped at damage in the stream: data holds what came out before it
  Undecoded,  // a filter could not be undone: data holds the stored bytes
  OverLimit,  // not read: the image or the page's images would pass the limits above
};

// One image XObject of a page's resources, copied out of the file.
struct RawImage {
  std::string name;                  // resource name
  std::vector<std::string> filters;  // /Filter names, in order
  Bytes data;  // stored bytes when the last filter is an image codec, else decoded data
  std::optional<std::pair<Bytes, ImageColorSpace>> palette;  // indexed: lookup and base
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_mask = false;  // /SMask or /Mask present
  ImageColorSpace color_space = ImageColorSpace::Unresolved;
  std::uint8_t bits_per_component = 8;
  ImageData data_state = ImageData::Complete;
};

// One element of a document's structure tree, flattened.
struct StructElement {
  std::string kind;                   // /S after role mapping (P, H1, TD, ...)
  std::vector<std::uint32_t> mcids;   // the element's own marked content, in /K order
  std::optional<std::uint32_t> page;  // 1-based, from /Pg or the nearest ancestor's
  std::uint64_t depth = 0;            // the root is 0
};

// A document's structure tree in pre-order; empty for an untagged document.
struct RawStructure {
  std::vector<StructElement> elements;
  bool marked = false;  // /MarkInfo /Marked true
};

// The width lookup the content interpreter is given: a code's advance in text space
// for a font size of 1 (glyph units / 1000). The page's FontMap implements it.
class GlyphWidths {
 public:
  virtual ~GlyphWidths() = default;
  virtual double width(std::string_view font, std::uint32_t code) const = 0;

  // A font's widths laid out for a caller showing many of its glyphs: for every code from
  // `first` to `first + units.size() - 1`, width(font, code) is exactly
  // units[code - first] * scale / 1000. Codes outside it (and fonts without one) are asked
  // of width(). The table stays valid as long as this object does.
  struct Table {
    std::span<const double> units;
    std::uint32_t first = 0;
    double scale = 1;
  };
  virtual Table width_table(std::string_view /*font*/) const { return {}; }
};

// Character classes shared by decoding, line building and assessment.

// Right-to-left scripts: Hebrew to NKo, Samaritan to Arabic Extended-A, presentation forms.
inline bool is_rtl_char(char32_t c) {
  return (c >= 0x0590 && c <= 0x07BF) || (c >= 0x0860 && c <= 0x08FF) ||
         (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

// Arabic presentation forms A and B, which NFKC folds to base letters. Written without
// branches, so that a loop counting them can look at several characters at once.
inline bool is_presentation_form(char32_t c) {
  return (c - 0xFB50u <= 0xFDFFu - 0xFB50u) | (c - 0xFE70u <= 0xFEFFu - 0xFE70u);
}

// Combining marks that stay with a letter: Latin combining diacritics, Arabic harakat,
// Quranic marks and the isolated haraka forms.
inline bool is_mark_char(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 ||
         (c >= 0x06D6 && c <= 0x06ED) || (c >= 0x08D3 && c <= 0x08FF) ||
         (c >= 0xFE70 && c <= 0xFE7F);
}

// The zero of each digit set, by set number.
inline constexpr std::array<char32_t, 3> kDigitZero = {U'0', 0x0660, 0x06F0};

// The digit set of c (0 ASCII, 1 Arabic-Indic, 2 extended Arabic-Indic), or -1.
inline int digit_set(char32_t c) {
  if (c >= U'0' && c <= U'9') return 0;
  if (c >= 0x0660 && c <= 0x0669) return 1;
  if (c >= 0x06F0 && c <= 0x06F9) return 2;
  return -1;
}

// append_utf8 for any value; append_utf8 itself writes ASCII and two-byte characters (Arabic)
// inline.
void append_utf8_any(std::string& out, char32_t c);

// Appends the UTF-8 encoding of a scalar value (invalid values become U+FFFD).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | (c >> 6)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    out.append(bytes, 2);
  } else {
    append_utf8_any(out, c);
  }
}

// The longest UTF-8 encoding of one scalar value.
inline constexpr std::size_t kMaxUtf8Bytes = 4;

// Writes the UTF-8 encoding of a scalar value at `w`, which has room for kMaxUtf8Bytes, and
// returns the end of what it wrote; an invalid value becomes U+FFFD, as in append_utf8.
// For a caller that sizes its buffer once rather than checking the room per byte.
inline char* put_utf8(char* w, char32_t c) {
  if (c < 0x80) {
    *w++ = static_cast<char>(c);
    return w;
  }
  if (c < 0x800) {
    *w++ = static_cast<char>(0xC0 | (c >> 6));
    *w++ = static_cast<char>(0x80 | (c & 0x3F));
    return w;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (c >> 12));
  } else {
    *w++ = static_cast<char>(0xF0 | (c >> 18));
    *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  }
  *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  *w++ = static_cast<char>(0x80 | (c & 0x3F));
  return w;
}

// next_utf8 for any sequence; next_utf8 itself reads ASCII and two-byte sequences (Arabic)
// inline, as they make up nearly all text.
char32_t next_utf8_any(std::string_view s, std::size_t& i);

// The scalar value of the UTF-8 sequence at s[i], advancing i past it; an ill-formed
// sequence reads as one U+FFFD (its maximal subpart consumed).
inline char32_t next_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size()) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 >= 0x80 && b1 <= 0xBF) {
      i += 2;
      return (char32_t(b0 & 0x1F) << 6) | char32_t(b1 & 0x3F);
    }
  }
  return next_utf8_any(s, i);
}

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
// The UTF-16 code units ICU works in; a character beyond the first plane becomes a
// surrogate pair.
std::u16string u32_to_utf16(std::u32string_view s);

// Big-endian UTF-16 code units as UTF-8; a trailing odd byte is ignored and an unpaired
// surrogate becomes U+FFFD. (ToUnicode destinations and PDF text strings are written so.)
std::string utf16be_to_string(std::span<const std::uint8_t> bytes);

// Where the PDF literal string opened by the `(` at s[open] closes: the index of its
// balancing `)` (parentheses nest, a backslash escapes the byte after it), or at least
// s.size() when it is still open at the end. Content streams, CMaps and the file scan of a
// damaged document all read strings so.
inline std::size_t literal_string_end(std::string_view s, std::size_t open) {
  std::size_t j = open + 1;
  int depth = 1;
  for (; j < s.size(); ++j) {
    const char ch = s[j];
    if (ch == '\\') {
      ++j;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')' && --depth == 0) {
      break;
    }
  }
  return j;
}

// Bytes read as UTF-8 with invalid sequences replaced by U+FFFD (how PDF names become text).
std::string lossy_utf8(std::string_view bytes);
// The same into `out`, replacing what it held (its buffer is kept).
void assign_lossy_utf8(std::string_view bytes, std::string& out);

}  // namespace velko
