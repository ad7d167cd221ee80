#include "font.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>

#include "cff.h"

namespace velko {

namespace {

// arabic_letter() answers are kept per thread in a direct-mapped table of this many slots
// (a power of two): lines ask it for every glyph's character, and a document uses a few
// hundred characters at most.
constexpr std::size_t kLetterMemoSlots = 512;
static_assert((kLetterMemoSlots & (kLetterMemoSlots - 1)) == 0);

// A ToUnicode map is distrusted when the embedded program's own character map disagrees
// with it on more than this share of the codes both name (at least kMinWitnessedCodes of
// them), or names a different Arabic letter (or a space for one) at least
// kMinSeriousContradictions times.
constexpr std::size_t kMinWitnessedCodes = 8;
constexpr double kMaxDisagreeingShare = 0.3333333333333333;
constexpr std::size_t kMinSeriousContradictions = 3;

// What a byte is to the CMap lexer, looked up once per byte of the program: the
// white-space and delimiter tests and the hexadecimal digit's value (-1: not a digit).
struct CMapByteClass {
  std::array<bool, 256> space{};
  std::array<bool, 256> delimiter{};
  std::array<std::int8_t, 256> hex{};
};

constexpr CMapByteClass make_cmap_byte_class() {
  CMapByteClass c;
  for (int b = 0; b < 256; ++b) {
    c.space[b] = b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
    c.delimiter[b] = c.space[b] || b == '%' || b == '(' || b == ')' || b == '<' || b == '>' ||
                     b == '[' || b == ']';
    c.hex[b] = b >= '0' && b <= '9'   ? std::int8_t(b - '0')
               : b >= 'a' && b <= 'f' ? std::int8_t(b - 'a' + 10)
               : b >= 'A' && b <= 'F' ? std::int8_t(b - 'A' + 10)
                                      : std::int8_t(-1);
  }
  return c;
}

constexpr CMapByteClass kCMapByte = make_cmap_byte_class();

bool is_cmap_space(std::uint8_t b) { return kCMapByte.space[b]; }
bool is_cmap_delimiter(std::uint8_t b) { return kCMapByte.delimiter[b]; }

// A source string's code: its first four bytes, big-endian (empty: 0).
std::uint32_t code_of(const Bytes& b) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < b.size() && i < 4; ++i) v = v << 8 | b[i];
  return v;
}

bool is_scalar(std::uint64_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

// Decodes the last UTF-8 character of s (which is valid UTF-8): start index and value.
std::pair<std::size_t, char32_t> last_char(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (std::uint8_t(s[i]) & 0xC0) == 0x80) --i;
  std::size_t at = i;
  return {i, next_utf8(s, at)};
}

bool is_separator(char32_t c) {
  return c == 0x002C || c == 0x002E || c == 0x02D9 || c == 0x060C || c == 0x066B || c == 0x066C;
}

bool is_mirrored(char32_t c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}':
    case 0x00AB: case 0x00BB: case 0x2039: case 0x203A: case 0xFD3E: case 0xFD3F:
      return true;
    default:
      return false;
  }
}

// The value of a decimal digit in the ASCII, Arabic-Indic or extended Arabic-Indic set.
std::optional<int> digit_value(char32_t c) {
  const int set = digit_set(c);
  if (set < 0) return std::nullopt;
  return int(c - kDigitZero[static_cast<std::size_t>(set)]);
}

// The single character of a UTF-8 text, or nothing if it has zero or several.
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  std::size_t i = 0;
  const char32_t c = next_utf8(s, i);
  if (i != s.size()) return std::nullopt;
  return c;
}

std::string to_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

const icu::Normalizer2* nfkc_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
    return U_SUCCESS(err) ? n : nullptr;
  }();
  return instance;
}

std::u32string nfkc_char(char32_t c) {
  const icu::Normalizer2* n = nfkc_instance();
  // Most characters are unchanged by NFKC on their own; skip the string round trip.
  if (n == nullptr || n->isInert(UChar32(c))) return std::u32string(1, c);
  return nfkc(std::u32string_view(&c, 1));
}

bool same_group(char32_t a, char32_t b) {
  auto ga = variant_group(a);
  return ga && ga == variant_group(b);
}

// Whether a ToUnicode character t and the embedded program's character g tell the same
// story: same letter, letter variants, the same digit in another script, or the Latin
// and Arabic forms of a decimal or thousands separator.
bool agree(char32_t t, char32_t g) {
  if (same_letter_after_nfkc(t, g)) return true;
  if (same_group(t, g)) return true;
  auto dt = digit_value(t), dg = digit_value(g);
  if (dt && dg && *dt == *dg) return true;
  return (t == 0x2C && g == 0x66C) || (t == 0x66C && g == 0x2C) || (t == 0x2E && g == 0x66B) ||
         (t == 0x66B && g == 0x2E);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE); }

// The resolved ranges when the /W entries that cover anything come in ascending order
// without overlapping, as producers write them: each keeps its own width, and neighbours
// of one width join. Nothing when entries overlap or go back (the sweep decides those).
std::optional<std::vector<CidWidth>> ordered_cid_widths(const std::vector<CidWidth>& entries) {
  std::vector<CidWidth> out;
  out.reserve(entries.size());
  std::uint64_t next_free = 0;  // the first code after the last entry kept
  for (const CidWidth& e : entries) {
    if (e.first > e.last) continue;
    if (e.first < next_free) return std::nullopt;
    if (!out.empty() && out.back().last + std::uint64_t(1) == e.first && out.back().width == e.width) {
      out.back().last = e.last;
    } else {
      out.push_back(e);
    }
    next_free = std::uint64_t(e.last) + 1;
  }
  return out;
}

// Sweeps the /W entries' boundaries; each elementary span takes the width of the first
// entry (lowest index) that covers it. O(n log n), then merged into maximal ranges.
std::vector<CidWidth> resolve_cid_widths(const std::vector<CidWidth>& entries) {
  std::vector<CidWidth> out;
  if (entries.empty()) return out;
  if (auto ordered = ordered_cid_widths(entries)) return std::move(*ordered);
  struct Event {
    std::uint64_t at;
    bool open;
    std::size_t index;
  };
  std::vector<Event> events;
  events.reserve(entries.size() * 2);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first > entries[i].last) continue;
    events.push_back({entries[i].first, true, i});
    events.push_back({std::uint64_t(entries[i].last) + 1, false, i});
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });
  std::set<std::size_t> active;
  for (std::size_t k = 0; k < events.size();) {
    std::uint64_t at = events[k].at;
    for (; k < events.size() && events[k].at == at; ++k) {
      if (events[k].open) active.insert(events[k].index);
      else active.erase(events[k].index);
    }
    if (active.empty() || k == events.size()) continue;
    std::uint64_t next = events[k].at;  // the span [at, next) has one winner
    const CidWidth& win = entries[*active.begin()];
    if (!out.empty() && out.back().last + std::uint64_t(1) == at && out.back().width == win.width) {
      out.back().last = std::uint32_t(next - 1);
    } else {
      out.push_back(CidWidth{std::uint32_t(at), std::uint32_t(next - 1), win.width});
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CMap

namespace {

// Appends the bytes that the hexadecimal digits of `data` spell, from `from` up to the
// first `stop` byte or the end: other bytes are dropped and an odd last digit gets a 0.
// Returns where it stopped.
std::size_t append_hex_digits(std::span<const std::uint8_t> data, std::size_t from, int stop,
                              Bytes& out) {
  int high = -1;
  std::size_t i = from;
  for (; i < data.size() && data[i] != stop; ++i) {
    const int v = kCMapByte.hex[data[i]];
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(std::uint8_t(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(std::uint8_t(high << 4));
  return i;
}

// hex_bytes into `out`, which is cleared first (its buffer is kept).
void assign_hex_bytes(std::string_view digits, Bytes& out) {
  out.clear();
  out.reserve(digits.size() / 2 + 1);
  constexpr int kNoStop = -1;  // no byte equals it
  append_hex_digits({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}, 0,
                    kNoStop, out);
}

}  // namespace

Bytes hex_bytes(std::string_view digits) {
  Bytes out;
  assign_hex_bytes(digits, out);
  return out;
}

namespace {

// Produces the tokens of a CMap program one at a time, so that parsing needs memory for
// a few tokens of look-ahead rather than for the whole token list.
class CMapLexer {
 public:
  explicit CMapLexer(std::span<const std::uint8_t> data) : d_(data) {}

  // Reads the next token into `t`, reusing its buffers (a map has thousands of tokens);
  // false at the end of the data.
  bool next(Token& t) {
    t.hex.clear();
    t.word.clear();
    const std::size_t n = d_.size();
    while (i_ < n) {
      std::uint8_t b = d_[i_];
      if (is_cmap_space(b)) {
        ++i_;
      } else if (b == '%') {
        while (i_ < n && d_[i_] != '\n') ++i_;
      } else if (b == '(') {
        skip_literal_string();
      } else if (b == '<') {
        if (i_ + 1 < n && d_[i_ + 1] == '<') {
          i_ += 2;
          return word(t, "<<");
        }
        // Digits are decoded as the closing '>' is looked for (as hex_bytes decodes them).
        t.kind = Token::Kind::Hex;
        const std::size_t end = append_hex_digits(d_, i_ + 1, '>', t.hex);
        i_ = end < n ? end + 1 : n;
        return true;
      } else if (b == '>') {
        i_ += (i_ + 1 < n && d_[i_ + 1] == '>') ? 2 : 1;
      } else if (b == '[' || b == ']') {
        ++i_;
        t.kind = b == '[' ? Token::Kind::ArrayOpen : Token::Kind::ArrayClose;
        return true;
      } else if (b == ')') {
        ++i_;  // a stray closer starts nothing
      } else {
        std::size_t start = i_;
        while (i_ < n && !is_cmap_delimiter(d_[i_])) ++i_;
        return word(t, text(start, i_));
      }
    }
    return false;
  }

 private:
  // A PostScript string: nested parentheses balance, a backslash escapes the next byte.
  void skip_literal_string() {
    const std::size_t end = literal_string_end(text(0, d_.size()), i_);
    i_ = end < d_.size() ? end + 1 : d_.size();
  }

  std::string_view text(std::size_t start, std::size_t end) const {
    return {reinterpret_cast<const char*>(d_.data()) + start, end - start};
  }
  // A word token: its bytes as lossy UTF-8.
  static bool word(Token& t, std::string_view run) {
    t.kind = Token::Kind::Word;
    assign_lossy_utf8(run, t.word);
    return true;
  }

  std::span<const std::uint8_t> d_;
  std::size_t i_ = 0;
};

// The lexer with a look-ahead window of kLookahead tokens, kept in a ring whose tokens
// are refilled in place. Pointers returned by peek() stay valid until the token they point
// to is consumed.
class TokenStream {
 public:
  // The parser looks at most three tokens ahead (a bfrange entry); the ring holds four so
  // that its positions wrap with a mask.
  static constexpr std::size_t kLookahead = 4;
  static_assert((kLookahead & (kLookahead - 1)) == 0);

  explicit TokenStream(std::span<const std::uint8_t> data) : lexer_(data) {}

  // The k-th token ahead (k < kLookahead), or null past the end of the data.
  const Token* peek(std::size_t k) {
    while (count_ <= k) {
      if (!lexer_.next(ring_[(head_ + count_) & (kLookahead - 1)])) return nullptr;
      ++count_;
    }
    return &ring_[(head_ + k) & (kLookahead - 1)];
  }
  void advance(std::size_t k) {
    for (; k > 0; --k) {
      if (count_ > 0) {
        head_ = (head_ + 1) & (kLookahead - 1);
        --count_;
      } else if (!lexer_.next(skipped_)) {
        return;
      }
    }
  }

 private:
  CMapLexer lexer_;
  std::array<Token, kLookahead> ring_;
  Token skipped_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

bool is_word(const Token* t, std::string_view w) {
  return t != nullptr && t->kind == Token::Kind::Word && t->word == w;
}
bool is_hex(const Token* t) { return t != nullptr && t->kind == Token::Kind::Hex; }

}  // namespace

std::vector<Token> cmap_tokens(std::span<const std::uint8_t> data) {
  std::vector<Token> tokens;
  CMapLexer lexer(data);
  Token t;
  while (lexer.next(t)) tokens.push_back(t);
  return tokens;
}

CMap CMap::parse(std::span<const std::uint8_t> data) {
  CMap cmap;
  TokenStream ts(data);
  while (const Token* t = ts.peek(0)) {
    if (is_word(t, "beginbfchar")) {
      ts.advance(1);
      while (const Token* a = ts.peek(0)) {
        const Token* b = ts.peek(1);
        if (is_hex(a) && is_hex(b)) {
          cmap.chars[code_of(a->hex)] = utf16be_to_string(b->hex);
          ts.advance(2);
        } else {
          bool end = is_word(a, "endbfchar");
          ts.advance(1);
          if (end) break;
        }
      }
    } else if (is_word(t, "beginbfrange")) {
      ts.advance(1);
      while (const Token* a = ts.peek(0)) {
        if (is_word(a, "endbfrange")) {
          ts.advance(1);
          break;
        }
        const Token* b = ts.peek(1);
        if (!(is_hex(a) && is_hex(b))) {
          ts.advance(1);
          continue;
        }
        std::uint32_t lo = code_of(a->hex), hi = code_of(b->hex);
        const Token* third = ts.peek(2);
        if (third == nullptr) break;  // the section ends with the tokens
        if (third->kind == Token::Kind::ArrayOpen) {
          ts.advance(3);
          std::vector<std::string> list;
          while (const Token* e = ts.peek(0)) {
            if (e->kind == Token::Kind::ArrayClose) break;
            if (e->kind == Token::Kind::Hex) list.push_back(utf16be_to_string(e->hex));
            ts.advance(1);
          }
          ts.advance(1);  // the ArrayClose, if any
          cmap.ranges.push_back(BfRange{std::move(list), lo, hi});
        } else if (third->kind == Token::Kind::Hex) {
          cmap.ranges.push_back(BfRange{utf16be_to_string(third->hex), lo, hi});
          ts.advance(3);
        } else {
          ts.advance(2);
        }
      }
    } else if (is_word(t, "begincodespacerange")) {
      // Code widths come from the font's subtype, so the ranges are not needed. Without
      // the closing keyword everything after is passed over with them.
      ts.advance(1);
      while (const Token* a = ts.peek(0)) {
        bool end = is_word(a, "endcodespacerange");
        ts.advance(1);
        if (end) break;
      }
    } else {
      ts.advance(1);
    }
  }
  cmap.index_ranges();
  return cmap;
}

// Of the ranges that answer for a code, the narrowest wins, the first in file order among
// equally narrow ones. For well-formed CMaps (no overlaps) that is simply the one range
// holding the code; it matters for producers that write a range with a wrong end
// (Ghostscript has been seen writing <01ff><02ff><feec> for a single code), which would
// otherwise shadow every later, correct entry inside it. An array range answers only for
// the codes its list reaches, but competes with its declared width.
void CMap::index_ranges() {
  segments_.clear();
  struct Event {
    std::uint64_t at;
    bool open;
    std::uint32_t range;
  };
  std::vector<Event> events;
  events.reserve(2 * ranges.size());
  for (std::size_t i = 0; i < ranges.size() && i < 0xFFFFFFFFu; ++i) {
    const BfRange& r = ranges[i];
    if (r.lo > r.hi) continue;
    std::uint64_t last = r.hi;
    if (const auto* list = std::get_if<std::vector<std::string>>(&r.dst)) {
      if (list->empty()) continue;
      last = std::min<std::uint64_t>(last, std::uint64_t(r.lo) + list->size() - 1);
    }
    events.push_back({r.lo, true, std::uint32_t(i)});
    events.push_back({last + 1, false, std::uint32_t(i)});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  // Ranges covering the current run of codes, narrowest (then earliest) first.
  std::set<std::pair<std::uint32_t, std::uint32_t>> active;
  for (std::size_t k = 0; k < events.size();) {
    const std::uint64_t at = events[k].at;
    for (; k < events.size() && events[k].at == at; ++k) {
      const BfRange& r = ranges[events[k].range];
      const std::pair<std::uint32_t, std::uint32_t> key{r.hi - r.lo, events[k].range};
      if (events[k].open) {
        active.insert(key);
      } else {
        active.erase(key);
      }
    }
    if (active.empty() || k == events.size()) continue;
    const std::uint64_t next = events[k].at;  // the run [at, next) has one answer
    const std::uint32_t win = active.begin()->second;
    if (!segments_.empty() && segments_.back().range == win &&
        std::uint64_t(segments_.back().last) + 1 == at) {
      segments_.back().last = std::uint32_t(next - 1);
    } else {
      segments_.push_back({std::uint32_t(at), std::uint32_t(next - 1), win});
    }
  }
  indexed_ = true;
  indexed_ranges_ = ranges.size();
}

const BfRange* CMap::answering_range(std::uint32_t code) const {
  if (indexed_ && indexed_ranges_ == ranges.size()) {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), code,
                               [](std::uint32_t c, const Segment& s) { return c < s.first; });
    if (it == segments_.begin() || code > std::prev(it)->last) return nullptr;
    return &ranges[std::prev(it)->range];
  }
  const BfRange* best = nullptr;
  for (const BfRange& r : ranges) {
    if (code < r.lo || code > r.hi) continue;
    if (const auto* list = std::get_if<std::vector<std::string>>(&r.dst)) {
      if (code - r.lo >= list->size()) continue;  // this range has no text for the code
    }
    if (best == nullptr || r.hi - r.lo < best->hi - best->lo) best = &r;
    if (r.lo == r.hi) break;  // nothing is narrower than a single code
  }
  return best;
}

std::optional<std::string_view> CMap::get(std::uint32_t code, std::string& scratch) const {
  if (!chars.empty()) {
    if (auto it = chars.find(code); it != chars.end()) return it->second;
  }
  const BfRange* best = answering_range(code);
  if (best == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&best->dst)) {
    if (code == best->lo || text->empty()) return *text;
    auto [at, last] = last_char(*text);
    std::uint64_t shifted = std::uint64_t(last) + (code - best->lo);
    if (!is_scalar(shifted)) return *text;
    scratch.assign(*text, 0, at);
    append_utf8(scratch, char32_t(shifted));
    return scratch;
  }
  return std::get<std::vector<std::string>>(best->dst)[code - best->lo];
}

namespace {

// A looked-up text as a string of its own: text worked out into `scratch` is taken from it,
// a view of stored text is copied.
std::optional<std::string> owned(std::optional<std::string_view> text, std::string& scratch) {
  if (!text) return std::nullopt;
  if (text->data() == scratch.data()) return std::optional<std::string>(std::move(scratch));
  return std::optional<std::string>(std::in_place, text->data(), text->size());
}

}  // namespace

std::optional<std::string> CMap::get(std::uint32_t code) const {
  std::string scratch;
  return owned(get(code, scratch), scratch);
}

// ---------------------------------------------------------------------------------------
// Character functions

std::u32string nfkc(std::u32string_view s) {
  const icu::Normalizer2* n = nfkc_instance();
  if (n == nullptr) return std::u32string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(s.data()), std::int32_t(s.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(in, err);
  if (U_FAILURE(err)) return std::u32string(s);
  std::u32string result(std::size_t(out.countChar32()), U'\0');
  err = U_ZERO_ERROR;
  out.toUTF32(reinterpret_cast<UChar32*>(result.data()), std::int32_t(result.size()), err);
  return result;
}

namespace {

std::optional<char32_t> normalised_arabic_letter(char32_t c) {
  std::u32string n = nfkc_char(c);
  if (n.size() != 1) return std::nullopt;
  char32_t l = n[0];
  if ((l >= 0x621 && l <= 0x63A) || (l >= 0x641 && l <= 0x64A)) return l;
  return std::nullopt;
}

}  // namespace

std::optional<char32_t> arabic_letter(char32_t c) {
  // Presentation forms decompose, and their normalisation costs a string round trip
  // through the library each time; a character's answer is worked out once per thread
  // (until another character takes its slot).
  struct Slot {
    char32_t c = 0xFFFFFFFF;  // no character: codes stop at U+10FFFF
    char32_t letter = 0;      // 0: not a letter
  };
  thread_local std::array<Slot, kLetterMemoSlots> memo;
  if (c > 0x10FFFF) return normalised_arabic_letter(c);
  Slot& slot = memo[(std::uint32_t(c) * 0x9E3779B1u) >> 23 & (kLetterMemoSlots - 1)];
  if (slot.c != c) slot = {c, normalised_arabic_letter(c).value_or(0)};
  if (slot.letter == 0) return std::nullopt;
  return slot.letter;
}

std::optional<char32_t> variant_group(char32_t c) {
  std::u32string n = nfkc_char(c);
  if (n.size() != 1) return std::nullopt;
  switch (n[0]) {
    case 0x0643: case 0x06A9:
      return char32_t(0x0643);
    case 0x0647: case 0x06BE: case 0x06C1: case 0x06D5:
      return char32_t(0x0647);
    case 0x0649: case 0x064A: case 0x06CC:
      return char32_t(0x064A);
    default:
      return std::nullopt;
  }
}

bool same_letter_after_nfkc(char32_t a, char32_t b) {
  return a == b || nfkc_char(a) == nfkc_char(b);
}

namespace {

// Calls fn(code, g) for every code whose glyph the embedded program's character map names
// as character g: without a CIDToGID map the glyph id is the code.
template <typename Fn>
void for_each_witness(const GlyphUnicode& glyph_unicode,
                      const std::optional<std::vector<std::uint16_t>>& cid_to_gid, Fn fn) {
  // A program without a character map witnesses nothing; OCR layers pair such a program
  // with a map of all 65,536 codes, not worth walking for no answer.
  if (glyph_unicode.empty()) return;
  if (!cid_to_gid) {
    glyph_unicode.for_each([&](std::uint16_t glyph, char32_t g) { fn(std::uint32_t(glyph), g); });
    return;
  }
  for (std::size_t i = 0; i < cid_to_gid->size(); ++i) {
    if (auto g = glyph_unicode.get((*cid_to_gid)[i])) fn(std::uint32_t(i), *g);
  }
}

// Whether the ToUnicode character t for a glyph the font's own program shows as g is
// plainly wrong: g is an Arabic letter or a digit, and t does not agree with it (another
// letter of another group, a digit of another value, a space, any other character).
bool contradicts(char32_t t, char32_t g) {
  if (agree(t, g)) return false;
  return digit_value(g).has_value() || arabic_letter(g).has_value();
}

// Codes of a font whose ToUnicode map is trusted on the whole but contradicted for some
// glyphs by the font's own program (its character map or, in a simple font's embedded CFF
// program, its glyph names): those glyphs take the program's character. A re-distilled
// file's rebuilt map can be wrong for a few letters (alef as an apostrophe, waw as a J).
void witness_repairs(const Font& f, std::unordered_map<std::uint32_t, std::string>& repairs) {
  if (f.to_unicode.empty()) return;
  std::string scratch;
  auto check = [&](std::uint32_t code, char32_t g) {
    if (is_mirrored(g) || repairs.count(code)) return;
    auto text = f.to_unicode.get(code, scratch);
    if (!text) return;
    auto t = single_char(*text);
    if (t && contradicts(*t, g)) repairs[code] = to_utf8(g);
  };
  for_each_witness(f.glyph_unicode, f.cid_to_gid, check);
  for (const auto& [code, name] : f.cff_names) {
    auto named = glyph_name_to_string(name);
    if (!named) continue;
    if (auto g = single_char(*named)) check(code, *g);
  }
}

}  // namespace

bool to_unicode_is_untrustworthy(const CMap& to_unicode, const GlyphUnicode& glyph_unicode,
                                 const std::optional<std::vector<std::uint16_t>>& cid_to_gid) {
  if (to_unicode.empty() || glyph_unicode.empty()) return false;
  std::size_t compared = 0, mismatched = 0, serious = 0;
  std::string scratch;
  for_each_witness(glyph_unicode, cid_to_gid, [&](std::uint32_t code, char32_t g) {
    auto text = to_unicode.get(code, scratch);
    if (!text || is_mirrored(g)) return;
    auto t = single_char(*text);
    if (!t) return;
    ++compared;
    if (agree(*t, g)) return;
    ++mismatched;
    auto lg = arabic_letter(g);
    if (!lg) return;
    if (is_white_space(*t)) {
      ++serious;
    } else if (auto lt = arabic_letter(*t); lt && *lt != *lg) {
      ++serious;
    }
  });
  if (compared < kMinWitnessedCodes) return false;
  return double(mismatched) > double(compared) * kMaxDisagreeingShare ||
         serious >= kMinSeriousContradictions;
}

// ---------------------------------------------------------------------------------------
// Font

namespace {

// decode() of every one-byte code of a simple font into its decode_table, which must be
// empty while it is worked out (decode() reads the table first).
void fill_decode_table(Font& f) {
  std::vector<std::optional<std::string>> table(256);
  std::string scratch;
  for (std::uint32_t code = 0; code < 256; ++code) {
    if (auto text = f.decode(code, scratch)) {
      table[code].emplace(*text);
    } else {
      f.undecoded_codes.set(code);
    }
  }
  f.decode_table = std::move(table);
}

}  // namespace

// LibreOffice justifies Arabic with kashida glyphs that its ToUnicode maps leave out; the
// program's outlines identify them. Only codes that nothing else decodes count, and they
// decode to U+0640 as a last resort. The program's tables are located once for all codes.
void mark_kashida_codes(Font& f, std::span<const std::uint8_t> program) {
  std::optional<TrueTypeTables> tables;
  std::array<std::uint16_t, 256> glyphs{};
  for (std::uint32_t code = 0; code < f.decode_table.size(); ++code) {
    if (f.decode_table[code]) continue;
    if (!tables) {
      tables.emplace(program);
      glyphs = simple_code_glyphs(*tables);
    }
    const std::uint16_t g = glyphs[code];
    if (g != 0 && is_baseline_bar(*tables, g)) {
      f.kashida_codes.set(code);
      f.undecoded_codes.reset(code);
      f.decode_table[code].emplace(to_utf8(0x0640));
    }
  }
}

Font Font::from_raw(RawFont raw) {
  Font f;
  f.name = std::move(raw.info.name);
  f.two_byte = raw.info.subtype == "Type0";
  if (raw.to_unicode) f.to_unicode = CMap::parse(*raw.to_unicode);
  if (!f.two_byte) {
    f.encoding = Encoding::make(raw.base_encoding, raw.differences);
    if (raw.font_file3) f.cff_names = glyph_names(*raw.font_file3);
  }

  // Separator repairs: a ToUnicode map often writes a Latin comma or full stop where the
  // font's own encoding says which separator the glyph really is (an Arabic comma, a
  // decimal separator); the encoding is the better witness for these few characters.
  if (!f.to_unicode.empty() && !f.two_byte) {
    std::string scratch;
    for (std::uint32_t code = 0; code < 256; ++code) {
      auto text = f.to_unicode.get(code, scratch);
      if (!text) continue;
      auto t = single_char(*text);
      if (!t || !is_separator(*t)) continue;
      auto second = f.encoding.decode(code);
      if (!second) {
        if (auto it = f.cff_names.find(code); it != f.cff_names.end())
          second = glyph_name_to_string(it->second);
      }
      if (!second) continue;
      auto s = single_char(*second);
      if (s && is_separator(*s) && *s != *t) f.overrides[code] = *second;
    }
  }

  if (raw.font_file2) f.glyph_unicode = velko::glyph_unicode(*raw.font_file2);
  if (raw.cid_to_gid_map) {
    const Bytes& m = *raw.cid_to_gid_map;
    std::vector<std::uint16_t> gids(m.size() / 2);
    for (std::size_t i = 0; i < gids.size(); ++i)
      gids[i] = std::uint16_t(m[2 * i] << 8 | m[2 * i + 1]);
    f.cid_to_gid = std::move(gids);
  }
  f.untrustworthy = to_unicode_is_untrustworthy(f.to_unicode, f.glyph_unicode, f.cid_to_gid);
  if (!f.untrustworthy) witness_repairs(f, f.overrides);
  if (!f.two_byte) {
    // Every source of text is in place but the kashida fallback, which only answers for
    // codes that decode to nothing: the table is worked out once, then completed by it.
    fill_decode_table(f);
    if (raw.truetype_program) {
      mark_kashida_codes(f, *raw.truetype_program);
    } else if (raw.deferred_program && f.undecoded_codes.any()) {
      f.pending_program = raw.deferred_program;
    }
  }
  f.widths = std::move(raw.widths);
  f.cid_widths = std::move(raw.cid_widths);
  f.cid_width_ranges = resolve_cid_widths(f.cid_widths);
  f.missing_width = raw.missing_width;
  f.default_width = raw.default_width;
  f.first_char = raw.first_char;
  if (f.two_byte && !f.cid_width_ranges.empty() &&
      f.cid_width_ranges.back().last < kMaxCidWidthTable) {
    // Composite fonts list widths by glyph, often thousands of entries: a table indexed by
    // code spares every glyph a binary search.
    f.cid_width_table.assign(f.cid_width_ranges.back().last + 1, f.default_width);
    for (const CidWidth& w : f.cid_width_ranges) {
      std::fill(f.cid_width_table.begin() + w.first, f.cid_width_table.begin() + w.last + 1, w.width);
    }
  }
  if (raw.font_matrix && std::isfinite((*raw.font_matrix)[0])) {
    // The horizontal displacement of a glyph of width w is w times the matrix's a.
    f.width_scale = (*raw.font_matrix)[0] * 1000;
  }
  return f;
}

double Font::glyph_width(std::uint32_t code) const {
  if (!two_byte) {
    if (first_char <= code && code - first_char < widths.size()) {
      return widths[code - first_char] * width_scale;
    }
    return missing_width * width_scale;
  }
  if (code < cid_width_table.size()) return cid_width_table[code];
  if (!cid_width_ranges.empty()) {
    auto it = std::upper_bound(cid_width_ranges.begin(), cid_width_ranges.end(), code,
                               [](std::uint32_t c, const CidWidth& w) { return c < w.first; });
    if (it != cid_width_ranges.begin() && code <= std::prev(it)->last) return std::prev(it)->width;
    return default_width;
  }
  for (const CidWidth& cw : cid_widths)
    if (cw.first <= code && code <= cw.last) return cw.width;
  return default_width;
}

std::optional<std::string_view> Font::decode(std::uint32_t code, std::string& scratch) const {
  if (code < decode_table.size()) {
    const std::optional<std::string>& known = decode_table[code];
    if (!known) return std::nullopt;
    return *known;
  }
  if (!overrides.empty()) {
    if (auto it = overrides.find(code); it != overrides.end()) return it->second;
  }
  auto character = [&scratch](char32_t c) -> std::string_view {
    scratch.clear();
    append_utf8(scratch, c);
    return scratch;
  };

  // The glyph id behind the code, when the embedded program can be consulted.
  std::optional<char32_t> program_char;
  if (!glyph_unicode.empty() && code <= 0xFFFF) {
    std::optional<std::uint16_t> glyph;
    if (!cid_to_gid) {
      glyph = std::uint16_t(code);
    } else if (code < cid_to_gid->size() && (*cid_to_gid)[code] != 0) {
      glyph = (*cid_to_gid)[code];
    }
    if (glyph) program_char = glyph_unicode.get(*glyph);
  }

  if (program_char) {
    char32_t g = *program_char;
    if (g == 0x0640) return character(g);
    if (untrustworthy && !is_mirrored(g)) {
      auto text = to_unicode.get(code, scratch);
      if (!text) return character(g);
      if (auto t = single_char(*text)) {
        // The ToUnicode map's choice among letter variants (keheh for kaf, Farsi yeh)
        // is kept: the program's map often names only the generic letter.
        if (!same_letter_after_nfkc(*t, g) && same_group(*t, g)) return text;
        return character(g);
      }
      // Several characters for one glyph: keep them when they spell out the ligature the
      // program names (lam + alef for U+FEFB).
      std::u32string nt = nfkc(utf8_to_u32(*text));
      std::u32string ng = nfkc_char(g);
      if (ng.size() >= 2 && nt.size() == ng.size()) {
        bool same = true;
        for (std::size_t i = 0; i < ng.size() && same; ++i)
          same = nt[i] == ng[i] || same_group(nt[i], ng[i]);
        if (same) return text;
      }
      return character(g);
    }
  }

  if (!to_unicode.empty()) {
    if (auto text = to_unicode.get(code, scratch)) return text;
  }
  if (auto text = encoding.decode(code)) {
    scratch = std::move(*text);
    return scratch;
  }
  if (!cff_names.empty()) {
    if (auto it = cff_names.find(code); it != cff_names.end()) {
      if (auto text = glyph_name_to_string(it->second)) {
        scratch = std::move(*text);
        return scratch;
      }
    }
  }
  if (program_char) return character(*program_char);
  if (code < 256 && kashida_codes.test(code)) return character(0x0640);
  return std::nullopt;
}

std::optional<std::string> Font::decode(std::uint32_t code) const {
  if (code < decode_table.size()) return decode_table[code];
  std::string scratch;
  return owned(decode(code, scratch), scratch);
}

// ---------------------------------------------------------------------------------------
// FontMap

FontMap FontMap::from_raw(std::vector<RawFont> raw) {
  FontMap map;
  map.fonts.reserve(raw.size());
  for (RawFont& r : raw) {
    auto f = std::make_shared<const Font>(Font::from_raw(std::move(r)));
    std::string key = f->name;
    map.fonts.insert_or_assign(std::move(key), std::move(f));
  }
  return map;
}

FontMap FontMap::from_fonts(std::span<const std::shared_ptr<const Font>> page_fonts) {
  FontMap map;
  map.fonts.reserve(page_fonts.size());
  for (const std::shared_ptr<const Font>& f : page_fonts) map.fonts.insert_or_assign(f->name, f);
  return map;
}

const Font* FontMap::find(std::string_view font) const {
  if (last_.entry != nullptr && last_.entry->first == font) return last_.entry->second.get();
  auto it = fonts.find(font);
  if (it == fonts.end()) return nullptr;
  last_.entry = &*it;
  return it->second.get();
}

const Font* FontMap::find(const FontName& font) const {
  if (last_.has_name && last_.name.same(font)) return last_.named;
  const Font* found = find(std::string_view(font));
  last_.name = font;
  last_.named = found;
  last_.has_name = true;
  return found;
}

std::optional<std::string> FontMap::decode(std::string_view font, std::uint32_t code) const {
  const Font* f = find(font);
  if (f == nullptr) return std::nullopt;
  return f->decode(code);
}

std::optional<std::string_view> FontMap::decode(std::string_view font, std::uint32_t code,
                                                std::string& scratch) const {
  const Font* f = find(font);
  if (f == nullptr) return std::nullopt;
  return f->decode(code, scratch);
}

double FontMap::width(std::string_view font, std::uint32_t code) const {
  const Font* f = find(font);
  if (f == nullptr) return 0.5;
  return f->glyph_width(code) / 1000;
}

// The tables glyph_width() reads first: a simple font's /Widths (scaled), a composite
// font's width by code (unscaled: multiplying by 1 leaves every value as it was).
GlyphWidths::Table FontMap::width_table(std::string_view font) const {
  const Font* f = find(font);
  if (f == nullptr) return {};
  if (!f->two_byte) {
    // A table reaching past the last code would wrap around to the first ones.
    if (f->widths.size() > std::numeric_limits<std::uint32_t>::max() - f->first_char) return {};
    return {f->widths, f->first_char, f->width_scale};
  }
  return {f->cid_width_table, 0, 1.0};
}

}  // namespace velko
