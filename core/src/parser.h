// The PDF access layer: the engine's only door to the file. A forgiving layer over qpdf
// that answers narrow questions (pages, inherited attributes, content, forms, fonts) and
// copies out what it returns. Missing or malformed entries degrade to "absent" or a
// default; only opening the file and asking for a page that does not exist are errors.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "types.h"

namespace velko {

// Decoded stream data by object, so that a font program or ToUnicode map shared by many
// pages is inflated once per document; what the access layer returns is still a copy.
class StreamCache {
 public:
  // Decoded bytes kept for the whole document; past this, streams are decoded but not kept.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

  struct Entry {
    SharedBytes data;           // null when the filters cannot be applied at all
    bool complete = true;       // false: cut short, or capped at kMaxFontStreamBytes
  };
  // The stream's data decoded through its filters, at most Pdf::kMaxFontStreamBytes.
  const Entry& decoded(QPDFObjectHandle stream);

  // The bytes one page may copy out of this cache (Pdf::kMaxPageFontBytes), so that a
  // stream shared by many fonts is not copied past the budget at all.
  void start_page(std::size_t budget) { page_left_ = budget; }
  // Takes n bytes of the page's budget; false, taking nothing, when they do not fit.
  bool take(std::size_t n);
  // What is left of the page's budget, and how many takes it has refused in all.
  std::size_t left() const { return page_left_; }
  std::size_t refused() const { return refused_; }

 private:
  std::map<QPDFObjGen, Entry> by_object_;
  Entry scratch_;  // a stream that is not kept (not an indirect object, or over the budget)
  std::size_t kept_bytes_ = 0;
  std::size_t page_left_ = static_cast<std::size_t>(-1);
  std::size_t refused_ = 0;
};

// The fonts a document's pages read whole (no stream refused for the page's budget, no
// damage met), by font object and qualified name, so that a later page naming the same
// object the same way can be handed the font its caller already holds.
struct FontRegistry {
  struct Entry {
    std::uint32_t id = 0;
    std::size_t bytes = 0;   // what reading it took of a page's font budget
    bool truncated = false;  // a stream of it was cut short or capped
  };
  std::map<std::pair<QPDFObjGen, std::string>, Entry> entries;
};

class Pdf {
 public:
  // Limits that keep a crafted file from exhausting time or memory. Each lies far beyond
  // what real documents need; reaching one marks the pages concerned as damaged.
  //
  // Pages listed by the page tree. The largest real documents have tens of thousands.
  static constexpr std::size_t kMaxPages = std::size_t{1} << 18;
  // Listings of a page object that the tree already listed. A few producers reuse one
  // blank page; a tree listing one page a hundred thousand times is an attack.
  static constexpr std::size_t kMaxRepeatedPages = 1024;
  // Page trees deeper than this are never handed to the object library, whose walk of the
  // tree recurses; they are flattened first (no real tree is more than a dozen deep).
  static constexpr std::size_t kMaxTreeDepth = 64;
  // Decoded bytes of one page's content streams together, and of its forms together.
  static constexpr std::size_t kMaxContentBytes = std::size_t{128} << 20;
  // Listings of one stream object in a page's /Contents. Real pages list each stream
  // once; one stream listed thousands of times only multiplies the same drawing.
  static constexpr std::size_t kMaxStreamListings = 16;
  // Decoded bytes of one font stream (ToUnicode map or font program), and of all the font
  // streams copied out for one page.
  static constexpr std::size_t kMaxFontStreamBytes = std::size_t{64} << 20;
  static constexpr std::size_t kMaxPageFontBytes = std::size_t{256} << 20;

  // Opens and loads a document (recovery on, warnings silenced). Only regular files are
  // read. When the library cannot load the file, or loads it without a usable catalog, the
  // cross-reference is rebuilt from the objects found in the file and the document counts
  // as repaired. An encrypted file is decrypted with `password` (user or owner password;
  // the empty one opens files protected by an owner password only); when it does not open
  // the file, the error is Malformed with needs_password set.
  static Result<Pdf> open(const std::string& path, const std::string& password = {});
  // The same from a PDF held in memory (read from an object store, a socket, an archive).
  // The Pdf keeps the bytes: the PDF library reads them in place for as long as it lives.
  static Result<Pdf> open_bytes(Bytes data, const std::string& password = {});

  // Whether opening had to rebuild the file's structure (cross-reference, catalog or page
  // tree) beyond the library's own recovery.
  bool repaired() const { return repaired_; }

  // One PageInfo per page, ascending page number.
  std::vector<PageInfo> pages() const;
  PageInfo page_info(std::uint32_t number, QPDFObjGen id) const;

  // The page's content streams, decoded and concatenated in order, at most
  // kMaxContentBytes. `truncated` (when given) is set when a stream was cut short or the
  // cap was reached: the bytes are then only the start of the content.
  Result<Bytes> page_content(std::uint32_t number, bool* truncated = nullptr) const;

  // A page attribute, looked up the page tree through /Parent (at most 64 levels).
  std::optional<QPDFObjectHandle> inherited(QPDFObjGen id, std::string_view key) const;

  // The page object for a 1-based page number, if the document has that page.
  std::optional<QPDFObjectHandle> page_object(std::uint32_t number) const;
  std::size_t page_count() const { return pages_.size(); }

  // Limits of the walk over a page's forms: a real page has at most a few thousand, and
  // their content, decoded, stays far below the cap (the same as the page's own content).
  static constexpr std::size_t kMaxPageForms = std::size_t{1} << 14;
  static constexpr std::size_t kMaxPageFormBytes = kMaxContentBytes;

  // A form XObject found in a page's resources; each form object is found once.
  struct Form {
    std::string name;          // qualified: the resource names by which the walk first met it
    QPDFObjectHandle stream;   // the form's stream
    std::optional<std::uint32_t> scope;  // its own /Resources among the scopes; absent: none
  };
  // A resource dictionary that names forms and fonts: the page's own (the first), or one
  // that forms carry as their /Resources (each object once).
  struct Scope {
    QPDFObjectHandle resources;
    std::string prefix;  // "" on the page, else the first owning form's name and a slash
    int depth = 0;       // form levels between the page and the forms this scope names
    std::vector<std::pair<std::string, std::uint32_t>> xobjects;  // name -> form, or kNotForm
  };
  struct FormWalk {
    std::vector<Form> forms;
    std::vector<Scope> scopes;
    bool truncated = false;  // more forms than kMaxPageForms
  };
  // Every form XObject reachable from the page's resources (depths 0 to 7), breadth first,
  // and every resource dictionary that names them.
  Result<FormWalk> collect_forms(std::uint32_t number) const;
  // One step of the walk: the /XObject entries of one scope, adding the forms and scopes
  // met for the first time.
  void walk_forms(std::size_t scope, FormWalk& walk, std::map<QPDFObjGen, std::uint32_t>& forms,
                  std::map<QPDFObjGen, std::uint32_t>& scopes) const;
  // The page's forms copied out (decoded content, /Matrix, own resources) with what each
  // scope's names stand for.
  Result<PageForms> page_forms(std::uint32_t number) const;

  // The page's fonts (own resources, ascending name order) followed by the fonts of the
  // forms' own resource dictionaries, named Fm0/F1. `truncated` (when given) is set when a
  // font stream was cut short or capped, or the page's fonts together reached
  // kMaxPageFontBytes.
  //
  // With `held`, each font read whole from a font object gets a `reuse_id`, and a font
  // whose id `held` answers true for is handed out `reused` (its info alone), its share of
  // the page's budget still taken, so every page sees the fonts and damage it would have
  // seen reading them again. Such a caller also reads simple TrueType programs itself, when
  // it needs them: a font gets `deferred_program` for font_program() instead.
  using HeldFont = std::function<bool(std::uint32_t reuse_id)>;
  Result<std::vector<RawFont>> page_raw_fonts(std::uint32_t number, bool* truncated = nullptr,
                                              const HeldFont& held = {}) const;
  // A font program left unread by page_raw_fonts, decoded within the budget of the page
  // read last (null when it cannot be read); `truncated` as for page_raw_fonts.
  SharedBytes font_program(const StreamRef& program, bool* truncated = nullptr) const;
  static FontInfo font_info(std::string_view name, QPDFObjectHandle dict);
  // Everything the font model needs from one font dictionary; never fails. `truncated` as
  // for page_raw_fonts; `damaged` (when given) is set when reading stopped at damage. With
  // `defer_program`, a simple TrueType program is named in `deferred_program`, not read.
  static RawFont raw_font(std::string_view name, QPDFObjectHandle dict,
                          StreamCache* cache = nullptr, bool* truncated = nullptr,
                          bool* damaged = nullptr, bool defer_program = false);

  // The image XObjects of the page's own resources (with inheritance), copied out. Without
  // `with_data` the same images are listed with everything but their data (left empty):
  // enough to place them on the page when only the text is wanted.
  Result<std::vector<RawImage>> page_raw_images(std::uint32_t number, bool with_data = true) const;
  // The class of a colour-space object that is not a name (an indexed image's base).
  static ImageColorSpace color_space_of_object(QPDFObjectHandle obj);

  // The document's structure tree, flattened in pre-order; empty when untagged. Never fails.
  RawStructure structure() const;
  // One node of that walk: appends the node's element (if it has a structure type), then
  // walks its child nodes one level deeper. Nodes below depth 64 are not read; `visited`
  // holds every object reached by reference, so shared and cyclic nodes are read once.
  using StructurePages = std::map<QPDFObjGen, std::uint32_t>;
  using RoleMap = std::map<std::string, std::string, std::less<>>;
  static void walk_structure(QPDFObjectHandle node, std::uint64_t depth,
                             std::optional<std::uint32_t> page, const StructurePages& pages,
                             const RoleMap& roles, std::set<QPDFObjGen>& visited,
                             std::vector<StructElement>& out);

 private:
  // The load step both ways in share: the PDF library set up as the engine wants it, then
  // `process` hands it the document. When the library's own recovery gives up, the
  // structure is rebuilt from the whole file, which `whole_file` reads.
  template <class Process, class WholeFile>
  static Result<Pdf> load(Pdf pdf, Process process, WholeFile whole_file, const std::string& name,
                          const std::string& password);
  // A file read whole, parsed from memory under its path; and the load step of both that
  // and open_bytes (the bytes are already in `pdf`).
  static Result<Pdf> open_in_memory(std::unique_ptr<std::uint8_t[]> data, std::size_t size,
                                    const std::string& name, const std::string& password);
  static Result<Pdf> load_in_memory(Pdf pdf, const std::string& name, const std::string& password);
  // Reads the page list, walking the tree without recursion first (see read_page_list).
  void read_page_list();

  // An in-memory document's bytes, declared first so they outlive qpdf_: handed over by
  // the caller (data_), or read from a file (file_data_, file_size_ of them).
  Bytes data_;
  std::unique_ptr<std::uint8_t[]> file_data_;
  std::size_t file_size_ = 0;
  std::unique_ptr<QPDF> qpdf_;
  std::unique_ptr<StreamCache> font_streams_ = std::make_unique<StreamCache>();
  std::unique_ptr<FontRegistry> fonts_read_ = std::make_unique<FontRegistry>();
  // One font entry of a page read for a caller that keeps fonts (see page_raw_fonts).
  RawFont registered_font(std::string name, QPDFObjectHandle dict, const HeldFont& held,
                          bool* truncated) const;
  std::vector<QPDFObjectHandle> pages_;
  bool repaired_ = false;
};

// Dictionary entry, following one reference; absent when missing, null or dangling.
std::optional<QPDFObjectHandle> lookup(QPDFObjectHandle dict, std::string_view key);
// A reference yields its target (a dangling one yields Malformed); anything else itself.
Result<QPDFObjectHandle> resolve(QPDFObjectHandle obj);
// A name given directly (no reference followed), as lossy UTF-8 without the slash.
std::optional<std::string> name_of(QPDFObjectHandle dict, std::string_view key);
// The filter names of a /Filter value.
std::vector<std::string> filters_of(QPDFObjectHandle obj);
// Filters whose output is an image file format rather than samples.
bool is_image_codec(std::string_view name);
// The class of a colour space given by name (Gray, Rgb, Cmyk, Indexed, else Unresolved).
ImageColorSpace classify_color_space(std::string_view name);

// Helpers shared by the access layer's readers.
// A number object read at single precision (how the object model stores reals) and widened.
std::optional<double> number_of(QPDFObjectHandle obj);
// Stream data decoded through all its filters, or absent when decoding fails.
std::optional<Bytes> decoded_stream(QPDFObjectHandle stream);

// One stream decoded under a size cap. Damaged data (a Flate stream cut short) keeps what
// was decoded before the damage; a stream inflating past the cap keeps its first `cap`
// bytes. Either way the caller learns that the data is incomplete.
// `level` says which filters to undo; a filter outside it (or one the library does not
// know) leaves the stored bytes in `data` with `filtered` false.
struct CappedStream {
  Bytes data;
  bool complete = false;  // every filter ran to the end within the cap
  bool over_cap = false;  // decoding stopped at the cap
  bool filtered = false;  // data came through the filters (perhaps cut short), not stored
};
CappedStream decode_capped(QPDFObjectHandle stream, std::size_t cap,
                           qpdf_stream_decode_level_e level = qpdf_dl_generalized);
// The same decoding appended to `out`, the cap counting only the bytes appended, so that a
// caller gathering several streams decodes each straight into place.
struct DecodeOutcome {
  bool complete = false;
  bool over_cap = false;
  bool filtered = false;
};
DecodeOutcome decode_appending(QPDFObjectHandle stream, std::size_t cap, Bytes& out,
                               qpdf_stream_decode_level_e level = qpdf_dl_generalized);
// The same through the PDF library's pipeline alone, which decode_appending uses whenever
// inflate_whole declines.
DecodeOutcome decode_with_library(QPDFObjectHandle stream, std::size_t cap, Bytes& out,
                                  qpdf_stream_decode_level_e level = qpdf_dl_generalized);
// A stream whose one filter is /FlateDecode without parameters, inflated whole and appended
// to `out`; false, with `out` untouched, whenever the library's decoding could give
// anything else: damaged or truncated data, a bad checksum, bytes after the compressed
// data, output beyond `cap` or none at all.
bool inflate_whole(QPDFObjectHandle stream, std::size_t cap, Bytes& out);
// Decoded data, or the stored bytes when decoding fails.
Bytes decoded_or_raw(QPDFObjectHandle stream);

}  // namespace velko
