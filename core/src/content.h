// Content interpretation: runs a page's content stream (and the form XObjects it paints)
// and records placed glyphs, ruled lines, marked-content spans and XObject placements.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graphics.h"
#include "types.h"

namespace velko {

// A horizontal or vertical rule found in a painted path, in page space.
struct RuledLine {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One Do placement: the qualified XObject name and the CTM when it ran.
struct XObjectUse {
  std::string name;
  std::array<double, 6> ctm{1, 0, 0, 1, 0, 0};
  std::size_t glyph_index = 0;
};

// Glyph-index span [start, end) of a marked-content section with an MCID.
struct McidSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t mcid = 0;
};

// Glyph-index span [start, end) whose text is replaced by /ActualText.
struct ActualText {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// What went wrong while reading a page, for the assessment to report. A page with damage
// still yields everything that could be read.
struct PageDamage {
  std::size_t syntax_errors = 0;   // content tokens skipped, or left open and closed at the end
  bool content_truncated = false;  // a content stream ended early or was cut at the size cap
  bool fonts_truncated = false;    // a font stream ended early or was cut at the size cap
  bool budget_exceeded = false;    // the operation or glyph budget stopped interpretation
  bool file_repaired = false;      // the file's structure was rebuilt to read it at all

  bool any() const {
    return syntax_errors > 0 || content_truncated || fonts_truncated || budget_exceeded ||
           file_repaired;
  }
};

// Everything the interpreter records for one page.
struct PageGlyphs {
  std::vector<Glyph> glyphs;
  std::vector<XObjectUse> xobjects;
  std::vector<ActualText> actual_texts;
  std::vector<McidSpan> mcid_spans;
  std::vector<RuledLine> ruled_lines;
  PageDamage damage;
};


// ---------------------------------------------------------------------------------------
// Content-stream tokenizer.
//
// A stream is read one operation at a time into a flat list of operand slots. Arrays and
// dictionaries occupy one slot followed by their contents (so nesting costs no allocation
// and no recursion); strings and names are views into the content bytes, decoded only when
// an operator needs them. The content bytes must outlive what is read from them.

enum class OperandKind : std::uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  Name,          // raw bytes after the slash, #xx escapes not yet decoded
  String,        // raw bytes between the parentheses, escapes not yet decoded
  HexString,     // raw bytes between < and > (anything but hex digits is skipped on
                 // decoding), or the bytes they stand for when decoded()
  Array,         // followed by `span` slots of elements
  Dictionary,    // followed by `span` slots of alternating keys and values
  InlineImage,   // the bytes between ID and EI
};

struct Operand {
  std::string_view raw;        // Name, String, HexString, InlineImage
  std::int64_t integer = 0;    // Integer; Boolean as 0/1
  float real = 0;              // Real (the object model's reals are single precision)
  // Array, Dictionary: number of slots of contents. HexString: 1 when `raw` already holds
  // the decoded bytes (kept here rather than in a field of its own, which every operand
  // read would have to set).
  std::uint32_t span = 0;
  OperandKind kind = OperandKind::Null;

  bool is_number() const { return kind == OperandKind::Integer || kind == OperandKind::Real; }
  bool is_string() const { return kind == OperandKind::String || kind == OperandKind::HexString; }
  bool decoded() const { return kind == OperandKind::HexString && span != 0; }
  double number() const {
    return kind == OperandKind::Integer ? static_cast<double>(integer) : static_cast<double>(real);
  }
  // The slot after this operand and all its contents.
  const Operand* next() const {
    return this + 1 + ((kind == OperandKind::Array || kind == OperandKind::Dictionary) ? span : 0);
  }
  // String bytes with escapes decoded. Returns a view of `raw` when no decoding is needed,
  // else a view of `scratch`, which is overwritten.
  std::string_view string_bytes(std::string& scratch) const {
    return decoded() ? raw : decode_string_bytes(scratch);
  }
  std::string_view decode_string_bytes(std::string& scratch) const;
  // Name bytes with #xx escapes decoded, same buffer contract as string_bytes.
  std::string_view name_bytes(std::string& scratch) const;
};

// One operator with its operand slots (top-level operands and their contents).
struct Operation {
  std::string_view op;
  std::span<const Operand> operands;
};

// Reads a content stream one operation at a time, so that memory follows the largest
// operation rather than the number of operators.
//
// Damage is skipped the way renderers skip it, and counted as syntax errors: a ), ], >, >>
// or brace that closes nothing is skipped; a closer that skips over an open container of
// the other kind closes that too; a byte that is not a hex digit inside a hex string is
// skipped; a string, array or dictionary still open at the end of the data is closed there;
// an operator met inside an array or dictionary closes them first. An inline image ends at
// the length its dictionary gives (declared, or implied by its dimensions and filters) or
// else at an EI followed by what reads as content; without any EI, at its implied length or
// at the end of the data.
class ContentReader {
 public:
  // Operand slots one operation may hold; past it the operation loses its operands (a real
  // TJ array holds a few hundred).
  static constexpr std::size_t kMaxOperandSlots = std::size_t{1} << 20;

  // How hex strings are handed out: as their digits, or (for a caller that only reads their
  // bytes, within the operation) decoded as they are read, which spares a second pass.
  enum class HexStrings : std::uint8_t { Raw, Decoded };

  explicit ContentReader(std::string_view data, HexStrings hex = HexStrings::Raw);

  // Reads the next operation; false at the end of the data. The operation's operands stay
  // valid until the next call.
  bool next(Operation& op);
  // Syntax errors skipped or repaired so far.
  std::size_t syntax_errors() const { return errors_; }
  // Bytes examined while looking for the ends of inline images (each byte about once).
  std::size_t image_scan_bytes() const { return scan_.examined; }

  // Remembered results of forward searches for EI, so that many images in one stream are
  // found in one pass over it. Public only so the search helpers can share it.
  struct ImageScan {
    // The answer `at` of a search that started at `from`: it holds for every later start
    // up to `at` (npos: nothing up to the end).
    struct Memo {
      bool known = false;
      std::size_t from = 0, at = 0;
    };
    Memo accepted;   // first EI followed by content
    Memo free;       // first free-standing EI
    Memo hex_end;    // first >, the end of ASCIIHex data
    Memo a85_end;    // first ~>, the end of ASCII85 data
    std::size_t examined = 0;
  };

 private:
  Operand& push(OperandKind kind, std::string_view raw = {});
  void push(const Operand& value);
  // The next slot, once the room made so far is full: more room, or the slot an operand
  // goes to once the operation has too many (it is dropped).
  Operand& grow_slots();
  Operand& overflow_slot();
  // Slots of the operation so far.
  std::size_t used_slots() const { return static_cast<std::size_t>(top_ - operands_.data()); }
  std::span<const Operand> operation_operands() const { return {operands_.data(), used_slots()}; }
  void skip_comment();
  // Reads the short number at the current position and any that follow it one space apart;
  // false (and nothing read) when the token there is not one.
  bool read_quick_numbers();
  void read_string();
  void read_hex_string();
  // Reads a hex string of an even run of digits alone, decoding it into hex_bytes_; false,
  // with nothing read, for any other.
  bool read_plain_hex_string();
  bool read_long_plain_hex_string();
  // Hands out hex_bytes_[start, start + length) as a string and moves on to `next`.
  void push_decoded_hex(std::size_t start, std::size_t length, std::size_t next);
  // Makes hex_bytes_ hold at least `needed` bytes.
  void grow_hex_bytes(std::size_t needed);
  // Points the decoded strings of the operation at hex_bytes_ again after it moved.
  void repoint_decoded_strings();
  void read_name();
  // `at`, or the position after it when a space stands there.
  std::size_t past_one_space(std::size_t at) const;
  void open_container(OperandKind kind);
  // Reads the elements of the array just opened while they are of the kinds a TJ array
  // holds (numbers, strings, plain hex strings) and closes it at its ]; stops at anything
  // else, leaving it and the array open to the general reading.
  void read_flat_array();
  void close_container(OperandKind kind);
  void close_open_containers(std::size_t down_to);
  void begin_inline_image();

  std::string_view d_;
  std::size_t i_ = 0;
  // Room for the operation's operand slots, kept between operations: [data, top_) are in
  // use, and a slot is taken by moving top_ up to limit_, the end of the room (top_ itself
  // once the operation has overflowed, so that every later slot is dropped).
  std::vector<Operand> operands_;
  Operand* top_ = nullptr;
  Operand* limit_ = nullptr;
  std::vector<std::uint32_t> open_;  // slots of the arrays and dictionaries not yet closed
  std::size_t dropped_open_ = 0;     // containers open in an operation that overflowed
  bool overflow_ = false;
  Operand discard_;
  std::size_t errors_ = 0;
  // An inline image found at ID, handed out as the EI operation on the next call.
  bool image_pending_ = false;
  std::string_view image_data_;
  std::string_view image_ei_;
  ImageScan scan_;
  // Decoded hex strings of the current operation (HexStrings::Decoded): each string's
  // operand holds its offset here in `integer`.
  bool decode_hex_ = false;
  std::string hex_bytes_;
  std::size_t hex_used_ = 0;
  bool hex_moved_ = false;
};

// A decoded content stream: every operation at once (tests, benchmarks; the interpreter
// reads streams with ContentReader).
class Content {
 public:
  std::size_t size() const { return ops_.size(); }
  Operation operation(std::size_t i) const {
    const Op& o = ops_[i];
    return {o.op, std::span<const Operand>(operands_.data() + o.first, o.last - o.first)};
  }
  std::size_t syntax_errors() const { return syntax_errors_; }
  void clear() {
    operands_.clear();
    ops_.clear();
    syntax_errors_ = 0;
  }

 private:
  friend void tokenize_content(std::string_view data, Content& out);
  struct Op {
    std::string_view op;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  std::vector<Operand> operands_;
  std::vector<Op> ops_;
  std::size_t syntax_errors_ = 0;
};

// Decodes all of `data` into `out` (its storage is reused), recovering from damage as
// ContentReader does; `out.syntax_errors()` counts the recoveries.
void tokenize_content(std::string_view data, Content& out);

// The operand's name as text (UTF-8, invalid sequences replaced), or absent for a non-name.
std::optional<std::string> object_name(const Operand& operand);

// An open marked-content section.
struct MarkedSection {
  std::optional<std::string> actual_text;
  std::optional<std::uint32_t> mcid;
  std::size_t start = 0;
};

// Work and output a page may take. A small file can make forms paint each other over and
// over, each time showing long strings; these bounds keep time and memory in proportion to
// what a real page yields. Past a work limit no more forms run (the page's own operations
// still do); past an output limit the page stops. Either is recorded in its damage.
struct InterpreterLimits {
  // Operations run inside forms. Eight levels of forms each painting the next many times
  // multiply; a real page runs a few thousand.
  std::size_t form_operations = std::size_t{1} << 22;
  // Content bytes read inside forms (a form holding little but a large inline image,
  // painted many times).
  std::size_t form_bytes = std::size_t{1} << 28;
  // Glyphs per page: a dense page of small type has some ten thousand.
  std::size_t glyphs = std::size_t{1} << 18;
  // Ruled lines, XObject placements and marked-content spans per page.
  std::size_t records = std::size_t{1} << 18;
  // Bytes of ActualText kept per page.
  std::size_t actual_text_bytes = std::size_t{1} << 24;
};

// Executes one page's operations (and the forms they paint) and records PageGlyphs.
class Interpreter {
 public:
  static constexpr std::size_t kMaxMarked = 64;
  static constexpr std::size_t kMaxFormDepth = 8;
  static constexpr std::size_t kMaxSegments = 8192;

  Interpreter(const std::vector<FontInfo>& fonts, const PageForms& forms,
              const GlyphWidths& widths, const InterpreterLimits& limits = {});
  // Forms named by their qualified names alone (Fm0, Fm0/Fm1): a form named A/B is what
  // the name B means inside form A. Fonts are then named by the form path.
  Interpreter(const std::vector<FontInfo>& fonts, const std::vector<RawForm>& forms,
              const GlyphWidths& widths, std::size_t form_operations = InterpreterLimits{}.form_operations);
  ~Interpreter();

  void run(const Operation& operation);
  void run_all(const Content& content);
  // Reads and runs a content stream operation by operation, recording its syntax errors.
  void run_content(std::string_view content);
  // Executes the form that `name` resolves to where the interpreter stands, if any.
  void enter_form(std::string_view name);
  // `name` qualified with the path of the forms being executed (Fm0/Fm1/F1).
  std::string qualify(std::string_view name) const;

  const PageGlyphs& output() const { return out_; }
  PageGlyphs take_output() { return std::move(out_); }
  // Fills `glyphs` (emptied first) with the glyphs shown: a caller reading page after page
  // hands one list on, which keeps the room it grew to.
  void fill_glyphs(std::vector<Glyph> glyphs) {
    glyphs.clear();
    out_.glyphs = std::move(glyphs);
  }
  const GraphicsStack& graphics() const { return gs_; }
  const Matrix& text_matrix() const { return tm_; }
  const Matrix& line_matrix() const { return tlm_; }
  std::size_t pending_segments() const { return segments_.size(); }
  const std::optional<Point>& current_point() const { return current_; }
  std::size_t open_sections() const { return marked_.size(); }

 private:
  struct Segment {
    Point a, b;
    bool rect = false;
  };

  // What every glyph shown under one text matrix's linear part, CTM, size and scaling
  // shares: computed once for a run of them rather than per glyph.
  struct GlyphFrame {
    std::array<double, 10> key{};  // ctm a-d, text matrix a-d, size, horizontal scaling
    bool valid = false;
    std::uint8_t rotation = 0;
    double size = 0;
    double advance_scale = 0;  // page-space length of a unit text-space advance
  };
  // One remembered width: of `code` in the font known by `font_key` (0: an empty slot).
  struct WidthSlot {
    std::uint32_t code = 0;
    std::uint32_t font_key = 0;
    double width = 0;
  };
  // A page's fonts by name: whether the first summary of it is Type0, the key its widths
  // are remembered under, and the name its glyphs share.
  struct FontEntry {
    bool composite = false;
    std::uint32_t key = 0;
    FontName name;
  };
  // Remembered widths: pages switch fonts often, so the widths of all of them are kept.
  static constexpr std::size_t kWidthSlots = 256;
  // A font a Tf operand selected: the name as written and the font it resolved to, while
  // the forms being executed (which resolution depends on) are those of `scope`.
  struct FontSelection {
    std::string raw;
    FontName font;
    std::uint64_t scope = 0;
    bool valid = false;
  };
  // Selections remembered: a page alternates between a few fonts.
  static constexpr std::size_t kFontSelections = 4;
  // What showing needs of a font the page lists, kept for the few it last switched to (by
  // the very name glyphs carry, which each selection of it shares).
  struct RecentFont {
    FontName font;
    GlyphWidths::Table table;
    bool composite = false;
    std::uint32_t key = 0;  // 0: an empty slot
  };
  static constexpr std::size_t kRecentFonts = 4;

  // Shows the strings among the operands [begin, end) and moves back by the numbers among
  // them: a TJ array's elements, or the one string of Tj, ' and ".
  void show(const Operand* begin, const Operand* end);
  // The same for a font of `kCodeBytes`-byte codes.
  template <std::size_t kCodeBytes>
  void show_as(const Operand* begin, const Operand* end);
  // Re-derives what every shown glyph shares from the graphics state, when an operator
  // since the last string may have changed it.
  void refresh_shown_state();
  void update_frame();
  // The width of `code` in the current font when its table does not hold it, remembered
  // from the last time it was asked.
  double remembered_width(std::uint32_t code);
  void look_up_width(WidthSlot& slot, std::uint32_t code);
  void next_line(double tx, double ty);
  void add_segment(Point a, Point b, bool rect);
  void close_subpath();
  void paint();
  void begin_marked(const Operation& operation, bool with_actual_text);
  void end_marked();
  // Records a closed section that covers glyphs [s.start, count).
  void record_marked(MarkedSection& s, std::size_t count);
  void index_fonts();
  void update_font();
  void do_xobject(std::string_view name);
  void run_form(std::uint32_t index, std::string_view name);
  std::optional<std::uint32_t> resolve_form(std::string_view name) const;
  std::string resolve_font(std::string_view name) const;
  // The font a Tf operand names where the interpreter stands, remembered from the last
  // times the same name was selected among the same forms.
  const FontName& selected_font(const Operand& name);
  FontName font_name(std::string name) const;
  bool take_record();
  // Stops the page: its output is at a limit.
  void stop();
  // Stops running forms: the page's own operations still run.
  void stop_forms();

  GraphicsStack gs_;
  Matrix tm_ = kIdentity;
  Matrix tlm_ = kIdentity;
  std::optional<Point> start_;
  std::optional<Point> current_;
  std::vector<Segment> segments_;
  std::vector<std::string> form_path_;
  std::vector<std::uint32_t> form_chain_;  // indices of the forms being executed
  std::vector<MarkedSection> marked_;
  PageGlyphs out_;

  const std::vector<FontInfo>& fonts_;
  std::optional<PageForms> owned_forms_;  // built from qualified names
  const PageForms& forms_;
  const GlyphWidths& widths_;
  InterpreterLimits limits_;
  std::size_t records_ = 0;
  std::size_t actual_text_bytes_ = 0;
  bool stopped_ = false;
  bool forms_stopped_ = false;

  // Derived lookups, built once per page.
  std::unordered_map<std::string, FontEntry> font_entries_;
  std::vector<bool> form_errors_counted_;             // a damaged form counts once

  FontName cached_font_;
  bool cached_composite_ = false;
  bool cache_valid_ = false;
  // Whether an operator run since the last shown string may have changed the font, the
  // frame or the style that shown glyphs share. Showing and text positioning leave them
  // alone, so a TJ array's strings derive them once.
  bool shown_state_stale_ = true;
  Glyph glyph_template_;  // style and rotation of the next glyph shown; the rest is per glyph
  GlyphFrame frame_;
  // Key of the current font's widths. A font the page does not list gets a fresh key each
  // time it becomes current, past those of the listed fonts.
  std::uint32_t font_key_ = 0;
  std::uint32_t last_font_key_ = 0;
  std::array<WidthSlot, kWidthSlots> width_cache_{};
  GlyphWidths::Table width_table_;  // the current font's, read before width_cache_
  std::string scratch_;
  std::string name_scratch_;
  std::array<RecentFont, kRecentFonts> recent_fonts_{};
  std::size_t next_recent_font_ = 0;
  std::array<FontSelection, kFontSelections> selections_{};
  std::size_t next_selection_ = 0;  // the slot the next new selection replaces
  // Which forms are being executed: changes whenever a form is entered or left.
  std::uint64_t scope_ = 0;
};

// The resource dictionaries implied by qualified form names alone: a form named A/B is
// what the name B means inside form A; top-level names belong to the page.
PageForms forms_from_names(std::vector<RawForm> forms);

// Interprets a page's content with its forms. Damaged content yields what can be read,
// with the damage counted in the result; nothing here fails.
// `glyph_storage` is a list to fill, emptied first (see Interpreter::fill_glyphs).
PageGlyphs interpret_with_forms(const Bytes& content, const std::vector<FontInfo>& fonts,
                                const PageForms& forms, const GlyphWidths& widths,
                                std::vector<Glyph> glyph_storage = {});
PageGlyphs interpret_with_forms(const Bytes& content, const std::vector<FontInfo>& fonts,
                                const std::vector<RawForm>& forms, const GlyphWidths& widths);

// The text a PDF text string encodes: UTF-16BE after an FE FF mark, else ISO 8859-1.
std::string pdf_text_string(std::string_view bytes);

}  // namespace velko
