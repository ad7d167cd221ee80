#include "content.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <bit>
#include <cmath>
#include <limits>

namespace velko {

namespace {

// How far past a candidate EI the content check looks. What follows a real EI reaches its
// first operator within a few bytes.
constexpr std::size_t kContentLookahead = 256;
// White space allowed between an inline image's data and its EI when the data's length is
// known. Producers write one or two bytes; anything longer is left to the search for EI.
constexpr std::size_t kMaxSpaceBeforeEI = 32;
// Inline image sides beyond this are not believed when computing a length from them.
constexpr std::int64_t kMaxImageSide = std::int64_t{1} << 24;
// Numbers of at most this many digits are read in one pass: none of them overflows 64 bits.
constexpr std::size_t kMaxQuickDigits = 19;
// A number's digits, read as one integer, are exact in a double up to this value.
constexpr std::uint64_t kMaxExactDoubleDigits = std::uint64_t{1} << 53;
// Powers of ten exact in single precision, and the largest value whose digits are: a real of
// such digits over such a power is one correctly rounded division.
constexpr float kFloatPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
constexpr std::uint64_t kMaxExactFloatDigits = std::uint64_t{1} << 24;
// Glyph records are large, and a list grown by doubling moves most of them once or twice: a
// page's list is sized up front for one glyph per this many content bytes (text-heavy pages
// spend five or more), up to kMaxReservedGlyphs; a page with more grows as usual.
constexpr std::size_t kContentBytesPerGlyph = 4;
constexpr std::size_t kMaxReservedGlyphs = std::size_t{1} << 14;
// Operand slots a reader first makes room for; the room doubles as needed.
constexpr std::size_t kMinOperandSlots = 64;
// Bytes a reader first sets aside for the hex strings it decodes; it doubles as needed.
constexpr std::size_t kMinHexBuffer = 512;
// Bytes of a hex string decoded in one go without first finding its end; a longer one is
// measured first.
constexpr std::size_t kShortHexBytes = 64;

}  // namespace

// ---------------------------------------------------------------------------------------
// Tokenizer

namespace {

enum CharClass : std::uint8_t { kRegular = 0, kWhite = 1, kDelim = 2 };

struct CharTable {
  std::uint8_t cls[256];
  std::int8_t hex[256];
  std::uint8_t not_in_hex[256];  // 1 for what a hex string may not hold: not a digit, not white
  constexpr CharTable() : cls(), hex(), not_in_hex() {
    for (int i = 0; i < 256; ++i) {
      cls[i] = kRegular;
      hex[i] = -1;
    }
    for (int c : {0, 9, 10, 12, 13, 32}) cls[c] = kWhite;
    for (int c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) cls[c] = kDelim;
    for (int c = '0'; c <= '9'; ++c) hex[c] = static_cast<std::int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) hex[c] = static_cast<std::int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) hex[c] = static_cast<std::int8_t>(c - 'A' + 10);
    for (int i = 0; i < 256; ++i) not_in_hex[i] = hex[i] < 0 && cls[i] != kWhite;
  }
};
constexpr CharTable kChars;

inline bool is_white(unsigned char c) { return kChars.cls[c] == kWhite; }
inline bool is_regular(unsigned char c) { return kChars.cls[c] == kRegular; }
// Whether a token is the given keyword. Written out because the standard comparison is
// left out of line, a call per operator.
template <std::size_t N>
inline bool is_keyword(std::string_view tok, const char (&word)[N]) {
  return tok.size() == N - 1 && std::memcmp(tok.data(), word, N - 1) == 0;
}
inline bool may_start_number(unsigned char c) {
  return c - unsigned{'0'} <= 9 || c == '-' || c == '.' || c == '+';
}

// A real whose digits or power of ten are not exact in single precision, from its text
// (without sign): correctly rounded, infinite when far too large, 0 when far too small.
float rounded_real(std::string_view text, std::size_t digits, std::size_t frac_digits) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  float v = 0;
  auto r = std::from_chars(b, e, v, std::chars_format::fixed);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone then: a long integer part means overflow,
    // otherwise the value underflowed.
    std::size_t int_digits = digits - frac_digits;
    v = int_digits > 30 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (r.ec != std::errc() || r.ptr != e) {
    v = 0;
  }
  return v;
}

// Longer digits, or more of them after the point, in double precision: when both the digits
// and the power of ten are exact doubles, the division is the correctly rounded double, and
// rounding that to single precision is the correctly rounded float unless the double lies
// exactly halfway between two floats (the exact value may then lie on either side). Returns
// false, leaving `v` alone, when this cannot tell.
inline bool exact_double_real(std::uint64_t mant, std::size_t frac_digits, float& v) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (mant > kMaxExactDoubleDigits || frac_digits >= std::size(kPow10)) return false;
  const double q = static_cast<double>(mant) / kPow10[frac_digits];
  // The 29 bits a double holds below a float's precision: a lone top bit marks a halfway
  // value. (Every such quotient lies well inside the range of normal floats.)
  constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;
  constexpr std::uint64_t kHalfway = std::uint64_t{1} << 28;
  if ((std::bit_cast<std::uint64_t>(q) & kBelowFloat) == kHalfway) return false;
  v = static_cast<float>(q);
  return true;
}

// The value of a number token from its digits: `mant` holds all of them (integer and
// fraction), `text` the token without its sign.
inline void number_value(bool neg, std::uint64_t mant, bool overflow, std::size_t digits,
                         std::size_t frac_digits, bool point, std::string_view text, Operand& out) {
  if (!point) {
    out.kind = OperandKind::Integer;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (overflow || mant > kMax) {
      // Out-of-range integers saturate rather than wrap.
      out.integer = neg ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    } else {
      out.integer = neg ? -static_cast<std::int64_t>(mant) : static_cast<std::int64_t>(mant);
    }
    return;
  }
  out.kind = OperandKind::Real;
  // Fast path: both the digits and the power of ten are exact floats, so one division gives
  // the correctly rounded single-precision value.
  float v;
  if (!overflow && mant <= kMaxExactFloatDigits && frac_digits < std::size(kFloatPow10)) {
    v = static_cast<float>(mant) / kFloatPow10[frac_digits];
  } else if (overflow || !exact_double_real(mant, frac_digits, v)) {
    v = rounded_real(text, digits, frac_digits);
  }
  out.real = neg ? -v : v;
}

// Classifies a regular token as a number. Returns false for anything else (an operator or
// keyword). Accepts what PDF writers produce: an optional sign, digits, an optional point
// and digits, at least one digit in all.
bool parse_number(std::string_view t, Operand& out) {
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  std::size_t digits = 0;
  std::size_t frac_digits = 0;
  bool point = false;
  std::uint64_t mant = 0;  // all digits, integer and fraction
  bool overflow = false;
  for (std::size_t j = i; j < t.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(t[j]);
    if (c >= '0' && c <= '9') {
      ++digits;
      if (point) ++frac_digits;
      if (mant > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        overflow = true;
      } else {
        mant = mant * 10 + (c - '0');
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  number_value(neg, mant, overflow, digits, frac_digits, point, t.substr(i), out);
  return true;
}

// Appends the decimal digits starting at d[j] to `mant`; returns where they end.
inline std::size_t read_digits(std::string_view d, std::size_t j, std::uint64_t& mant) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  for (const std::size_t n = d.size(); j < n; ++j) {
    const unsigned v = p[j] - unsigned{'0'};
    if (v > 9) break;
    mant = mant * 10 + v;
  }
  return j;
}

// Digit bytes read eight at a time, as one little-endian word whose first byte is the first
// character. Subtracting '0' from each byte leaves a digit as 0..9 and sets the top bit (itself,
// or after adding 0x76) of any other byte; a borrow or carry between bytes only ever leaves a
// byte that is not a digit, so everything up to the first such byte is exact.
constexpr std::uint64_t kZeros = 0x3030303030303030;
constexpr std::uint64_t kAboveNine = 0x7676767676767676;
constexpr std::uint64_t kTopBits = 0x8080808080808080;
constexpr bool kWordDigits = std::endian::native == std::endian::little;

inline std::uint64_t load_word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The top bit of each byte of `x` (a word less kZeros) that is not a digit.
inline std::uint64_t non_digits(std::uint64_t x) { return (x | (x + kAboveNine)) & kTopBits; }

// The value of the digits of `x` (a word less kZeros, its first byte the leading digit): eight
// digits, or fewer shifted up to the top so that zeros lead.
inline std::uint64_t word_value(std::uint64_t x) {
  x = x * 10 + (x >> 8);  // pairs
  constexpr std::uint64_t kPairs = 0x000000FF000000FF;
  constexpr std::uint64_t kHigh = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t kLow = 1 + (std::uint64_t{10000} << 32);
  return (((x & kPairs) * kHigh) + (((x >> 16) & kPairs) * kLow)) >> 32;
}

// The value of the first `count` (at most eight) digits of `x` (a word less kZeros).
inline std::uint64_t leading_digits_value(std::uint64_t x, std::size_t count) {
  if (count <= 1) return count == 0 ? 0 : (x & 0xFF);
  return word_value(x << (64 - 8 * count));
}

// Where the digits of `x` (a word less kZeros) stop: the count of leading digits, or
// kWordBytes when all are digits.
constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
inline std::size_t digits_in_word(std::uint64_t x) {
  const std::uint64_t stops = non_digits(x);
  return stops == 0 ? kWordBytes : static_cast<std::size_t>(std::countr_zero(stops)) / 8;
}

// A real whose digits were read as words: where they end, and what they hold.
struct WordReal {
  std::size_t end = std::string_view::npos;  // npos: not read this way
  std::uint64_t mant = 0;
  std::size_t digits = 0;
  std::size_t frac_digits = 0;
};

// Reads the digits of a real whose point stands at p[j + int_digits] (j just past any sign;
// `w` the word at p[j], `x` the same less kZeros), at most seven after the point: an
// integer part and fraction that end inside that word need it alone (the point is taken out
// of it); a fraction that runs past it is read from a second word. Leaves `end` npos when
// the words hold no such number (the caller reads it byte by byte).
[[gnu::always_inline]] inline WordReal word_real(const unsigned char* p, std::size_t n, std::size_t j, std::uint64_t w,
                          std::uint64_t x, std::size_t int_digits) {
  WordReal r;
  // Move what follows the point down over it; the top byte becomes a zero, never a digit.
  const std::uint64_t below = (std::uint64_t{1} << (8 * int_digits)) - 1;
  const std::uint64_t merged = ((w & below) | ((w >> 8) & ~below)) - kZeros;
  const std::size_t digits = digits_in_word(merged);
  if (digits + 1 < kWordBytes) {
    // The digits end inside the word.
    if (digits == 0) return r;
    r.mant = word_value(merged << (64 - 8 * digits));
    r.digits = digits;
    r.frac_digits = digits - int_digits;
    r.end = j + digits + 1;
    return r;
  }
  const std::size_t frac_start = j + int_digits + 1;
  if (n - frac_start < kWordBytes) return r;
  const std::uint64_t y = load_word(p + frac_start) - kZeros;
  const std::size_t frac_digits = digits_in_word(y);
  if (frac_digits == kWordBytes) return r;
  static constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  r.mant = leading_digits_value(x, int_digits) * kPow10[frac_digits] +
           leading_digits_value(y, frac_digits);
  r.digits = int_digits + frac_digits;
  r.frac_digits = frac_digits;
  r.end = frac_start + frac_digits;
  return r;
}

// Most numbers in content are short: this reads one starting at d[i] in a single pass, and
// gives the same answer as parse_number on the token there. Returns the end of the token, or
// npos when the token is not such a number (it is then read the general way).
[[gnu::always_inline]] inline std::size_t quick_number(std::string_view d, std::size_t i, Operand& out) {
  const std::size_t n = d.size();
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  std::size_t j = i;
  const bool neg = d[j] == '-';
  if (d[j] == '+' || d[j] == '-') ++j;
  const std::size_t text_start = j;
  std::uint64_t mant = 0;
  std::size_t digits = 0;
  std::size_t frac_digits = 0;
  bool point = false;
  std::size_t end = std::string_view::npos;
  if (kWordDigits && n - j >= kWordBytes) {
    // One-digit integers (flags, unit matrices, text adjustments) are the commonest numbers
    // of all, and are read before a word of digits is put together.
    if (const unsigned first = p[j] - unsigned{'0'}; first <= 9 && !is_regular(p[j + 1])) {
      out.kind = OperandKind::Integer;
      out.integer = neg ? -static_cast<std::int64_t>(first) : first;
      return j + 1;
    }
    // Up to seven digits before a point or the end are read as one word.
    const std::uint64_t w = load_word(p + j);
    const std::uint64_t x = w - kZeros;
    const std::size_t int_digits = digits_in_word(x);
    if (int_digits < kWordBytes) {
      const unsigned char stop = p[j + int_digits];
      if (stop != '.') {
        // An integer, unless the token goes on (it is then read byte by byte).
        // (One digit followed by a delimiter was read above: at least two here.)
        if (int_digits != 0 && !is_regular(stop)) {
          const auto v = static_cast<std::int64_t>(word_value(x << (64 - 8 * int_digits)));
          out.kind = OperandKind::Integer;
          out.integer = neg ? -v : v;
          return j + int_digits;
        }
      } else if (const WordReal r = word_real(p, n, j, w, x, int_digits);
                 r.end != std::string_view::npos && (r.end >= n || !is_regular(p[r.end]))) {
        if (r.mant <= kMaxExactFloatDigits) {
          // Seven digits at most on either side: the power of ten is exact too.
          const float v = static_cast<float>(r.mant) / kFloatPow10[r.frac_digits];
          out.kind = OperandKind::Real;
          out.real = neg ? -v : v;
          return r.end;
        }
        end = r.end;
        mant = r.mant;
        digits = r.digits;
        frac_digits = r.frac_digits;
        point = true;
      }
    }
  }
  if (end == std::string_view::npos) {
    mant = 0;
    j = read_digits(d, j, mant);
    const std::size_t int_digits = j - text_start;
    frac_digits = 0;
    point = j < n && d[j] == '.';
    if (point) {
      const std::size_t frac_start = ++j;
      j = read_digits(d, j, mant);
      frac_digits = j - frac_start;
    }
    digits = int_digits + frac_digits;
    if (digits == 0 || digits > kMaxQuickDigits) return std::string_view::npos;
    end = j;
    if (end < n && is_regular(p[end])) return std::string_view::npos;
  }
  number_value(neg, mant, false, digits, frac_digits, point,
               std::string_view(d.data() + text_start, end - text_start), out);
  return end;
}

// Every operator of the content-stream language. What follows a genuine EI is one of them
// (after its operands); binary image data hardly ever reads so.
constexpr std::string_view kOperators[] = {
    "\"", "'",  "B",   "B*", "BDC", "BI", "BMC", "BT",  "BX", "CS", "Do", "DP", "EI",
    "EMC", "ET", "EX",  "F",  "G",   "ID", "J",   "K",   "M",  "MP", "Q",  "RG", "S",
    "SC", "SCN", "T*", "TD", "TJ",  "TL", "Tc",  "Td",  "Tf", "Tj", "Tm", "Tr", "Ts",
    "Tw", "Tz", "W",   "W*", "b",   "b*", "c",   "cm",  "cs", "d",  "d0", "d1", "f",
    "f*", "g",  "gs",  "h",  "i",   "j",  "k",   "l",   "m",  "n",  "q",  "re", "rg",
    "ri", "s",  "sc",  "scn", "sh", "v",  "w",   "y",
};

bool is_operator(std::string_view t) {
  for (std::string_view op : kOperators) {
    if (op == t) return true;
  }
  return false;
}

// Whether the bytes at `pos` read as content: operands up to a known operator, or the end of
// the data. Strings may hold any bytes (Arabic or Latin-1 text right after an image is
// common); bytes that no content token can hold, or an unknown operator, mean image data.
// A look-ahead that ends before anything decides counts as content.
bool content_follows(std::string_view d, std::size_t pos, std::size_t& examined) {
  const std::size_t n = d.size();
  const std::size_t end = std::min(n, pos + kContentLookahead);
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  std::size_t i = pos;
  bool result = true;
  while (i < end) {
    const unsigned char c = p[i];
    if (is_white(c)) {
      ++i;
    } else if (c == '%') {
      while (i < end && p[i] != '\n' && p[i] != '\r') ++i;
    } else if (c == '(') {
      int depth = 0;
      for (; i < end; ++i) {
        if (p[i] == '\\') {
          ++i;
        } else if (p[i] == '(') {
          ++depth;
        } else if (p[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
    } else if (c == '<' && i + 1 < n && p[i + 1] == '<') {
      i += 2;
    } else if (c == '>' && i + 1 < n && p[i + 1] == '>') {
      i += 2;
    } else if (c == '<') {
      for (++i; i < end && p[i] != '>'; ++i) {
        if (kChars.hex[p[i]] < 0 && !is_white(p[i])) {
          result = false;
          break;
        }
      }
      if (!result) break;
      ++i;
    } else if (c == '[' || c == ']') {
      ++i;
    } else if (c == '/') {
      for (++i; i < end && is_regular(p[i]); ++i) {
      }
    } else if (!is_regular(c)) {
      result = false;  // ) > { } cannot start a token
      break;
    } else {
      std::size_t j = i;
      while (j < n && is_regular(p[j])) ++j;
      const std::string_view tok = d.substr(i, j - i);
      i = j;
      Operand num;
      if (parse_number(tok, num) || tok == "true" || tok == "false" || tok == "null") continue;
      result = is_operator(tok);
      break;
    }
  }
  examined += std::min(i, n) - pos;
  return result;
}

bool ei_at(std::string_view d, std::size_t k) {
  return k + 1 < d.size() && d[k] == 'E' && d[k + 1] == 'I' &&
         (k + 2 == d.size() || !is_regular(static_cast<unsigned char>(d[k + 2])));
}

// An EI that stands alone: white space before it, a delimiter or the end after it.
bool free_ei_at(std::string_view d, std::size_t k) {
  return k > 0 && is_white(static_cast<unsigned char>(d[k - 1])) && ei_at(d, k);
}

// An EI at `at`, after a little white space: its offset, or npos.
std::size_t ei_after(std::string_view d, std::size_t at) {
  const std::size_t limit = std::min(d.size(), at + kMaxSpaceBeforeEI);
  while (at < limit && is_white(static_cast<unsigned char>(d[at]))) ++at;
  return ei_at(d, at) ? at : std::string_view::npos;
}

using Memo = ContentReader::ImageScan::Memo;

// The first position at or after `from` where `accept` holds, or npos. Searches move
// forward through a stream (images come one after another), so the answer for `from` also
// holds for any later start up to that answer: remembering it keeps many images linear.
template <class Accept>
std::size_t first_match(std::string_view d, std::size_t from, Memo& memo, std::size_t& examined,
                        Accept accept) {
  if (memo.known && memo.from <= from && (memo.at == std::string_view::npos || from <= memo.at)) {
    return memo.at;
  }
  std::size_t found = std::string_view::npos;
  std::size_t k = from;
  for (; k < d.size(); ++k) {
    if (accept(k)) {
      found = k;
      break;
    }
  }
  examined += k - from;
  memo = {true, from, found};
  return found;
}

// What an inline image's dictionary says about where its data ends.
struct ImageExtent {
  std::int64_t declared = -1;  // /L or /Length
  std::int64_t implied = -1;   // unfiltered samples: rows times bytes per row
  enum class Marker : std::uint8_t { None, Hex, Ascii85 } marker = Marker::None;  // first filter's end-of-data mark
};

std::int64_t positive(const Operand& v) {
  return v.kind == OperandKind::Integer && v.integer > 0 ? v.integer : -1;
}

// Colour components of an inline image's /CS value, or -1 when only a resource lookup would
// tell (a named colour space).
int components(const Operand& v, std::string& scratch) {
  const Operand* name = &v;
  if (v.kind == OperandKind::Array && v.span > 0) name = &v + 1;  // [/I base hival lookup]
  if (name->kind != OperandKind::Name) return -1;
  const std::string_view n = name->name_bytes(scratch);
  if (n == "G" || n == "DeviceGray" || n == "I" || n == "Indexed" || n == "CalGray") return 1;
  if (n == "RGB" || n == "DeviceRGB" || n == "CalRGB") return 3;
  if (n == "CMYK" || n == "DeviceCMYK") return 4;
  return -1;
}

ImageExtent image_extent(std::span<const Operand> dict) {
  ImageExtent e;
  std::string scratch;
  std::int64_t width = -1, height = -1, bpc = -1;
  int comps = -1;
  bool mask = false, filtered = false;
  const Operand* end = dict.data() + dict.size();
  for (const Operand* k = dict.data(); k < end; k = k->next()) {
    const Operand* v = k->next();
    if (k->kind != OperandKind::Name || v >= end) continue;
    const std::string_view key = k->raw;
    if (key == "L" || key == "Length") {
      if (v->kind == OperandKind::Integer) e.declared = v->integer;
    } else if (key == "W" || key == "Width") {
      width = positive(*v);
    } else if (key == "H" || key == "Height") {
      height = positive(*v);
    } else if (key == "BPC" || key == "BitsPerComponent") {
      bpc = positive(*v);
    } else if (key == "CS" || key == "ColorSpace") {
      comps = components(*v, scratch);
    } else if (key == "IM" || key == "ImageMask") {
      mask = v->kind == OperandKind::Boolean && v->integer != 0;
    } else if (key == "F" || key == "Filter") {
      const Operand* first = v->kind == OperandKind::Array ? (v->span > 0 ? v + 1 : nullptr) : v;
      if (first == nullptr) continue;
      filtered = true;
      const std::string_view f = first->kind == OperandKind::Name ? first->raw : std::string_view();
      if (f == "AHx" || f == "ASCIIHexDecode") e.marker = ImageExtent::Marker::Hex;
      if (f == "A85" || f == "ASCII85Decode") e.marker = ImageExtent::Marker::Ascii85;
    }
  }
  if (mask) {
    comps = 1;
    bpc = 1;
  }
  if (!filtered && width > 0 && height > 0 && comps > 0 && bpc > 0 && bpc <= 16 &&
      width <= kMaxImageSide && height <= kMaxImageSide) {
    const std::int64_t row = (width * comps * bpc + 7) / 8;
    if (row <= (std::int64_t{1} << 40) / height) e.implied = row * height;
  }
  return e;
}

// Where one inline image's data ends.
struct ImageEnd {
  std::size_t data_end = 0;
  std::size_t ei = std::string_view::npos;  // offset of its EI; npos when it has none
};

ImageEnd find_image_end(std::string_view d, std::size_t start, const ImageExtent& extent,
                        ContentReader::ImageScan& scan) {
  const std::size_t n = d.size();
  auto fits = [&](std::int64_t len) {
    return len >= 0 && static_cast<std::uint64_t>(len) <= n - start;
  };
  // A length the dictionary gives is exact when an EI follows it.
  for (std::int64_t len : {extent.declared, extent.implied}) {
    if (!fits(len)) continue;
    const std::size_t at = start + static_cast<std::size_t>(len);
    if (std::size_t ei = ei_after(d, at); ei != std::string_view::npos) return {at, ei};
  }
  // ASCIIHex and ASCII85 data end at their own end-of-data mark; EI may follow at once.
  std::size_t from = start;
  if (extent.marker != ImageExtent::Marker::None) {
    const bool hex = extent.marker == ImageExtent::Marker::Hex;
    const std::size_t mark =
        hex ? first_match(d, start, scan.hex_end, scan.examined, [&](std::size_t k) { return d[k] == '>'; })
            : first_match(d, start, scan.a85_end, scan.examined, [&](std::size_t k) {
                return d[k] == '~' && k + 1 < n && d[k + 1] == '>';
              });
    if (mark != std::string_view::npos) {
      const std::size_t after = mark + (hex ? 1 : 2);
      if (std::size_t ei = ei_after(d, after); ei != std::string_view::npos) return {after, ei};
      from = after;
    }
  }
  auto trimmed = [&](std::size_t ei) {
    std::size_t end = ei;
    // The white space before EI belongs to the syntax, not the data.
    if (end > start && is_white(static_cast<unsigned char>(d[end - 1]))) --end;
    return ImageEnd{std::max(end, start), ei};
  };
  std::size_t ei = first_match(d, from, scan.accepted, scan.examined, [&](std::size_t k) {
    return d[k] == 'E' && free_ei_at(d, k) && content_follows(d, k + 2, scan.examined);
  });
  if (ei != std::string_view::npos) return trimmed(ei);
  ei = first_match(d, from, scan.free, scan.examined,
                   [&](std::size_t k) { return d[k] == 'E' && free_ei_at(d, k); });
  if (ei != std::string_view::npos) return trimmed(ei);
  // No EI at all: the image runs as long as its dictionary says, else to the end.
  if (fits(extent.implied)) return {start + static_cast<std::size_t>(extent.implied)};
  if (fits(extent.declared)) return {start + static_cast<std::size_t>(extent.declared)};
  return {n};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ContentReader

ContentReader::ContentReader(std::string_view data, HexStrings hex)
    : d_(data), decode_hex_(hex == HexStrings::Decoded) {}

Operand& ContentReader::overflow_slot() {
  if (!overflow_) {
    // An operation this large is damage or an attack; it keeps no operands.
    ++errors_;
    overflow_ = true;
    dropped_open_ = open_.size();
    top_ = limit_ = operands_.data();
    open_.clear();
  }
  discard_ = Operand{};
  return discard_;
}

Operand& ContentReader::grow_slots() {
  if (overflow_ || operands_.size() >= kMaxOperandSlots) return overflow_slot();
  const std::size_t used = used_slots();
  operands_.resize(std::min(kMaxOperandSlots, std::max(kMinOperandSlots, 2 * operands_.size())));
  top_ = operands_.data() + used;
  limit_ = operands_.data() + operands_.size();
  return *top_++;
}

inline Operand& ContentReader::push(OperandKind kind, std::string_view raw) {
  Operand& o = top_ != limit_ ? *top_++ : grow_slots();
  o = Operand{raw, 0, 0, 0, kind};
  return o;
}

inline void ContentReader::push(const Operand& value) {
  (top_ != limit_ ? *top_++ : grow_slots()) = value;
}

// One space usually separates a token from the next: passed here rather than by another
// round of the tokenizer.
inline std::size_t ContentReader::past_one_space(std::size_t at) const {
  return at < d_.size() && d_[at] == ' ' ? at + 1 : at;
}

// Inlined by force: called once, and per number, but too long for the compiler to inline.
[[gnu::always_inline]] inline bool ContentReader::read_quick_numbers() {
  // Operands mostly come in runs of numbers one space apart (paths, matrices, colours): the
  // whole run is read here rather than one number per round of the tokenizer.
  const std::string_view d = d_;
  const std::size_t n = d.size();
  std::size_t i = i_;
  Operand num;
  for (;;) {
    const std::size_t end = quick_number(d, i, num);
    if (end == std::string_view::npos) {
      if (i == i_) return false;
      break;
    }
    push(num);
    i = end;
    if (i + 1 >= n || d[i] != ' ' || !may_start_number(static_cast<unsigned char>(d[i + 1]))) {
      break;
    }
    ++i;
  }
  // One space usually separates operands: it is passed here rather than by another round.
  if (i < n && d[i] == ' ') ++i;
  i_ = i;
  return true;
}

void ContentReader::skip_comment() {
  const std::size_t n = d_.size();
  while (i_ < n && d_[i_] != '\n' && d_[i_] != '\r') ++i_;
}

void ContentReader::read_string() {
  const std::size_t n = d_.size();
  const std::size_t j = literal_string_end(d_, i_);
  if (j >= n) {
    ++errors_;  // still open at the end: closed there
    push(OperandKind::String, d_.substr(i_ + 1));
    i_ = n;
    return;
  }
  push(OperandKind::String, d_.substr(i_ + 1, j - i_ - 1));
  i_ = j + 1;
}

namespace {

// Decodes up to `pairs` pairs of hex digits from `in` into `out`, stopping at the first pair
// that is not two digits; returns how many were decoded.
inline std::size_t decode_hex_pairs(const unsigned char* in, char* out, std::size_t pairs) {
  std::size_t k = 0;
  for (; k < pairs; ++k) {
    const int hi = kChars.hex[in[2 * k]];
    const int lo = kChars.hex[in[2 * k + 1]];
    if ((hi | lo) < 0) break;
    out[k] = static_cast<char>(hi * 16 + lo);
  }
  return k;
}

}  // namespace

// Inlined by force, as are the helpers it calls on the way: hex strings are among the
// commonest operands, and a call costs as much as decoding a short one.
[[gnu::always_inline]] inline bool ContentReader::read_plain_hex_string() {
  // Most strings are short: decoded pair by pair into room made beforehand, from locals
  // (a store through a char pointer would otherwise make the buffer's fields be reread).
  const std::size_t from = i_ + 1;
  const std::size_t start = hex_used_;
  if (hex_bytes_.size() - start < kShortHexBytes) grow_hex_bytes(start + kShortHexBytes);
  const auto* in = reinterpret_cast<const unsigned char*>(d_.data() + from);
  const std::size_t avail = d_.size() - from;
  const std::size_t pairs = std::min(avail / 2, kShortHexBytes);
  const std::size_t k = decode_hex_pairs(in, hex_bytes_.data() + start, pairs);
  if (2 * k < avail && in[2 * k] == '>') {
    push_decoded_hex(start, k, from + 2 * k + 1);
    return true;
  }
  // A longer string goes the long way; white space, an odd digit, a bad byte or no end
  // are left to the general reading.
  return k == kShortHexBytes && read_long_plain_hex_string();
}

bool ContentReader::read_long_plain_hex_string() {
  // The string ends at the first >, wherever the general reading would end it too.
  const std::size_t from = i_ + 1;
  const void* gt = std::memchr(d_.data() + from, '>', d_.size() - from);
  if (gt == nullptr) return false;
  const std::size_t digits = static_cast<std::size_t>(static_cast<const char*>(gt) - d_.data()) - from;
  if (digits % 2 != 0) return false;
  const std::size_t start = hex_used_;
  const std::size_t length = digits / 2;
  if (hex_bytes_.size() - start < length) grow_hex_bytes(start + length);
  const auto* in = reinterpret_cast<const unsigned char*>(d_.data() + from);
  if (decode_hex_pairs(in, hex_bytes_.data() + start, length) != length) return false;
  push_decoded_hex(start, length, from + digits + 1);
  return true;
}

[[gnu::always_inline]] inline void ContentReader::push_decoded_hex(std::size_t start,
                                                                   std::size_t length,
                                                                   std::size_t next) {
  // A span of 1 marks the bytes decoded; `integer` holds where they start.
  push(Operand{std::string_view(hex_bytes_.data() + start, length),
               static_cast<std::int64_t>(start), 0, 1, OperandKind::HexString});
  hex_used_ = start + length;
  i_ = past_one_space(next);
}

void ContentReader::grow_hex_bytes(std::size_t needed) {
  const char* before = hex_bytes_.data();
  hex_bytes_.resize(std::max({needed, kMinHexBuffer, 2 * hex_bytes_.size()}));
  // Strings decoded earlier in the operation still view the old bytes.
  hex_moved_ |= hex_bytes_.data() != before && hex_used_ > 0;
}

void ContentReader::repoint_decoded_strings() {
  for (Operand* o = operands_.data(); o != top_; ++o) {
    if (o->decoded()) o->raw = std::string_view(hex_bytes_.data() + o->integer, o->raw.size());
  }
  hex_moved_ = false;
}

void ContentReader::read_hex_string() {
  const std::size_t n = d_.size();
  std::size_t j = i_ + 1;
  std::uint8_t bad = 0;
  for (; j < n && d_[j] != '>'; ++j) bad |= kChars.not_in_hex[static_cast<unsigned char>(d_[j])];
  // Bytes other than hex digits are skipped when the string is decoded; a string open at
  // the end is closed there.
  if (bad != 0 || j >= n) ++errors_;
  push(OperandKind::HexString, d_.substr(i_ + 1, std::min(j, n) - i_ - 1));
  i_ = j < n ? j + 1 : n;
}

// Inlined by force: names are common operands, and a call costs a good part of reading one.
[[gnu::always_inline]] inline void ContentReader::read_name() {
  const char* const begin = d_.data() + i_ + 1;
  const char* const end = d_.data() + d_.size();
  const char* q = begin;
  while (q != end && is_regular(static_cast<unsigned char>(*q))) ++q;
  push(OperandKind::Name, std::string_view(begin, static_cast<std::size_t>(q - begin)));
  i_ = past_one_space(static_cast<std::size_t>(q - d_.data()));
}

void ContentReader::open_container(OperandKind kind) {
  if (overflow_) {
    ++dropped_open_;
    return;
  }
  const auto slot = static_cast<std::uint32_t>(used_slots());
  push(kind);
  if (!overflow_) {
    open_.push_back(slot);
  } else {
    ++dropped_open_;  // this very push overflowed
  }
}

void ContentReader::read_flat_array() {
  // Run only while there is room for another slot (and for a short decoded string):
  // growing, overflowing and every kind of damage are left to the general reading, so the
  // array stays the innermost open container throughout. The reader's fields are kept in
  // locals meanwhile, as stores to the slots would otherwise make them be reread.
  if (overflow_) return;
  const char* const base = d_.data();
  const std::size_t n = d_.size();
  const auto* p = reinterpret_cast<const unsigned char*>(base);
  const bool decode_hex = decode_hex_;
  char* const hex = hex_bytes_.data();
  const std::size_t hex_room = hex_bytes_.size();
  std::size_t hex_used = hex_used_;
  std::size_t i = i_;
  Operand* top = top_;
  Operand* const limit = limit_;
  bool closed = false;
  while (i < n && top != limit) {
    const unsigned char c = p[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(') {
      // As read_string reads it, but one still open at the end is left to it.
      const std::size_t j = literal_string_end(std::string_view(base, n), i);
      if (j >= n) break;
      *top++ = Operand{std::string_view(base + i + 1, j - i - 1), 0, 0, 0, OperandKind::String};
      i = j + 1;
    } else if (c == '<') {
      // An even run of digits ended by >, as read_plain_hex_string decodes it (a << fails
      // here too, at its second byte).
      if (!decode_hex || hex_room - hex_used < kShortHexBytes) break;
      const std::size_t avail = n - i - 1;
      const std::size_t k = decode_hex_pairs(p + i + 1, hex + hex_used, std::min(avail / 2, kShortHexBytes));
      if (2 * k >= avail || p[i + 1 + 2 * k] != '>') break;
      *top++ = Operand{std::string_view(hex + hex_used, k), static_cast<std::int64_t>(hex_used), 0, 1,
                       OperandKind::HexString};
      hex_used += k;
      i += 2 * k + 2;
    } else if ((c - unsigned{'0'}) <= 9 || c == '-' || c == '+' || c == '.') {
      Operand num;
      const std::size_t end = quick_number(d_, i, num);
      if (end == std::string_view::npos) break;
      *top++ = num;
      i = end;
    } else {
      closed = c == ']';
      break;
    }
  }
  top_ = top;
  hex_used_ = hex_used;
  i_ = i;
  if (closed) {
    const std::uint32_t slot = open_.back();
    open_.pop_back();
    operands_[slot].span = static_cast<std::uint32_t>(used_slots() - slot - 1);
    i_ = i + 1;
  }
}

void ContentReader::close_open_containers(std::size_t down_to) {
  while (open_.size() > down_to) {
    Operand& o = operands_[open_.back()];
    o.span = static_cast<std::uint32_t>(used_slots() - open_.back() - 1);
    open_.pop_back();
  }
}

void ContentReader::close_container(OperandKind kind) {
  if (overflow_ && dropped_open_ > 0) {
    --dropped_open_;
    return;
  }
  std::size_t k = open_.size();
  while (k > 0 && operands_[open_[k - 1]].kind != kind) --k;
  if (k == 0) {
    ++errors_;  // closes nothing: skipped
    return;
  }
  if (k != open_.size()) ++errors_;  // containers of the other kind left open inside
  close_open_containers(k - 1);
}

void ContentReader::begin_inline_image() {
  // One white-space byte separates ID from the data, which must not be tokenised.
  std::size_t start = i_;
  if (start < d_.size() && is_white(static_cast<unsigned char>(d_[start]))) ++start;
  const ImageEnd end = find_image_end(d_, start, image_extent(operation_operands()), scan_);
  image_data_ = d_.substr(start, end.data_end - start);
  if (end.ei != std::string_view::npos) {
    image_ei_ = d_.substr(end.ei, 2);
    i_ = end.ei + 2;
  } else {
    ++errors_;  // no EI: the image ends where its dictionary says, or with the data
    image_ei_ = "EI";
    i_ = end.data_end;
  }
  image_pending_ = true;
}

bool ContentReader::next(Operation& op) {
  top_ = operands_.data();
  limit_ = top_ + operands_.size();
  open_.clear();
  overflow_ = false;
  dropped_open_ = 0;
  hex_used_ = 0;
  hex_moved_ = false;
  if (image_pending_) {
    image_pending_ = false;
    push(OperandKind::InlineImage, image_data_);
    op = {image_ei_, operation_operands()};
    return true;
  }
  const std::size_t n = d_.size();
  for (;;) {
    if (i_ >= n) {
      // Operands after the last operator belong to no operation.
      if (!open_.empty()) ++errors_;
      top_ = operands_.data();
      return false;
    }
    const auto c = static_cast<unsigned char>(d_[i_]);
    bool numeric = false;  // a regular token that may be a number
    switch (c) {
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
      case '+': case '-': case '.':
        if (read_quick_numbers()) continue;
        numeric = true;
        break;
      case 0: case '\t': case '\n': case '\f': case '\r': case ' ':
        ++i_;
        continue;
      case '%':
        skip_comment();
        continue;
      case '(':
        read_string();
        continue;
      case '<':
        if (i_ + 1 < n && d_[i_ + 1] == '<') {
          i_ += 2;
          open_container(OperandKind::Dictionary);
        } else if (!decode_hex_ || !read_plain_hex_string()) {
          read_hex_string();
        }
        continue;
      case '>':
        if (i_ + 1 < n && d_[i_ + 1] == '>') {
          i_ += 2;
          close_container(OperandKind::Dictionary);
        } else {
          ++i_;
          ++errors_;
        }
        continue;
      case '[':
        ++i_;
        open_container(OperandKind::Array);
        read_flat_array();
        continue;
      case ']':
        ++i_;
        close_container(OperandKind::Array);
        continue;
      case ')':
      case '{':
      case '}':
        ++i_;
        ++errors_;
        continue;
      case '/':
        read_name();
        continue;
      default:
        break;
    }
    // A regular token: number, keyword or operator.
    std::size_t j = i_ + 1;
    while (j < n && is_regular(static_cast<unsigned char>(d_[j]))) ++j;
    const std::string_view tok = d_.substr(i_, j - i_);
    i_ = j;
    if (numeric) {
      if (Operand num; parse_number(tok, num)) {
        push(num);
        continue;
      }
    }
    if (is_keyword(tok, "true") || is_keyword(tok, "false")) {
      push(OperandKind::Boolean).integer = tok[0] == 't';
      continue;
    }
    if (is_keyword(tok, "null")) {
      push(OperandKind::Null);
      continue;
    }
    // An operator inside an array or dictionary: the containers were never closed.
    if (!open_.empty()) {
      ++errors_;
      close_open_containers(0);
    }
    if (hex_moved_) repoint_decoded_strings();
    op = {tok, operation_operands()};
    if (is_keyword(tok, "ID")) {
      begin_inline_image();
    } else if (i_ < n && is_white(static_cast<unsigned char>(d_[i_]))) {
      ++i_;  // the white space ending the operator, passed now rather than next round
    }
    return true;
  }
}

void tokenize_content(std::string_view data, Content& out) {
  out.clear();
  ContentReader reader(data);
  Operation op;
  while (reader.next(op)) {
    const auto first = static_cast<std::uint32_t>(out.operands_.size());
    out.operands_.insert(out.operands_.end(), op.operands.begin(), op.operands.end());
    out.ops_.push_back({op.op, first, static_cast<std::uint32_t>(out.operands_.size())});
  }
  out.syntax_errors_ = reader.syntax_errors();
}

namespace {

// Hex digits with anything else skipped; an odd final digit is read as if followed by 0.
std::string_view loose_hex_bytes(std::string_view raw, std::string& scratch) {
  scratch.clear();
  int hi = -1;
  for (unsigned char c : raw) {
    int v = kChars.hex[c];
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      scratch.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  // An odd final digit is read as if followed by 0.
  if (hi >= 0) scratch.push_back(static_cast<char>(hi * 16));
  return scratch;
}

// A literal string's bytes with its escapes and ends of line decoded.
std::string_view unescaped_bytes(std::string_view raw, std::string& scratch) {
  scratch.clear();
  const std::size_t n = raw.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = raw[i];
    if (c == '\r') {
      // An end of line inside a string is one line feed, whatever its bytes.
      scratch.push_back('\n');
      if (i + 1 < n && raw[i + 1] == '\n') ++i;
      continue;
    }
    if (c != '\\') {
      scratch.push_back(c);
      continue;
    }
    if (++i >= n) break;
    c = raw[i];
    switch (c) {
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case '\r':
        if (i + 1 < n && raw[i + 1] == '\n') ++i;
        break;
      case '\n':
        break;
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && i + 1 < n && raw[i + 1] >= '0' && raw[i + 1] <= '7'; ++k) {
            v = v * 8 + (raw[++i] - '0');
          }
          scratch.push_back(static_cast<char>(v & 0xFF));
        } else {
          // \( \) \\ and any unknown escape: the character itself.
          scratch.push_back(c);
        }
    }
  }
  return scratch;
}

}  // namespace

std::string_view Operand::decode_string_bytes(std::string& scratch) const {
  if (kind == OperandKind::HexString) {
    // Nearly always an even run of digits alone: decoded pair by pair into place.
    const std::size_t pairs = raw.size() / 2;
    if (raw.size() % 2 != 0) return loose_hex_bytes(raw, scratch);
    // The buffer only grows: resizing it to each string costs more than decoding one.
    if (scratch.size() < pairs) scratch.resize(pairs);
    char* out = scratch.data();
    int bad = 0;
    for (std::size_t k = 0; k < pairs; ++k) {
      const int hi = kChars.hex[static_cast<unsigned char>(raw[2 * k])];
      const int lo = kChars.hex[static_cast<unsigned char>(raw[2 * k + 1])];
      bad |= hi | lo;
      out[k] = static_cast<char>(hi * 16 + lo);
    }
    return bad >= 0 ? std::string_view(out, pairs) : loose_hex_bytes(raw, scratch);
  }
  if (kind != OperandKind::String) return {};
  if (raw.find_first_of("\\\r") == std::string_view::npos) return raw;
  return unescaped_bytes(raw, scratch);
}

std::string_view Operand::name_bytes(std::string& scratch) const {
  if (kind != OperandKind::Name) return {};
  if (raw.find('#') == std::string_view::npos) return raw;
  scratch.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '#' && i + 2 < raw.size()) {
      int hi = kChars.hex[static_cast<unsigned char>(raw[i + 1])];
      int lo = kChars.hex[static_cast<unsigned char>(raw[i + 2])];
      if (hi >= 0 && lo >= 0) {
        scratch.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    scratch.push_back(raw[i]);
  }
  return scratch;
}

std::optional<std::string> object_name(const Operand& operand) {
  if (operand.kind != OperandKind::Name) return std::nullopt;
  std::string scratch;
  return lossy_utf8(operand.name_bytes(scratch));
}

std::string pdf_text_string(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return utf16be_to_string(std::span<const std::uint8_t>(data + 2, bytes.size() - 2));
  }
  out.reserve(bytes.size());
  for (char b : bytes) append_utf8(out, static_cast<unsigned char>(b));
  return out;
}

// ---------------------------------------------------------------------------------------
// Interpreter

namespace {

constexpr std::uint32_t key(std::string_view op) {
  std::uint32_t k = 0;
  for (char c : op) k = (k << 8) | static_cast<unsigned char>(c);
  return k;
}

// Operators are told apart by a slot in a small table rather than by comparing their
// names: the key of an operator's bytes, multiplied and shifted, gives each operator the
// interpreter knows a slot of its own, and the switch over slots is one jump.
constexpr std::string_view kKnownOperators[] = {
    "Tc", "Tw", "Tz", "TL", "Ts", "Tr", "Tf", "BT", "Td", "TD", "Tm", "T*", "Tj", "'",
    "\"", "TJ", "q",  "Q",  "cm", "g",  "G",  "rg", "RG", "k",  "K",  "cs", "CS", "sc",
    "scn", "SC", "SCN", "m", "l",  "c",  "v",  "y",  "h",  "re", "n",  "s",  "b",  "b*",
    "S",  "f",  "F",  "f*", "B",  "B*", "W",  "W*", "Do", "BMC", "BDC", "EMC", "MP", "DP"};
constexpr unsigned kOperatorSlotBits = 7;
// Chosen so that the operators above fall in distinct slots (checked below).
constexpr std::uint32_t kOperatorSlotMultiplier = 0x0EF2D43F;
// The slot of an operator the interpreter does not know.
constexpr std::uint32_t kUnknownOperator = std::uint32_t{1} << kOperatorSlotBits;

constexpr std::uint32_t slot_of_key(std::uint32_t k) {
  return (k * kOperatorSlotMultiplier) >> (32 - kOperatorSlotBits);
}

// The key each slot holds (0: none).
constexpr std::array<std::uint32_t, kUnknownOperator> kOperatorSlotKeys = [] {
  std::array<std::uint32_t, kUnknownOperator> keys{};
  for (std::string_view op : kKnownOperators) keys[slot_of_key(key(op))] = key(op);
  return keys;
}();

constexpr bool operators_have_own_slots() {
  for (std::string_view op : kKnownOperators) {
    if (kOperatorSlotKeys[slot_of_key(key(op))] != key(op)) return false;
  }
  return true;
}
static_assert(operators_have_own_slots(), "two known operators share a slot");

// The slot of a known operator, for case labels: naming one not listed does not compile.
consteval std::uint32_t slot(std::string_view op) {
  const std::uint32_t s = slot_of_key(key(op));
  if (kOperatorSlotKeys[s] != key(op)) throw "not a known operator";
  return s;
}

// The slot of `op` (one to three bytes), or kUnknownOperator.
inline std::uint32_t operator_slot(std::string_view op) {
  const auto* c = reinterpret_cast<const unsigned char*>(op.data());
  std::uint32_t k = c[0];
  if (op.size() > 1) k = (k << 8) | c[1];
  if (op.size() > 2) k = (k << 8) | c[2];
  const std::uint32_t s = slot_of_key(k);
  return kOperatorSlotKeys[s] == k ? s : kUnknownOperator;
}

// Numeric operands of one operation: how many, and the first eight. Every operator reads
// only numbers its count shows were set, so `first` is left unset: zeroing it cost more
// than anything else for a path operator.
struct Numbers {
  std::size_t count = 0;
  double first[8];
  double operator[](std::size_t i) const { return first[i]; }
};

// The numbers among the top-level operands (those inside arrays and dictionaries are not
// counted). Read only by the operators that take numbers, so that the others (showing
// text, painting, marked content) never walk their operands.
Numbers numbers_among(std::span<const Operand> operands) {
  Numbers nums;
  const Operand* end = operands.data() + operands.size();
  for (const Operand* p = operands.data(); p < end; p = p->next()) {
    if (!p->is_number()) continue;
    if (nums.count < 8) nums.first[nums.count] = p->number();
    ++nums.count;
  }
  return nums;
}

// Reads the operands as numbers when there are exactly N and every one is a number, as
// nearly always; false otherwise (with `out` partly written).
template <std::size_t N>
bool only_numbers(std::span<const Operand> operands, double (&out)[N]) {
  if (operands.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!operands[i].is_number()) return false;
    out[i] = operands[i].number();
  }
  return true;
}

// The numbers of an operation with exactly N numbers among its top-level operands; false
// for any other count.
template <std::size_t N>
bool exact_numbers(std::span<const Operand> operands, double (&out)[N]) {
  if (only_numbers(operands, out)) return true;
  const Numbers nums = numbers_among(operands);
  if (nums.count != N) return false;
  std::copy_n(nums.first, N, out);
  return true;
}

// The last two of `nums`, read again from the operands when there are more than eight.
std::pair<double, double> last_two_numbers(const Numbers& nums, std::span<const Operand> operands) {
  if (nums.count <= 8) return {nums[nums.count - 2], nums[nums.count - 1]};
  double prev = 0, last = 0;
  const Operand* end = operands.data() + operands.size();
  for (const Operand* p = operands.data(); p < end; p = p->next()) {
    if (!p->is_number()) continue;
    prev = last;
    last = p->number();
  }
  return {prev, last};
}

// The top-level operand at `index`, or nullptr.
const Operand* top_level_operand(std::span<const Operand> operands, std::size_t index) {
  const Operand* end = operands.data() + operands.size();
  const Operand* p = operands.data();
  for (std::size_t i = 0; i < index && p < end; ++i) p = p->next();
  return p < end ? p : nullptr;
}

// m = translate(tx, ty) × m: only the translation changes.
void translate(Matrix& m, double tx, double ty) {
  m[4] += tx * m[0] + ty * m[2];
  m[5] += tx * m[1] + ty * m[3];
}

double length(Point v) { return std::hypot(v.x, v.y); }

// Operators that leave the font, frame and style of shown glyphs as they were: showing and
// moving to a new line translate the text matrix only, spacing and rise apply per glyph,
// and paths and marked content touch no text state.
constexpr bool keeps_shown_state(std::uint32_t op) {
  switch (op) {
    case slot("Tj"): case slot("TJ"): case slot("'"): case slot("\""):
    case slot("Td"): case slot("TD"): case slot("T*"):
    case slot("Tc"): case slot("Tw"): case slot("TL"): case slot("Ts"):
    case slot("m"): case slot("l"): case slot("c"): case slot("v"): case slot("y"):
    case slot("h"): case slot("re"): case slot("n"): case slot("W"): case slot("W*"):
    case slot("S"): case slot("s"): case slot("f"): case slot("F"): case slot("f*"):
    case slot("B"): case slot("B*"): case slot("b"): case slot("b*"):
    case slot("BMC"): case slot("BDC"): case slot("EMC"): case slot("MP"): case slot("DP"):
      return true;
    default:
      return false;
  }
}

}  // namespace

PageForms forms_from_names(std::vector<RawForm> forms) {
  PageForms out;
  out.resources.resize(forms.size() + 1);
  std::unordered_map<std::string_view, std::uint32_t> first;  // name -> first form of it
  for (std::size_t i = 0; i < forms.size(); ++i) first.emplace(forms[i].name, std::uint32_t(i));
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string_view name = forms[i].name;
    if (first.at(name) != i) continue;
    // Every form has resources of its own; `name` is defined in its parent's.
    std::size_t scope = 0;
    std::string_view key = name;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
      auto parent = first.find(name.substr(0, slash));
      if (parent == first.end()) continue;
      scope = parent->second + 1;
      key = name.substr(slash + 1);
    }
    out.resources[scope].xobjects.emplace_back(std::string(key), std::uint32_t(i));
  }
  for (std::size_t i = 0; i < forms.size(); ++i) {
    forms[i].resources = std::uint32_t(i + 1);
    out.resources[i + 1].font_prefix = forms[i].name + "/";
  }
  for (auto& r : out.resources) std::sort(r.xobjects.begin(), r.xobjects.end());
  out.forms = std::move(forms);
  return out;
}

Interpreter::Interpreter(const std::vector<FontInfo>& fonts, const PageForms& forms,
                         const GlyphWidths& widths, const InterpreterLimits& limits)
    : fonts_(fonts), forms_(forms), widths_(widths), limits_(limits) {
  index_fonts();
  form_errors_counted_.assign(forms.forms.size(), false);
}

Interpreter::Interpreter(const std::vector<FontInfo>& fonts, const std::vector<RawForm>& forms,
                         const GlyphWidths& widths, std::size_t form_operations)
    : fonts_(fonts),
      owned_forms_(forms_from_names(forms)),
      forms_(*owned_forms_),
      widths_(widths) {
  limits_.form_operations = form_operations;
  index_fonts();
  form_errors_counted_.assign(forms_.forms.size(), false);
}

Interpreter::~Interpreter() = default;

std::string Interpreter::qualify(std::string_view name) const {
  if (form_path_.empty()) return std::string(name);
  std::string q;
  for (const auto& part : form_path_) {
    q += part;
    q += '/';
  }
  q += name;
  return q;
}

// The name glyphs carry for a font selected by its resolved name: each font the page lists
// has one, made once, so that its glyphs share it; any other gets a name of its own.
FontName Interpreter::font_name(std::string name) const {
  if (auto it = font_entries_.find(name); it != font_entries_.end()) return it->second.name;
  return FontName(name);
}

void Interpreter::index_fonts() {
  font_entries_.reserve(fonts_.size());
  for (const auto& f : fonts_) {
    const auto key = static_cast<std::uint32_t>(font_entries_.size() + 1);
    font_entries_.emplace(f.name, FontEntry{f.subtype == "Type0", key, FontName(f.name)});
  }
  last_font_key_ = static_cast<std::uint32_t>(font_entries_.size());
}

void Interpreter::update_font() {
  const FontName& font = gs_.current().font;
  if (cache_valid_ && font == cached_font_) return;
  cached_font_ = font;
  cache_valid_ = true;
  for (const RecentFont& r : recent_fonts_) {
    if (r.key != 0 && r.font.same(font)) {
      width_table_ = r.table;
      cached_composite_ = r.composite;
      font_key_ = r.key;
      return;
    }
  }
  width_table_ = widths_.width_table(font);
  if (auto it = font_entries_.find(font); it != font_entries_.end()) {
    cached_composite_ = it->second.composite;
    font_key_ = it->second.key;
    RecentFont& r = recent_fonts_[next_recent_font_];
    next_recent_font_ = (next_recent_font_ + 1) % kRecentFonts;
    r.font = font;
    r.table = width_table_;
    r.composite = cached_composite_;
    r.key = font_key_;
    return;
  }
  cached_composite_ = false;
  if (last_font_key_ == std::numeric_limits<std::uint32_t>::max()) {
    // Keys ran out: forget every width rather than reuse one.
    width_cache_.fill(WidthSlot{});
    last_font_key_ = static_cast<std::uint32_t>(font_entries_.size());
  }
  font_key_ = ++last_font_key_;
}

namespace {

// The width `table` gives `code`, false when the code is outside it. Unsigned:
// a code below `first` wraps past the table's end.
inline bool table_width(const GlyphWidths::Table& table, std::uint32_t code, double& width) {
  const std::uint32_t i = code - table.first;
  if (i >= table.units.size()) return false;
  width = table.units[i] * table.scale / 1000;
  return true;
}

}  // namespace

inline double Interpreter::remembered_width(std::uint32_t code) {
  const std::uint32_t hash = code * 0x9E3779B1u ^ font_key_ * 0x85EBCA77u;
  WidthSlot& slot = width_cache_[hash >> (32 - std::bit_width(kWidthSlots - 1))];
  if (slot.font_key != font_key_ || slot.code != code) [[unlikely]] look_up_width(slot, code);
  return slot.width;
}

void Interpreter::look_up_width(WidthSlot& slot, std::uint32_t code) {
  slot = {code, font_key_, widths_.width(gs_.current().font, code)};
}

void Interpreter::update_frame() {
  const GraphicsState& s = gs_.current();
  const Matrix& m = tm_;
  const Matrix& ctm = s.ctm;
  const double fs = s.font_size;
  const double th = s.horizontal_scaling;
  const std::array<double, 10> key{ctm[0], ctm[1], ctm[2], ctm[3], m[0], m[1], m[2], m[3], fs, th};
  // Compared bit for bit, so that the frame is reused only for the very same inputs.
  if (frame_.valid) {
    bool same = true;
    for (std::size_t i = 0; i < key.size(); ++i) {
      same &= std::bit_cast<std::uint64_t>(key[i]) == std::bit_cast<std::uint64_t>(frame_.key[i]);
    }
    if (same) return;
  }
  frame_.key = key;
  frame_.valid = true;
  frame_.rotation = 0;
  const Point dir = apply_linear(ctm, fs * th * m[0], fs * th * m[1]);
  if (!(dir.x == 0 && dir.y == 0)) {
    double q = std::round(std::atan2(dir.y, dir.x) * (180.0 / 3.14159265358979323846) / 90.0);
    std::int64_t qi = std::isnan(q) ? 0 : static_cast<std::int64_t>(q);  // |q| <= 2
    frame_.rotation = static_cast<std::uint8_t>(qi & 3);
  }
  frame_.size = length(apply_linear(ctm, fs * m[2], fs * m[3]));
  frame_.advance_scale = length(apply_linear(ctm, m[0], m[1]));
}

void Interpreter::next_line(double tx, double ty) {
  translate(tlm_, tx, ty);
  tm_ = tlm_;
}

void Interpreter::refresh_shown_state() {
  update_font();
  update_frame();
  const GraphicsState& s = gs_.current();
  Style& style = glyph_template_.style;
  style.font = s.font;
  const bool stroke = s.render_mode == RenderMode::Stroke || s.render_mode == RenderMode::StrokeClip;
  style.color = stroke ? s.stroke : s.fill;
  style.render_mode = s.render_mode;
  style.size = frame_.size;
  glyph_template_.rotation = frame_.rotation;
  shown_state_stale_ = false;
}

void Interpreter::show(const Operand* begin, const Operand* end) {
  // Showing moves only the text matrix's translation: font, frame and style hold for the
  // whole array, and for the strings after it until another kind of operator runs.
  if (shown_state_stale_) refresh_shown_state();
  if (cached_composite_) {
    show_as<2>(begin, end);
  } else {
    show_as<1>(begin, end);
  }
}

// Everything but the text matrix's translation holds for the whole array, so it is read
// once; the arithmetic per glyph and per number is the very same as working each out on
// its own (the terms that do not change are only computed earlier), so every coordinate
// keeps its bits.
template <std::size_t kCodeBytes>
void Interpreter::show_as(const Operand* begin, const Operand* end) {
  const GraphicsState& s = gs_.current();
  const double fs = s.font_size;
  const double th = s.horizontal_scaling;
  const double char_spacing = s.char_spacing;
  const double word_spacing = s.word_spacing;
  const Matrix ctm = s.ctm;
  const double advance_scale = frame_.advance_scale;
  const GlyphWidths::Table table = width_table_;
  // The origin is the text matrix applied to (0, rise); an advance translates it by (tx, 0).
  const double rise_x = s.rise * tm_[2];
  const double rise_y = s.rise * tm_[3];
  const double still_x = 0.0 * tm_[2];
  const double still_y = 0.0 * tm_[3];
  const double m0 = tm_[0];
  const double m1 = tm_[1];
  double e = tm_[4];
  double f = tm_[5];

  // Glyphs the budget still has room for; only this loop adds any before it ends.
  std::size_t room = limits_.glyphs > out_.glyphs.size() ? limits_.glyphs - out_.glyphs.size() : 0;
  const Style& style = glyph_template_.style;
  const std::uint8_t rotation = glyph_template_.rotation;

  for (const Operand* element = begin; element < end; element = element->next()) {
    if (element->is_number()) {
      const double tx = -element->number() / 1000.0 * fs * th;
      e += tx * m0 + still_x;
      f += tx * m1 + still_y;
      continue;
    }
    if (!element->is_string()) continue;
    const std::string_view bytes = element->string_bytes(scratch_);
    const std::size_t count = bytes.size() / kCodeBytes;
    const std::size_t placed = std::min(count, room);
    room -= placed;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t k = 0; k < placed; ++k, p += kCodeBytes) {
      std::uint32_t code = p[0];
      if constexpr (kCodeBytes == 2) code = (code << 8) | p[1];
      const bool is_space = kCodeBytes == 1 && code == 32;
      double w0;
      if (!table_width(table, code, w0)) [[unlikely]] w0 = remembered_width(code);

      const Point origin = apply(ctm, rise_x + e, rise_y + f);
      const double width = advance_scale * std::fabs((w0 > 0.0 ? w0 : 0.0) * fs * th);  // NaN gives 0
      // Built in place from the style every glyph shown here shares and its own place.
      out_.glyphs.emplace_back(style, origin.x, origin.y, width, code, rotation);

      const double tx = (w0 * fs + char_spacing + (is_space ? word_spacing : 0.0)) * th;
      e += tx * m0 + still_x;
      f += tx * m1 + still_y;
    }
    // Past the glyph budget nothing more is placed, nor moved.
    if (placed < count) stop();
  }
  tm_[4] = e;
  tm_[5] = f;
}

void Interpreter::add_segment(Point a, Point b, bool rect) {
  if (segments_.size() >= kMaxSegments) return;
  segments_.push_back({a, b, rect});
}

void Interpreter::close_subpath() {
  if (current_ && start_) add_segment(*current_, *start_, false);
  current_ = start_;
}

void Interpreter::paint() {
  for (const Segment& s : segments_) {
    RuledLine r;
    if (!s.rect) {
      double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y;
      if (std::fabs(dx) > 0.5 && std::fabs(dy) > 0.5) continue;
      r = {s.a.x, s.a.y, s.b.x, s.b.y};
    } else {
      double lox = std::min(s.a.x, s.b.x), hix = std::max(s.a.x, s.b.x);
      double loy = std::min(s.a.y, s.b.y), hiy = std::max(s.a.y, s.b.y);
      double w = hix - lox, h = hiy - loy;
      if (h <= 3 && w > h) {
        double mid = (loy + hiy) / 2;
        r = {lox, mid, hix, mid};
      } else if (w <= 3 && h > w) {
        double mid = (lox + hix) / 2;
        r = {mid, loy, mid, hiy};
      } else {
        continue;
      }
    }
    double ax = std::fabs(r.x1 - r.x0), ay = std::fabs(r.y1 - r.y0);
    if (std::isnan(ax) || std::isnan(ay) || std::max(ax, ay) < 4) continue;
    if (!take_record()) break;
    out_.ruled_lines.push_back(r);
  }
  segments_.clear();
}

void Interpreter::begin_marked(const Operation& operation, bool with_actual_text) {
  // A section past the nesting bound is not kept, and its properties are not read.
  if (marked_.size() >= kMaxMarked) return;
  MarkedSection& section = marked_.emplace_back();
  section.start = out_.glyphs.size();
  const Operand* end = operation.operands.data() + operation.operands.size();
  const Operand* first = operation.operands.data();
  if (first >= end) return;
  const Operand* second = first->next();
  if (second >= end || second->kind != OperandKind::Dictionary) return;
  const Operand* dict_end = second->next();
  for (const Operand* k = second + 1; k < dict_end;) {
    const Operand* v = k->next();
    if (v >= dict_end) break;
    if (k->kind == OperandKind::Name) {
      // The keys sought are nearly always written plainly, and then need no decoding.
      const std::string_view raw = k->raw;
      const bool plain = is_keyword(raw, "MCID") || is_keyword(raw, "ActualText");
      const std::string_view name = plain ? raw : k->name_bytes(scratch_);
      if (is_keyword(name, "MCID")) {
        if (v->kind == OperandKind::Integer && v->integer >= 0 &&
            v->integer <= std::int64_t{0xFFFFFFFF}) {
          section.mcid = static_cast<std::uint32_t>(v->integer);
        }
      } else if (with_actual_text && is_keyword(name, "ActualText") && v->is_string()) {
        section.actual_text = pdf_text_string(v->string_bytes(scratch_));
      }
    }
    k = v->next();
  }
}

void Interpreter::end_marked() {
  if (marked_.empty()) return;
  // Read in place and dropped at the end: the section's text moves only into the record.
  MarkedSection& s = marked_.back();
  const std::size_t count = out_.glyphs.size();
  if (count > s.start) record_marked(s, count);
  marked_.pop_back();
}

void Interpreter::record_marked(MarkedSection& s, std::size_t count) {
  if (s.actual_text && take_record()) {
    if (s.actual_text->size() > limits_.actual_text_bytes - actual_text_bytes_) {
      stop();
      return;
    }
    actual_text_bytes_ += s.actual_text->size();
    out_.actual_texts.emplace_back(std::move(*s.actual_text), s.start, count);
  }
  if (s.mcid && take_record()) out_.mcid_spans.push_back({s.start, count, *s.mcid});
}

namespace {

// The entry for `name` in a sorted list of (name, value) pairs, or nullptr.
template <class T>
const std::pair<std::string, T>* find_entry(const std::vector<std::pair<std::string, T>>& list,
                                            std::string_view name) {
  auto it = std::lower_bound(list.begin(), list.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != list.end() && it->first == name ? &*it : nullptr;
}

}  // namespace

// Names resolve where the operator stands: in the resources of the innermost form being
// executed, then outwards through the forms that drew it, up to the page. A form without
// resources of its own uses those of whatever drew it, as renderers do, and a name missing
// from a form's resources is still found where the drawing form defines it.
std::optional<std::uint32_t> Interpreter::resolve_form(std::string_view name) const {
  auto look = [&](std::uint32_t scope) -> const std::pair<std::string, std::uint32_t>* {
    if (scope >= forms_.resources.size()) return nullptr;
    return find_entry(forms_.resources[scope].xobjects, name);
  };
  const std::pair<std::string, std::uint32_t>* entry = nullptr;
  for (auto it = form_chain_.rbegin(); it != form_chain_.rend() && entry == nullptr; ++it) {
    if (const auto& own = forms_.forms[*it].resources) entry = look(*own);
  }
  if (entry == nullptr) entry = look(0);
  // An image or another kind of XObject has nothing to run.
  if (entry == nullptr || entry->second >= forms_.forms.size()) return std::nullopt;
  return entry->second;
}

std::string Interpreter::resolve_font(std::string_view name) const {
  auto look = [&](std::uint32_t scope) -> const RawResources* {
    if (scope >= forms_.resources.size()) return nullptr;
    const RawResources& r = forms_.resources[scope];
    return std::binary_search(r.fonts.begin(), r.fonts.end(), name, std::less<>()) ? &r : nullptr;
  };
  for (auto it = form_chain_.rbegin(); it != form_chain_.rend(); ++it) {
    const auto& own = forms_.forms[*it].resources;
    if (!own) continue;
    if (const RawResources* r = look(*own)) return r->font_prefix + std::string(name);
  }
  if (const RawResources* r = look(0)) return r->font_prefix + std::string(name);
  // A font no resource dictionary defines keeps the name it was used under.
  return qualify(name);
}

const FontName& Interpreter::selected_font(const Operand& name) {
  for (const FontSelection& f : selections_) {
    if (f.valid && f.scope == scope_ && f.raw == name.raw) return f.font;
  }
  FontSelection& f = selections_[next_selection_];
  next_selection_ = (next_selection_ + 1) % kFontSelections;
  f.font = font_name(resolve_font(lossy_utf8(name.name_bytes(scratch_))));
  f.raw.assign(name.raw);
  f.scope = scope_;
  f.valid = true;
  return f.font;
}

void Interpreter::stop() {
  stopped_ = true;
  out_.damage.budget_exceeded = true;
}

void Interpreter::stop_forms() {
  forms_stopped_ = true;
  out_.damage.budget_exceeded = true;
}

bool Interpreter::take_record() {
  if (records_ >= limits_.records) {
    stop();
    return false;
  }
  ++records_;
  return true;
}

void Interpreter::enter_form(std::string_view name) {
  if (auto index = resolve_form(name)) run_form(*index, name);
}

void Interpreter::do_xobject(std::string_view name) {
  if (!take_record()) return;
  out_.xobjects.push_back({qualify(name), gs_.current().ctm, out_.glyphs.size()});
  enter_form(name);
}

void Interpreter::run_form(std::uint32_t index, std::string_view name) {
  if (form_path_.size() >= kMaxFormDepth || stopped_ || forms_stopped_) return;
  // A form drawing itself, directly or through others, would never end: the chain of
  // forms being executed guards against it, so the same form may still be drawn from
  // anywhere else.
  if (std::find(form_chain_.begin(), form_chain_.end(), index) != form_chain_.end()) return;
  const RawForm& form = forms_.forms[index];
  if (form.content.size() > limits_.form_bytes) {
    stop_forms();
    return;
  }
  limits_.form_bytes -= form.content.size();

  // The form runs inside its own graphics-state bracket. Whatever q/Q imbalance its content
  // has stays inside: Q cannot pop states saved outside the form, and states the form leaves
  // saved are dropped when it ends.
  const bool pushed = gs_.save();
  std::optional<GraphicsState> fallback;
  if (!pushed) fallback = gs_.current();
  const std::size_t depth = gs_.depth();
  const std::size_t old_floor = gs_.floor();
  gs_.set_floor(depth);
  gs_.current().ctm = multiply(form.matrix, gs_.current().ctm);
  const Matrix saved_tm = tm_;
  const Matrix saved_tlm = tlm_;
  tm_ = kIdentity;
  tlm_ = kIdentity;
  form_chain_.push_back(index);
  ++scope_;
  // The path holds the names the forms were drawn under (not the names they were first
  // found under), so placements inside are recorded as Fm0/Im1.
  form_path_.emplace_back(name);

  const auto* bytes = reinterpret_cast<const char*>(form.content.data());
  ContentReader reader(std::string_view(bytes, form.content.size()),
                       ContentReader::HexStrings::Decoded);
  Operation op;
  while (!stopped_ && !forms_stopped_ && reader.next(op)) {
    if (limits_.form_operations == 0) {
      stop_forms();
      break;
    }
    --limits_.form_operations;
    run(op);
  }
  if (!form_errors_counted_[index]) {
    form_errors_counted_[index] = true;
    out_.damage.syntax_errors += reader.syntax_errors();
  }

  form_path_.pop_back();
  form_chain_.pop_back();
  ++scope_;
  tm_ = saved_tm;
  tlm_ = saved_tlm;
  gs_.truncate(depth);
  gs_.set_floor(old_floor);
  if (pushed) {
    gs_.pop_into_current();
  } else {
    gs_.current() = std::move(*fallback);
  }
  shown_state_stale_ = true;  // the form's operators ran under another state
}

void Interpreter::run_all(const Content& content) {
  for (std::size_t i = 0; i < content.size() && !stopped_; ++i) run(content.operation(i));
  out_.damage.syntax_errors += content.syntax_errors();
}

void Interpreter::run_content(std::string_view content) {
  const std::size_t expected =
      std::min({content.size() / kContentBytesPerGlyph, kMaxReservedGlyphs, limits_.glyphs});
  if (out_.glyphs.capacity() < out_.glyphs.size() + expected) {
    out_.glyphs.reserve(out_.glyphs.size() + expected);
  }
  ContentReader reader(content, ContentReader::HexStrings::Decoded);
  Operation op;
  while (!stopped_ && reader.next(op)) run(op);
  out_.damage.syntax_errors += reader.syntax_errors();
}

void Interpreter::run(const Operation& operation) {
  const std::string_view op = operation.op;
  if (op.empty() || op.size() > 3) return;

  const std::span<const Operand> operands = operation.operands;
  const Operand* first = operands.empty() ? nullptr : operands.data();
  GraphicsState& s = gs_.current();
  // The colour the numeric operands give in `space`.
  auto color = [&](ColorSpaceKind space) -> Color {
    switch (space) {
      case ColorSpaceKind::Gray:
        if (double n[1]; exact_numbers(operands, n)) return Gray{static_cast<float>(n[0])};
        break;
      case ColorSpaceKind::Rgb:
        if (double n[3]; exact_numbers(operands, n)) {
          return Rgb{static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
        }
        break;
      case ColorSpaceKind::Cmyk:
        if (double n[4]; exact_numbers(operands, n)) {
          return Cmyk{static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2]),
                      static_cast<float>(n[3])};
        }
        break;
      case ColorSpaceKind::Other:
        break;
    }
    return UnknownColor{};
  };
  // The first number, 0 when there is none.
  auto first_number = [&] {
    const Numbers nums = numbers_among(operands);
    return nums.count > 0 ? nums[0] : 0.0;
  };
  auto point = [&](double x, double y) { return apply(s.ctm, x, y); };

  const std::uint32_t op_slot = operator_slot(op);
  if (!keeps_shown_state(op_slot)) shown_state_stale_ = true;
  switch (op_slot) {
    // Text state.
    case slot("Tc"): s.char_spacing = first_number(); break;
    case slot("Tw"): s.word_spacing = first_number(); break;
    case slot("Tz"): {
      const Numbers nums = numbers_among(operands);
      s.horizontal_scaling = nums.count > 0 ? nums[0] / 100.0 : 1.0;
      break;
    }
    case slot("TL"): s.leading = first_number(); break;
    case slot("Ts"): s.rise = first_number(); break;
    case slot("Tr"): {
      // Truncated toward zero; NaN and out-of-range values give Fill.
      const double n0 = first_number();
      s.render_mode = (n0 > -1.0 && n0 < 8.0) ? static_cast<RenderMode>(static_cast<int>(n0))
                                              : RenderMode::Fill;
      break;
    }
    case slot("Tf"): {
      if (first && first->kind == OperandKind::Name) {
        s.font = selected_font(*first);
      }
      // Nearly always a name and the size, the one number.
      if (operands.size() == 2 && first->kind == OperandKind::Name && operands[1].is_number()) {
        s.font_size = operands[1].number();
      } else if (const Numbers nums = numbers_among(operands); nums.count > 0) {
        s.font_size = nums[0];
      }
      break;
    }

    // Text positioning.
    case slot("BT"):
      tm_ = kIdentity;
      tlm_ = kIdentity;
      break;
    case slot("Td"):
      if (double n[2]; exact_numbers(operands, n)) next_line(n[0], n[1]);
      break;
    case slot("TD"):
      if (double n[2]; exact_numbers(operands, n)) {
        s.leading = -n[1];
        next_line(n[0], n[1]);
      }
      break;
    case slot("Tm"):
      if (double n[6]; exact_numbers(operands, n)) {
        tm_ = {n[0], n[1], n[2], n[3], n[4], n[5]};
        tlm_ = tm_;
      }
      break;
    case slot("T*"): next_line(0, -s.leading); break;

    // Text showing.
    case slot("Tj"):
      if (first && first->is_string()) show(first, first + 1);
      break;
    case slot("'"):
      next_line(0, -s.leading);
      if (first && first->is_string()) show(first, first + 1);
      break;
    case slot("\""): {
      const Numbers nums = numbers_among(operands);
      if (nums.count == 2) {
        s.word_spacing = nums[0];
        s.char_spacing = nums[1];
      }
      next_line(0, -s.leading);
      const Operand* text = top_level_operand(operands, 2);
      if (text && text->is_string()) show(text, text + 1);
      break;
    }
    case slot("TJ"):
      if (first && first->kind == OperandKind::Array) show(first + 1, first->next());
      break;

    // Graphics state.
    case slot("q"): gs_.save(); break;
    case slot("Q"): gs_.restore(); break;
    case slot("cm"):
      if (double n[6]; exact_numbers(operands, n)) {
        Matrix m{n[0], n[1], n[2], n[3], n[4], n[5]};
        s.ctm = multiply(m, s.ctm);
      }
      break;

    // Colour.
    case slot("g"): s.fill = color(ColorSpaceKind::Gray); s.fill_space = ColorSpaceKind::Gray; break;
    case slot("G"): s.stroke = color(ColorSpaceKind::Gray); s.stroke_space = ColorSpaceKind::Gray; break;
    case slot("rg"): s.fill = color(ColorSpaceKind::Rgb); s.fill_space = ColorSpaceKind::Rgb; break;
    case slot("RG"): s.stroke = color(ColorSpaceKind::Rgb); s.stroke_space = ColorSpaceKind::Rgb; break;
    case slot("k"): s.fill = color(ColorSpaceKind::Cmyk); s.fill_space = ColorSpaceKind::Cmyk; break;
    case slot("K"): s.stroke = color(ColorSpaceKind::Cmyk); s.stroke_space = ColorSpaceKind::Cmyk; break;
    case slot("cs"):
      if (first && first->kind == OperandKind::Name) {
        s.fill_space = ColorSpaceKind::from_name(first->name_bytes(scratch_));
      }
      break;
    case slot("CS"):
      if (first && first->kind == OperandKind::Name) {
        s.stroke_space = ColorSpaceKind::from_name(first->name_bytes(scratch_));
      }
      break;
    case slot("sc"):
    case slot("scn"): s.fill = color(s.fill_space); break;
    case slot("SC"):
    case slot("SCN"): s.stroke = color(s.stroke_space); break;

    // Paths.
    case slot("m"):
      if (double n[2]; exact_numbers(operands, n)) {
        start_ = point(n[0], n[1]);
        current_ = start_;
      }
      break;
    case slot("l"):
      if (double n[2]; exact_numbers(operands, n)) {
        Point to = point(n[0], n[1]);
        if (current_) add_segment(*current_, to, false);
        current_ = to;
      }
      break;
    case slot("c"):
    case slot("v"):
    case slot("y"): {
      // Curves are not kept: only where they end matters.
      double n6[6];
      double n4[4];
      if (only_numbers(operands, n6)) {
        current_ = point(n6[4], n6[5]);
      } else if (only_numbers(operands, n4)) {
        current_ = point(n4[2], n4[3]);
      } else if (const Numbers nums = numbers_among(operands); nums.count >= 2) {
        const auto [x, y] = last_two_numbers(nums, operands);
        current_ = point(x, y);
      }
      break;
    }
    case slot("h"): close_subpath(); break;
    case slot("re"):
      if (double n[4]; exact_numbers(operands, n)) {
        Point a = point(n[0], n[1]);
        Point b = point(n[0] + n[2], n[1] + n[3]);
        add_segment(a, b, true);
        start_ = a;
        current_ = a;
      }
      break;
    case slot("n"):
      segments_.clear();
      start_.reset();
      current_.reset();
      break;
    case slot("s"):
    case slot("b"):
    case slot("b*"):
      // These close the subpath before painting, exactly as h followed by S or B would; a
      // box outlined with three l and s has four sides.
      close_subpath();
      paint();
      break;
    case slot("S"):
    case slot("f"):
    case slot("F"):
    case slot("f*"):
    case slot("B"):
    case slot("B*"):
      paint();
      break;

    // XObjects and marked content.
    case slot("Do"):
      if (first && first->kind == OperandKind::Name) {
        do_xobject(lossy_utf8(first->name_bytes(scratch_)));
      }
      break;
    case slot("BMC"): begin_marked(operation, false); break;
    case slot("BDC"): begin_marked(operation, true); break;
    case slot("EMC"): end_marked(); break;
    default: break;
  }
}

PageGlyphs interpret_with_forms(const Bytes& content, const std::vector<FontInfo>& fonts,
                                const PageForms& forms, const GlyphWidths& widths,
                                std::vector<Glyph> glyph_storage) {
  Interpreter interpreter(fonts, forms, widths);
  interpreter.fill_glyphs(std::move(glyph_storage));
  const auto* bytes = reinterpret_cast<const char*>(content.data());
  interpreter.run_content(std::string_view(bytes, content.size()));
  return interpreter.take_output();
}

PageGlyphs interpret_with_forms(const Bytes& content, const std::vector<FontInfo>& fonts,
                                const std::vector<RawForm>& forms, const GlyphWidths& widths) {
  return interpret_with_forms(content, fonts, forms_from_names(forms), widths);
}

}  // namespace velko
