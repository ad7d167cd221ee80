#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "content.h"

using namespace velko;
using namespace std::string_literals;

namespace {

// Widths by (font, code); anything not listed has the default.
class TestWidths : public GlyphWidths {
 public:
  explicit TestWidths(double fallback = 0.5) : fallback_(fallback) {}
  TestWidths& set(std::string font, std::uint32_t code, double w) {
    table_[{std::move(font), code}] = w;
    return *this;
  }
  double width(std::string_view font, std::uint32_t code) const override {
    auto it = table_.find({std::string(font), code});
    return it == table_.end() ? fallback_ : it->second;
  }

 private:
  std::map<std::pair<std::string, std::uint32_t>, double> table_;
  double fallback_;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

FontInfo font(std::string name, std::string subtype = "TrueType") {
  FontInfo f;
  f.name = std::move(name);
  f.subtype = std::move(subtype);
  return f;
}

PageGlyphs interpret(std::string_view content, const std::vector<FontInfo>& fonts = {},
                     const std::vector<RawForm>& forms = {},
                     const GlyphWidths& widths = TestWidths()) {
  return interpret_with_forms(bytes(content), fonts, forms, widths);
}

// Renders decoded operations compactly: op(operand operand ...), one per line.
void describe_operand(const Operand*& p, std::string& out) {
  std::string scratch;
  switch (p->kind) {
    case OperandKind::Null: out += "null"; break;
    case OperandKind::Boolean: out += p->integer ? "true" : "false"; break;
    case OperandKind::Integer: out += "i" + std::to_string(p->integer); break;
    case OperandKind::Real: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "r%g", static_cast<double>(p->real));
      out += buf;
      break;
    }
    case OperandKind::Name: out += "/" + std::string(p->name_bytes(scratch)); break;
    case OperandKind::String:
    case OperandKind::HexString: out += "'" + std::string(p->string_bytes(scratch)) + "'"; break;
    case OperandKind::InlineImage: out += "image:" + std::to_string(p->raw.size()); break;
    case OperandKind::Array:
    case OperandKind::Dictionary: {
      bool array = p->kind == OperandKind::Array;
      const Operand* end = p->next();
      out += array ? "[" : "<<";
      const Operand* q = p + 1;
      bool first = true;
      while (q < end) {
        if (!first) out += " ";
        first = false;
        describe_operand(q, out);
      }
      out += array ? "]" : ">>";
      p = end;
      return;
    }
  }
  ++p;
}

std::string describe(const Content& c) {
  std::string out;
  for (std::size_t i = 0; i < c.size(); ++i) {
    Operation op = c.operation(i);
    out += std::string(op.op) + "(";
    const Operand* p = op.operands.data();
    const Operand* end = p + op.operands.size();
    bool first = true;
    while (p < end) {
      if (!first) out += " ";
      first = false;
      describe_operand(p, out);
    }
    out += ")\n";
  }
  return out;
}

std::string describe(std::string_view data, std::size_t* errors = nullptr) {
  Content c;
  tokenize_content(data, c);
  if (errors != nullptr) *errors = c.syntax_errors();
  return describe(c);
}

// The same description read straight from a ContentReader, with hex strings handed out
// either way.
std::string describe_read(std::string_view data, ContentReader::HexStrings hex,
                          std::size_t* errors) {
  ContentReader reader(data, hex);
  std::string out;
  Operation op;
  while (reader.next(op)) {
    out += std::string(op.op) + "(";
    const Operand* p = op.operands.data();
    const Operand* end = p + op.operands.size();
    for (bool first = true; p < end; first = false) {
      if (!first) out += " ";
      describe_operand(p, out);
    }
    out += ")\n";
  }
  *errors = reader.syntax_errors();
  return out;
}

// A table of content streams, each with the operations it reads as and the syntax errors
// its reading skips.
struct DamageCase {
  std::string input;
  std::string expected;
  std::size_t errors;
};

void expect_described(const std::vector<DamageCase>& cases) {
  for (const auto& c : cases) {
    std::size_t errors = 0;
    EXPECT_EQ(describe(c.input, &errors), c.expected) << c.input;
    EXPECT_EQ(errors, c.errors) << c.input;
  }
}

// One token of a random operand stream and what it must read as.
struct RandomToken {
  std::string text;
  OperandKind kind = OperandKind::Null;
  std::int64_t integer = 0;
  float real = 0;
  std::string bytes;  // strings and names, decoded
  bool damaged = false;
};

std::string random_digits(std::mt19937& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + rng() % 10);
  return out;
}

// A number of any shape a writer may produce: optional sign, up to 22 integer digits, an
// optional point with up to 12 more. Its value comes from the standard library's reading.
RandomToken random_number(std::mt19937& rng) {
  static const char* const kSigns[] = {"", "", "-", "+"};
  const std::string sign = kSigns[rng() % 4];
  std::string int_part = random_digits(rng, rng() % 3 == 0 ? rng() % 23 : rng() % 5);
  const bool point = rng() % 2 == 0;
  std::string frac_part = point ? random_digits(rng, rng() % 13) : "";
  if (int_part.empty() && frac_part.empty()) int_part = "7";
  const std::string unsigned_text = int_part + (point ? "." : "") + frac_part;
  RandomToken t;
  t.text = sign + unsigned_text;
  if (point) {
    t.kind = OperandKind::Real;
    std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), t.real,
                    std::chars_format::fixed);
    if (sign == "-") t.real = -t.real;
  } else {
    t.kind = OperandKind::Integer;
    const std::string signed_text = (sign == "-" ? "-" : "") + int_part;
    auto r = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), t.integer);
    if (r.ec == std::errc::result_out_of_range) {
      t.integer = sign == "-" ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
    }
  }
  return t;
}

// A hex string of up to five bytes, in either case, with white space between digits,
// sometimes a byte that is no hex digit (skipped, and counted as damage) or an odd last
// digit (read as if followed by 0).
RandomToken random_hex(std::mt19937& rng) {
  static const char kDigits[] = "0123456789abcdefABCDEF";
  static const char* const kNoise[] = {" ", "\n", "\r\n", "\t", "g", "!", "#"};
  RandomToken t;
  t.kind = OperandKind::HexString;
  t.text = "<";
  std::string digits;
  const std::size_t count = rng() % 11;
  for (std::size_t i = 0; i < count; ++i) {
    if (rng() % 4 == 0) {
      const std::string noise = kNoise[rng() % 7];
      t.damaged |= noise.find_first_of("g!#") != std::string::npos;
      t.text += noise;
    }
    const char d = kDigits[rng() % 22];
    t.text += d;
    digits += d;
  }
  t.text += ">";
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2) + (i + 1 < digits.size() ? "" : "0");
    t.bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
  }
  return t;
}

// A token of fewer than `most` pieces drawn at random between `open` and `close`; each
// piece is its raw text and what it decodes to.
template <std::size_t N>
RandomToken random_pieces(std::mt19937& rng, const std::pair<const char*, const char*> (&pieces)[N],
                          OperandKind kind, const char* open, const char* close, std::size_t most) {
  RandomToken t;
  t.kind = kind;
  t.text = open;
  for (std::size_t i = rng() % most; i > 0; --i) {
    const auto& [raw, decoded] = pieces[rng() % N];
    t.text += raw;
    t.bytes += decoded;
  }
  t.text += close;
  return t;
}

// A literal string of escapes, balanced parentheses and plain bytes.
RandomToken random_literal(std::mt19937& rng) {
  static const std::pair<const char*, const char*> kPieces[] = {
      {"a", "a"}, {"\\n", "\n"}, {"\\(", "("}, {"\\)", ")"}, {"\\\\", "\\"},
      {"\\101", "A"}, {"\\7", "\x07"}, {"(x)", "(x)"}, {"\\\n", ""}, {"\xd8\xb9", "\xd8\xb9"},
  };
  return random_pieces(rng, kPieces, OperandKind::String, "(", ")", 6);
}

// A name with #xx escapes among plain bytes.
RandomToken random_name(std::mt19937& rng) {
  static const std::pair<const char*, const char*> kPieces[] = {
      {"F", "F"}, {"1", "1"}, {".", "."}, {"-", "-"}, {"#41", "A"}, {"#2f", "/"}, {"#20", " "},
  };
  return random_pieces(rng, kPieces, OperandKind::Name, "/", "", 5);
}

void expect_operand(const Operand& o, const RandomToken& t, const std::string& stream) {
  std::string scratch;
  ASSERT_EQ(o.kind, t.kind) << t.text << " in " << stream;
  switch (t.kind) {
    case OperandKind::Integer: EXPECT_EQ(o.integer, t.integer) << t.text; break;
    case OperandKind::Real:
      EXPECT_EQ(std::bit_cast<std::uint32_t>(o.real), std::bit_cast<std::uint32_t>(t.real))
          << t.text << " read as " << o.real << ", not " << t.real;
      break;
    case OperandKind::Name: EXPECT_EQ(o.name_bytes(scratch), t.bytes) << t.text; break;
    case OperandKind::Boolean: EXPECT_EQ(o.integer, t.integer) << t.text; break;
    case OperandKind::Null: break;
    default: EXPECT_EQ(o.string_bytes(scratch), t.bytes) << t.text; break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Tokenizer

// Random streams of tokens whose readings are known, separated by every kind of white
// space, by comments, or by nothing where a delimiter allows it: each reads as its tokens,
// with exactly the damage put in.
TEST(Tokenizer, RandomStreamsReadAsTheirTokens) {
  static const char* const kSeparators[] = {" ", "\n", "\r\n", "\t", "\f", "  ", "%c (\n"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::vector<RandomToken> tokens;
    for (std::size_t i = rng() % 12; i > 0; --i) {
      switch (rng() % 5) {
        case 0: tokens.push_back(random_hex(rng)); break;
        case 1: tokens.push_back(random_literal(rng)); break;
        case 2: tokens.push_back(random_name(rng)); break;
        default: tokens.push_back(random_number(rng)); break;
      }
    }
    std::string stream;
    std::size_t damage = 0;
    for (const RandomToken& t : tokens) {
      // A token after a string, or one that starts with a delimiter, needs no separator.
      const bool delimited = stream.empty() || stream.back() == '>' || stream.back() == ')' ||
                             t.text[0] == '<' || t.text[0] == '(' || t.text[0] == '/';
      if (!delimited || rng() % 2 == 0) {
        stream += rng() % 8 == 0 ? std::string(1, '\0') : kSeparators[rng() % 7];
      }
      stream += t.text;
      damage += t.damaged;
    }
    stream += " X";
    ContentReader reader(stream);
    Operation op;
    ASSERT_TRUE(reader.next(op)) << stream;
    EXPECT_EQ(op.op, "X") << stream;
    ASSERT_EQ(op.operands.size(), tokens.size()) << stream;
    for (std::size_t i = 0; i < tokens.size(); ++i) expect_operand(op.operands[i], tokens[i], stream);
    EXPECT_FALSE(reader.next(op)) << stream;
    EXPECT_EQ(reader.syntax_errors(), damage) << stream;
  }
}

// A keyword operand, or a token that is one letter off a keyword and so an operator.
RandomToken random_keyword(std::mt19937& rng) {
  static const char* const kWords[] = {"true", "false", "null"};
  RandomToken t;
  t.text = kWords[rng() % 3];
  t.kind = t.text == "null" ? OperandKind::Null : OperandKind::Boolean;
  t.integer = t.text == "true";
  return t;
}

// Random operations one after another, separated (or not, where a delimiter allows) by
// any white space or a comment: each reads as its own operator and operands, whether hex
// strings are decoded while reading or not. The operators include near-misses of the
// keywords and of ID, which must read as operators.
TEST(Tokenizer, RandomOperationsReadAsTheirTokens) {
  static const char* const kSeparators[] = {" ", "\n", "\r\n", "\t", "\f", "  ", "%c\n", ""};
  static const char* const kOperators[] = {"Tj",   "Td",  "BDC", "EMC", "tru", "trux",
                                           "nulL", "fAlse", "falsey", "I", "IE", "IDs",
                                           "T*",   "'",   "\"\""};
  std::mt19937 rng(424242);
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::vector<RandomToken>> operations(rng() % 6);
    std::vector<std::string> operators;
    std::string stream;
    auto separate = [&](bool delimited) {
      const char* sep = kSeparators[rng() % std::size(kSeparators)];
      stream += *sep == '\0' && !delimited ? " " : sep;
    };
    for (auto& tokens : operations) {
      for (std::size_t i = rng() % 5; i > 0; --i) {
        switch (rng() % 5) {
          case 0: tokens.push_back(random_hex(rng)); break;
          case 1: tokens.push_back(random_name(rng)); break;
          case 2: tokens.push_back(random_keyword(rng)); break;
          default: tokens.push_back(random_number(rng)); break;
        }
      }
      for (const RandomToken& t : tokens) {
        separate(stream.empty() || stream.back() == '>' || t.text[0] == '<' || t.text[0] == '/');
        stream += t.text;
      }
      operators.push_back(kOperators[rng() % std::size(kOperators)]);
      separate(stream.empty() || stream.back() == '>');
      stream += operators.back();
    }
    separate(true);
    for (const auto hex : {ContentReader::HexStrings::Raw, ContentReader::HexStrings::Decoded}) {
      ContentReader reader(stream, hex);
      Operation op;
      for (std::size_t k = 0; k < operations.size(); ++k) {
        ASSERT_TRUE(reader.next(op)) << stream;
        EXPECT_EQ(op.op, operators[k]) << stream;
        ASSERT_EQ(op.operands.size(), operations[k].size()) << stream;
        for (std::size_t i = 0; i < op.operands.size(); ++i) {
          expect_operand(op.operands[i], operations[k][i], stream);
        }
      }
      EXPECT_FALSE(reader.next(op)) << stream;
    }
  }
}

// A plain reading of one number token, written for clarity rather than speed: the reader's
// faster ways of reading numbers must agree with it to the bit. Returns false for a token
// that is no number (it is then an operator or keyword).
bool reference_number(std::string_view t, Operand& out) {
  std::size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  std::size_t digits = 0, frac_digits = 0;
  bool point = false, overflow = false;
  std::uint64_t mant = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(t[j]);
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
  if (!point) {
    out.kind = OperandKind::Integer;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (overflow || mant > kMax) {
      out.integer = neg ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
    } else {
      out.integer = neg ? -static_cast<std::int64_t>(mant) : static_cast<std::int64_t>(mant);
    }
    return true;
  }
  out.kind = OperandKind::Real;
  const std::string_view text = t.substr(i);
  float v = 0;
  if (!overflow && mant <= (std::uint64_t{1} << 24) && frac_digits <= 10) {
    v = static_cast<float>(mant) / static_cast<float>(std::pow(10.0, frac_digits));
  } else {
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
      v = digits - frac_digits > 30 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      v = 0;
    }
  }
  out.real = neg ? -v : v;
  return true;
}

// A token of the bytes number readers meet: mostly digits, points and signs, now and then a
// letter; short ones and long runs of digits alike.
std::string random_number_like(std::mt19937& rng) {
  static constexpr std::string_view kRare = "+-.eEx:;";
  std::string t;
  if (rng() % 3 == 0) t += rng() % 2 ? '-' : '+';
  const std::size_t length = rng() % 5 == 0 ? 1 + rng() % 40 : 1 + rng() % 10;
  const bool one_point = rng() % 2 == 0;
  const std::size_t point_at = rng() % (length + 1);
  for (std::size_t k = 0; k < length; ++k) {
    if (one_point && k == point_at) t += '.';
    if (rng() % 30 == 0) {
      t += kRare[rng() % kRare.size()];
    } else {
      t += static_cast<char>('0' + rng() % 10);
    }
  }
  return t;
}

// Every number token reads as the plain reading says, to the bit, wherever it stands: near
// the end of the data or far from it, after any prefix, and followed by white space or glued
// to a delimiter. A token that is no number is read as an operator.
TEST(Tokenizer, NumbersReadToTheBit) {
  std::vector<std::string> tokens = {
      "0", "-0", "+0", "0.0", "-0.0", "-.0", "+.5", ".5", "5.", "-5.", ".", "-", "+", "--5",
      "+-5", "1.2.3", "..5", "5..", "12345678", "1234567.", "1234567.8", ".1234567",
      "-.1234567", "123456789", "12345678.9", "16777216.5", "16777217", "0.16777217",
      "1.0000001", "3.4028236e38", "1e5", "0x10", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", std::string(60, '9'),
      std::string(60, '9') + ".5", "0." + std::string(50, '0') + "1",
      "." + std::string(45, '0') + "7", std::string(40, '0') + "12.5",
      "0.00000000001", "0.000000000005", "999999999999999999999999999999999999999.0",
      "340282356779733661637539395458142568448.0", "0.1", "0.2", "0.3", "612.0000",
      "595.27559", "841.88977", "-0.00001", "1.00000000000000000001",
      // Halfway between two floats, exactly or only once rounded to a double.
      "16777217.0", "33554434.0", "16777217.00000001", "72.07767105102539",
      "0.002072617062367499", "491.3169708251953", "706.4060974121094",
      // Bytes just past the digits in code order, right after a point: no number.
      "1.:5", "25.:7", "3.;", ".:1", "1.0:", "12.5;"};
  std::mt19937 rng(5120);
  for (int k = 0; k < 6000; ++k) tokens.push_back(random_number_like(rng));
  // Suffixes short enough that the token's last bytes are read one at a time, and long
  // enough that they are read a word at a time.
  static const char* const kSuffixes[] = {" x", "\nx", "/N x", "[1]x", "(s)x", "<41>x", "%c\nx",
                                          " xxxxxxxxxxxxxxxx", "  /Name 1 2 xxxxxxxxxxxxx"};
  for (const std::string& token : tokens) {
    Operand expected;
    const bool number = reference_number(token, expected);
    for (const char* prefix : {"", "q ", "%\n"}) {
      for (const char* suffix : kSuffixes) {
        const std::string stream = prefix + token + suffix;
        ContentReader reader(stream);
        Operation op;
        ASSERT_TRUE(reader.next(op)) << stream;
        if (op.op == "q") {
          ASSERT_TRUE(reader.next(op)) << stream;
        }
        if (!number) {
          EXPECT_EQ(op.op, token) << stream;
          EXPECT_TRUE(op.operands.empty()) << stream;
          continue;
        }
        ASSERT_FALSE(op.operands.empty()) << stream;
        const Operand& got = op.operands[0];
        ASSERT_EQ(got.kind, expected.kind) << stream;
        if (expected.kind == OperandKind::Integer) {
          EXPECT_EQ(got.integer, expected.integer) << stream;
        } else {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(got.real),
                    std::bit_cast<std::uint32_t>(expected.real))
              << stream << " read " << got.real << ", expected " << expected.real;
        }
      }
    }
  }
}

// A number of `int_digits` digits, a point when `point`, and `frac_digits` more, with a
// random sign: the shapes the reader splits its ways of reading on.
std::string number_of_shape(std::mt19937& rng, std::size_t int_digits, bool point,
                            std::size_t frac_digits) {
  static const char* const kSigns[] = {"", "", "-", "+"};
  std::string t = kSigns[rng() % 4];
  for (std::size_t k = 0; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
  if (point) t += '.';
  for (std::size_t k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
  return t;
}

// Runs of numbers one space apart (read in one go), of every shape up to ten digits on
// either side of a point, read as the plain reading says, to the bit, however close the run
// stands to the end of the data and whatever ends it.
TEST(Tokenizer, NumberRunsReadToTheBit) {
  static const char* const kEnds[] = {"", " ", "  ", "\n", "(s)", "<41>", "[", "/N"};
  std::mt19937 rng(90210);
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> tokens;
    for (std::size_t k = 1 + rng() % 8; k > 0; --k) {
      const std::size_t int_digits = rng() % 11;
      const bool point = int_digits == 0 || rng() % 3 != 0;
      const std::size_t frac_digits = point ? rng() % 11 : 0;
      std::string t = number_of_shape(rng, int_digits, point, frac_digits);
      if (int_digits + frac_digits == 0) t += '5';
      tokens.push_back(t);
    }
    std::string stream;
    for (const std::string& t : tokens) stream += (stream.empty() ? "" : " ") + t;
    stream += kEnds[rng() % std::size(kEnds)];
    stream += " X";
    if (rng() % 2 == 0) stream += std::string(rng() % 12, ' ') + "Y";
    ContentReader reader(stream);
    Operation op;
    ASSERT_TRUE(reader.next(op)) << stream;
    ASSERT_GE(op.operands.size(), tokens.size()) << stream;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      Operand expected;
      ASSERT_TRUE(reference_number(tokens[k], expected)) << tokens[k];
      const Operand& got = op.operands[k];
      ASSERT_EQ(got.kind, expected.kind) << tokens[k] << " in " << stream;
      if (expected.kind == OperandKind::Integer) {
        EXPECT_EQ(got.integer, expected.integer) << tokens[k] << " in " << stream;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.real), std::bit_cast<std::uint32_t>(expected.real))
            << tokens[k] << " in " << stream << " read " << got.real << ", expected "
            << expected.real;
      }
    }
  }
}

// Hex strings decoded as they are read give the bytes and the damage of those decoded
// later, in every shape: plain, odd, spaced, damaged, unterminated, inside containers,
// back to back, and enough of them in one operation that the decoding buffer moves.
TEST(Tokenizer, HexStringsDecodedWhileReadingMatchRawOnes) {
  std::vector<std::string> streams = {
      "<> Tj", "<4142> Tj", "<414> Tj", "<4> Tj", "<41 42> Tj", "<41\n4 2> Tj", "<4g41> Tj",
      "<aBcD> Tj", "<ABCDEF><abcdef>[<01><0203>-5<>]TJ", "<</A <4142> /B [<43>]>> BDC",
      "[<4142> 12 (x) <4>] TJ <45> Tj", "<41><42>> Tj", "<4142", "<414", "<", "[<41",
      "/Im <</W 1 /H 1 /F /AHx>> ID 4142> EI <4344> Tj",
  };
  std::string many = "[";
  for (int i = 0; i < 600; ++i) many += "<" + std::string(2 * (i % 90 + 1), "0123456789abcdef"[i % 16]) + "> 3 ";
  streams.push_back(many + "] TJ <4546> Tj");
  std::mt19937 rng(7031);
  for (int round = 0; round < 500; ++round) {
    std::string stream;
    for (std::size_t i = rng() % 40; i > 0; --i) stream += random_hex(rng).text + (rng() % 3 ? "" : " ");
    streams.push_back(stream + (rng() % 2 ? "] TJ" : " Tj"));
  }
  for (const std::string& stream : streams) {
    std::size_t raw_errors = 0, decoded_errors = 0;
    const std::string raw = describe_read(stream, ContentReader::HexStrings::Raw, &raw_errors);
    const std::string decoded =
        describe_read(stream, ContentReader::HexStrings::Decoded, &decoded_errors);
    EXPECT_EQ(decoded, raw) << stream;
    EXPECT_EQ(decoded_errors, raw_errors) << stream;
  }
  // The plain strings of the last long operation really were decoded while reading.
  const std::string long_operation = many + "] TJ";
  ContentReader reader(long_operation, ContentReader::HexStrings::Decoded);
  Operation op;
  ASSERT_TRUE(reader.next(op));
  std::size_t decoded = 0;
  for (const Operand& o : op.operands) decoded += o.decoded();
  EXPECT_EQ(decoded, 600u);
}

// Arrays of the elements TJ holds (strings of every shape, numbers of every shape) with
// now and then anything else among them: nested arrays, dictionaries, names, comments,
// stray closers, an end before the array closes. Each reads, in either way of handing out
// hex strings, with the operands and damage of the same array read the general way, which a
// comment just inside the bracket makes it take from the start.
TEST(Tokenizer, RandomArraysReadAsTheGeneralReadingReadsThem) {
  static const char* const kOthers[] = {"[", "]", "[1 (a)]", "<</A <41>>>", "/F1", "%c\n",
                                        "%c", ")", ">", "{", "true", "\n", "\t", "<<", "(open"};
  std::mt19937 rng(91013);
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    for (std::size_t i = rng() % 30; i > 0; --i) {
      switch (rng() % 12) {
        case 0: case 1: case 2: body += random_hex(rng).text; break;
        case 3: case 4: body += random_literal(rng).text; break;
        case 5: body += random_number_like(rng); break;
        case 6: body += kOthers[rng() % std::size(kOthers)]; break;
        default: body += random_number(rng).text; break;
      }
      if (rng() % 3 == 0) body += " ";
    }
    std::string tail = rng() % 4 == 0 ? "" : rng() % 2 ? "]TJ" : "] TJ (x) Tj";
    if (rng() % 8 == 0) tail = tail.substr(0, rng() % (tail.size() + 1));
    const std::string fast = "[" + body + tail;
    const std::string general = "[%\n" + body + tail;
    for (const auto hex : {ContentReader::HexStrings::Raw, ContentReader::HexStrings::Decoded}) {
      std::size_t fast_errors = 0, general_errors = 0;
      EXPECT_EQ(describe_read(fast, hex, &fast_errors), describe_read(general, hex, &general_errors))
          << fast;
      EXPECT_EQ(fast_errors, general_errors) << fast;
    }
  }
  // Arrays long enough that the room for slots and for decoded strings grows while one is
  // read, as a page of text's arrays do.
  std::string long_array = "[";
  for (int i = 0; i < 3000; ++i) {
    long_array += "<" + std::string(2 * (i % 7 + 1), "0123456789abcdef"[i % 16]) + ">" +
                  std::to_string(i % 200 - 100) + (i % 5 ? "" : "(\\b)") + (i % 11 ? "" : "-1.5");
  }
  for (const auto hex : {ContentReader::HexStrings::Raw, ContentReader::HexStrings::Decoded}) {
    std::size_t fast_errors = 0, general_errors = 0;
    EXPECT_EQ(describe_read(long_array + "]TJ", hex, &fast_errors),
              describe_read("[%\n" + long_array.substr(1) + "]TJ", hex, &general_errors));
    EXPECT_EQ(fast_errors, general_errors);
  }
}

TEST(Tokenizer, DecodesOperandsAndOperators) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"1 2 re", "re(i1 i2)\n"},
      {"(a\\)b\\\\c\\n\\101\\0612\\q) Tj", "Tj('a)b\\c\nA12q')\n"},
      {"(a(b)c) Tj", "Tj('a(b)c')\n"},
      {"(line\r\nbreak\rx) Tj", "Tj('line\nbreak\nx')\n"},
      {"(split\\\r\nline\\\nend) Tj", "Tj('splitlineend')\n"},
      {"(\\7\\077\\1234) Tj", std::string("Tj('\x07?S4')\n")},
      {"<48 65 6C6C\n6F> Tj <414> Tj <> Tj", "Tj('Hello')\nTj('A@')\nTj('')\n"},
      {"[(a) -20 [1 [2]] << /K [/V] >>] TJ", "TJ(['a' i-20 [i1 [i2]] <</K [/V]>>])\n"},
      {"/Na#6De 12 Tf /#zz Tf / Tf", "Tf(/Name i12)\nTf(/#zz)\nTf(/)\n"},
      {"% comment (not a string\nq %another\r\nQ", "q()\nQ()\n"},
      {"1.5 -.5 +3 4. -0 5 Td", "Td(r1.5 r-0.5 i3 r4 i0 i5)\n"},
      {"true false null X", "X(true false null)\n"},
      {"1 2 3", ""},
      {"q 1 2", "q()\n"},
      {"1.2.3 --5 - +", "1.2.3()\n--5()\n-()\n+()\n"},
      {"99999999999999999999 Tz", "Tz(i9223372036854775807)\n"},
      // Up to 19 digits are read in one pass; the answers must not change at the boundary.
      {"1234567890123456789 -9223372036854775809 0.1234567890123456789 Tz",
       "Tz(i1234567890123456789 i-9223372036854775808 r0.123457)\n"},
      {"12x 3.5.", "12x()\n3.5.()\n"},
      {"/P<</MCID 0>>BDC", "BDC(/P <</MCID i0>>)\n"},
      {"[(x)]TJ(y)Tj", "TJ(['x'])\nTj('y')\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.input), c.expected) << c.input;
  }
}

TEST(Tokenizer, InlineImageEnds) {
  const std::string flate = "\x78\x9c\xe3\x02\x00\x00\x0b\x00\x0b"s;  // data with no length given
  const std::vector<DamageCase> cases = {
      // Binary data holding delimiters and an operator-like EI that is not followed by text.
      {"q BI /W 2 /H 1 /BPC 8 ID \x00(\xff EI\x01\x02 [ EI Q"s,
       "q()\nBI()\nID(/W i2 /H i1 /BPC i8)\nEI(image:10)\nQ()\n", 0},
      // A declared length is trusted, even over an EI inside the data.
      {"BI /L 6 ID a EI b EI Tj", "BI()\nID(/L i6)\nEI(image:6)\nTj()\n", 0},
      // So is the length the dimensions give to unfiltered samples: four grey bytes.
      {"BI /W 4 /H 1 /BPC 8 /CS /G ID a EI\nEI Q",
       "BI()\nID(/W i4 /H i1 /BPC i8 /CS /G)\nEI(image:4)\nQ()\n", 0},
      {"BI /IM true /W 16 /H 2 ID \x00 EI\n EI Q"s,
       "BI()\nID(/IM true /W i16 /H i2)\nEI(image:4)\nQ()\n", 0},
      {"BI /W 1 /H 3 /BPC 8 /CS [/I /RGB 1 <00FF>] ID EI\n EI Q",
       "BI()\nID(/W i1 /H i3 /BPC i8 /CS [/I /RGB i1 '\x00\xff'])\nEI(image:3)\nQ()\n"s, 0},
      // ASCIIHex and ASCII85 data end at their own marks; EI may follow without white space.
      {"BI /F /AHx ID 0A0B>EI (t) Tj", "BI()\nID(/F /AHx)\nEI(image:5)\nTj('t')\n", 0},
      {"BI /F [/A85 /Fl] ID 9jqo^~>EI (t) Tj", "BI()\nID(/F [/A85 /Fl])\nEI(image:7)\nTj('t')\n", 0},
      // What follows a genuine EI is content, even with Latin-1 or Arabic bytes in its
      // strings: the image does not run on into the next one.
      {"BI /F /Fl ID " + flate + " EI Q BT (caf\xe9 \xc7\xe1) Tj ET BI /F /Fl ID " + flate + " EI Q",
       "BI()\nID(/F /Fl)\nEI(image:9)\nQ()\nBT()\nTj('caf\xe9 \xc7\xe1')\nET()\nBI()\nID(/F /Fl)\n"
       "EI(image:9)\nQ()\n", 0},
      // No candidate followed by content: the first free-standing EI ends the data.
      {"BI ID xx EI \x01", "BI()\nID()\nEI(image:2)\n\x01()\n", 0},
      // EI glued to other letters is data.
      {"BI ID EIX xEI EI (s) Tj", "BI()\nID()\nEI(image:7)\nTj('s')\n", 0},
      // No EI at all: the image ends where its dimensions say, else with the data.
      {"BI /W 2 /H 1 /BPC 8 /CS /G ID \x01\x02\n(t) Tj"s,
       "BI()\nID(/W i2 /H i1 /BPC i8 /CS /G)\nEI(image:2)\nTj('t')\n", 1},
      {"BI ID xxx", "BI()\nID()\nEI(image:3)\n", 1},
  };
  expect_described(cases);
}

TEST(Tokenizer, ManyInlineImagesAreFoundInOnePass) {
  // Searches from every ID to the end of the stream would be quadratic: for EI followed by
  // a byte no content holds (none is confirmed by what follows), and for ASCIIHex data
  // without its end mark.
  for (const std::string image : {"BI ID x EI \x80\n", "BI /F /AHx ID x EI\n"}) {
    std::string data;
    for (int i = 0; i < 40000; ++i) data += image;
    ContentReader reader(data);
    Operation op;
    std::size_t images = 0;
    while (reader.next(op)) {
      if (op.op == "EI") {
        ASSERT_EQ(op.operands.size(), 1u);
        EXPECT_EQ(op.operands[0].raw, "x");
        ++images;
      }
    }
    EXPECT_EQ(images, 40000u) << image;
    EXPECT_LE(reader.image_scan_bytes(), 3 * data.size()) << image;
  }
}

TEST(Tokenizer, RecoversFromDamage) {
  const std::vector<DamageCase> cases = {
      // Closers that close nothing and braces are skipped.
      {"(a) Tj ] (b) Tj", "Tj('a')\nTj('b')\n", 1},
      {"(a) Tj ) (b) Tj", "Tj('a')\nTj('b')\n", 1},
      {"(a) Tj } { (b) Tj", "Tj('a')\nTj('b')\n", 2},
      {"(a) Tj > (b) Tj", "Tj('a')\nTj('b')\n", 1},
      {"(a) Tj >> (b) Tj", "Tj('a')\nTj('b')\n", 1},
      {"q > Q", "q()\nQ()\n", 1},
      // A closer that passes over an open container of the other kind closes it too.
      {"<< /A [1 2 >> BDC", "BDC(<</A [i1 i2]>>)\n", 1},
      {"[1 << /A 2 ] TJ", "TJ([i1 <</A i2>>])\n", 1},
      // Bytes other than hex digits inside a hex string are skipped.
      {"<41G42> Tj (b) Tj", "Tj('AB')\nTj('b')\n", 1},
      // An operator inside an array or dictionary closes them.
      {"[(g) -250 (d) TJ (b) Tj", "TJ(['g' i-250 'd'])\nTj('b')\n", 1},
      {"/P << /MCID 0 BDC EMC", "BDC(/P <</MCID i0>>)\nEMC()\n", 1},
      // What is still open at the end is closed there; its operands have no operator.
      {"(a) Tj (open", "Tj('a')\n", 1},
      {"(a) Tj (nested (open) string", "Tj('a')\n", 1},
      {"(a) Tj [ (x)", "Tj('a')\n", 1},
      {"(a) Tj << /a /b", "Tj('a')\n", 1},
      {"(a) Tj <4142", "Tj('a')\n", 1},
      {"(a) Tj [[[", "Tj('a')\n", 1},
      {"\x78\x9c\x2b\x28\xca\xcf(" + std::string(40, '\x8f'), "x\x9c+()\n", 1},
      // Undamaged content counts nothing.
      {"[(a) -20 [1 [2]] << /K [/V] >>] TJ <41 42> Tj", "TJ(['a' i-20 [i1 [i2]] <</K [/V]>>])\nTj('AB')\n", 0},
  };
  expect_described(cases);
}

TEST(Tokenizer, OversizedOperationLosesItsOperands) {
  std::string data = "(a) Tj [";
  for (std::size_t i = 0; i <= ContentReader::kMaxOperandSlots; ++i) data += "1 ";
  data += "] TJ (b) Tj";
  std::size_t errors = 0;
  EXPECT_EQ(describe(data, &errors), "Tj('a')\nTJ()\nTj('b')\n");
  EXPECT_EQ(errors, 1u);
}

TEST(Tokenizer, DeepNestingNeedsNoRecursion) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']') + " TJ";
  Content c;
  tokenize_content(deep, c);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c.syntax_errors(), 0u);
  EXPECT_EQ(c.operation(0).operands.size(), 200000u);
  EXPECT_EQ(c.operation(0).operands[0].span, 199999u);
}

TEST(Content, DamageKeepsEverythingAroundIt) {
  PageGlyphs g = interpret("BT /F1 12 Tf (a) Tj ] 0 0 100 1 re f /Im0 Do (b) Tj (unterminated");
  EXPECT_EQ(g.glyphs.size(), 2u);
  EXPECT_EQ(g.ruled_lines.size(), 1u);
  EXPECT_EQ(g.xobjects.size(), 1u);
  EXPECT_EQ(g.damage.syntax_errors, 2u);
  EXPECT_EQ(interpret("BT (a) Tj ET").damage.syntax_errors, 0u);
}

// ---------------------------------------------------------------------------------------
// Text

TEST(Content, TextStateOperators) {
  TestWidths w(0.5);
  struct Case {
    std::string ops;       // run after "BT /F1 10 Tf"
    double width;          // of the first glyph
    double second_x;       // where the second glyph starts
  };
  const Case cases[] = {
      {"(ab) Tj", 5, 5},
      {"50 Tz (ab) Tj", 2.5, 2.5},
      {"50 Tz Tz (ab) Tj", 5, 5},
      {"2 Tc (ab) Tj", 5, 7},
      {"2 Tc Tc (ab) Tj", 5, 5},
      {"3 Tw (a b) Tj", 5, 5},           // word spacing only after the space
      {"3 Tw 50 Tz 1 Tc (ab) Tj", 2.5, 3},
  };
  for (const auto& c : cases) {
    PageGlyphs g = interpret("BT /F1 10 Tf " + c.ops + " ET", {font("F1")}, {}, w);
    ASSERT_GE(g.glyphs.size(), 2u) << c.ops;
    EXPECT_DOUBLE_EQ(g.glyphs[0].width, c.width) << c.ops;
    EXPECT_DOUBLE_EQ(g.glyphs[1].x, c.second_x) << c.ops;
  }
  // Word spacing: the space's own advance carries it.
  PageGlyphs g = interpret("BT /F1 10 Tf 3 Tw (a b) Tj ET", {font("F1")}, {}, w);
  ASSERT_EQ(g.glyphs.size(), 3u);
  EXPECT_DOUBLE_EQ(g.glyphs[2].x, 13);
}

TEST(Content, RenderModes) {
  const std::pair<std::string, RenderMode> cases[] = {
      {"3 Tr", RenderMode::Invisible}, {"9 Tr", RenderMode::Fill},
      {"-1 Tr", RenderMode::Fill},     {"1 Tr Tr", RenderMode::Fill},
      {"2.9 Tr", RenderMode::FillStroke}, {"7 Tr", RenderMode::Clip},
      {"7.99 Tr", RenderMode::Clip},   {"-0.5 Tr", RenderMode::Fill},
      {"99999999999999999999 Tr", RenderMode::Fill},
  };
  for (const auto& [ops, mode] : cases) {
    PageGlyphs g = interpret("BT /F1 10 Tf " + ops + " (a) Tj ET");
    ASSERT_EQ(g.glyphs.size(), 1u) << ops;
    EXPECT_EQ(g.glyphs[0].style.render_mode, mode) << ops;
  }
}

TEST(Content, TJNumbersMoveTheTextPosition) {
  TestWidths w(0.6);
  PageGlyphs tj = interpret("BT /F1 10 Tf [(A) -500 (B)] TJ ET", {}, {}, w);
  PageGlyphs two = interpret("BT /F1 10 Tf (A) Tj (B) Tj ET", {}, {}, w);
  ASSERT_EQ(tj.glyphs.size(), 2u);
  ASSERT_EQ(two.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(tj.glyphs[1].x - two.glyphs[1].x, 5);
  // Scaling applies to the offset; other elements are ignored.
  PageGlyphs scaled = interpret("BT /F1 10 Tf 50 Tz [(A) 1000 /x [2] (B)] TJ ET", {}, {}, w);
  ASSERT_EQ(scaled.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(scaled.glyphs[1].x, 0.6 * 10 * 0.5 - 5);
}

TEST(Content, CompositeFontsReadTwoByteCodes) {
  TestWidths w(0.5);
  std::vector<FontInfo> fonts = {font("F0", "Type0"), font("F1"), font("F0", "TrueType")};
  PageGlyphs g = interpret("BT /F0 10 Tf 4 Tw <010200> Tj <0020> Tj ET", fonts, {}, w);
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_EQ(g.glyphs[0].code, 0x0102u);
  EXPECT_EQ(g.glyphs[1].code, 0x20u);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 5);
  // Code 32 is not a space in a composite font: no word spacing.
  PageGlyphs g2 = interpret("BT /F0 10 Tf 4 Tw <0020> Tj <0041> Tj ET", fonts, {}, w);
  ASSERT_EQ(g2.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(g2.glyphs[1].x, 5);
  // With a one-byte font, byte 32 gets word spacing.
  PageGlyphs g3 = interpret("BT /F1 10 Tf 4 Tw ( A) Tj ET", fonts, {}, w);
  ASSERT_EQ(g3.glyphs.size(), 2u);
  EXPECT_EQ(g3.glyphs[0].code, 32u);
  EXPECT_DOUBLE_EQ(g3.glyphs[1].x, 9);
  // An unknown font is one-byte.
  EXPECT_EQ(interpret("BT /F9 10 Tf <0102> Tj ET", fonts, {}, w).glyphs.size(), 2u);
}

// The glyphs of one font share its name, however often the font is selected; a page that
// selects many fonts names every glyph rightly.
TEST(Content, GlyphsOfOneFontShareItsName) {
  PageGlyphs g = interpret("BT /F1 10 Tf (a) Tj /F2 10 Tf (b) Tj /F1 12 Tf (c) Tj ET",
                           {font("F1"), font("F2")});
  ASSERT_EQ(g.glyphs.size(), 3u);
  EXPECT_TRUE(g.glyphs[0].style.font.same(g.glyphs[2].style.font));
  EXPECT_EQ(g.glyphs[1].style.font, "F2");

  std::string many = "BT ";
  std::vector<FontInfo> fonts;
  const std::size_t count = 24;
  for (std::size_t i = 0; i < count; ++i) {
    fonts.push_back(font("F" + std::to_string(i)));
    many += "/F" + std::to_string(i) + " 10 Tf (a) Tj ";
  }
  many += "/F0 10 Tf (a) Tj /F" + std::to_string(count - 1) + " 10 Tf (a) Tj ET";
  PageGlyphs m = interpret(many, fonts);
  ASSERT_EQ(m.glyphs.size(), count + 2);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(m.glyphs[i].style.font, "F" + std::to_string(i));
  EXPECT_TRUE(m.glyphs[count].style.font.same(m.glyphs[0].style.font));
  EXPECT_EQ(m.glyphs[count + 1].style.font, "F" + std::to_string(count - 1));
}

// A glyph list handed on from an earlier page is emptied and filled, keeping its room.
TEST(Content, GlyphStorageIsEmptiedAndKeepsItsRoom) {
  std::vector<Glyph> storage(3);
  storage[0].code = 999;
  storage.reserve(5000);
  const Glyph* room = storage.data();
  TestWidths w;
  PageGlyphs g = interpret_with_forms(bytes("BT /F1 10 Tf (ab) Tj ET"), {font("F1")}, PageForms{}, w,
                                      std::move(storage));
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_EQ(g.glyphs[0].code, static_cast<std::uint32_t>('a'));
  EXPECT_EQ(g.glyphs[1].code, static_cast<std::uint32_t>('b'));
  EXPECT_GE(g.glyphs.capacity(), 5000u);
  EXPECT_EQ(g.glyphs.data(), room);
}

TEST(Content, RotationFollowsTheBaseline) {
  const std::pair<std::string, int> cases[] = {
      {"1 0 0 1 0 0", 0},   {"0 1 -1 0 0 0", 1}, {"-1 0 0 -1 0 0", 2},
      {"0 -1 1 0 0 0", 3},  {"0.7 0.71 -0.71 0.7 0 0", 1},  // 45.4 degrees rounds to 1
      {"0.71 0.7 -0.7 0.71 0 0", 0}, {"0 0 0 0 0 0", 0},
  };
  for (const auto& [cm, rot] : cases) {
    PageGlyphs g = interpret(cm + " cm BT /F1 10 Tf (a) Tj ET");
    ASSERT_EQ(g.glyphs.size(), 1u) << cm;
    EXPECT_EQ(g.glyphs[0].rotation, rot) << cm;
  }
  // The text matrix turns the baseline as well.
  PageGlyphs g = interpret("BT /F1 1 Tf 0 -12 12 0 100 100 Tm (a) Tj ET");
  EXPECT_EQ(g.glyphs[0].rotation, 3);
}

TEST(Content, SizeOriginAndWidthInPageSpace) {
  TestWidths w(0.5);
  PageGlyphs a = interpret("BT /F1 1 Tf 12 0 0 12 100 200 Tm (a) Tj ET", {}, {}, w);
  PageGlyphs b = interpret("BT /F1 12 Tf 1 0 0 1 100 200 Tm (a) Tj ET", {}, {}, w);
  for (const PageGlyphs* g : {&a, &b}) {
    ASSERT_EQ(g->glyphs.size(), 1u);
    EXPECT_DOUBLE_EQ(g->glyphs[0].style.size, 12);
    EXPECT_DOUBLE_EQ(g->glyphs[0].width, 6);
    EXPECT_DOUBLE_EQ(g->glyphs[0].x, 100);
    EXPECT_DOUBLE_EQ(g->glyphs[0].y, 200);
    EXPECT_EQ(g->glyphs[0].style.font, "F1");
  }
  // Rise lifts the origin; the CTM maps it to page space.
  PageGlyphs r = interpret("2 0 0 3 10 20 cm BT /F1 10 Tf 5 Ts 1 1 Td (a) Tj ET", {}, {}, w);
  ASSERT_EQ(r.glyphs.size(), 1u);
  EXPECT_DOUBLE_EQ(r.glyphs[0].x, 12);
  EXPECT_DOUBLE_EQ(r.glyphs[0].y, 20 + 3 * 6);
  EXPECT_DOUBLE_EQ(r.glyphs[0].style.size, 30);
  EXPECT_DOUBLE_EQ(r.glyphs[0].width, 10);
}

// Widths and the matrix-derived size and rotation are remembered between glyphs; every
// change of font (by Tf or by Q), of a matrix or of the scaling must still be seen.
TEST(Content, RememberedWidthsAndFramesFollowEveryChange) {
  TestWidths w(0.5);
  w.set("F1", 'a', 0.25).set("F2", 'a', 0.75).set("C", 0x161, 0.1);
  PageGlyphs g = interpret(
      "BT /F1 10 Tf (a) Tj /F2 10 Tf (a) Tj q /F1 10 Tf (a) Tj Q (a) Tj "
      "/F1 10 Tf 0 1 -1 0 0 0 Tm (a) Tj 2 0 0 2 0 0 Tm (a) Tj 50 Tz (a) Tj "
      "/C 10 Tf <00610161> Tj ET",
      {font("F1"), font("F2"), font("C", "Type0")}, {}, w);
  ASSERT_EQ(g.glyphs.size(), 9u);
  const double widths[] = {2.5, 7.5, 2.5, 7.5, 2.5, 5, 2.5, 5, 1};
  const int rotations[] = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  const double sizes[] = {10, 10, 10, 10, 10, 20, 20, 20, 20};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_DOUBLE_EQ(g.glyphs[i].width, widths[i]) << i;
    EXPECT_EQ(g.glyphs[i].rotation, rotations[i]) << i;
    EXPECT_DOUBLE_EQ(g.glyphs[i].style.size, sizes[i]) << i;
  }
  EXPECT_EQ(g.glyphs[3].style.font, "F2");
  EXPECT_EQ(g.glyphs[8].code, 0x161u);
}

// Glyphs shown one after another share what their strings derive from the graphics state
// (font, widths, size, rotation, colour, render mode) until an operator may change it. The
// glyph shown after each operator between two strings must equal the one a fresh page
// shows with the same operators and no string before them (nor inside its form).
TEST(Content, GlyphsAfterAnyOperatorMatchAFreshPage) {
  TestWidths w(0.5);
  w.set("F1", 'b', 0.25).set("F2", 'b', 0.75).set("Fm/F1", 'b', 0.125).set("C", 0x6262, 0.3);
  const std::vector<FontInfo> fonts = {font("F1"), font("F2"), font("C", "Type0")};
  // The form shows a string under its own state, which its end undoes; the fresh page's
  // form changes the same state and shows nothing.
  const std::string form_state = "/F1 7 Tf 0.9 g 3 Tr 2 0 0 2 0 0 cm 0 1 -1 0 0 0 Tm ";
  const std::vector<RawForm> forms = {{"Fm", bytes(form_state + "(i) Tj"), {1, 0, 0, 1, 0, 0}}};
  const std::vector<RawForm> quiet_forms = {{"Fm", bytes(form_state), {1, 0, 0, 1, 0, 0}}};
  const std::string between[] = {
      "", "0.5 g", "1 0 0 rg", "0 0 0 1 k", "/DeviceRGB cs 0 1 0 sc", "0.2 G 1 Tr", "2 Tr",
      "7 Tr", "/F2 12 Tf", "/C 10 Tf", "/Missing 9 Tf", "50 Tz", "2 Ts", "3 Tc", "4 Tw",
      "5 TL T*", "1 2 Td", "1 2 TD", "q /F2 8 Tf 0.3 g 2 Tr Q", "q 2 0 0 2 0 0 cm",
      "0 1 -1 0 5 5 Tm", "3 0 0 3 1 1 Tm", "ET BT", "/Fm Do", "q /Fm Do Q",
      "/P <</MCID 1>> BDC", "EMC", "10 10 m 20 20 l S", "0 0 5 5 re f", "[(x) 100 (y)] TJ",
      "(z) '", "1 2 (w) \"", "/GS0 gs", "Unknown", "q Q Q Q",
  };
  for (const std::string& ops : between) {
    const std::string setup = "0.1 g BT /F1 10 Tf ";
    PageGlyphs shown = interpret(setup + "(a) Tj " + ops + " <6262> Tj ET", fonts, forms, w);
    PageGlyphs fresh = interpret(setup + ops + " <6262> Tj ET", fonts, quiet_forms, w);
    ASSERT_FALSE(shown.glyphs.empty()) << ops;
    ASSERT_FALSE(fresh.glyphs.empty()) << ops;
    const Glyph& a = shown.glyphs.back();
    const Glyph& b = fresh.glyphs.back();
    EXPECT_EQ(a.style.font, b.style.font) << ops;
    EXPECT_EQ(a.style.color, b.style.color) << ops;
    EXPECT_EQ(a.style.render_mode, b.style.render_mode) << ops;
    EXPECT_DOUBLE_EQ(a.style.size, b.style.size) << ops;
    EXPECT_EQ(a.rotation, b.rotation) << ops;
    EXPECT_DOUBLE_EQ(a.width, b.width) << ops;
    EXPECT_EQ(a.code, b.code) << ops;
  }
}

// More codes in more fonts than the remembered widths have room for: every glyph still
// has its own font's width.
TEST(Content, RememberedWidthsNeverMixFonts) {
  TestWidths w(0.5);
  std::string content = "BT ";
  std::vector<FontInfo> fonts;
  for (int f = 0; f < 4; ++f) {
    const std::string name = "F" + std::to_string(f);
    fonts.push_back(font(name, "Type0"));
    content += "/" + name + " 1 Tf <";
    for (std::uint32_t code = 0; code < 300; ++code) {
      w.set(name, code, f + code / 1000.0);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", code);
      content += hex;
    }
    content += "> Tj ";
  }
  // Fonts the page does not list are told apart by name too.
  w.set("U1", 'a', 0.1).set("U2", 'a', 0.2);
  content += "/U1 1 Tf (a) Tj /U2 1 Tf (a) Tj /F1 1 Tf <0001> Tj /U1 1 Tf (a) Tj ET";
  PageGlyphs g = interpret(content, fonts, {}, w);
  ASSERT_EQ(g.glyphs.size(), 4 * 300u + 4);
  for (std::size_t i = 0; i < 4 * 300; ++i) {
    EXPECT_DOUBLE_EQ(g.glyphs[i].width, i / 300 + (i % 300) / 1000.0) << i;
  }
  const double tail[] = {0.1, 0.2, 1.001, 0.1};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(g.glyphs[1200 + i].width, tail[i]) << i;
}

namespace {

// Widths of fonts laid out as tables (first code, glyph units, scale), answered per code or
// also as the tables themselves.
class TableWidths : public GlyphWidths {
 public:
  struct Font {
    std::uint32_t first = 0;
    std::vector<double> units;
    double scale = 1;
    double outside = 0;  // the width of codes outside the table
  };
  TableWidths(std::map<std::string, Font> fonts, bool tables)
      : fonts_(std::move(fonts)), tables_(tables) {}
  double width(std::string_view name, std::uint32_t code) const override {
    auto it = fonts_.find(std::string(name));
    if (it == fonts_.end()) return 0.5;
    const Font& f = it->second;
    if (code >= f.first && code - f.first < f.units.size()) {
      return f.units[code - f.first] * f.scale / 1000;
    }
    return f.outside;
  }
  Table width_table(std::string_view name) const override {
    auto it = fonts_.find(std::string(name));
    if (!tables_ || it == fonts_.end()) return {};
    return {it->second.units, it->second.first, it->second.scale};
  }

 private:
  std::map<std::string, Font> fonts_;
  bool tables_;
};

// Text state the way a writer changes it between strings, with what each glyph's place and
// width must be worked out from, one glyph at a time.
struct ReferenceText {
  Matrix ctm = kIdentity;
  Matrix tm = kIdentity;
  double size = 1, scaling = 1, char_spacing = 0, word_spacing = 0, rise = 0;

  void place(const GlyphWidths& widths, std::string_view font, std::uint32_t code, bool space,
             std::vector<Glyph>& out) {
    const double w0 = widths.width(font, code);
    Glyph g;
    const Point origin = apply(ctm, rise * tm[2] + tm[4], rise * tm[3] + tm[5]);
    g.x = origin.x;
    g.y = origin.y;
    const double advance_scale = std::hypot(ctm[0] * tm[0] + ctm[2] * tm[1],
                                            ctm[1] * tm[0] + ctm[3] * tm[1]);
    g.width = advance_scale * std::fabs((w0 > 0.0 ? w0 : 0.0) * size * scaling);
    g.code = code;
    out.push_back(g);
    const double tx = (w0 * size + char_spacing + (space ? word_spacing : 0.0)) * scaling;
    tm[4] += tx * tm[0] + 0.0 * tm[2];
    tm[5] += tx * tm[1] + 0.0 * tm[3];
  }
};

std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.12f", v);
  return buf;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

// Random pages that change font (simple, composite, with and without a width table, codes
// on both sides of a table), size, spacing, scaling, rise and both matrices between strings
// and between the strings of one TJ array: every glyph's place and width is, to the bit,
// what working each glyph out on its own from the text state gives, and whether the widths
// come as tables or code by code makes no difference.
TEST(Content, GlyphPlacesFollowTheTextStateToTheBit) {
  // Codes shown run from 30 to 69 in the simple fonts and 0 to 7 in the composite one:
  // some fall below a table's first code, some past its end.
  std::map<std::string, TableWidths::Font> table_fonts = {
      {"S", {32, {}, 1, 0.3}}, {"T3", {40, {}, 1000 / 1.3, 0.02}}, {"C", {0, {}, 1, 1.0}}};
  const std::map<std::string, std::size_t> table_sizes = {{"S", 70}, {"T3", 20}, {"C", 6}};
  for (auto& [name, f] : table_fonts) {
    for (std::size_t i = 0; i < table_sizes.at(name); ++i) {
      f.units.push_back(i % 7 == 3 ? -120 : 97.3 * static_cast<double>((i * 37) % 11));
    }
  }
  const TableWidths with_tables(table_fonts, true);
  const TableWidths code_by_code(table_fonts, false);
  const std::vector<FontInfo> fonts = {font("S"), font("T3", "Type3"), font("C", "Type0"),
                                       font("N")};
  std::mt19937 rng(99173);
  auto value = [&](double lo, double hi) {
    // A single-precision number whose printed text reads back as itself (the page's reals
    // are single precision), so the page and the reference start from the same numbers;
    // their sums and products are then as inexact as a real page's.
    for (;;) {
      const auto v = static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
      const std::string text = number_text(v);
      float back = 0;
      std::from_chars(text.data(), text.data() + text.size(), back, std::chars_format::fixed);
      if (back == v) return static_cast<double>(v);
    }
  };
  for (int round = 0; round < 300; ++round) {
    ReferenceText ref;
    std::vector<Glyph> expected;
    std::string font_name = "S";
    bool composite = false;
    std::string content = "BT /S 1 Tf ";
    auto show = [&](std::string& text) {
      std::string hex;
      for (std::size_t n = rng() % 5 + 1; n > 0; --n) {
        std::uint32_t code = composite ? rng() % 8 : 30 + rng() % 40;
        if (rng() % 4 == 0) code = 32;
        ref.place(code_by_code, font_name, code, !composite && code == 32, expected);
        char buf[8];
        std::snprintf(buf, sizeof buf, composite ? "%04X" : "%02X", code);
        hex += buf;
      }
      text += "<" + hex + ">";
    };
    for (std::size_t step = rng() % 12 + 1; step > 0; --step) {
      switch (rng() % 10) {
        case 0: {
          static const char* const kFonts[] = {"S", "T3", "C", "N"};
          font_name = kFonts[rng() % 4];
          composite = font_name == "C";
          ref.size = value(-3, 30);
          content += "/" + font_name + " " + number_text(ref.size) + " Tf ";
          break;
        }
        case 1: ref.char_spacing = value(-2, 2); content += number_text(ref.char_spacing) + " Tc "; break;
        case 2: ref.word_spacing = value(-2, 5); content += number_text(ref.word_spacing) + " Tw "; break;
        case 3: {
          const double percent = value(20, 200);
          ref.scaling = percent / 100.0;
          content += number_text(percent) + " Tz ";
          break;
        }
        case 4: ref.rise = value(-5, 5); content += number_text(ref.rise) + " Ts "; break;
        case 5: {
          Matrix m;
          for (double& v : m) v = value(-3, 3);
          ref.tm = m;
          content += "ET BT ";  // Tm inside a fresh text object
          for (double v : m) content += number_text(v) + " ";
          content += "Tm ";
          break;
        }
        case 6: {
          Matrix m;
          for (double& v : m) v = value(-2, 2);
          ref.ctm = multiply(m, ref.ctm);
          content += "ET ";
          for (double v : m) content += number_text(v) + " ";
          content += "cm BT ";
          ref.tm = kIdentity;
          break;
        }
        case 7: {
          std::string array = "[";
          for (std::size_t n = rng() % 4 + 1; n > 0; --n) {
            show(array);
            const double kern = value(-500, 500);
            array += " " + number_text(kern) + " ";
            const double tx = -kern / 1000.0 * ref.size * ref.scaling;
            ref.tm[4] += tx * ref.tm[0] + 0 * ref.tm[2];
            ref.tm[5] += tx * ref.tm[1] + 0 * ref.tm[3];
          }
          content += array + "] TJ ";
          break;
        }
        default:
          show(content);
          content += " Tj ";
          break;
      }
    }
    content += "ET";
    for (const TableWidths* widths : {&with_tables, &code_by_code}) {
      PageGlyphs page = interpret(content, fonts, {}, *widths);
      ASSERT_EQ(page.glyphs.size(), expected.size()) << content;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const Glyph& a = page.glyphs[i];
        const Glyph& b = expected[i];
        EXPECT_EQ(a.code, b.code) << i << " " << content;
        EXPECT_EQ(bits(a.x), bits(b.x)) << i << " " << content;
        EXPECT_EQ(bits(a.y), bits(b.y)) << i << " " << content;
        EXPECT_EQ(bits(a.width), bits(b.width)) << i << " " << content;
      }
    }
  }
}

// A string that crosses the page's glyph budget places the glyphs below it, exactly as they
// would be placed without one, and nothing after them.
TEST(Content, GlyphBudgetStopsInsideAString) {
  struct Case {
    std::string content;
    std::size_t budget;
  };
  const std::vector<Case> cases = {
      {"BT /F1 10 Tf 2 Tc (abcdefgh) Tj (ij) Tj ET", 5},
      {"BT /F1 10 Tf (abc) Tj (def) Tj ET", 3},
      {"BT /C 10 Tf [<00410042> -200 <00430044>] TJ ET", 3},
      {"BT /F1 10 Tf (abc) Tj ET", 0},
  };
  TestWidths w(0.4);
  const std::vector<FontInfo> fonts = {font("F1"), font("C", "Type0")};
  const PageForms forms = forms_from_names({});
  for (const Case& c : cases) {
    const PageGlyphs all = interpret(c.content, fonts, {}, w);
    InterpreterLimits limits;
    limits.glyphs = c.budget;
    Interpreter in(fonts, forms, w, limits);
    in.run_content(c.content);
    const PageGlyphs& cut = in.output();
    ASSERT_EQ(cut.glyphs.size(), c.budget) << c.content;
    ASSERT_GT(all.glyphs.size(), c.budget) << c.content;
    EXPECT_TRUE(cut.damage.budget_exceeded) << c.content;
    EXPECT_FALSE(all.damage.budget_exceeded) << c.content;
    for (std::size_t i = 0; i < c.budget; ++i) {
      EXPECT_EQ(cut.glyphs[i].code, all.glyphs[i].code) << c.content;
      EXPECT_EQ(bits(cut.glyphs[i].x), bits(all.glyphs[i].x)) << c.content;
      EXPECT_EQ(bits(cut.glyphs[i].width), bits(all.glyphs[i].width)) << c.content;
    }
  }
}

TEST(Content, TextBeforeAnyFont) {
  TestWidths w(0.5);
  PageGlyphs g = interpret("BT 2 Tc 3 Tw 50 Tz (a b) Tj ET", {}, {}, w);
  ASSERT_EQ(g.glyphs.size(), 3u);
  EXPECT_EQ(g.glyphs[0].style.font, "");
  EXPECT_EQ(g.glyphs[0].style.size, 0);
  EXPECT_EQ(g.glyphs[0].width, 0);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 1);
  EXPECT_DOUBLE_EQ(g.glyphs[2].x, 1 + 2.5);
}

TEST(Content, NegativeWidthsMoveBackwards) {
  TestWidths w(0.5);
  w.set("F1", 'a', -0.25);
  PageGlyphs g = interpret("BT /F1 10 Tf (ab) Tj ET", {}, {}, w);
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_EQ(g.glyphs[0].width, 0);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, -2.5);
}

TEST(Content, PositioningOperators) {
  struct Case {
    std::string ops;
    double x, y;
  };
  const Case cases[] = {
      {"10 20 Td", 10, 20},
      {"10 20 Td 5 Td", 10, 20},            // one number: no effect
      {"10 20 Td 1 2 3 Td", 10, 20},        // three numbers: no effect
      {"10 20 Td 5 -7 TD T*", 15, 6},       // TD sets leading 7
      {"14 TL 10 20 Td T*", 10, 6},
      {"1 0 0 1 50 60 Tm 1 2 3 4 5 Tm", 50, 60},
      {"2 0 0 2 50 60 Tm 1 1 Td", 52, 62},  // Td moves in the line matrix's space
      {"1 2 3 4 5 cm 10 20 Td", 10, 20},    // five numbers: no effect
      {"14 TL (x) '", 5, -14},              // ' moves first; its glyph lands there
      {"14 TL '", 0, -14},                  // and moves without a string
      {"14 TL 1 2 \"", 0, -14},
      {"14 TL /x 1 \"", 0, -14},
  };
  for (const auto& c : cases) {
    PageGlyphs g = interpret("BT /F1 10 Tf " + c.ops + " (z) Tj ET");
    ASSERT_FALSE(g.glyphs.empty()) << c.ops;
    EXPECT_DOUBLE_EQ(g.glyphs.back().x, c.x) << c.ops;
    EXPECT_DOUBLE_EQ(g.glyphs.back().y, c.y) << c.ops;
  }
}

TEST(Content, DoubleQuoteSetsSpacingAndShows) {
  TestWidths w(0.5);
  PageGlyphs g = interpret("BT /F1 10 Tf 12 TL 3 1 ( a) \" ET", {}, {}, w);
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(g.glyphs[0].y, -12);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 5 + 1 + 3);
  // Without exactly two numbers the spacing is unchanged, but the string is still shown.
  PageGlyphs h = interpret("BT /F1 10 Tf 3 ( a) \" ET", {}, {}, w);
  ASSERT_EQ(h.glyphs.size(), 0u);  // the third operand is missing
  PageGlyphs k = interpret("BT /F1 10 Tf /n 1 ( a) \" ET", {}, {}, w);
  ASSERT_EQ(k.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(k.glyphs[1].x, 5);
}

TEST(Content, TextMatrixPersistsAcrossTextObjects) {
  PageGlyphs g = interpret("BT 1 0 0 1 30 40 Tm ET (a) Tj BT (b) Tj ET");
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(g.glyphs[0].x, 30);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 0);
}

// ---------------------------------------------------------------------------------------
// Colour and graphics state

TEST(Content, Colours) {
  struct Case {
    std::string ops;
    Color fill;
  };
  const Case cases[] = {
      {"0.5 g", Gray{0.5f}},
      {"0.5 0.25 g", UnknownColor{}},
      {"1 0 0 rg", Rgb{1, 0, 0}},
      {"1 0 0 0 rg", UnknownColor{}},
      {"0 0 0 1 k", Cmyk{0, 0, 0, 1}},
      {"/DeviceRGB cs 1 0 0 sc", Rgb{1, 0, 0}},
      {"/CS0 cs 0.5 sc", UnknownColor{}},
      {"/Lab cs 50 20 30 sc", Rgb{50, 20, 30}},
      {"/DeviceCMYK cs 0.1 0.2 0.3 0.4 scn", Cmyk{0.1f, 0.2f, 0.3f, 0.4f}},
      {"/CalGray cs 0.3 scn", Gray{0.3f}},
      {"/G cs 0.3 0.3 scn", UnknownColor{}},
      {"/Pattern cs /P0 scn", UnknownColor{}},
      {"0.2 g /DeviceRGB cs", Gray{0.2f}},  // cs leaves the colour alone
      {"1 0 0 RG 0.5 G", Gray{0}},          // stroke side only
      {"1 0 0 rg 0.7 sc", UnknownColor{}},  // rg set the fill space to RGB
      {"0.7 0.6 0.5 sc", UnknownColor{}},   // initial space is grey
  };
  for (const auto& c : cases) {
    PageGlyphs g = interpret(c.ops + " BT (a) Tj ET");
    ASSERT_EQ(g.glyphs.size(), 1u) << c.ops;
    EXPECT_EQ(g.glyphs[0].style.color, c.fill) << c.ops;
  }
  // Stroking render modes take the stroke colour.
  PageGlyphs s = interpret("1 0 0 RG 0 1 0 rg BT 1 Tr (a) Tj 5 Tr (b) Tj 2 Tr (c) Tj ET");
  ASSERT_EQ(s.glyphs.size(), 3u);
  EXPECT_EQ(s.glyphs[0].style.color, Color(Rgb{1, 0, 0}));
  EXPECT_EQ(s.glyphs[1].style.color, Color(Rgb{1, 0, 0}));
  EXPECT_EQ(s.glyphs[2].style.color, Color(Rgb{0, 1, 0}));
  // Stroke side via CS/SCN.
  PageGlyphs t = interpret("/DeviceCMYK CS 0 0 0 1 SCN BT 1 Tr (a) Tj ET");
  EXPECT_EQ(t.glyphs[0].style.color, Color(Cmyk{0, 0, 0, 1}));
}

TEST(Graphics, ColorSpaceKindFromName) {
  const std::pair<const char*, ColorSpaceKind> cases[] = {
      {"DeviceGray", ColorSpaceKind::Gray}, {"CalGray", ColorSpaceKind::Gray},
      {"G", ColorSpaceKind::Gray},          {"DeviceRGB", ColorSpaceKind::Rgb},
      {"CalRGB", ColorSpaceKind::Rgb},      {"RGB", ColorSpaceKind::Rgb},
      {"Lab", ColorSpaceKind::Rgb},         {"DeviceCMYK", ColorSpaceKind::Cmyk},
      {"CMYK", ColorSpaceKind::Cmyk},       {"ICCBased", ColorSpaceKind::Other},
      {"devicergb", ColorSpaceKind::Other}, {"", ColorSpaceKind::Other},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(ColorSpaceKind::from_name(name), kind) << name;
}

TEST(Graphics, SixtyFiveNestedSaves) {
  std::string ops;
  for (int i = 0; i < 64; ++i) ops += "q ";
  // The 65th q is not saved, so its Q restores the state saved by the 64th (identity CTM).
  ops += "1 0 0 1 10 0 cm q 1 0 0 1 5 0 cm Q BT (a) Tj ET ";
  for (int i = 0; i < 65; ++i) ops += "Q ";
  ops += "BT (b) Tj ET";
  TestWidths w;
  std::vector<FontInfo> fonts;
  std::vector<RawForm> forms;
  Content c;
  tokenize_content(ops, c);
  Interpreter in(fonts, forms, w);
  in.run_all(c);
  const PageGlyphs& g = in.output();
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(g.glyphs[0].x, 0);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 0);
  EXPECT_EQ(in.graphics().depth(), 0u);

  // A q within the limit restores fully.
  PageGlyphs h = interpret("q 1 0 0 1 10 0 cm 2 g Q BT (a) Tj ET");
  EXPECT_DOUBLE_EQ(h.glyphs[0].x, 0);
  EXPECT_EQ(h.glyphs[0].style.color, Color(Gray{0}));
}

TEST(Graphics, StackDirectly) {
  GraphicsStack s;
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(s.save());
  EXPECT_FALSE(s.save());
  EXPECT_EQ(s.depth(), 64u);
  s.set_floor(63);
  EXPECT_TRUE(s.restore());
  EXPECT_FALSE(s.restore());
  s.set_floor(0);
  s.truncate(10);
  EXPECT_EQ(s.depth(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(s.restore());
  EXPECT_FALSE(s.restore());
  const Matrix m = multiply({2, 0, 0, 2, 0, 0}, {1, 0, 0, 1, 10, 20});
  EXPECT_EQ(m, (Matrix{2, 0, 0, 2, 10, 20}));
}

TEST(Content, HostileNumbersDoNotBreakAnything) {
  std::string huge(60, '9');
  PageGlyphs g = interpret(huge + ".0 0 0 " + huge + ".0 0 0 cm BT /F1 " + huge +
                           " Tf (ab) Tj " + huge + " " + huge + " Td (c) Tj ET " + "0 0 m " +
                           huge + ".0 0 l S 0 0 " + huge + " " + huge + " re f");
  EXPECT_EQ(g.glyphs.size(), 3u);
  for (const auto& gl : g.glyphs) EXPECT_LT(gl.rotation, 4);
}

// Operators read the numbers among their top-level operands: names, strings, booleans and
// what arrays and dictionaries hold do not count, and an operator given other than the
// count of numbers it takes leaves the state alone. Random operand lists, the numbers in
// them mixed with such others, are run operator by operator against a plain reading.
TEST(Content, OperatorsReadTheNumbersAmongTheirOperands) {
  // Operands that are not numbers at the top level; "[7]" and "<</K 3>>" hold one number
  // right after their opening slot.
  const char* const kOthers[] = {"/N", "(s)", "<41>", "[7]", "[1 2]", "[]", "<</K 3>>",
                                 "[/A [4 5] 6]", "true", "null"};
  using Nums = std::vector<double>;
  struct Case {
    const char* op;
    const char* before;  // run first, so that the operator has something to change
    // What the state must be after `before` and the operator, given its top-level numbers.
    std::function<void(const Interpreter&, const Nums&)> check;
  };
  const Matrix kOrigin = kIdentity;
  auto first_or = [](const Nums& n, double fallback) { return n.empty() ? fallback : n[0]; };
  auto moved_by = [](const Nums& n) { return Matrix{1, 0, 0, 1, n[0], n[1]}; };
  auto matrix_of = [](const Nums& n) { return Matrix{n[0], n[1], n[2], n[3], n[4], n[5]}; };
  auto at = [](double x, double y) { return std::optional<Point>(Point{x, y}); };
  const Case cases[] = {
      {"Td", "BT", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.text_matrix(), n.size() == 2 ? moved_by(n) : kOrigin);
       }},
      {"TD", "BT 3 TL", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.text_matrix(), n.size() == 2 ? moved_by(n) : kOrigin);
         EXPECT_EQ(in.graphics().current().leading, n.size() == 2 ? -n[1] : 3.0);
       }},
      {"Tm", "BT", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.text_matrix(), n.size() == 6 ? matrix_of(n) : kOrigin);
         EXPECT_EQ(in.line_matrix(), in.text_matrix());
       }},
      {"cm", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().ctm, n.size() == 6 ? matrix_of(n) : kOrigin);
       }},
      {"Tc", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().char_spacing, first_or(n, 0));
       }},
      {"Tw", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().word_spacing, first_or(n, 0));
       }},
      {"TL", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().leading, first_or(n, 0));
       }},
      {"Ts", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().rise, first_or(n, 0));
       }},
      {"Tz", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().horizontal_scaling, n.empty() ? 1.0 : n[0] / 100.0);
       }},
      {"Tf", "/F0 9 Tf", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().font_size, first_or(n, 9));
       }},
      {"\"", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.graphics().current().word_spacing, n.size() == 2 ? n[0] : 0.0);
         EXPECT_EQ(in.graphics().current().char_spacing, n.size() == 2 ? n[1] : 0.0);
       }},
      {"g", "", [&](const Interpreter& in, const Nums& n) {
         const Color expected = n.size() == 1 ? Color(Gray{float(n[0])}) : Color(UnknownColor{});
         EXPECT_EQ(in.graphics().current().fill, expected);
       }},
      {"rg", "", [&](const Interpreter& in, const Nums& n) {
         const Color expected = n.size() == 3 ? Color(Rgb{float(n[0]), float(n[1]), float(n[2])})
                                              : Color(UnknownColor{});
         EXPECT_EQ(in.graphics().current().fill, expected);
       }},
      {"K", "", [&](const Interpreter& in, const Nums& n) {
         const Color expected =
             n.size() == 4 ? Color(Cmyk{float(n[0]), float(n[1]), float(n[2]), float(n[3])})
                           : Color(UnknownColor{});
         EXPECT_EQ(in.graphics().current().stroke, expected);
       }},
      {"m", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.current_point(), n.size() == 2 ? at(n[0], n[1]) : std::nullopt);
       }},
      {"l", "1 1 m", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.current_point(), n.size() == 2 ? at(n[0], n[1]) : at(1, 1));
         EXPECT_EQ(in.pending_segments(), n.size() == 2 ? 1u : 0u);
       }},
      {"c", "1 1 m", [&](const Interpreter& in, const Nums& n) {
         const std::size_t k = n.size();
         EXPECT_EQ(in.current_point(), k >= 2 ? at(n[k - 2], n[k - 1]) : at(1, 1));
       }},
      {"y", "1 1 m", [&](const Interpreter& in, const Nums& n) {
         const std::size_t k = n.size();
         EXPECT_EQ(in.current_point(), k >= 2 ? at(n[k - 2], n[k - 1]) : at(1, 1));
       }},
      {"re", "", [&](const Interpreter& in, const Nums& n) {
         EXPECT_EQ(in.current_point(), n.size() == 4 ? at(n[0], n[1]) : std::nullopt);
         EXPECT_EQ(in.pending_segments(), n.size() == 4 ? 1u : 0u);
       }},
  };

  std::mt19937 rng(97531);
  const TestWidths widths;
  const std::vector<FontInfo> fonts;
  const std::vector<RawForm> forms;
  for (int trial = 0; trial < 4000; ++trial) {
    const Case& c = cases[trial % std::size(cases)];
    // Mostly lists of just numbers, of around the count the operator takes; now and then
    // with other operands among them.
    const bool mixed = rng() % 3 == 0;
    const std::size_t count = rng() % (mixed ? 12 : 8);
    Nums numbers;
    std::string operands;
    for (std::size_t i = 0; i < count; ++i) {
      if (mixed && rng() % 3 == 0) {
        operands += kOthers[rng() % std::size(kOthers)];
      } else {
        const double v = (static_cast<int>(rng() % 41) - 20) / 2.0;  // halves read exactly
        numbers.push_back(v);
        char text[16];
        operands += std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
      }
      operands += ' ';
    }
    const std::string content = std::string(c.before) + ' ' + operands + c.op;
    SCOPED_TRACE(content);
    Interpreter in(fonts, forms, widths);
    in.run_content(content);
    c.check(in, numbers);
  }
}

// ---------------------------------------------------------------------------------------
// Paths and ruled lines

TEST(Content, RuledLines) {
  struct Case {
    std::string ops;
    std::vector<RuledLine> lines;
  };
  const Case cases[] = {
      {"0 0 100 0.5 re f", {{0, 0.25, 100, 0.25}}},
      {"10 10 0.5 100 re F", {{10.25, 10, 10.25, 110}}},
      {"100 10 -100 -0.5 re f", {{0, 9.75, 100, 9.75}}},
      {"0 0 3 3 re f", {}},
      {"0 0 2 3.5 re f", {}},
      {"0 0 100 50 re S", {}},
      {"0 0 m 100 0.4 l S", {{0, 0, 100, 0.4f}}},  // operands are single precision
      {"0 0 m 100 0.6 l S", {}},
      {"0 0 m 3.9 0 l S", {}},
      {"0 100 m 0 0 l S", {{0, 100, 0, 0}}},  // drawn direction kept
      {"0 0 m 100 0 l 100 50 l 0 50 l h S",
       {{0, 0, 100, 0}, {100, 0, 100, 50}, {100, 50, 0, 50}, {0, 50, 0, 0}}},
      {"0 0 m 100 0 l 100 50 l 0 50 l s",
       {{0, 0, 100, 0}, {100, 0, 100, 50}, {100, 50, 0, 50}, {0, 50, 0, 0}}},
      {"0 0 m 100 0 l 100 50 l b*", {{0, 0, 100, 0}, {100, 0, 100, 50}}},
      {"0 0 100 50 re W n S", {}},
      {"0 0 m 50 0 l 60 10 70 20 80 0 c 130 0 l S", {{0, 0, 50, 0}, {80, 0, 130, 0}}},
      {"0 0 m 50 0 l 80 0 v 130 0 l 140 0 y S", {{0, 0, 50, 0}, {80, 0, 130, 0}}},
      {"0 0 m 100 0 l S S", {{0, 0, 100, 0}}},
      {"2 0 0 2 10 10 cm 0 0 100 1 re f", {{10, 11, 210, 11}}},
      {"0 0 100 50 re 200 0 l S", {{0, 0, 200, 0}}},  // re starts a subpath at its corner
      {"50 0 l 100 0 l S", {{50, 0, 100, 0}}},          // the first l only sets a point
      {"h 0 0 m 100 0 l n S", {}},
      {"0 0 m 10 0 l 0 0 l f 0 0 m 20 0 l B", {{0, 0, 10, 0}, {10, 0, 0, 0}, {0, 0, 20, 0}}},
      {"q 0 0 m Q 100 0 l S", {{0, 0, 100, 0}}},  // path state ignores q/Q
  };
  for (const auto& c : cases) {
    PageGlyphs g = interpret(c.ops);
    ASSERT_EQ(g.ruled_lines.size(), c.lines.size()) << c.ops;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_DOUBLE_EQ(g.ruled_lines[i].x0, c.lines[i].x0) << c.ops;
      EXPECT_DOUBLE_EQ(g.ruled_lines[i].y0, c.lines[i].y0) << c.ops;
      EXPECT_DOUBLE_EQ(g.ruled_lines[i].x1, c.lines[i].x1) << c.ops;
      EXPECT_DOUBLE_EQ(g.ruled_lines[i].y1, c.lines[i].y1) << c.ops;
    }
  }
}

TEST(Content, PendingSegmentsAreCapped) {
  std::string ops = "0 0 m ";
  for (int i = 0; i < 4200; ++i) ops += "10 0 l 0 0 l ";
  ops += "S 0 0 m 10 0 l S";
  PageGlyphs g = interpret(ops);
  EXPECT_EQ(g.ruled_lines.size(), 8192u + 1u);
}

TEST(Content, RulesInsideScaledFormsAreInPageSpace) {
  std::vector<RawForm> forms = {{"Fm0", bytes("0 0 100 1 re f"), {2, 0, 0, 2, 10, 10}}};
  PageGlyphs g = interpret("1 0 0 1 5 0 cm /Fm0 Do", {}, forms);
  ASSERT_EQ(g.ruled_lines.size(), 1u);
  EXPECT_DOUBLE_EQ(g.ruled_lines[0].x0, 15);
  EXPECT_DOUBLE_EQ(g.ruled_lines[0].y0, 11);
  EXPECT_DOUBLE_EQ(g.ruled_lines[0].x1, 215);
}

// ---------------------------------------------------------------------------------------
// Forms, placements and marked content

TEST(Content, FormsAreExecutedInPlace) {
  TestWidths w(0.5);
  std::vector<RawForm> forms = {
      {"Fm0", bytes("BT /F1 10 Tf 1 0 0 1 5 5 Tm (ab) Tj ET"), {2, 0, 0, 2, 100, 0}}};
  PageGlyphs g = interpret("1 0 0 1 0 50 cm /Fm0 Do", {}, forms, w);
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(g.glyphs[0].x, 110);
  EXPECT_DOUBLE_EQ(g.glyphs[0].y, 60);
  EXPECT_DOUBLE_EQ(g.glyphs[0].style.size, 20);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 120);
  EXPECT_EQ(g.glyphs[0].style.font, "Fm0/F1");
  ASSERT_EQ(g.xobjects.size(), 1u);
  EXPECT_EQ(g.xobjects[0].name, "Fm0");
  EXPECT_EQ(g.xobjects[0].ctm, (std::array<double, 6>{1, 0, 0, 1, 0, 50}));
  EXPECT_EQ(g.xobjects[0].glyph_index, 0u);
}

// A Tf name selects the font of where it stands each time, however often the same name
// was selected before: on the page, inside each form, and among more fonts than a page
// usually switches between.
TEST(Content, FontSelectionsFollowTheFormsBeingExecuted) {
  const std::vector<RawForm> forms = {
      {"Fm0", bytes("BT /F1 10 Tf (x) Tj /F#31 10 Tf (y) Tj ET"), {1, 0, 0, 1, 0, 0}},
      {"Fm1", bytes("BT /F1 10 Tf (z) Tj /Fm0 Do /F1 10 Tf (w) Tj ET"), {1, 0, 0, 1, 0, 0}},
      {"Fm1/Fm0", bytes("BT /F1 10 Tf (v) Tj ET"), {1, 0, 0, 1, 0, 0}}};
  const std::string page =
      "BT /F1 10 Tf (a) Tj ET /Fm0 Do BT /F1 10 Tf (b) Tj ET /Fm1 Do "
      "BT /F1 9 Tf (c) Tj /F2 9 Tf (d) Tj /F1 9 Tf (e) Tj "
      "/F3 9 Tf (f) Tj /F4 9 Tf (g) Tj /F5 9 Tf (h) Tj /F6 9 Tf (i) Tj /F2 9 Tf (j) Tj "
      "/F6 9 Tf (k) Tj /F#31 9 Tf (l) Tj ET";
  const std::vector<std::string> want = {
      "F1", "Fm0/F1", "Fm0/F1", "F1", "Fm1/F1", "Fm1/Fm0/F1", "Fm1/F1", "F1",
      "F2", "F1",     "F3",     "F4", "F5",     "F6",         "F2",     "F6", "F1"};
  const PageGlyphs g = interpret(page, {font("F1"), font("F2")}, forms);
  std::vector<std::string> got;
  for (const Glyph& glyph : g.glyphs) got.push_back(glyph.style.font);
  EXPECT_EQ(got, want);
}

// Switching back and forth among more fonts than are remembered at once, every glyph is
// read with the code length and width of the font it is shown in.
TEST(Content, GlyphsTakeTheWidthsOfTheirFontAcrossSwitches) {
  TestWidths w(0.25);
  const std::vector<std::string> names = {"F1", "F2", "F3", "F4", "F5", "F6"};
  std::vector<FontInfo> fonts;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fonts.push_back(font(names[i], i == 1 ? "Type0" : "TrueType"));
    w.set(names[i], i == 1 ? 0x6162u : 0x61u, 0.1 * double(i + 1));
  }
  const std::size_t order[] = {0, 1, 0, 2, 3, 4, 5, 1, 0, 5, 2, 1, 1, 4, 0};
  std::string page = "BT ";
  for (std::size_t i : order) page += "/" + names[i] + " 10 Tf (ab) Tj ";
  page += "/F7 10 Tf (a) Tj /F1 10 Tf (a) Tj /F7 10 Tf (a) Tj ET";
  const PageGlyphs g = interpret(page, fonts, {}, w);
  std::vector<std::pair<std::string, double>> got, want;
  for (const Glyph& glyph : g.glyphs) got.emplace_back(glyph.style.font, glyph.width);
  for (std::size_t i : order) {
    if (i == 1) {
      want.emplace_back(names[i], 0.1 * double(i + 1) * 10);  // one two-byte code
    } else {
      want.emplace_back(names[i], 0.1 * double(i + 1) * 10);
      want.emplace_back(names[i], 0.25 * 10);
    }
  }
  want.emplace_back("F7", 0.25 * 10);  // a font the page does not list
  want.emplace_back("F1", 0.1 * 10);
  want.emplace_back("F7", 0.25 * 10);
  EXPECT_EQ(got, want);
}

TEST(Content, FormFontsAreQualified) {
  std::vector<FontInfo> fonts = {font("F1"), font("Fm0/F1", "Type0")};
  std::vector<RawForm> forms = {{"Fm0", bytes("BT /F1 10 Tf <0102> Tj ET"), {1, 0, 0, 1, 0, 0}}};
  PageGlyphs g = interpret("BT /F1 10 Tf <0102> Tj ET /Fm0 Do BT <03> Tj ET", fonts, forms);
  ASSERT_EQ(g.glyphs.size(), 4u);
  EXPECT_EQ(g.glyphs[0].style.font, "F1");
  EXPECT_EQ(g.glyphs[2].style.font, "Fm0/F1");
  EXPECT_EQ(g.glyphs[2].code, 0x0102u);
  // The form's Tf is undone with its graphics state.
  EXPECT_EQ(g.glyphs[3].style.font, "F1");
  EXPECT_EQ(g.glyphs[3].code, 3u);
}

TEST(Content, NestedFormsReuseAndPlacements) {
  std::vector<RawForm> forms = {
      {"Fm0", bytes("(a) Tj /Fm1 Do /Im1 Do /Fm0 Do"), {1, 0, 0, 1, 0, 0}},
      {"Fm0/Fm1", bytes("(b) Tj /Im0 Do"), {1, 0, 0, 1, 0, 0}},
      {"Fm1", bytes("(z) Tj"), {1, 0, 0, 1, 0, 0}},
  };
  PageGlyphs g = interpret("/Fm0 Do /Im0 Do /Fm0 Do", {}, forms);
  std::string codes;
  for (const auto& gl : g.glyphs) codes.push_back(static_cast<char>(gl.code));
  EXPECT_EQ(codes, "abab");  // drawn twice; the inner /Fm0 Do is Fm0/Fm0, never collected
  std::vector<std::string> names;
  for (const auto& x : g.xobjects) names.push_back(x.name + "@" + std::to_string(x.glyph_index));
  const std::vector<std::string> want = {"Fm0@0",         "Fm0/Fm1@1", "Fm0/Fm1/Im0@2",
                                         "Fm0/Im1@2",     "Fm0/Fm0@2", "Im0@2",
                                         "Fm0@2",         "Fm0/Fm1@3", "Fm0/Fm1/Im0@4",
                                         "Fm0/Im1@4",     "Fm0/Fm0@4"};
  EXPECT_EQ(names, want);
}

TEST(Content, FormNestingStopsAtEightLevels) {
  std::vector<RawForm> forms;
  std::string name;
  for (int i = 0; i < 10; ++i) {
    std::string part = "L" + std::to_string(i);
    name = name.empty() ? part : name + "/" + part;
    forms.push_back({name, bytes("(x) Tj /L" + std::to_string(i + 1) + " Do"), {1, 0, 0, 1, 0, 0}});
  }
  PageGlyphs g = interpret("/L0 Do", {}, forms);
  EXPECT_EQ(g.glyphs.size(), 8u);
}

TEST(Content, FormGraphicsStateStaysInside) {
  TestWidths w(0.5);
  std::vector<RawForm> forms = {
      {"Up", bytes("q 1 0 0 1 100 0 cm q 0.5 g"), {1, 0, 0, 1, 0, 0}},
      {"Down", bytes("Q Q Q 1 0 0 1 7 0 cm"), {1, 0, 0, 1, 0, 0}},
      {"Bad", bytes("1 0 0 1 300 0 cm (never"), {1, 0, 0, 1, 0, 0}},
  };
  PageGlyphs g = interpret(
      "/Up Do BT (a) Tj ET q 1 0 0 1 0 20 cm /Down Do BT (b) Tj ET Q BT (c) Tj ET "
      "BT 1 0 0 1 40 0 Tm /Bad Do (d) Tj ET",
      {}, forms, w);
  ASSERT_EQ(g.glyphs.size(), 4u);
  EXPECT_DOUBLE_EQ(g.glyphs[0].x, 0);  // the form's unbalanced q does not leak
  EXPECT_EQ(g.glyphs[0].style.color, Color(Gray{0}));
  EXPECT_DOUBLE_EQ(g.glyphs[1].y, 20);  // nor do its extra Q pop the page's state
  EXPECT_DOUBLE_EQ(g.glyphs[2].y, 0);
  EXPECT_DOUBLE_EQ(g.glyphs[3].x, 40);  // a damaged form's cm stays inside it too
  ASSERT_EQ(g.xobjects.size(), 3u);
  EXPECT_EQ(g.xobjects[2].name, "Bad");
  EXPECT_EQ(g.damage.syntax_errors, 1u);
}

TEST(Content, FormRestoresTextMatrices) {
  std::vector<RawForm> forms = {{"Fm0", bytes("BT 1 0 0 1 500 500 Tm (x) Tj"), {1, 0, 0, 1, 0, 0}}};
  PageGlyphs g = interpret("BT 1 0 0 1 30 0 Tm /Fm0 Do (a) Tj ET", {}, forms);
  ASSERT_EQ(g.glyphs.size(), 2u);
  EXPECT_DOUBLE_EQ(g.glyphs[0].x, 500);
  EXPECT_DOUBLE_EQ(g.glyphs[1].x, 30);
}

TEST(Content, FormOperationBudgetEndsRunawayNesting) {
  // Eight levels each painting the next ten times would be 10^8 executions.
  std::vector<RawForm> forms;
  std::string name;
  for (int i = 0; i < 8; ++i) {
    std::string part = "L" + std::to_string(i);
    name = name.empty() ? part : name + "/" + part;
    std::string body;
    for (int k = 0; k < 10; ++k) body += "(x) Tj /L" + std::to_string(i + 1) + " Do ";
    forms.push_back({name, bytes(body), {1, 0, 0, 1, 0, 0}});
  }
  TestWidths w;
  std::vector<FontInfo> fonts;
  Content c;
  tokenize_content("/L0 Do (y) Tj", c);
  Interpreter in(fonts, forms, w, 5000);
  in.run_all(c);
  // Half the budget is Tj; then no more forms run, but the page's own text still does.
  EXPECT_EQ(in.output().glyphs.size(), 2500u + 1u);
  EXPECT_EQ(in.output().glyphs.back().style.font, "");
  EXPECT_TRUE(in.output().damage.budget_exceeded);
  EXPECT_EQ(in.graphics().depth(), 0u);
}

TEST(Content, Qualify) {
  TestWidths w;
  std::vector<FontInfo> fonts;
  std::vector<RawForm> forms = {
      {"Fm0", bytes("/Fm1 Do"), {1, 0, 0, 1, 0, 0}},
      {"Fm0/Fm1", bytes("/F1 1 Tf (a) Tj"), {1, 0, 0, 1, 0, 0}},
  };
  Interpreter in(fonts, forms, w);
  EXPECT_EQ(in.qualify("F1"), "F1");
  in.enter_form("Fm0");
  EXPECT_EQ(in.output().glyphs.at(0).style.font, "Fm0/Fm1/F1");
  in.enter_form("Nope");
  EXPECT_EQ(in.output().glyphs.size(), 1u);
}

TEST(Content, MarkedContentSpans) {
  struct Case {
    std::string ops;
    std::vector<std::array<std::size_t, 3>> mcid;   // start, end, mcid
    std::vector<std::pair<std::string, std::array<std::size_t, 2>>> actual;
  };
  const Case cases[] = {
      {"(x) Tj /P <</MCID 3>> BDC (ab) Tj EMC", {{1, 3, 3}}, {}},
      {"/P <</MCID 1>> BDC (a) Tj /P <</MCID 2>> BDC (b) Tj EMC EMC", {{1, 2, 2}, {0, 2, 1}}, {}},
      {"/P /MC0 BDC (a) Tj EMC", {}, {}},
      {"/P BMC EMC (a) Tj", {}, {}},
      {"/P <</MCID 4>> BDC EMC (a) Tj", {}, {}},
      {"/P <</MCID -1>> BDC (a) Tj EMC /P <</MCID 4294967296>> BDC (a) Tj EMC", {}, {}},
      {"/P <</MCID 4294967295>> BDC (a) Tj EMC", {{0, 1, 4294967295u}}, {}},
      {"/P <</MCID 2.0>> BDC (a) Tj EMC", {}, {}},
      {"/P <</MCID 5>> BMC (a) Tj EMC", {{0, 1, 5}}, {}},  // BMC with a dictionary still counts
      {"/Span <</ActualText <FEFF0041>>> BDC (xy) Tj EMC", {}, {{"A", {0, 2}}}},
      {"/Span <</ActualText (\xe9)>> BDC (x) Tj EMC", {}, {{"\xc3\xa9", {0, 1}}}},
      {"/Span <</ActualText (t) /MCID 7>> BDC (x) Tj EMC", {{0, 1, 7}}, {{"t", {0, 1}}}},
      // Keys written with # escapes are the same keys; keys that merely start alike are not.
      {"/Span <</Actual#54ext (t) /M#43ID 7>> BDC (x) Tj EMC", {{0, 1, 7}}, {{"t", {0, 1}}}},
      {"/Span <</ActualTexts (t) /MCI 7 /MCIDs 8>> BDC (x) Tj EMC", {}, {}},
      {"/Span <</ActualText (t)>> BMC (x) Tj EMC", {}, {}},  // BMC has no ActualText
      {"/Span <</ActualText /t>> BDC (x) Tj EMC", {}, {}},
      {"EMC EMC (a) Tj /P <</MCID 1>> BDC (b) Tj EMC EMC", {{1, 2, 1}}, {}},
      {"/P <</MCID 1>> BDC (a) Tj", {}, {}},  // never closed: discarded
  };
  for (const auto& c : cases) {
    PageGlyphs g = interpret(c.ops);
    ASSERT_EQ(g.mcid_spans.size(), c.mcid.size()) << c.ops;
    for (std::size_t i = 0; i < c.mcid.size(); ++i) {
      EXPECT_EQ(g.mcid_spans[i].start, c.mcid[i][0]) << c.ops;
      EXPECT_EQ(g.mcid_spans[i].end, c.mcid[i][1]) << c.ops;
      EXPECT_EQ(g.mcid_spans[i].mcid, c.mcid[i][2]) << c.ops;
    }
    ASSERT_EQ(g.actual_texts.size(), c.actual.size()) << c.ops;
    for (std::size_t i = 0; i < c.actual.size(); ++i) {
      EXPECT_EQ(g.actual_texts[i].text, c.actual[i].first) << c.ops;
      EXPECT_EQ(g.actual_texts[i].start, c.actual[i].second[0]) << c.ops;
      EXPECT_EQ(g.actual_texts[i].end, c.actual[i].second[1]) << c.ops;
    }
  }
}

TEST(Content, MarkedStackIsBounded) {
  std::string ops;
  for (int i = 0; i < 65; ++i) ops += "/P <</MCID " + std::to_string(i) + ">> BDC ";
  ops += "(a) Tj EMC (b) Tj";
  for (int i = 0; i < 64; ++i) ops += " EMC";
  PageGlyphs g = interpret(ops);
  // The 65th section is not recorded: the first EMC closes section 63.
  ASSERT_EQ(g.mcid_spans.size(), 64u);
  EXPECT_EQ(g.mcid_spans[0].mcid, 63u);
  EXPECT_EQ(g.mcid_spans[0].end, 1u);
  EXPECT_EQ(g.mcid_spans[1].mcid, 62u);
  EXPECT_EQ(g.mcid_spans[1].end, 2u);
}

TEST(Content, SectionsMayCrossFormBoundaries) {
  std::vector<RawForm> forms = {{"Fm0", bytes("/P <</MCID 9>> BDC (a) Tj"), {1, 0, 0, 1, 0, 0}}};
  PageGlyphs g = interpret("/Fm0 Do (b) Tj EMC", {}, forms);
  ASSERT_EQ(g.mcid_spans.size(), 1u);
  EXPECT_EQ(g.mcid_spans[0].start, 0u);
  EXPECT_EQ(g.mcid_spans[0].end, 2u);
  EXPECT_EQ(g.mcid_spans[0].mcid, 9u);
}

TEST(Content, PdfTextString) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xFE\xFF\x00\x41"s, "A"},
      {"\xE9", "\xC3\xA9"},
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {std::string("\xFE\xFF\xD8\x00\x00\x41", 6), "\xEF\xBF\xBD" "A"},
      {std::string("\xFE\xFF\xDC\x00", 4), "\xEF\xBF\xBD"},
      {std::string("\xFE\xFF\x06\x27\x06", 5), "\xD8\xA7"},
      {"\xFE", "\xC3\xBE"},
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pdf_text_string(in), out);
}

TEST(Content, ObjectName) {
  Content c;
  tokenize_content("/A#20B (s) /\xff Tf", c);
  auto ops = c.operation(0).operands;
  EXPECT_EQ(object_name(ops[0]), "A B");
  EXPECT_EQ(object_name(ops[1]), std::nullopt);
  EXPECT_EQ(object_name(ops[2]), "\xEF\xBF\xBD");
}
