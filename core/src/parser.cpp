#include "parser.h"
#include "truetype.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFExc.hh>

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velko {

namespace {

// What the PDF library calls a document read from memory in its messages, where it would
// name the file.
constexpr const char* kMemoryName = "in-memory PDF";

// Files larger than this are not rebuilt: the rebuild holds the file in memory twice.
constexpr std::size_t kMaxRebuiltFileBytes = std::size_t{512} << 20;
// Files up to this size are read whole and parsed from memory: the library then finds
// each object with a pointer, not with a seek and a read through the stdio layer.
constexpr std::size_t kMaxInMemoryFileBytes = std::size_t{32} << 20;
// Sharing equal values among page dictionaries (see share_equal_values): the distinct
// values remembered, the levels of direct dictionaries looked into for values to share,
// and the size (entries at each level, levels) of a value compared at all. Inline page
// resources and boxes are a few levels of a few entries.
constexpr std::size_t kMaxSharedPageValues = 1024;
constexpr int kSharedValueDepth = 2;
constexpr std::size_t kMaxSharedValueItems = 64;
constexpr int kMaxSharedValueDepth = 4;
// A stream's stated decoded length (/DL, a font program's /Length1) sizes its inflating
// buffer only up to this many times its stored length (Flate rarely shrinks a font
// program past a third).
constexpr long long kMaxStatedInflation = 32;
// Flate streams inflated in one piece (see inflate_whole): the first output buffer is the
// decoded length the stream states, or else this many times its stored length (but at
// least kMinInflateGuess); while too small it grows by kInflateGrowth, up to the cap.
constexpr std::size_t kInflateGuessFactor = 8;
constexpr std::size_t kMinInflateGuess = std::size_t{64} << 10;
constexpr std::size_t kInflateGrowth = 4;
// An inflating buffer (or one of stored bytes) larger than this is freed after use rather
// than kept for the thread's next stream: a thread of a long-lived process must not hold
// the memory of the largest stream it ever met.
constexpr std::size_t kMaxKeptInflateBuffer = std::size_t{2} << 20;
// The first bytes of a font program decoded to read its table directory: room for 64
// tables (real programs list 9 to 30); a program listing more is decoded whole.
constexpr std::size_t kProgramDirectoryBytes = 12 + 16 * 64;
// Stored bytes handed to the inflater at a time while reading that directory, and stored
// bytes kept for it (a directory that does not inflate from these is never read that way).
constexpr std::size_t kDirectoryInputChunk = 64;
constexpr std::size_t kDirectoryStoredBytes = 4096;

std::string key_name(std::string_view key) {
  std::string k;
  k.reserve(key.size() + 1);
  k.push_back('/');
  k.append(key);
  return k;
}

Bytes buffer_bytes(const std::shared_ptr<Buffer>& buf) {
  if (!buf) return {};
  const auto* p = buf->getBuffer();
  return Bytes(p, p + buf->getSize());
}

// Rebuilds the cross-reference of a file the library could not load, from the object
// headers found in it; null when nothing readable is found, with `wrong_password` set when
// the rebuilt file is encrypted and the password does not open it. Defined with its
// helpers below.
std::unique_ptr<QPDF> rebuild_document(std::string bytes, const std::string& path,
                                       const std::string& password, bool& wrong_password);
// The whole file, read from its descriptor; absent when it cannot be read or is too large
// to rebuild.
std::optional<std::string> read_all(int fd);
// The file's bytes, `size` of them as its status said, in a buffer not filled before it is
// read into; null when reading fails or the file turns out to be of another size (it is
// then read as the library reads files).
std::unique_ptr<std::uint8_t[]> read_whole(int fd, std::size_t size);

bool is_null_like(QPDFObjectHandle& h) {
  // A dangling reference reads as null in the object model; so does an explicit null.
  try {
    return !h.isInitialized() || h.isNull();
  } catch (const std::exception&) {
    return true;
  }
}

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unique_ptr<QPDF> new_qpdf() {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  q->setAttemptRecovery(true);
  return q;
}

// A catalog the engine can read pages from: a dictionary whose /Pages is one.
bool usable_catalog(QPDF& q) {
  try {
    QPDFObjectHandle root = q.getTrailer().getKey("/Root");
    return root.isDictionary() && root.getKey("/Pages").isDictionary();
  } catch (const std::exception&) {
    return false;
  }
}

// Page content decoded under a cap and appended to `out`. A stream whose decoding yields
// nothing at all gives its stored bytes instead, as far as the cap goes; one cut short
// keeps what was decoded. Either way the result is marked incomplete.
DecodeOutcome append_content(QPDFObjectHandle stream, std::size_t cap, Bytes& out) {
  const std::size_t start = out.size();
  DecodeOutcome d = decode_appending(stream, cap, out);
  if (d.complete || d.over_cap || out.size() != start) return d;
  try {
    std::shared_ptr<Buffer> stored = stream.getRawStreamData();
    const std::size_t size = stored ? stored->getSize() : 0;
    const std::size_t kept = std::min(size, cap);
    if (kept > 0) out.insert(out.end(), stored->getBuffer(), stored->getBuffer() + kept);
    d.over_cap = size > cap;
  } catch (const std::exception&) {
  }
  return d;
}

}  // namespace

Result<Pdf> Pdf::open(const std::string& path, const std::string& password) {
  // The OS check comes first so an unreadable path is reported as such (with errno), not
  // as whatever the PDF library makes of it. Only a regular file is read: a directory, a
  // FIFO or a device (/dev/zero never ends) is refused before any byte is read. Opening
  // does not block, so a FIFO without a writer is refused too rather than waited on.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return Error::io(path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Error::io(path, errno);
  if (S_ISDIR(st.st_mode)) return Error::io(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::io(path, EINVAL, "not a regular file");

  if (static_cast<std::uint64_t>(st.st_size) <= kMaxInMemoryFileBytes) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (std::unique_ptr<std::uint8_t[]> whole = read_whole(file.fd, size)) {
      return open_in_memory(std::move(whole), size, path, password);
    }
  }
  // The library reads the very file checked above, through its own descriptor.
  Fd copy(::dup(file.fd));
  FILE* stream = copy.fd < 0 ? nullptr : ::fdopen(copy.fd, "rb");
  if (stream == nullptr) return Error::io(path, errno);
  copy.fd = -1;  // the stream owns it now
  return load(
      Pdf(),
      [&](QPDF& q) { q.processFile(path.c_str(), stream, /*close_file=*/true, password.c_str()); },
      [&] { return read_all(file.fd); }, path, password);
}

Result<Pdf> Pdf::open_bytes(Bytes data, const std::string& password) {
  Pdf pdf;
  pdf.data_ = std::move(data);
  return load_in_memory(std::move(pdf), kMemoryName, password);
}

Result<Pdf> Pdf::open_in_memory(std::unique_ptr<std::uint8_t[]> data, std::size_t size,
                                const std::string& name, const std::string& password) {
  Pdf pdf;
  pdf.file_data_ = std::move(data);
  pdf.file_size_ = size;
  return load_in_memory(std::move(pdf), name, password);
}

Result<Pdf> Pdf::load_in_memory(Pdf pdf, const std::string& name, const std::string& password) {
  // Moving a Pdf moves the buffers, not their heap blocks, so the pointer stays good.
  const char* bytes = reinterpret_cast<const char*>(pdf.file_data_ ? pdf.file_data_.get() : pdf.data_.data());
  const std::size_t size = pdf.file_data_ ? pdf.file_size_ : pdf.data_.size();
  return load(
      std::move(pdf),
      [&](QPDF& q) { q.processMemoryFile(name.c_str(), bytes, size, password.c_str()); },
      [&]() -> std::optional<std::string> {
        if (size > kMaxRebuiltFileBytes) return std::nullopt;
        return std::string(bytes, size);
      },
      name, password);
}

template <class Process, class WholeFile>
Result<Pdf> Pdf::load(Pdf pdf, Process process, WholeFile whole_file, const std::string& name,
                      const std::string& password) {
  std::string failure;
  try {
    pdf.qpdf_ = new_qpdf();
    process(*pdf.qpdf_);
    if (!usable_catalog(*pdf.qpdf_)) failure = "unable to find /Root dictionary";
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(0);
  } catch (const QPDFExc& e) {
    // A wrong password is not damage: nothing found by rebuilding would decrypt.
    if (e.getErrorCode() == qpdf_e_password) return Error::password(e.what());
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The library's own recovery gave up: rebuild the structure from the objects found in
    // the file, and report the library's error only if that finds nothing to read.
    std::unique_ptr<QPDF> rebuilt;
    bool wrong_password = false;
    if (std::optional<std::string> bytes = whole_file()) {
      rebuilt = rebuild_document(std::move(*bytes), name, password, wrong_password);
    }
    if (wrong_password) return Error::password(failure);
    if (!rebuilt) return Error::malformed(failure);
    pdf.qpdf_ = std::move(rebuilt);
    pdf.repaired_ = true;
  }
  pdf.read_page_list();
  return pdf;
}

namespace {

// What a walk of the page tree found, without the library's recursion.
struct PageTreeWalk {
  std::vector<QPDFObjectHandle> pages;  // in tree order
  bool damaged = false;    // a loop, a shared subtree, a kid that is not a dictionary, or a cap
  bool too_deep = false;   // deeper than Pdf::kMaxTreeDepth
  std::size_t repeats = 0;  // listings of an already listed page
};

// The node the library takes as the tree's root: like the library, a catalog whose /Pages
// points below the root (at a page, say) climbs the /Parent chain.
QPDFObjectHandle tree_root(QPDF& q) {
  QPDFObjectHandle node = q.getRoot().getKey("/Pages");
  std::set<QPDFObjGen> seen;
  while (node.isDictionary() && node.hasKey("/Parent")) {
    QPDFObjectHandle parent = node.getKey("/Parent");
    if (!parent.isDictionary() || !seen.insert(node.getObjGen()).second) break;
    node = parent;
  }
  return node;
}

// Direct values of page dictionaries already met, by their written form.
using SharedValues = std::unordered_map<std::string, QPDFObjectHandle>;

// Appends the written form of a direct value: references as references, never followed,
// so that nothing more is read from the file for it. False for a value too large or too
// deep to be worth sharing.
bool append_written_form(QPDFObjectHandle value, std::string& out, int depth) {
  if (value.isIndirect()) {
    out += value.getObjGen().unparse(' ');
    out += " R";
    return true;
  }
  if (value.isArray()) {
    if (depth == 0 || value.getArrayNItems() > static_cast<int>(kMaxSharedValueItems)) return false;
    out += '[';
    for (QPDFObjectHandle& item : value.getArrayAsVector()) {
      out += ' ';
      if (!append_written_form(item, out, depth - 1)) return false;
    }
    out += " ]";
    return true;
  }
  if (value.isDictionary()) {
    if (depth == 0) return false;
    std::map<std::string, QPDFObjectHandle> items = value.getDictAsMap();
    if (items.size() > kMaxSharedValueItems) return false;
    out += "<<";
    for (auto& [key, item] : items) {
      // The key's length first: a key can hold any byte, a space included.
      out += ' ';
      out += std::to_string(key.size());
      out += key;
      out += ' ';
      if (!append_written_form(item, out, depth - 1)) return false;
    }
    out += " >>";
    return true;
  }
  out += value.unparse();  // a direct scalar: nothing in it refers elsewhere
  return true;
}

// Makes the direct arrays and dictionaries of a page dictionary that equal one met on an
// earlier page that very object. Producers that write each page's resources and boxes
// inline repeat the same values on every page, and the library keeps every page's copy
// parsed for as long as the document is open: for a long document, most of its memory.
// Equal written forms read alike in every way (references stay references, numbers keep
// their text) and nothing changes them afterwards, so every page reads exactly as before.
// Nothing is resolved here that reading the page did not already resolve.
void share_equal_values(QPDFObjectHandle dict, SharedValues& seen, int depth) {
  try {
    for (auto& [key, value] : dict.getDictAsMap()) {
      if (value.isIndirect() || !(value.isArray() || value.isDictionary())) continue;
      std::string form;
      if (!append_written_form(value, form, kMaxSharedValueDepth)) continue;
      if (auto it = seen.find(form); it != seen.end()) {
        dict.replaceKey(key, it->second);
        continue;
      }
      if (seen.size() < kMaxSharedPageValues) seen.emplace(std::move(form), value);
      if (depth > 0 && value.isDictionary()) share_equal_values(value, seen, depth - 1);
    }
  } catch (const std::exception&) {
    // Sharing only saves memory: a value that cannot be written is left as it is.
  }
}

// Depth-first walk of the page tree with an explicit stack. A node with /Kids is an
// intermediate node (as the library decides too), anything else a page. Each intermediate
// node is expanded once, so loops and shared subtrees end; pages beyond the caps are
// dropped.
PageTreeWalk walk_page_tree(QPDFObjectHandle root) {
  PageTreeWalk w;
  struct Level {
    QPDFObjectHandle kids;
    int next = 0;
    int count = 0;
  };
  std::vector<Level> stack;
  std::set<QPDFObjGen> expanded;
  std::set<QPDFObjGen> listed;
  SharedValues shared;
  auto visit = [&](QPDFObjectHandle node) {
    if (!node.isDictionary()) {
      w.damaged = true;
      return;
    }
    const QPDFObjGen id = node.getObjGen();
    if (node.hasKey("/Kids")) {
      if (id.isIndirect() && !expanded.insert(id).second) {
        w.damaged = true;
        return;
      }
      QPDFObjectHandle kids = node.getKey("/Kids");
      if (!kids.isArray()) return;
      if (stack.size() >= Pdf::kMaxTreeDepth) w.too_deep = true;
      stack.push_back({kids, 0, kids.getArrayNItems()});
      return;
    }
    if (w.pages.size() >= Pdf::kMaxPages) {
      w.damaged = true;
      return;
    }
    const bool repeated = id.isIndirect() && !listed.insert(id).second;
    if (repeated && ++w.repeats > Pdf::kMaxRepeatedPages) {
      w.damaged = true;
      return;
    }
    if (!repeated) share_equal_values(node, shared, kSharedValueDepth);
    w.pages.push_back(node);
  };
  visit(root);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.count) {
      stack.pop_back();
      continue;
    }
    QPDFObjectHandle kid;
    try {
      kid = top.kids.getArrayItem(top.next++);
      visit(kid);
    } catch (const std::exception&) {
      w.damaged = true;
    }
  }
  return w;
}

// Replaces the tree under `root` by one level listing `pages`, so that the library's own
// (recursive) walk, wherever it runs, meets a flat, finite tree. Pages keep their /Parent,
// so inherited attributes are still found.
void flatten_page_tree(QPDF& q, QPDFObjectHandle root, std::vector<QPDFObjectHandle>& pages) {
  for (QPDFObjectHandle& page : pages) {
    if (!page.isIndirect()) page = q.makeIndirectObject(page);
  }
  QPDFObjectHandle node = root;
  if (!node.isDictionary() || !node.isIndirect()) {
    node = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
  }
  node.replaceKey("/Type", QPDFObjectHandle::newName("/Pages"));
  node.replaceKey("/Kids", QPDFObjectHandle::newArray(pages));
  node.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
  node.removeKey("/Parent");
  q.getRoot().replaceKey("/Pages", node);
}

}  // namespace

void Pdf::read_page_list() {
  // The library's page walk recurses without a depth limit and gives up on loops, so the
  // tree is walked here first. A sound tree goes to the library as usual; any other is
  // flattened to what this walk could reach and counts as repaired (except for depth
  // alone, which loses nothing).
  PageTreeWalk walk;
  QPDFObjectHandle root;
  try {
    root = tree_root(*qpdf_);
    walk = walk_page_tree(root);
  } catch (const std::exception&) {
    walk.damaged = true;
  }
  if (!walk.damaged && !walk.too_deep) {
    try {
      pages_ = qpdf_->getAllPages();
      return;
    } catch (const std::exception&) {
      walk.damaged = true;
    }
  }
  if (walk.damaged) repaired_ = true;
  try {
    flatten_page_tree(*qpdf_, root, walk.pages);
    // A walk of the library's that failed may have left part of a list behind.
    qpdf_->updateAllPagesCache();
    pages_ = qpdf_->getAllPages();
  } catch (const std::exception&) {
    pages_ = std::move(walk.pages);
  }
}

std::optional<QPDFObjectHandle> Pdf::page_object(std::uint32_t number) const {
  if (number == 0 || number > pages_.size()) return std::nullopt;
  return pages_[number - 1];
}

std::vector<PageInfo> Pdf::pages() const {
  std::vector<PageInfo> out;
  out.reserve(pages_.size());
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    QPDFObjectHandle page = pages_[i];
    out.push_back(page_info(static_cast<std::uint32_t>(i + 1), page.getObjGen()));
  }
  return out;
}

PageInfo Pdf::page_info(std::uint32_t number, QPDFObjGen id) const {
  PageInfo info;
  info.number = number;
  if (auto box = inherited(id, "MediaBox"); box && box->isArray() && box->getArrayNItems() == 4) {
    double v[4];
    bool good = true;
    for (int i = 0; i < 4 && good; ++i) {
      auto item = resolve(box->getArrayItem(i));
      std::optional<double> n;
      if (item) n = number_of(item.value());
      if (n) {
        v[i] = *n;
      } else {
        good = false;
      }
    }
    if (good) {
      info.media_box = Rect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]),
                            std::max(v[1], v[3])};
    }
  }
  if (auto rot = inherited(id, "Rotate"); rot && rot->isInteger()) {
    long long r = rot->getIntValue() % 360;
    if (r < 0) r += 360;
    info.rotation = r == 90 ? 1 : r == 180 ? 2 : r == 270 ? 3 : 0;
  }
  return info;
}

std::optional<QPDFObjectHandle> Pdf::inherited(QPDFObjGen id, std::string_view key) const {
  const std::string k = key_name(key);
  for (int level = 0; level < 64; ++level) {
    QPDFObjectHandle dict;
    try {
      dict = qpdf_->getObject(id);
      if (!dict.isDictionary()) return std::nullopt;
      if (dict.hasKey(k)) {
        QPDFObjectHandle v = dict.getKey(k);
        if (is_null_like(v)) return std::nullopt;
        return v;
      }
      QPDFObjectHandle parent = dict.getKey("/Parent");
      if (!parent.isIndirect()) return std::nullopt;
      id = parent.getObjGen();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<Bytes> Pdf::page_content(std::uint32_t number, bool* truncated) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  Bytes out;
  bool cut = false;
  std::map<QPDFObjGen, std::size_t> listings;
  auto append_stream = [&](QPDFObjectHandle s) {
    if (!s.isStream()) return;
    if (s.isIndirect() && ++listings[s.getObjGen()] > kMaxStreamListings) {
      cut = true;
      return;
    }
    // Streams of one page split only at token boundaries; a line feed between them keeps
    // the last token of one from running into the first of the next.
    const std::size_t separator = out.empty() ? 0 : 1;
    if (out.size() + separator >= kMaxContentBytes) {
      cut = true;
      return;
    }
    // A stream is decoded only as far as the page's budget goes, so neither one bomb nor
    // one stream listed thousands of times can take more than the cap. It is decoded in
    // place after the separator, which goes again when the stream adds nothing.
    const std::size_t start = out.size();
    const std::size_t cap = kMaxContentBytes - start - separator;
    if (separator) out.push_back('\n');
    if (!append_content(s, cap, out).complete) cut = true;
    if (out.size() == start + separator) out.resize(start);
  };
  try {
    QPDFObjectHandle contents = page->getKey("/Contents");
    if (contents.isArray()) {
      int n = contents.getArrayNItems();
      for (int i = 0; i < n; ++i) append_stream(contents.getArrayItem(i));
    } else {
      append_stream(contents);
    }
  } catch (const std::exception&) {
    // A broken /Contents leaves whatever was read so far.
  }
  if (truncated && cut) *truncated = true;
  return out;
}

std::optional<QPDFObjectHandle> lookup(QPDFObjectHandle dict, std::string_view key) {
  try {
    if (!dict.isDictionary() && !dict.isStream()) return std::nullopt;
    QPDFObjectHandle d = dict.isStream() ? dict.getDict() : dict;
    QPDFObjectHandle v = d.getKey(key_name(key));
    if (is_null_like(v)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Result<QPDFObjectHandle> resolve(QPDFObjectHandle obj) {
  // Handles from the object model are transparent: an indirect handle already behaves as
  // its target. A reference to a missing object reads as null, which is the failure case.
  try {
    if (obj.isIndirect() && obj.isNull()) {
      return Error::malformed("dangling reference " + obj.getObjGen().unparse(' '));
    }
  } catch (const std::exception& e) {
    return Error::malformed(e.what());
  }
  return obj;
}

std::optional<std::string> name_of(QPDFObjectHandle dict, std::string_view key) {
  try {
    if (!dict.isDictionary() && !dict.isStream()) return std::nullopt;
    QPDFObjectHandle d = dict.isStream() ? dict.getDict() : dict;
    QPDFObjectHandle v = d.getKey(key_name(key));
    if (v.isIndirect() || !v.isName()) return std::nullopt;
    std::string n = v.getName();
    return lossy_utf8(std::string_view(n).substr(n.empty() ? 0 : 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> filters_of(QPDFObjectHandle obj) {
  std::vector<std::string> out;
  try {
    auto name = [](QPDFObjectHandle h) {
      std::string n = h.getName();
      return lossy_utf8(std::string_view(n).substr(n.empty() ? 0 : 1));
    };
    if (obj.isName()) {
      out.push_back(name(obj));
    } else if (obj.isArray()) {
      int n = obj.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        auto item = resolve(obj.getArrayItem(i));
        if (item && item.value().isName()) out.push_back(name(item.value()));
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

bool is_image_codec(std::string_view name) {
  return name == "DCTDecode" || name == "DCT" || name == "JPXDecode" || name == "JBIG2Decode" ||
         name == "CCITTFaxDecode" || name == "CCF";
}

std::optional<double> number_of(QPDFObjectHandle obj) {
  try {
    switch (obj.getTypeCode()) {
      case ::ot_integer:
        return static_cast<double>(static_cast<float>(obj.getIntValue()));
      case ::ot_real:
        return static_cast<double>(static_cast<float>(obj.getNumericValue()));
      default:
        break;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Bytes> decoded_stream(QPDFObjectHandle stream) {
  try {
    if (!stream.isStream()) return std::nullopt;
    std::shared_ptr<Buffer> buf;
    // pipeStreamData reports whether every filter could be undone; getStreamData would
    // throw for unsupported filters, which is the same answer.
    buf = stream.getStreamData(qpdf_dl_generalized);
    return buffer_bytes(buf);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Thrown out of the pipeline to stop decoding once the cap is reached.
struct CapReached {};

// The end of a decoding pipeline: appends bytes to `out` up to the cap (on what it appends).
class CappedSink : public Pipeline {
 public:
  // Past the cap, what comes is dropped: with `stop`, by throwing CapReached, which ends the
  // decoding; without, quietly, for a writer that sees to stopping itself.
  CappedSink(Bytes& out, std::size_t cap, bool stop = true)
      : Pipeline("velko capped sink", nullptr), out_(out), end_(out.size() + cap), stop_(stop) {}
  void write(unsigned char const* data, size_t len) override {
    const std::size_t room = end_ - out_.size();
    if (len > room) {
      out_.insert(out_.end(), data, data + room);
      over_cap = true;
      if (stop_) throw CapReached{};
      return;
    }
    out_.insert(out_.end(), data, data + len);
  }
  void finish() override {}
  bool over_cap = false;

 private:
  Bytes& out_;
  std::size_t end_;
  bool stop_;
};

// A thread's libdeflate decompressor, output buffer and buffer of stored bytes, kept from
// stream to stream: a decompressor must not be shared between threads, and documents are
// read on several.
struct Inflater {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t size = 0;
  Bytes stored;

  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (decompressor) libdeflate_free_decompressor(decompressor);
  }
  // Room for `n` bytes; what the buffer held is not kept.
  unsigned char* room(std::size_t n) {
    if (n > size) {
      buffer.reset();
      size = 0;
      buffer.reset(new unsigned char[n]);
      size = n;
    }
    return buffer.get();
  }
  void trim() {
    if (size > kMaxKeptInflateBuffer) {
      buffer.reset();
      size = 0;
    }
    if (stored.capacity() > kMaxKeptInflateBuffer) Bytes().swap(stored);
  }
};

Inflater& thread_inflater() {
  thread_local Inflater inflater;
  return inflater;
}

// Whether the stream's one filter is /FlateDecode, without decoding parameters (a predictor
// or a parameter the library refuses is left to the library).
bool plain_flate(QPDFObjectHandle dict) {
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray()) {
    if (filter.getArrayNItems() != 1) return false;
    filter = filter.getArrayItem(0);
  }
  if (!filter.isName() || filter.getName() != "/FlateDecode") return false;
  return dict.getKey("/DecodeParms").isNull();
}

// The size of the first output buffer: the decoded length the stream states (/DL, or the
// /Length1 of a font program stored whole), when plausible for its stored size, or else a
// multiple of that size.
std::size_t first_inflate_guess(QPDFObjectHandle dict, std::size_t stored) {
  const bool split_program = dict.hasKey("/Length2");
  for (const char* key : {"/DL", "/Length1"}) {
    if (split_program && std::string_view(key) == "/Length1") continue;
    QPDFObjectHandle v = dict.getKey(key);
    if (!v.isInteger()) continue;
    const long long n = v.getIntValue();
    if (n > 0 && static_cast<unsigned long long>(n / kMaxStatedInflation) <= stored) {
      return static_cast<std::size_t>(n);
    }
  }
  return std::max(kMinInflateGuess, stored * kInflateGuessFactor);
}

// The stream's stored bytes (decrypted) into the thread's buffer, as the library's raw
// data would give them but without its growing and copying of a buffer of its own; false
// when the library cannot read them.
bool read_stored(QPDFObjectHandle stream, Inflater& inf) {
  inf.stored.clear();
  // Not capped: the stored bytes are a part of the file, already in memory.
  CappedSink sink(inf.stored, std::numeric_limits<std::size_t>::max());
  return stream.pipeStreamData(&sink, nullptr, 0, qpdf_dl_none, /*suppress_warnings=*/false,
                               /*will_retry=*/false);
}

// Inflates `in` into the thread's buffer, growing it up to `cap`; the decoded size, or 0
// when libdeflate fails, the output would pass the cap, or input is left unread.
std::size_t inflate_into(Inflater& inf, const unsigned char* in, std::size_t in_size,
                         std::size_t first, std::size_t cap) {
  std::size_t avail = std::min(first, cap);
  for (;;) {
    std::size_t used = 0, made = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(
        inf.decompressor, in, in_size, inf.room(avail), avail, &used, &made);
    if (r == LIBDEFLATE_SUCCESS) return used == in_size ? made : 0;
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || avail >= cap) return 0;
    avail = avail > cap / kInflateGrowth ? cap : avail * kInflateGrowth;
  }
}

}  // namespace

bool inflate_whole(QPDFObjectHandle stream, std::size_t cap, Bytes& out) {
  Inflater& inf = thread_inflater();
  if (!inf.decompressor) return false;
  std::size_t made = 0;
  try {
    if (!stream.isStream()) return false;
    QPDFObjectHandle dict = stream.getDict();
    if (!plain_flate(dict)) return false;
    // The stored bytes come decrypted; a warning while reading them (data cut short by the
    // end of the file, say) is one the library's own decoding would count as damage.
    QPDF* owner = stream.getOwningQPDF();
    const std::size_t warnings_before = owner ? owner->numWarnings() : 0;
    if (read_stored(stream, inf) && !inf.stored.empty() &&
        !(owner && owner->numWarnings() != warnings_before)) {
      made = inflate_into(inf, inf.stored.data(), inf.stored.size(),
                          first_inflate_guess(dict, inf.stored.size()), cap);
    }
    // Nothing decoded is left to the library, which knows what to report for it.
    out.insert(out.end(), inf.buffer.get(), inf.buffer.get() + made);
  } catch (const std::exception&) {
    made = 0;
  }
  inf.trim();
  return made > 0;
}

CappedStream decode_capped(QPDFObjectHandle stream, std::size_t cap,
                           qpdf_stream_decode_level_e level) {
  CappedStream result;
  const DecodeOutcome d = decode_appending(stream, cap, result.data, level);
  result.complete = d.complete;
  result.over_cap = d.over_cap;
  result.filtered = d.filtered;
  return result;
}

DecodeOutcome decode_appending(QPDFObjectHandle stream, std::size_t cap, Bytes& out,
                               qpdf_stream_decode_level_e level) {
  // Flate data that inflates cleanly in one piece gives what the library would, faster.
  if (level != qpdf_dl_none && inflate_whole(stream, cap, out)) {
    DecodeOutcome whole;
    whole.complete = whole.filtered = true;
    return whole;
  }
  return decode_with_library(stream, cap, out, level);
}

DecodeOutcome decode_with_library(QPDFObjectHandle stream, std::size_t cap, Bytes& out,
                                  qpdf_stream_decode_level_e level) {
  DecodeOutcome result;
  CappedSink sink(out, cap);
  // Filters the library cannot undo at this level pass the stored bytes through as a
  // success; the caller must know the data are still encoded.
  bool attempted = false;
  try {
    if (!stream.isStream()) return result;
    // A Flate stream that ends early is decoded as far as it goes with only a warning, so
    // a new warning during decoding also means the data is incomplete.
    QPDF* owner = stream.getOwningQPDF();
    const std::size_t warnings_before = owner ? owner->numWarnings() : 0;
    result.complete = stream.pipeStreamData(&sink, &attempted, 0, level,
                                            /*suppress_warnings=*/true, /*will_retry=*/false);
    // A filter that fails part way clears the flag, though what came out was decoded.
    if (!result.complete) attempted = true;
    if (owner && owner->numWarnings() != warnings_before) result.complete = false;
  } catch (const CapReached&) {
    result.complete = false;
  } catch (const std::exception&) {
    result.complete = false;
  }
  result.filtered = attempted;
  result.over_cap = sink.over_cap;
  if (result.over_cap) result.complete = false;
  return result;
}

Bytes decoded_or_raw(QPDFObjectHandle stream) {
  if (auto d = decoded_stream(stream)) return std::move(*d);
  try {
    return buffer_bytes(stream.getRawStreamData());
  } catch (const std::exception&) {
    return {};
  }
}


}  // namespace velko

// ---------------------------------------------------------------------------------------
// Form XObjects and font resources

namespace velko {

namespace {

// Key of a dictionary as text: without the slash, as lossy UTF-8.
std::string key_text(const std::string& key) {
  return lossy_utf8(std::string_view(key).substr(key.empty() || key[0] != '/' ? 0 : 1));
}

// The entry's value (following one reference) when it is of the kind `is` accepts.
template <class Is>
std::optional<QPDFObjectHandle> entry_if(QPDFObjectHandle dict, std::string_view key, Is is) {
  auto v = lookup(dict, key);
  if (!v) return std::nullopt;
  try {
    if (is(*v)) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<QPDFObjectHandle> dict_entry(QPDFObjectHandle dict, std::string_view key) {
  return entry_if(dict, key, [](QPDFObjectHandle& h) { return h.isDictionary(); });
}

std::optional<QPDFObjectHandle> array_entry(QPDFObjectHandle dict, std::string_view key) {
  return entry_if(dict, key, [](QPDFObjectHandle& h) { return h.isArray(); });
}

std::optional<QPDFObjectHandle> stream_entry(QPDFObjectHandle dict, std::string_view key) {
  return entry_if(dict, key, [](QPDFObjectHandle& h) { return h.isStream(); });
}

std::optional<double> number_entry(QPDFObjectHandle dict, std::string_view key) {
  auto v = lookup(dict, key);
  if (!v) return std::nullopt;
  return number_of(*v);
}

// Clamps to 0..4294967295 and truncates; NaN gives 0.
std::uint32_t clamp_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

StreamCache::Entry decode_font_stream(QPDFObjectHandle stream) {
  // Inflated whole, the program is copied out at its exact size; the stated length sizes
  // the inflating buffer there (first_inflate_guess).
  Bytes data;
  const DecodeOutcome d = decode_appending(stream, Pdf::kMaxFontStreamBytes, data);
  StreamCache::Entry e;
  e.complete = d.complete;
  if (d.filtered && (d.complete || !data.empty())) e.data = share_bytes(std::move(data));
  return e;
}

// The font gets the cached bytes themselves, not a copy; the page's budget still counts
// them as its own, so that a page naming many fonts stays as bounded as before.
SharedBytes decoded_data(QPDFObjectHandle stream, StreamCache* cache, bool* truncated) {
  StreamCache::Entry own;
  const StreamCache::Entry& e = cache ? cache->decoded(stream) : (own = decode_font_stream(stream));
  if (!e.complete && truncated) *truncated = true;
  if (cache && e.data && !cache->take(e.data->size())) {
    if (truncated) *truncated = true;
    return nullptr;
  }
  return e.data;
}

SharedBytes decoded_entry(QPDFObjectHandle dict, std::string_view key, StreamCache* cache,
                          bool* truncated) {
  auto v = stream_entry(dict, key);
  if (!v) return nullptr;
  return decoded_data(*v, cache, truncated);
}

// An array entry of exactly six numbers (elements resolved one step; other elements are
// dropped before counting), such as a /Matrix or /FontMatrix.
std::optional<std::array<double, 6>> six_numbers(QPDFObjectHandle dict, std::string_view key) {
  try {
    auto m = array_entry(dict, key);
    if (!m) return std::nullopt;
    std::vector<double> nums;
    const int n = m->getArrayNItems();
    for (int i = 0; i < n; ++i) {
      auto item = resolve(m->getArrayItem(i));
      if (!item) continue;
      if (auto v = number_of(item.value())) nums.push_back(*v);
    }
    if (nums.size() != 6) return std::nullopt;
    std::array<double, 6> out;
    std::copy(nums.begin(), nums.end(), out.begin());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void read_simple(QPDFObjectHandle dict, RawFont& f, StreamCache* cache, bool* truncated,
                 bool defer_program) {
  if (auto fc = lookup(dict, "FirstChar"); fc && fc->isInteger()) {
    long long v = fc->getIntValue();
    f.first_char = v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<unsigned long long>(v));
  }
  if (auto w = array_entry(dict, "Widths")) {
    // Elements that are not numbers (a dangling reference reads as null) are dropped.
    std::vector<QPDFObjectHandle> items = w->getArrayAsVector();
    f.widths.reserve(items.size());
    for (QPDFObjectHandle& item : items) {
      if (auto num = number_of(item)) f.widths.push_back(*num);
    }
  }
  auto descriptor = dict_entry(dict, "FontDescriptor");
  if (descriptor) {
    if (auto mw = number_entry(*descriptor, "MissingWidth")) f.missing_width = *mw;
  }
  if (auto enc = lookup(dict, "Encoding")) {
    if (enc->isName()) {
      f.base_encoding = key_text(enc->getName());
    } else if (enc->isDictionary()) {
      if (auto base = lookup(*enc, "BaseEncoding"); base && base->isName()) {
        f.base_encoding = key_text(base->getName());
      }
      if (auto diffs = array_entry(*enc, "Differences")) {
        std::int64_t code = 0;
        int n = diffs->getArrayNItems();
        for (int i = 0; i < n; ++i) {
          QPDFObjectHandle item = diffs->getArrayItem(i);
          // Elements are taken as written; a reference is not followed.
          if (item.isIndirect()) continue;
          if (item.isInteger()) {
            long long v = item.getIntValue();
            code = v < 0 ? 0 : v;
          } else if (item.isReal()) {
            code = clamp_u32(*number_of(item));
          } else if (item.isName()) {
            if (code <= 255) {
              f.differences.emplace_back(static_cast<std::uint8_t>(code), key_text(item.getName()));
            }
            if (code < std::numeric_limits<std::int64_t>::max()) ++code;
          }
        }
      }
    }
  }
  if (descriptor) f.font_file3 = decoded_entry(*descriptor, "FontFile3", cache, truncated);
  // A simple TrueType program is not a source of text (its glyph ids are not the codes),
  // but its outlines tell kashida glyphs that a producer left without a mapping. A caller
  // that keeps fonts reads it only for a page that shows such a glyph.
  if (descriptor && f.info.subtype == "TrueType") {
    auto program = stream_entry(*descriptor, "FontFile2");
    const QPDFObjGen id = program ? program->getObjGen() : QPDFObjGen();
    if (program && defer_program && id.getObj() > 0) {
      f.deferred_program = StreamRef{static_cast<std::uint32_t>(id.getObj()),
                                     static_cast<std::uint32_t>(id.getGen())};
    } else if (program) {
      f.truetype_program = decoded_data(*program, cache, truncated);
    }
  }
  if (f.info.subtype == "Type3") f.font_matrix = six_numbers(dict, "FontMatrix");
}

// The first descendant font dictionary of a composite font.
std::optional<QPDFObjectHandle> descendant(QPDFObjectHandle dict) {
  auto arr = array_entry(dict, "DescendantFonts");
  if (!arr || arr->getArrayNItems() < 1) return std::nullopt;
  auto d = resolve(arr->getArrayItem(0));
  if (!d || !d.value().isDictionary()) return std::nullopt;
  return d.value();
}

// Whether an element (following a reference) is an array; damage reads as no.
bool is_array_element(QPDFObjectHandle item) {
  try {
    return item.isArray();
  } catch (const std::exception&) {
    return false;
  }
}

// A /W array: `c [w1 w2 ...]` and `first last w` entries. Elements are read as numbers
// wherever they stand (a dangling reference, like any other non-number, is none).
void read_w(QPDFObjectHandle w, std::vector<CidWidth>& out) {
  std::vector<QPDFObjectHandle> items = w.getArrayAsVector();
  const std::size_t n = items.size();
  auto num = [&](std::size_t i) -> std::optional<double> {
    if (i >= n) return std::nullopt;
    return number_of(items[i]);
  };
  std::size_t i = 0;
  while (i < n) {
    auto c = num(i);
    if (!c) break;
    const std::uint32_t first = clamp_u32(*c);
    if (i + 1 >= n) break;
    if (is_array_element(items[i + 1])) {
      std::vector<QPDFObjectHandle> list = items[i + 1].getArrayAsVector();
      std::uint64_t code = first;
      for (std::size_t k = 0; k < list.size() && code <= 0xFFFFFFFFu; ++k, ++code) {
        if (auto width = number_of(list[k])) {
          auto c32 = static_cast<std::uint32_t>(code);
          out.push_back({c32, c32, *width});
        }
      }
      i += 2;
    } else {
      auto last = num(i + 1);
      auto width = num(i + 2);
      if (last && width) out.push_back({first, clamp_u32(*last), *width});
      i += 3;
    }
  }
}

// Whether a composite font's TrueType program lists no character map, seen from its table
// directory alone: the stream is decoded only as far as the directory goes. False when the
// directory cannot be read that way; the program is then decoded whole, as any other.
bool program_without_cmap(QPDFObjectHandle program) {
  Bytes head;
  try {
    QPDFObjectHandle dict = program.getDict();
    const bool stored_as_is = dict.getKey("/Filter").isNull();
    if (!stored_as_is && !plain_flate(dict)) return false;
    // Only the first stored bytes are kept (decrypted), however long the program.
    Bytes stored;
    CappedSink first(stored, stored_as_is ? kProgramDirectoryBytes : kDirectoryStoredBytes,
                     /*stop=*/false);
    if (!program.pipeStreamData(&first, nullptr, 0, qpdf_dl_none, /*suppress_warnings=*/true,
                                /*will_retry=*/false)) {
      return false;
    }
    if (stored_as_is) {
      head = std::move(stored);
    } else {
      // Inflated a little input at a time, until the whole directory is in (or the room
      // for one is full): the rest of the program is never inflated.
      CappedSink sink(head, kProgramDirectoryBytes, /*stop=*/false);
      Pl_Flate flate("font program directory", &sink, Pl_Flate::a_inflate,
                     static_cast<unsigned int>(kProgramDirectoryBytes));
      for (std::size_t at = 0; at < stored.size() && !sink.over_cap && !lists_table(head, "cmap");
           at += kDirectoryInputChunk) {
        flate.write(stored.data() + at, std::min(kDirectoryInputChunk, stored.size() - at));
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  const std::optional<bool> listed = lists_table(head, "cmap");
  return listed && !*listed;
}

void read_composite(QPDFObjectHandle dict, RawFont& f, StreamCache* cache, bool* truncated) {
  if (auto d = descendant(dict)) {
    if (auto dw = number_entry(*d, "DW")) f.default_width = *dw;
    if (auto w = resolve(d->getKey("/W")); w && w.value().isArray()) read_w(w.value(), f.cid_widths);
  }
  auto enc = lookup(dict, "Encoding");
  if (!enc || !enc->isName()) return;
  const std::string name = enc->getName();
  if (name != "/Identity-H" && name != "/Identity-V") return;
  auto d = descendant(dict);
  if (!d) return;
  // The program is only read for its character map, to check the ToUnicode map against:
  // one without (the subsets XeLaTeX embeds keep none) is left unread.
  if (auto fd = dict_entry(*d, "FontDescriptor")) {
    auto program = stream_entry(*fd, "FontFile2");
    if (program && !program_without_cmap(*program)) {
      f.font_file2 = decoded_data(*program, cache, truncated);
    }
  }
  // The CIDToGID map only leads codes to the program's character map. OCR layers pair a
  // program without one with a map of all 65,536 codes, 128 KB to inflate for nothing.
  if (!f.font_file2 || !has_unicode_cmap(*f.font_file2)) return;
  if (auto map = lookup(*d, "CIDToGIDMap"); map && map->isStream()) {
    f.cid_to_gid_map = decoded_data(*map, cache, truncated);
  }
}

// The (name, font dictionary) entries of a resources dictionary's /Font, in ascending byte
// order of the names (how the object model keeps keys). Entries that are not dictionaries
// are skipped.
std::vector<std::pair<std::string, QPDFObjectHandle>> font_entries(QPDFObjectHandle resources) {
  std::vector<std::pair<std::string, QPDFObjectHandle>> out;
  try {
    auto fonts = dict_entry(resources, "Font");
    if (!fonts) return out;
    for (const std::string& k : fonts->getKeys()) {
      QPDFObjectHandle f = fonts->getKey(k);
      if (f.isDictionary()) out.emplace_back(key_text(k), f);
    }
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

Result<Pdf::FormWalk> Pdf::collect_forms(std::uint32_t number) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  FormWalk walk;
  auto resources = inherited(page->getObjGen(), "Resources");
  try {
    if (!resources || !resources->isDictionary()) return walk;
  } catch (const std::exception&) {
    return walk;
  }
  walk.scopes.push_back({*resources, "", 0, {}});
  std::map<QPDFObjGen, std::uint32_t> form_ids, scope_ids;
  try {
    if (resources->isIndirect()) scope_ids.emplace(resources->getObjGen(), 0);
  } catch (const std::exception&) {
  }
  // Breadth first, so that a form is named by (and its depth counted along) its shortest
  // path from the page: scopes are appended as they are met.
  for (std::size_t s = 0; s < walk.scopes.size(); ++s) walk_forms(s, walk, form_ids, scope_ids);
  return walk;
}

void Pdf::walk_forms(std::size_t s, FormWalk& walk, std::map<QPDFObjGen, std::uint32_t>& form_ids,
                     std::map<QPDFObjGen, std::uint32_t>& scope_ids) const {
  // Forms nest at most eight levels when they are run; deeper ones are never drawn.
  if (walk.scopes[s].depth > 7) return;
  auto xobjects = dict_entry(walk.scopes[s].resources, "XObject");
  if (!xobjects) return;
  // The object model keeps dictionary keys sorted, so "file order" is ascending name order.
  std::set<std::string> keys;
  try {
    keys = xobjects->getKeys();
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::pair<std::string, std::uint32_t>> names;
  for (const std::string& k : keys) {
    std::uint32_t index = RawResources::kNotForm;
    try {
      auto target = resolve(xobjects->getKey(k));
      if (!target) continue;
      QPDFObjectHandle stream = target.value();
      if (stream.isStream()) {
        QPDFObjectHandle sdict = stream.getDict();
        QPDFObjectHandle subtype = sdict.getKey("/Subtype");
        if (subtype.isName() && subtype.getName() == "/Form") {
          const QPDFObjGen id = stream.getObjGen();
          if (auto seen = form_ids.find(id); seen != form_ids.end()) {
            index = seen->second;
          } else if (walk.forms.size() >= kMaxPageForms) {
            walk.truncated = true;
          } else {
            index = static_cast<std::uint32_t>(walk.forms.size());
            form_ids.emplace(id, index);
            Form form{walk.scopes[s].prefix + key_text(k), stream, std::nullopt};
            if (auto own = dict_entry(sdict, "Resources")) {
              auto known = own->isIndirect() ? scope_ids.find(own->getObjGen()) : scope_ids.end();
              if (known != scope_ids.end()) {
                form.scope = known->second;
              } else {
                form.scope = static_cast<std::uint32_t>(walk.scopes.size());
                if (own->isIndirect()) scope_ids.emplace(own->getObjGen(), *form.scope);
                walk.scopes.push_back({*own, form.name + "/", walk.scopes[s].depth + 1, {}});
              }
            }
            walk.forms.push_back(std::move(form));
          }
        }
      }
    } catch (const std::exception&) {
      // A broken entry names nothing to run; the rest of the dictionary is still walked.
    }
    names.emplace_back(key_text(k), index);
  }
  // key_text can map different keys to the same text; the first (in key order) wins.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  names.erase(std::unique(names.begin(), names.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              names.end());
  walk.scopes[s].xobjects = std::move(names);
}

Result<PageForms> Pdf::page_forms(std::uint32_t number) const {
  auto walk = collect_forms(number);
  if (!walk) return walk.error();
  PageForms out;
  out.truncated = walk.value().truncated;
  for (const Scope& scope : walk.value().scopes) {
    RawResources names;
    names.font_prefix = scope.prefix;
    names.xobjects = scope.xobjects;
    for (auto& [name, dict] : font_entries(scope.resources)) names.fonts.push_back(name);
    std::sort(names.fonts.begin(), names.fonts.end());
    out.resources.push_back(std::move(names));
  }
  std::size_t budget = kMaxPageFormBytes;
  out.forms.reserve(walk.value().forms.size());
  for (const Form& f : walk.value().forms) {
    RawForm raw;
    raw.name = f.name;
    raw.resources = f.scope;
    // Each form object is decoded once, whatever number of names it has. A damaged stream
    // keeps what was decoded before the damage; undecodable data keeps its stored bytes.
    CappedStream decoded = decode_capped(f.stream, budget);
    if (decoded.data.empty() && !decoded.complete && !decoded.over_cap) {
      Bytes stored = decoded_or_raw(f.stream);
      if (stored.size() <= budget) decoded.data = std::move(stored);
    } else if (!decoded.complete) {
      out.truncated = true;
    }
    budget -= decoded.data.size();
    raw.content = std::move(decoded.data);
    if (auto m = six_numbers(f.stream, "Matrix")) raw.matrix = *m;
    out.forms.push_back(std::move(raw));
  }
  return out;
}

Result<std::vector<RawFont>> Pdf::page_raw_fonts(std::uint32_t number, bool* truncated,
                                                 const HeldFont& held) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  std::vector<RawFont> out;
  // The page's font streams together stay within kMaxPageFontBytes: a stream past the
  // budget is left absent (the font keeps its widths and encoding).
  font_streams_->start_page(kMaxPageFontBytes);
  try {
    if (!page->isDictionary()) return out;
  } catch (const std::exception&) {
    return out;
  }
  auto walk = collect_forms(number);
  if (!walk) return walk.error();
  // The page's own fonts, then those of each resource dictionary that forms carry, each
  // dictionary once; a form that shares the page's resources adds nothing.
  for (const Scope& scope : walk.value().scopes) {
    for (auto& [name, dict] : font_entries(scope.resources)) {
      if (held) {
        out.push_back(registered_font(scope.prefix + name, dict, held, truncated));
      } else {
        out.push_back(raw_font(scope.prefix + name, dict, font_streams_.get(), truncated));
      }
    }
  }
  return out;
}

RawFont Pdf::registered_font(std::string name, QPDFObjectHandle dict, const HeldFont& held,
                             bool* truncated) const {
  QPDFObjGen id;
  try {
    if (dict.isIndirect()) id = dict.getObjGen();
  } catch (const std::exception&) {
  }
  if (id.getObj() == 0) {
    return raw_font(name, dict, font_streams_.get(), truncated, nullptr, /*defer_program=*/true);
  }
  auto key = std::make_pair(id, std::move(name));
  if (auto it = fonts_read_->entries.find(key); it != fonts_read_->entries.end()) {
    const FontRegistry::Entry& e = it->second;
    // A budget that cannot take the whole font reads it again, stream by stream, as the
    // first page did.
    if (held(e.id) && font_streams_->take(e.bytes)) {
      RawFont f;
      f.info = font_info(key.second, dict);
      f.reuse_id = e.id;
      f.reused = true;
      if (e.truncated && truncated) *truncated = true;
      return f;
    }
  }
  const std::size_t left = font_streams_->left();
  const std::size_t refused = font_streams_->refused();
  bool font_truncated = false;
  bool damaged = false;
  RawFont f = raw_font(key.second, dict, font_streams_.get(), &font_truncated, &damaged,
                       /*defer_program=*/true);
  if (font_truncated && truncated) *truncated = true;
  if (damaged || font_streams_->refused() != refused) return f;
  auto [it, added] = fonts_read_->entries.try_emplace(
      std::move(key), FontRegistry::Entry{static_cast<std::uint32_t>(fonts_read_->entries.size()),
                                          left - font_streams_->left(), font_truncated});
  f.reuse_id = it->second.id;
  return f;
}

FontInfo Pdf::font_info(std::string_view name, QPDFObjectHandle dict) {
  FontInfo info;
  info.name = std::string(name);
  info.subtype = name_of(dict, "Subtype").value_or("");
  info.base_font = name_of(dict, "BaseFont");
  info.encoding = name_of(dict, "Encoding");
  try {
    if (dict.hasKey("/ToUnicode")) {
      info.decoding = FontDecoding::HasToUnicode;
    } else if (dict.hasKey("/Encoding")) {
      info.decoding = FontDecoding::HasEncoding;
    }
  } catch (const std::exception&) {
  }
  return info;
}

RawFont Pdf::raw_font(std::string_view name, QPDFObjectHandle dict, StreamCache* cache,
                      bool* truncated, bool* damaged, bool defer_program) {
  RawFont f;
  f.info = font_info(name, dict);
  try {
    f.to_unicode = decoded_entry(dict, "ToUnicode", cache, truncated);
    if (f.info.subtype != "Type0") {
      read_simple(dict, f, cache, truncated, defer_program);
    } else {
      read_composite(dict, f, cache, truncated);
    }
  } catch (const std::exception&) {
    // Whatever was read before the damage is kept; the rest stays at its default.
    if (damaged) *damaged = true;
  }
  return f;
}

SharedBytes Pdf::font_program(const StreamRef& program, bool* truncated) const {
  try {
    QPDFObjectHandle stream = qpdf_->getObject(static_cast<int>(program.number),
                                               static_cast<int>(program.generation));
    if (!stream.isStream()) return nullptr;
    return decoded_data(stream, font_streams_.get(), truncated);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool StreamCache::take(std::size_t n) {
  if (n > page_left_) {
    ++refused_;
    return false;
  }
  page_left_ -= n;
  return true;
}

const StreamCache::Entry& StreamCache::decoded(QPDFObjectHandle stream) {
  QPDFObjGen id;
  try {
    id = stream.getObjGen();
  } catch (const std::exception&) {
  }
  if (id.getObj() != 0) {
    if (auto it = by_object_.find(id); it != by_object_.end()) return it->second;
  }
  Entry e = decode_font_stream(stream);
  const std::size_t size = e.data ? e.data->size() : 0;
  if (id.getObj() == 0 || size > kMaxKeptBytes - kept_bytes_) {
    scratch_ = std::move(e);
    return scratch_;
  }
  kept_bytes_ += size;
  return by_object_.emplace(id, std::move(e)).first->second;
}

// ---------------------------------------------------------------------------------------
// Image resources

ImageColorSpace classify_color_space(std::string_view name) {
  if (name == "DeviceGray" || name == "CalGray" || name == "G") return ImageColorSpace::Gray;
  if (name == "DeviceRGB" || name == "CalRGB" || name == "RGB") return ImageColorSpace::Rgb;
  if (name == "DeviceCMYK" || name == "CMYK") return ImageColorSpace::Cmyk;
  if (name == "Indexed" || name == "I") return ImageColorSpace::Indexed;
  return ImageColorSpace::Unresolved;
}

namespace {

// An 8-bit index reaches at most 256 palette entries of at most 4 bytes; lookup bytes past
// them are never read, so they are not copied either.
constexpr std::size_t kMaxPaletteBytes = 256 * 4;
// An unresolved colour space is never sampled; its data are read as if it had this many
// components, which bounds the copy like any other image's.
constexpr std::uint64_t kUnresolvedComponents = 4;

// The name a colour-space array starts with, if it starts with one.
std::optional<std::string> family_of(QPDFObjectHandle space) {
  if (!space.isArray() || space.getArrayNItems() < 1) return std::nullopt;
  auto first = resolve(space.getArrayItem(0));
  if (!first || !first.value().isName()) return std::nullopt;
  return key_text(first.value().getName());
}

// An ICC-based space by the component count /N of its profile stream.
ImageColorSpace icc_class(QPDFObjectHandle space) {
  if (space.getArrayNItems() < 2) return ImageColorSpace::Unresolved;
  auto profile = resolve(space.getArrayItem(1));
  if (!profile || !profile.value().isStream()) return ImageColorSpace::Unresolved;
  auto n = lookup(profile.value(), "N");
  if (!n || !n->isInteger()) return ImageColorSpace::Unresolved;
  switch (n->getIntValue()) {
    case 1: return ImageColorSpace::Gray;
    case 3: return ImageColorSpace::Rgb;
    case 4: return ImageColorSpace::Cmyk;
    default: return ImageColorSpace::Unresolved;
  }
}

bool is_indexed_family(const std::string& family) { return family == "I" || family == "Indexed"; }

// The class of an image's /ColorSpace value.
ImageColorSpace image_space(std::optional<QPDFObjectHandle> space) {
  if (!space) return ImageColorSpace::Unresolved;
  if (space->isName()) return classify_color_space(key_text(space->getName()));
  auto family = family_of(*space);
  if (!family) return ImageColorSpace::Unresolved;
  if (is_indexed_family(*family)) return ImageColorSpace::Indexed;
  if (*family == "ICCBased") return icc_class(*space);
  return classify_color_space(*family);
}

// The lookup table of an indexed space with its base class; absent for an unresolved base
// or a lookup that is neither a string nor a stream whose filters can be undone.
std::optional<std::pair<Bytes, ImageColorSpace>> image_palette(
    std::optional<QPDFObjectHandle> space) {
  if (!space) return std::nullopt;
  auto family = family_of(*space);
  if (!family || !is_indexed_family(*family) || space->getArrayNItems() < 2) return std::nullopt;
  auto base_obj = resolve(space->getArrayItem(1));
  if (!base_obj) return std::nullopt;
  const ImageColorSpace base = base_obj.value().isName()
                                   ? classify_color_space(key_text(base_obj.value().getName()))
                                   : Pdf::color_space_of_object(base_obj.value());
  if (base == ImageColorSpace::Unresolved || space->getArrayNItems() < 4) return std::nullopt;
  auto table = resolve(space->getArrayItem(3));
  if (!table) return std::nullopt;
  if (table.value().isString()) {
    const std::string bytes = table.value().getStringValue();
    const std::size_t n = std::min(bytes.size(), kMaxPaletteBytes);
    return std::pair{Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), base};
  }
  if (table.value().isStream()) {
    // Colours read from still-encoded bytes would be plainly wrong: such a lookup is
    // treated as missing, and the image says so.
    CappedStream lookup_data = decode_capped(table.value(), kMaxPaletteBytes, qpdf_dl_specialized);
    if (!lookup_data.filtered) return std::nullopt;
    return std::pair{std::move(lookup_data.data), base};
  }
  return std::nullopt;
}

// /Width or /Height: an integer of at least 1 (a larger one than 32 bits hold saturates,
// so the image stage reports it as too large rather than losing it); absent otherwise.
std::optional<std::uint32_t> image_extent(QPDFObjectHandle stream, std::string_view key) {
  auto v = lookup(stream, key);
  if (!v || !v->isInteger()) return std::nullopt;
  const long long n = v->getIntValue();
  if (n < 1) return std::nullopt;
  return n > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

std::uint8_t image_bits(QPDFObjectHandle stream) {
  auto v = lookup(stream, "BitsPerComponent");
  if (!v || !v->isInteger()) return 8;
  return static_cast<std::uint8_t>(std::clamp<long long>(v->getIntValue(), 1, 16));
}

// The bytes of sample data the image's declared size can use: rows of
// ceil(width x components x bits / 8) bytes. Saturates instead of overflowing.
std::uint64_t usable_sample_bytes(const RawImage& img) {
  std::uint64_t components = kUnresolvedComponents;
  switch (img.color_space) {
    case ImageColorSpace::Gray:
    case ImageColorSpace::Indexed: components = 1; break;
    case ImageColorSpace::Rgb: components = 3; break;
    case ImageColorSpace::Cmyk: components = 4; break;
    case ImageColorSpace::Unresolved: break;
  }
  const std::uint64_t row = (img.width * components * img.bits_per_component + 7) / 8;
  if (row > std::numeric_limits<std::uint64_t>::max() / img.height) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return row * img.height;
}

// Samples: the data decoded through the filters, read no further than the declared size
// can use (bytes beyond it are never looked at), so a small stream inflating to gigabytes
// costs no more than the image it claims to be.
void read_sample_data(QPDFObjectHandle stream, RawImage& img, std::size_t budget) {
  const std::uint64_t usable = usable_sample_bytes(img);
  if (usable > kMaxImageSampleBytes || usable > budget) {
    img.data_state = ImageData::OverLimit;
    return;
  }
  CappedStream d = decode_capped(stream, static_cast<std::size_t>(usable), qpdf_dl_specialized);
  img.data = std::move(d.data);
  if (!d.filtered) {
    img.data_state = ImageData::Undecoded;
  } else if (!d.complete && !d.over_cap) {
    img.data_state = ImageData::Damaged;  // (over the cap only means longer than needed)
  }
}

// General-purpose filters in front of an image codec (Flate over a JPEG) are undone, so
// that what is passed through is the codec's own file and not its compressed form.
void undo_leading_filters(QPDFObjectHandle stream, RawImage& img, std::size_t limit) {
  QPDFObjectHandle filters = stream.getDict().getKey("/Filter");
  QPDFObjectHandle parms = stream.getDict().getKey("/DecodeParms");
  if (!filters.isArray() || filters.getArrayNItems() < 2) return;
  QPDF scratch;
  scratch.setSuppressWarnings(true);
  scratch.emptyPDF();
  QPDFObjectHandle leading = QPDFObjectHandle::newArray();
  QPDFObjectHandle leading_parms = QPDFObjectHandle::newArray();
  const int n = filters.getArrayNItems() - 1;
  for (int i = 0; i < n; ++i) {
    leading.appendItem(QPDFObjectHandle::parse(filters.getArrayItem(i).unparseResolved()));
    QPDFObjectHandle p = parms.isArray() && i < parms.getArrayNItems() ? parms.getArrayItem(i)
                                                                       : QPDFObjectHandle::newNull();
    leading_parms.appendItem(QPDFObjectHandle::parse(p.unparseResolved()));
  }
  QPDFObjectHandle copy = QPDFObjectHandle::newStream(
      &scratch, std::string(img.data.begin(), img.data.end()));
  copy.getDict().replaceKey("/Filter", leading);
  copy.getDict().replaceKey("/DecodeParms", leading_parms);
  CappedStream d = decode_capped(copy, limit, qpdf_dl_specialized);
  if (d.over_cap) {
    img.data.clear();
    img.data_state = ImageData::OverLimit;
  } else if (!d.filtered) {
    img.data_state = ImageData::Undecoded;  // the stored bytes stay
  } else {
    img.data = std::move(d.data);
    if (!d.complete) img.data_state = ImageData::Damaged;
  }
}

// An image codec's stream: its stored bytes, copied as they are.
void read_codec_data(QPDFObjectHandle stream, RawImage& img, std::size_t budget) {
  const std::size_t limit = std::min(budget, kMaxImageSampleBytes);
  CappedStream stored = decode_capped(stream, limit, qpdf_dl_none);
  if (stored.over_cap) {
    img.data_state = ImageData::OverLimit;
    return;
  }
  img.data = std::move(stored.data);
  if (img.filters.size() > 1) undo_leading_filters(stream, img, limit);
}

RawImage raw_image(std::string name, QPDFObjectHandle stream, std::uint32_t width,
                   std::uint32_t height, std::size_t budget, bool with_data) {
  RawImage img;
  img.name = std::move(name);
  img.width = width;
  img.height = height;
  if (auto f = lookup(stream, "Filter")) {
    if (f->isName()) {
      img.filters.push_back(key_text(f->getName()));
    } else if (f->isArray()) {
      img.filters = filters_of(*f);
    }
  }
  img.bits_per_component = image_bits(stream);
  // From here on a defect in one entry leaves that field at its default (and the data
  // marked undecoded) instead of losing the image.
  const std::optional<QPDFObjectHandle> space = lookup(stream, "ColorSpace");
  try {
    img.color_space = image_space(space);
    img.palette = image_palette(space);
  } catch (const std::exception&) {
  }
  try {
    QPDFObjectHandle dict = stream.getDict();
    img.has_mask = dict.hasKey("/SMask") || dict.hasKey("/Mask");
  } catch (const std::exception&) {
  }
  if (!with_data) return img;
  try {
    if (!img.filters.empty() && is_image_codec(img.filters.back())) {
      read_codec_data(stream, img, budget);
    } else {
      read_sample_data(stream, img, budget);
    }
  } catch (const std::exception&) {
    img.data_state = ImageData::Undecoded;
  }
  return img;
}

}  // namespace

ImageColorSpace Pdf::color_space_of_object(QPDFObjectHandle obj) {
  try {
    auto family = family_of(obj);
    if (!family) return ImageColorSpace::Unresolved;
    if (*family == "ICCBased") return icc_class(obj);
    return classify_color_space(*family);
  } catch (const std::exception&) {
    return ImageColorSpace::Unresolved;
  }
}

Result<std::vector<RawImage>> Pdf::page_raw_images(std::uint32_t number, bool with_data) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  std::vector<RawImage> out;
  std::optional<QPDFObjectHandle> xobjects;
  std::set<std::string> keys;
  try {
    auto resources = inherited(page->getObjGen(), "Resources");
    if (!resources || !resources->isDictionary()) return out;
    xobjects = dict_entry(*resources, "XObject");
    if (!xobjects) return out;
    // The object model keeps keys sorted, so "file order" is ascending name order.
    keys = xobjects->getKeys();
  } catch (const std::exception&) {
    return out;
  }
  // What the page's images may copy out in all: one large stream listed under many names,
  // or many bombs, stop here instead of multiplying.
  std::size_t budget = kMaxPageImageBytes;
  for (const std::string& k : keys) {
    try {
      auto target = resolve(xobjects->getKey(k));
      if (!target || !target.value().isStream()) continue;
      QPDFObjectHandle stream = target.value();
      if (name_of(stream, "Subtype") != "Image") continue;
      auto width = image_extent(stream, "Width");
      auto height = image_extent(stream, "Height");
      if (!width || !height) continue;
      out.push_back(raw_image(key_text(k), stream, *width, *height, budget, with_data));
      budget -= std::min(budget, out.back().data.size());
    } catch (const std::exception&) {
      // A broken entry is skipped; the rest of the dictionary is still read.
    }
  }
  return out;
}

}  // namespace velko

// ---------------------------------------------------------------------------------------
// Structure tree

namespace velko {

namespace {

// Nodes at depths 0 (the tree root) to this are read; deeper ones are not.
constexpr std::uint64_t kMaxStructureDepth = 64;
// Marked-content identifiers are unsigned 32-bit.
constexpr long long kMaxMcid = 0xFFFFFFFFLL;

// A name object's text without the slash, as lossy UTF-8; absent for other objects.
std::optional<std::string> name_text(QPDFObjectHandle obj) {
  if (!obj.isName()) return std::nullopt;
  const std::string n = obj.getName();
  return lossy_utf8(std::string_view(n).substr(n.empty() || n[0] != '/' ? 0 : 1));
}

// An integer object that is a valid MCID.
std::optional<std::uint32_t> mcid_of(QPDFObjectHandle obj) {
  if (!obj.isInteger()) return std::nullopt;
  const long long v = obj.getIntValue();
  if (v < 0 || v > kMaxMcid) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The page a /Pg entry names: a reference to one of the document's pages.
std::optional<std::uint32_t> page_entry(QPDFObjectHandle dict, const Pdf::StructurePages& pages) {
  QPDFObjectHandle pg = dict.getKey("/Pg");
  if (!pg.isIndirect()) return std::nullopt;
  auto it = pages.find(pg.getObjGen());
  if (it == pages.end()) return std::nullopt;
  return it->second;
}

bool marked_of(QPDFObjectHandle catalog) {
  auto info = lookup(catalog, "MarkInfo");
  if (!info || !info->isDictionary()) return false;
  QPDFObjectHandle marked = info->getKey("/Marked");
  return marked.isBool() && marked.getBoolValue();
}

// The root's /RoleMap: structure type to the type it stands for, names only.
Pdf::RoleMap role_map_of(QPDFObjectHandle root) {
  Pdf::RoleMap roles;
  auto map = lookup(root, "RoleMap");
  if (!map || !map->isDictionary()) return roles;
  for (const std::string& key : map->getKeys()) {
    try {
      if (auto to = name_text(map->getKey(key))) {
        roles.emplace(lossy_utf8(std::string_view(key).substr(key.empty() ? 0 : 1)), *to);
      }
    } catch (const std::exception&) {
    }
  }
  return roles;
}

// The marked content a node names directly. Marked-content references that name another
// page than the node's own are kept apart by page: the element continues there (a
// paragraph broken across a page break), and those MCIDs are that page's, not this one's.
struct OwnContent {
  std::vector<std::uint32_t> mcids;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> elsewhere;  // by page
  std::map<std::uint32_t, std::size_t> elsewhere_index;

  void add(std::uint32_t mcid, std::optional<std::uint32_t> on, std::optional<std::uint32_t> own) {
    if (!on || on == own) {
      mcids.push_back(mcid);
      return;
    }
    auto [it, fresh] = elsewhere_index.emplace(*on, elsewhere.size());
    if (fresh) elsewhere.push_back({*on, {}});
    elsewhere[it->second].second.push_back(mcid);
  }
};

// The node's kids as stored: the elements of its /K array, or /K itself.
std::vector<QPDFObjectHandle> kids_of(QPDFObjectHandle node, std::set<QPDFObjGen>& visited) {
  QPDFObjectHandle k = node.getKey("/K");
  if (k.isNull()) return {};
  if (!k.isArray()) return {k};
  // An array object shared by several nodes is read for the first only: otherwise one
  // large array named by many nodes would multiply the output far beyond the file's size.
  if (k.isIndirect() && !visited.insert(k.getObjGen()).second) return {};
  return k.getArrayAsVector();
}

// Sorts one kid: an MCID or a marked-content reference goes into `own`, a structure node
// into `children`; anything else (and anything reached twice by reference) is dropped.
void sort_kid(QPDFObjectHandle kid, std::optional<std::uint32_t> page,
              const Pdf::StructurePages& pages, std::set<QPDFObjGen>& visited,
              OwnContent& own, std::vector<QPDFObjectHandle>& children) {
  if (kid.isIndirect() && !visited.insert(kid.getObjGen()).second) return;
  if (kid.isInteger()) {
    if (auto mcid = mcid_of(kid)) own.add(*mcid, page, page);
    return;
  }
  if (!kid.isDictionary()) return;
  QPDFObjectHandle mcid = kid.getKey("/MCID");
  if (!mcid.isInteger()) {
    children.push_back(kid);
    return;
  }
  if (auto m = mcid_of(mcid)) {
    const std::optional<std::uint32_t> on = page_entry(kid, pages);
    own.add(*m, on ? on : page, page);
  }
}

}  // namespace

void Pdf::walk_structure(QPDFObjectHandle node, std::uint64_t depth,
                         std::optional<std::uint32_t> page, const StructurePages& pages,
                         const RoleMap& roles, std::set<QPDFObjGen>& visited,
                         std::vector<StructElement>& out) {
  if (depth > kMaxStructureDepth) return;
  std::optional<std::string> kind;
  OwnContent own;
  std::vector<QPDFObjectHandle> children;
  try {
    if (!node.isDictionary()) return;
    if (auto pg = page_entry(node, pages)) page = pg;
    if (auto s = name_text(node.getKey("/S"))) {
      auto mapped = roles.find(*s);
      kind = mapped == roles.end() ? std::move(*s) : mapped->second;
    }
    for (QPDFObjectHandle& kid : kids_of(node, visited)) {
      try {
        sort_kid(kid, page, pages, visited, own, children);
      } catch (const std::exception&) {
        // A damaged kid is dropped; its siblings are still read.
      }
    }
  } catch (const std::exception&) {
    // A damaged node keeps what was read of it.
  }
  if (kind) {
    out.push_back(StructElement{*kind, std::move(own.mcids), page, depth});
    for (auto& [other, mcids] : own.elsewhere) {
      out.push_back(StructElement{*kind, std::move(mcids), other, depth});
    }
  }
  for (QPDFObjectHandle& child : children) {
    walk_structure(child, depth + 1, page, pages, roles, visited, out);
  }
}

RawStructure Pdf::structure() const {
  RawStructure out;
  if (!qpdf_) return out;
  try {
    QPDFObjectHandle catalog = qpdf_->getRoot();
    out.marked = marked_of(catalog);
    auto root = lookup(catalog, "StructTreeRoot");
    if (!root || !root->isDictionary()) return out;
    const RoleMap roles = role_map_of(*root);
    StructurePages page_numbers;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      QPDFObjectHandle p = pages_[i];
      page_numbers.emplace(p.getObjGen(), static_cast<std::uint32_t>(i + 1));
    }
    std::set<QPDFObjGen> visited;
    // A kid pointing back at the root reads nothing new.
    if (root->isIndirect()) visited.insert(root->getObjGen());
    walk_structure(*root, 0, std::nullopt, page_numbers, roles, visited, out.elements);
  } catch (const std::exception&) {
    // Whatever was read before the damage stands.
  }
  return out;
}

}  // namespace velko

// ---------------------------------------------------------------------------------------
// Rebuilding a file the library cannot load: its cross-reference is lost or unreadable
// (startxref pointing nowhere, a file cut short, an object header the library's recovery
// chokes on) or its trailer has no usable catalog. The objects are found by their headers,
// object streams are opened to find the objects packed in them, a new cross-reference
// stream listing everything is appended to a copy of the file, and the catalog is taken
// from the trailers found, else from the objects themselves.

namespace velko {

namespace {

// The highest object number the format allows; larger numbers are damage.
constexpr std::uint32_t kMaxObjectNumber = 8388607;
constexpr std::uint32_t kMaxGeneration = 65535;
// Digits read for an object or generation number (more overflow any valid number).
constexpr std::size_t kMaxNumberDigits = 10;
// Bytes examined, per byte of the file, to read dictionaries while scanning; damage that
// leaves dictionaries unterminated cannot make the scan quadratic.
constexpr std::size_t kDictionaryScanFactor = 8;
// A trailer or object dictionary longer than this is not read while scanning.
constexpr std::size_t kMaxScannedDictionary = std::size_t{64} << 10;
// Decoded bytes of one object stream, and objects taken from it.
constexpr std::size_t kMaxObjectStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxObjectStreamEntries = std::size_t{1} << 20;

bool is_white(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool is_delimiter(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
bool is_regular(unsigned char c) { return !is_white(c) && !is_delimiter(c); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A cross-reference entry: type 1 (offset, generation) or type 2 (object stream, index);
// `position` orders entries by where they stand in the file, the later one winning.
struct XrefEntry {
  std::uint8_t type = 1;
  std::uint64_t field2 = 0;
  std::uint32_t field3 = 0;
  std::size_t position = 0;
};

// The objects found in a file, what its trailers say, and the object streams to open.
struct FileScan {
  std::map<std::uint32_t, XrefEntry> entries;
  std::map<std::string, std::string> trailer;  // /Root, /Info, /Encrypt, /ID as written
  struct ObjectStreamAt {
    std::uint32_t number = 0;
    std::size_t position = 0;  // of its object header
    std::size_t data = 0;      // where its stored bytes begin; npos when no `stream` follows
  };
  std::vector<ObjectStreamAt> object_streams;
  std::string catalog;  // reference to the last object typed /Catalog, if any
};

class Scanner {
 public:
  explicit Scanner(std::string& bytes)
      : s_(bytes), budget_(kDictionaryScanFactor * bytes.size() + kMaxScannedDictionary) {}

  FileScan scan();

 private:
  struct Header {
    std::uint32_t number = 0;
    std::uint32_t generation = 0;
    std::size_t start = 0;  // first digit of the object number
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;

  std::optional<Header> header_before(std::size_t obj);
  std::size_t skip_white(std::size_t i) const;
  std::size_t skip_string(std::size_t i) const;
  std::size_t skip_hex(std::size_t i) const;
  std::size_t skip_value(std::size_t i) const;
  std::optional<Entries> dictionary_at(std::size_t i, std::size_t* end);
  std::size_t after_stream(std::size_t i, const Entries& dict) const;
  // Where the stored bytes of a stream whose dictionary ended at i begin (past the
  // `stream` keyword and its end of line); npos when no stream follows.
  std::size_t stream_data(std::size_t i) const;
  void take_trailer(const Entries& dict, std::size_t position,
                    std::vector<std::pair<std::size_t, Entries>>& trailers);

  std::string& s_;
  std::size_t budget_;
};

std::size_t Scanner::skip_white(std::size_t i) const {
  while (i < s_.size()) {
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c == '%') {
      while (i < s_.size() && s_[i] != '\n' && s_[i] != '\r') ++i;
    } else if (is_white(c)) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// Past the literal string opening at i, or npos when it does not end.
std::size_t Scanner::skip_string(std::size_t i) const {
  const std::size_t end = literal_string_end(s_, i);
  return end < s_.size() ? end + 1 : std::string::npos;
}

std::size_t Scanner::skip_hex(std::size_t i) const {
  const std::size_t end = s_.find('>', i);
  return end == std::string::npos ? end : end + 1;
}

// Past one object starting at i (a reference "n g R" counts as one), or npos.
std::size_t Scanner::skip_value(std::size_t i) const {
  const std::size_t n = s_.size();
  i = skip_white(i);
  if (i >= n) return std::string::npos;
  const char c = s_[i];
  if (c == '[' || s_.compare(i, 2, "<<") == 0) {
    int depth = 0;
    while (i < n) {
      if (s_.compare(i, 2, "<<") == 0) {
        ++depth;
        i += 2;
      } else if (s_.compare(i, 2, ">>") == 0 || s_[i] == ']') {
        i += s_[i] == ']' ? 1 : 2;
        if (--depth == 0) return i;
      } else if (s_[i] == '[') {
        ++depth;
        ++i;
      } else if (s_[i] == '(') {
        i = skip_string(i);
      } else if (s_[i] == '<') {
        i = skip_hex(i);
      } else if (s_[i] == '%') {
        i = skip_white(i);
      } else {
        ++i;
      }
      if (i == std::string::npos) return i;
    }
    return std::string::npos;
  }
  if (c == '(') return skip_string(i);
  if (c == '<') return skip_hex(i);
  std::size_t j = i + (c == '/' ? 1 : 0);
  while (j < n && is_regular(static_cast<unsigned char>(s_[j]))) ++j;
  if (j == i) return std::string::npos;  // a stray delimiter
  // An integer may be the start of a reference.
  if (std::all_of(s_.begin() + static_cast<std::ptrdiff_t>(i), s_.begin() + static_cast<std::ptrdiff_t>(j),
                  [](char d) { return is_digit(static_cast<unsigned char>(d)); })) {
    std::size_t k = skip_white(j);
    const std::size_t gen = k;
    while (k < n && is_digit(static_cast<unsigned char>(s_[k]))) ++k;
    if (k > gen && k > j) {
      k = skip_white(k);
      if (k < n && s_[k] == 'R' && (k + 1 == n || !is_regular(static_cast<unsigned char>(s_[k + 1])))) {
        return k + 1;
      }
    }
  }
  return j;
}

// The top-level entries (key, value text) of the dictionary opening at i, if it ends
// within kMaxScannedDictionary bytes and the scan budget; `end` is set past it.
std::optional<Scanner::Entries> Scanner::dictionary_at(std::size_t i, std::size_t* end) {
  if (s_.compare(i, 2, "<<") != 0) return std::nullopt;
  const std::size_t start = i;
  const std::size_t limit = std::min(s_.size(), i + kMaxScannedDictionary);
  Entries out;
  i += 2;
  std::optional<Entries> result;
  while (true) {
    i = skip_white(i);
    if (i >= limit) break;
    if (s_.compare(i, 2, ">>") == 0) {
      *end = i + 2;
      result = std::move(out);
      break;
    }
    if (s_[i] != '/') break;
    std::size_t k = i + 1;
    while (k < limit && is_regular(static_cast<unsigned char>(s_[k]))) ++k;
    std::string key = s_.substr(i, k - i);
    const std::size_t v = skip_white(k);
    const std::size_t after = skip_value(v);
    if (after == std::string::npos || after > limit) break;
    out.emplace_back(std::move(key), s_.substr(v, after - v));
    i = after;
  }
  const std::size_t used = std::min(i, limit) - start;
  budget_ = used > budget_ ? 0 : budget_ - used;
  return result;
}

// Where scanning resumes after the object whose dictionary ended at i: past the stream
// data when a stream follows (its /Length when it is right, else the next "endstream"),
// so that bytes inside streams are not taken for object headers.
std::size_t Scanner::stream_data(std::size_t i) const {
  i = skip_white(i);
  if (s_.compare(i, 6, "stream") != 0) return std::string::npos;
  std::size_t data = i + 6;
  if (data < s_.size() && s_[data] == '\r') ++data;
  if (data < s_.size() && s_[data] == '\n') ++data;
  return data;
}

std::size_t Scanner::after_stream(std::size_t i, const Entries& dict) const {
  const std::size_t data = stream_data(i);
  if (data == std::string::npos) return skip_white(i);
  for (const auto& [key, value] : dict) {
    if (key != "/Length" || value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return is_digit(static_cast<unsigned char>(c)); }) ||
        value.size() > 15) {
      continue;
    }
    const std::size_t length = std::stoull(value);
    if (length > s_.size() - data) break;
    const std::size_t k = skip_white(data + length);
    if (s_.compare(k, 9, "endstream") == 0) return k + 9;
  }
  const std::size_t k = s_.find("endstream", data);
  return k == std::string::npos ? data : k + 9;
}

// The object header ending in the "obj" at `obj`, when it is one. A header whose numbers
// are out of range is blanked out of the copy, so that the library's own recovery (which
// may still run on the rebuilt file) does not fail on it.
std::optional<Scanner::Header> Scanner::header_before(std::size_t obj) {
  const std::size_t after = obj + 3;
  if (after < s_.size() && is_regular(static_cast<unsigned char>(s_[after]))) return std::nullopt;
  auto digits_before = [&](std::size_t end) {
    std::size_t b = end;
    while (b > 0 && is_digit(static_cast<unsigned char>(s_[b - 1]))) --b;
    return b;
  };
  auto white_before = [&](std::size_t end) {
    std::size_t b = end;
    while (b > 0 && is_white(static_cast<unsigned char>(s_[b - 1]))) --b;
    return b;
  };
  const std::size_t gen_end = white_before(obj);
  if (gen_end == obj) return std::nullopt;
  const std::size_t gen_start = digits_before(gen_end);
  if (gen_start == gen_end) return std::nullopt;
  const std::size_t num_end = white_before(gen_start);
  if (num_end == gen_start) return std::nullopt;
  std::size_t num_start = digits_before(num_end);
  if (num_start == num_end) return std::nullopt;
  const bool signed_number = num_start > 0 && (s_[num_start - 1] == '-' || s_[num_start - 1] == '+');
  const bool signed_generation = s_[gen_start - 1] == '-' || s_[gen_start - 1] == '+';
  if (signed_number) --num_start;
  if (num_start > 0 && is_regular(static_cast<unsigned char>(s_[num_start - 1]))) return std::nullopt;
  auto value = [&](std::size_t b, std::size_t e) -> std::uint64_t {
    if (e - b > kMaxNumberDigits) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (std::size_t k = b; k < e; ++k) v = v * 10 + static_cast<std::uint64_t>(s_[k] - '0');
    return v;
  };
  const std::uint64_t number = signed_number ? 0 : value(num_start, num_end);
  std::uint64_t generation = value(gen_start, gen_end);
  if (signed_number || number == 0 || number > kMaxObjectNumber) {
    std::fill(s_.begin() + static_cast<std::ptrdiff_t>(num_start),
              s_.begin() + static_cast<std::ptrdiff_t>(after), ' ');
    return std::nullopt;
  }
  if (signed_generation || generation > kMaxGeneration) {
    // The number is sound, so the object is kept, as generation 0 (what references to it
    // almost always say); the copy's header is rewritten to match.
    const std::size_t from = gen_start - (signed_generation ? 1 : 0);
    std::fill(s_.begin() + static_cast<std::ptrdiff_t>(from), s_.begin() + static_cast<std::ptrdiff_t>(gen_end), ' ');
    s_[from] = '0';
    generation = 0;
  }
  return Header{static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(generation), num_start};
}

void Scanner::take_trailer(const Entries& dict, std::size_t position,
                           std::vector<std::pair<std::size_t, Entries>>& trailers) {
  Entries kept;
  for (const auto& [key, value] : dict) {
    if (key == "/Root" || key == "/Info" || key == "/Encrypt" || key == "/ID") kept.emplace_back(key, value);
  }
  if (!kept.empty()) trailers.emplace_back(position, std::move(kept));
}

FileScan Scanner::scan() {
  FileScan out;
  std::vector<std::pair<std::size_t, Entries>> trailers;
  std::size_t pos = 0;
  while (true) {
    const std::size_t obj = s_.find("obj", pos);
    if (obj == std::string::npos) break;
    pos = obj + 3;
    auto header = header_before(obj);
    if (!header) continue;
    out.entries[header->number] = XrefEntry{1, header->start, header->generation, header->start};
    if (budget_ == 0) continue;
    std::size_t end = 0;
    const std::size_t body = skip_white(pos);
    auto dict = dictionary_at(body, &end);
    if (!dict) continue;
    const std::string self = std::to_string(header->number) + " " + std::to_string(header->generation) + " R";
    for (const auto& [key, value] : *dict) {
      if (key != "/Type") continue;
      if (value == "/XRef") take_trailer(*dict, header->start, trailers);
      if (value == "/ObjStm") out.object_streams.push_back({header->number, header->start, stream_data(end)});
      if (value == "/Catalog") out.catalog = self;
    }
    pos = after_stream(end, *dict);
  }
  // Classic trailers: the keyword, then a dictionary.
  for (std::size_t t = s_.find("trailer"); t != std::string::npos && budget_ > 0;
       t = s_.find("trailer", t + 7)) {
    if (t > 0 && is_regular(static_cast<unsigned char>(s_[t - 1]))) continue;
    std::size_t end = 0;
    if (auto dict = dictionary_at(skip_white(t + 7), &end)) take_trailer(*dict, t, trailers);
  }
  std::stable_sort(trailers.begin(), trailers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [position, dict] : trailers) {
    for (const auto& [key, value] : dict) out.trailer[key] = value;
  }
  // Without a trailer saying which, the last catalog seen is the root.
  if (!out.trailer.count("/Root") && !out.catalog.empty()) out.trailer["/Root"] = out.catalog;
  return out;
}

// The file's bytes followed by a cross-reference stream listing `entries` and carrying the
// trailer entries found, which the library then reads instead of the file's own.
std::string with_xref_stream(const std::string& bytes, const FileScan& scan) {
  std::string out = bytes;
  out += "\n";
  std::map<std::uint32_t, XrefEntry> all = scan.entries;
  std::map<std::string, std::string> trailer = scan.trailer;
  std::uint32_t next = (scan.entries.empty() ? 0 : scan.entries.rbegin()->first) + 1;
  if (!trailer.count("/Root")) {
    // The library loads nothing without a /Root dictionary; an empty one stands in until
    // the real catalog is found among all objects (it may be packed in an object stream).
    all[next] = XrefEntry{1, out.size(), 0, out.size()};
    out += std::to_string(next) + " 0 obj\n<< >>\nendobj\n";
    trailer["/Root"] = std::to_string(next) + " 0 R";
    ++next;
  }
  const std::uint32_t xref_number = next;
  const std::size_t xref_offset = out.size();
  all[0] = XrefEntry{0, 0, kMaxGeneration, 0};
  all[xref_number] = XrefEntry{1, xref_offset, 0, xref_offset};
  std::string data;
  std::string index;
  std::uint32_t run_start = 0, run_next = 0;
  bool in_run = false;
  auto close_run = [&] {
    if (in_run) index += std::to_string(run_start) + " " + std::to_string(run_next - run_start) + " ";
  };
  for (const auto& [number, e] : all) {
    if (!in_run || number != run_next) {
      close_run();
      run_start = number;
      in_run = true;
    }
    run_next = number + 1;
    data.push_back(static_cast<char>(e.type));
    for (int b = 7; b >= 0; --b) data.push_back(static_cast<char>((e.field2 >> (8 * b)) & 0xFF));
    for (int b = 3; b >= 0; --b) data.push_back(static_cast<char>((e.field3 >> (8 * b)) & 0xFF));
  }
  close_run();
  out += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref_number + 1) +
         " /W [1 8 4] /Index [" + index + "] /Length " + std::to_string(data.size());
  for (const auto& [key, value] : trailer) out += " " + key + " " + value;
  out += " >>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_offset) +
         "\n%%EOF\n";
  return out;
}

std::unique_ptr<QPDF> load_bytes(const std::string& bytes, const std::string& path,
                                 const std::string& password) {
  auto q = new_qpdf();
  auto* buffer = new Buffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer->getBuffer());
  q->processInputSource(std::make_shared<BufferInputSource>(path, buffer, /*own_memory=*/true),
                        password.c_str());
  return q;
}

// What an object stream holds when its stored bytes run past the end of the file, so that
// the library cannot read them at all: the bytes from `start` (where the scan found them
// to begin) up to `endstream` or the end of the file, inflated as far as they go. Plain
// Flate only, which is how producers write object streams.
Bytes inflate_cut_object_stream(QPDFObjectHandle stream, const std::string& bytes, std::size_t start) {
  Bytes out;
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (!filter.isName() || filter.getName() != "/FlateDecode" || dict.hasKey("/DecodeParms")) return out;
  if (start >= bytes.size()) return out;
  std::size_t end = bytes.find("endstream", start);
  if (end == std::string::npos) end = bytes.size();
  if (start >= end) return out;
  CappedSink sink(out, kMaxObjectStreamBytes);
  try {
    Pl_Flate inflate("velko cut object stream", &sink, Pl_Flate::a_inflate);
    inflate.write(reinterpret_cast<const unsigned char*>(bytes.data() + start), end - start);
    inflate.finish();
  } catch (const CapReached&) {
  } catch (const std::exception&) {
    // Cut short: what was inflated before the cut stays in `out`.
  }
  return out;
}

// The packed objects of an object stream cut short, written out as plain objects at the
// end of the file and listed as such. The library reads packed objects only from a stream
// that decodes whole, yet what was decoded before the cut holds whole objects too (a file
// cut inside its last object stream keeps its catalog and page tree there). Each object's
// text runs from its offset to the next object's.
// The cross-reference entry a packed object may take: none when its number is out of range
// or a later object header in the file provides it.
XrefEntry* entry_for_packed(FileScan& scan, std::uint64_t packed, std::size_t position) {
  if (packed == 0 || packed > kMaxObjectNumber) return nullptr;
  XrefEntry& e = scan.entries[static_cast<std::uint32_t>(packed)];
  if (e.position > position && e.type != 0) return nullptr;  // a later header wins
  return &e;
}

void add_loose_objects(std::string_view text, std::size_t first,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& listed,
                       std::size_t position, FileScan& scan, std::string& bytes) {
  std::vector<std::uint64_t> starts;
  starts.reserve(listed.size());
  for (const auto& [packed, offset] : listed) starts.push_back(offset);
  std::sort(starts.begin(), starts.end());
  for (const auto& [packed, offset] : listed) {
    const auto next = std::upper_bound(starts.begin(), starts.end(), offset);
    const std::uint64_t begin = first + offset;
    const std::uint64_t end = next == starts.end() ? text.size() : first + *next;
    if (begin >= end || end > text.size()) continue;
    XrefEntry* e = entry_for_packed(scan, packed, position);
    if (e == nullptr) continue;
    bytes += "\n";
    *e = XrefEntry{1, bytes.size(), 0, position};
    bytes += std::to_string(packed) + " 0 obj\n";
    bytes += text.substr(begin, end - begin);
    bytes += "\nendobj\n";
  }
}

// Adds the objects packed in the file's object streams that no object header provides:
// listed in their stream, or, when the stream is cut short in a file that is not
// encrypted, appended to `bytes` as plain objects.
bool add_packed_objects(QPDF& q, FileScan& scan, std::string& bytes) {
  bool added = false;
  const bool encrypted = scan.trailer.count("/Encrypt") > 0;
  for (const auto& [number, position, stored] : scan.object_streams) {
    try {
      QPDFObjectHandle stream = q.getObjectByID(static_cast<int>(number), 0);
      if (!stream.isStream()) continue;
      QPDFObjectHandle n_obj = stream.getDict().getKey("/N");
      if (!n_obj.isInteger() || n_obj.getIntValue() <= 0) continue;
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(n_obj.getIntValue()), kMaxObjectStreamEntries);
      CappedStream data = decode_capped(stream, kMaxObjectStreamBytes);
      if (data.data.empty() && !data.complete) data.data = inflate_cut_object_stream(stream, bytes, stored);
      const std::string_view text(reinterpret_cast<const char*>(data.data.data()), data.data.size());
      std::size_t i = 0;
      auto next_integer = [&]() -> std::optional<std::uint64_t> {
        while (i < text.size() && is_white(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t b = i;
        while (i < text.size() && is_digit(static_cast<unsigned char>(text[i])) && i - b <= kMaxNumberDigits) ++i;
        if (i == b || i - b > kMaxNumberDigits) return std::nullopt;
        return std::stoull(std::string(text.substr(b, i - b)));
      };
      std::vector<std::pair<std::uint64_t, std::uint64_t>> listed;  // number, offset
      for (std::size_t k = 0; k < n; ++k) {
        auto packed = next_integer();
        auto offset = next_integer();
        if (!packed || !offset) break;
        listed.emplace_back(*packed, *offset);
      }
      QPDFObjectHandle first = stream.getDict().getKey("/First");
      if (!data.complete && !data.over_cap && !encrypted && first.isInteger() &&
          first.getIntValue() >= 0 && static_cast<std::uint64_t>(first.getIntValue()) < text.size()) {
        const std::size_t before = bytes.size();
        add_loose_objects(text, static_cast<std::size_t>(first.getIntValue()), listed, position, scan, bytes);
        added = added || bytes.size() != before;
        continue;
      }
      for (std::size_t k = 0; k < listed.size(); ++k) {
        XrefEntry* e = entry_for_packed(scan, listed[k].first, position);
        if (e == nullptr) continue;
        *e = XrefEntry{2, number, static_cast<std::uint32_t>(k), position};
        added = true;
      }
    } catch (const std::exception&) {
    }
  }
  return added;
}

std::optional<std::string> type_name(QPDFObjectHandle dict) {
  QPDFObjectHandle t = dict.getKey("/Type");
  if (!t.isName()) return std::nullopt;
  return t.getName();
}

// Makes the trailer's /Root a catalog the engine can read: the trailer's own if usable,
// else the last catalog in the file, else one made for the largest page tree found, else
// one made for the loose pages found. False when the file has no pages to offer.
bool settle_catalog(QPDF& q, const FileScan& scan) {
  if (usable_catalog(q)) return true;
  std::vector<std::pair<std::size_t, QPDFObjectHandle>> objects;
  for (const auto& [number, e] : scan.entries) {
    try {
      QPDFObjectHandle o = q.getObjectByID(static_cast<int>(number), e.type == 1 ? static_cast<int>(e.field3) : 0);
      if (o.isDictionary()) objects.emplace_back(e.position, o);
    } catch (const std::exception&) {
    }
  }
  std::stable_sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QPDFObjectHandle catalog, tree;
  long long best_count = -1;
  std::vector<QPDFObjectHandle> loose_pages;
  for (auto& [position, o] : objects) {
    try {
      const auto type = type_name(o);
      if (type == "/Catalog" && o.getKey("/Pages").isDictionary()) catalog = o;
      if (o.getKey("/Kids").isArray() && type != "/Page" && !o.getKey("/Parent").isDictionary()) {
        QPDFObjectHandle count = o.getKey("/Count");
        const long long c = count.isInteger() ? count.getIntValue() : 0;
        if (c >= best_count) {
          best_count = c;
          tree = o;
        }
      }
      if (type == "/Page" && !o.hasKey("/Kids")) loose_pages.push_back(o);
    } catch (const std::exception&) {
    }
  }
  if (!catalog.isInitialized()) {
    if (!tree.isInitialized()) {
      if (loose_pages.empty()) return false;
      tree = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
      tree.replaceKey("/Type", QPDFObjectHandle::newName("/Pages"));
      tree.replaceKey("/Kids", QPDFObjectHandle::newArray(loose_pages));
      tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(loose_pages.size())));
    }
    catalog = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    catalog.replaceKey("/Type", QPDFObjectHandle::newName("/Catalog"));
    catalog.replaceKey("/Pages", tree);
  }
  q.getTrailer().replaceKey("/Root", catalog);
  return usable_catalog(q);
}

std::unique_ptr<std::uint8_t[]> read_whole(int fd, std::size_t size) {
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t got = ::pread(fd, bytes.get() + at, size - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return nullptr;
    at += static_cast<std::size_t>(got);
  }
  std::uint8_t more = 0;
  if (::pread(fd, &more, 1, static_cast<off_t>(at)) != 0) return nullptr;
  return bytes;
}

std::optional<std::string> read_all(int fd) {
  std::string bytes;
  char buf[1 << 16];
  std::size_t at = 0;
  while (true) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? std::optional<std::string>(std::move(bytes)) : std::nullopt;
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxRebuiltFileBytes) return std::nullopt;
    bytes.append(buf, static_cast<std::size_t>(got));
    at += static_cast<std::size_t>(got);
  }
}

std::unique_ptr<QPDF> rebuild_document(std::string bytes, const std::string& path,
                                       const std::string& password, bool& wrong_password) {
  try {
    FileScan scan = Scanner(bytes).scan();
    if (scan.entries.empty()) return nullptr;
    auto q = load_bytes(with_xref_stream(bytes, scan), path, password);
    if (!scan.object_streams.empty() && add_packed_objects(*q, scan, bytes)) {
      q = load_bytes(with_xref_stream(bytes, scan), path, password);
    }
    if (!settle_catalog(*q, scan)) return nullptr;
    if (walk_page_tree(tree_root(*q)).pages.empty()) return nullptr;
    return q;
  } catch (const QPDFExc& e) {
    wrong_password = e.getErrorCode() == qpdf_e_password;
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

}  // namespace velko
