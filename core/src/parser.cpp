#include "parser.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velko {

namespace {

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

bool is_null_like(QPDFObjectHandle& h) {
  // A dangling reference reads as null in the object model; so does an explicit null.
  try {
    return !h.isInitialized() || h.isNull();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

Result<Pdf> Pdf::open(const std::string& path) {
  // The OS check comes first so an unreadable path is reported as such (with errno), not
  // as whatever the PDF library makes of it. A directory opens fine on POSIX, so it is
  // caught here too rather than surfacing as a confusing parse error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::io(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::io(path, EISDIR);
  }
  ::close(fd);

  Pdf pdf;
  pdf.qpdf_ = std::make_unique<QPDF>();
  try {
    pdf.qpdf_->setSuppressWarnings(true);
    pdf.qpdf_->setAttemptRecovery(true);
    pdf.qpdf_->processFile(path.c_str(), "");
    pdf.pages_ = pdf.qpdf_->getAllPages();
  } catch (const std::exception& e) {
    return Error::malformed(e.what());
  }
  return pdf;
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

Result<Bytes> Pdf::page_content(std::uint32_t number) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  Bytes out;
  auto append_stream = [&](QPDFObjectHandle s) {
    if (!s.isStream()) return;
    Bytes data = decoded_or_raw(s);
    // Streams of one page split only at token boundaries; a line feed between them keeps
    // the last token of one from running into the first of the next.
    if (!out.empty()) out.push_back('\n');
    out.insert(out.end(), data.begin(), data.end());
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
    if (obj.isInteger()) return static_cast<double>(static_cast<float>(obj.getIntValue()));
    if (obj.isReal()) return static_cast<double>(static_cast<float>(obj.getNumericValue()));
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

// The end of a decoding pipeline: keeps bytes up to the cap.
class CappedSink : public Pipeline {
 public:
  CappedSink(Bytes& out, std::size_t cap) : Pipeline("velko capped sink", nullptr), out_(out), cap_(cap) {}
  void write(unsigned char const* data, size_t len) override {
    const std::size_t room = cap_ - out_.size();
    if (len > room) {
      out_.insert(out_.end(), data, data + room);
      over_cap = true;
      throw CapReached{};
    }
    out_.insert(out_.end(), data, data + len);
  }
  void finish() override {}
  bool over_cap = false;

 private:
  Bytes& out_;
  std::size_t cap_;
};

}  // namespace

CappedStream decode_capped(QPDFObjectHandle stream, std::size_t cap,
                           qpdf_stream_decode_level_e level) {
  CappedStream result;
  CappedSink sink(result.data, cap);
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

std::optional<Bytes> decoded_data(QPDFObjectHandle stream, StreamCache* cache) {
  if (cache == nullptr) return decoded_stream(stream);
  return cache->decoded(stream);
}

std::optional<Bytes> decoded_entry(QPDFObjectHandle dict, std::string_view key,
                                   StreamCache* cache) {
  auto v = entry_if(dict, key, [](QPDFObjectHandle& h) { return h.isStream(); });
  if (!v) return std::nullopt;
  return decoded_data(*v, cache);
}

void read_simple(QPDFObjectHandle dict, RawFont& f, StreamCache* cache) {
  if (auto fc = lookup(dict, "FirstChar"); fc && fc->isInteger()) {
    long long v = fc->getIntValue();
    f.first_char = v < 0 ? 0 : static_cast<std::uint32_t>(static_cast<unsigned long long>(v));
  }
  if (auto w = array_entry(dict, "Widths")) {
    int n = w->getArrayNItems();
    f.widths.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto item = resolve(w->getArrayItem(i));
      if (!item) continue;
      if (auto num = number_of(item.value())) f.widths.push_back(*num);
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
  if (descriptor) f.font_file3 = decoded_entry(*descriptor, "FontFile3", cache);
  // A simple TrueType program is not a source of text (its glyph ids are not the codes),
  // but its outlines tell kashida glyphs that a producer left without a mapping.
  if (descriptor && f.info.subtype == "TrueType") {
    f.truetype_program = decoded_entry(*descriptor, "FontFile2", cache);
  }
}

// The first descendant font dictionary of a composite font.
std::optional<QPDFObjectHandle> descendant(QPDFObjectHandle dict) {
  auto arr = array_entry(dict, "DescendantFonts");
  if (!arr || arr->getArrayNItems() < 1) return std::nullopt;
  auto d = resolve(arr->getArrayItem(0));
  if (!d || !d.value().isDictionary()) return std::nullopt;
  return d.value();
}

void read_w(QPDFObjectHandle w, std::vector<CidWidth>& out) {
  const int n = w.getArrayNItems();
  auto num = [&](int i) -> std::optional<double> {
    if (i >= n) return std::nullopt;
    auto item = resolve(w.getArrayItem(i));
    if (!item) return std::nullopt;
    return number_of(item.value());
  };
  int i = 0;
  while (i < n) {
    auto c = num(i);
    if (!c) break;
    const std::uint32_t first = clamp_u32(*c);
    if (i + 1 >= n) break;
    auto next = resolve(w.getArrayItem(i + 1));
    if (next && next.value().isArray()) {
      QPDFObjectHandle list = next.value();
      const int m = list.getArrayNItems();
      std::uint64_t code = first;
      for (int k = 0; k < m && code <= 0xFFFFFFFFu; ++k, ++code) {
        auto item = resolve(list.getArrayItem(k));
        if (!item) continue;
        if (auto width = number_of(item.value())) {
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

void read_composite(QPDFObjectHandle dict, RawFont& f, StreamCache* cache) {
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
  if (auto map = lookup(*d, "CIDToGIDMap"); map && map->isStream()) {
    f.cid_to_gid_map = decoded_data(*map, cache);
  }
  if (auto fd = dict_entry(*d, "FontDescriptor")) {
    f.font_file2 = decoded_entry(*fd, "FontFile2", cache);
  }
}

}  // namespace

Result<std::vector<Pdf::Form>> Pdf::collect_forms(std::uint32_t number) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  std::vector<Form> out;
  auto resources = inherited(page->getObjGen(), "Resources");
  try {
    if (!resources || !resources->isDictionary()) return out;
  } catch (const std::exception&) {
    return out;
  }
  std::set<QPDFObjGen> visited;
  walk_forms(*resources, "", 0, visited, out);
  return out;
}

void Pdf::walk_forms(QPDFObjectHandle resources, const std::string& prefix, int depth,
                     std::set<QPDFObjGen>& visited, std::vector<Form>& out) const {
  if (depth > 7) return;
  auto xobjects = dict_entry(resources, "XObject");
  if (!xobjects) return;
  // The object model keeps dictionary keys sorted, so "file order" is ascending name order.
  std::set<std::string> keys;
  try {
    keys = xobjects->getKeys();
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& k : keys) {
    try {
      QPDFObjectHandle value = xobjects->getKey(k);
      if (value.isIndirect()) {
        if (!visited.insert(value.getObjGen()).second) continue;
      }
      auto target = resolve(value);
      if (!target) continue;
      QPDFObjectHandle stream = target.value();
      if (!stream.isStream()) continue;
      QPDFObjectHandle sdict = stream.getDict();
      QPDFObjectHandle subtype = sdict.getKey("/Subtype");
      if (!subtype.isName() || subtype.getName() != "/Form") continue;
      std::string name = prefix + key_text(k);
      QPDFObjectHandle inner = resources;
      if (auto own = dict_entry(sdict, "Resources")) inner = *own;
      out.push_back({name, stream, inner});
      walk_forms(inner, name + "/", depth + 1, visited, out);
    } catch (const std::exception&) {
      // A broken entry is skipped; the rest of the dictionary is still walked.
    }
  }
}

Result<std::vector<RawForm>> Pdf::page_forms(std::uint32_t number) const {
  auto forms = collect_forms(number);
  if (!forms) return forms.error();
  std::vector<RawForm> out;
  out.reserve(forms.value().size());
  for (const Form& f : forms.value()) {
    RawForm raw;
    raw.name = f.name;
    raw.content = decoded_or_raw(f.stream);
    try {
      if (auto m = array_entry(f.stream, "Matrix")) {
        std::vector<double> nums;
        int n = m->getArrayNItems();
        for (int i = 0; i < n; ++i) {
          auto item = resolve(m->getArrayItem(i));
          if (!item) continue;
          if (auto v = number_of(item.value())) nums.push_back(*v);
        }
        if (nums.size() == 6) std::copy(nums.begin(), nums.end(), raw.matrix.begin());
      }
    } catch (const std::exception&) {
    }
    out.push_back(std::move(raw));
  }
  return out;
}

Result<std::vector<RawFont>> Pdf::page_raw_fonts(std::uint32_t number) const {
  auto page = page_object(number);
  if (!page) return Error::page_missing(number);
  std::vector<RawFont> out;
  try {
    if (!page->isDictionary()) return out;
    auto resources = inherited(page->getObjGen(), "Resources");
    if (resources && resources->isDictionary()) {
      if (auto fonts = dict_entry(*resources, "Font")) {
        // getKeys is ordered by std::string comparison: ascending byte order of the names.
        for (const std::string& k : fonts->getKeys()) {
          QPDFObjectHandle f = fonts->getKey(k);
          if (f.isDictionary()) {
            out.push_back(raw_font(key_text(k), f, font_streams_.get()));
          }
        }
      }
    }
  } catch (const std::exception&) {
    return std::vector<RawFont>{};
  }
  auto forms = collect_forms(number);
  if (!forms) return forms.error();
  for (const Form& form : forms.value()) {
    try {
      auto fonts = dict_entry(form.resources, "Font");
      if (!fonts) continue;
      for (const std::string& k : fonts->getKeys()) {
        QPDFObjectHandle f = fonts->getKey(k);
        if (f.isDictionary()) {
          out.push_back(raw_font(form.name + "/" + key_text(k), f, font_streams_.get()));
        }
      }
    } catch (const std::exception&) {
    }
  }
  return out;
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

RawFont Pdf::raw_font(std::string_view name, QPDFObjectHandle dict, StreamCache* cache) {
  RawFont f;
  f.info = font_info(name, dict);
  try {
    f.to_unicode = decoded_entry(dict, "ToUnicode", cache);
    if (f.info.subtype != "Type0") {
      read_simple(dict, f, cache);
    } else {
      read_composite(dict, f, cache);
    }
  } catch (const std::exception&) {
    // Whatever was read before the damage is kept; the rest stays at its default.
  }
  return f;
}

const std::optional<Bytes>& StreamCache::decoded(QPDFObjectHandle stream) {
  QPDFObjGen id;
  try {
    id = stream.getObjGen();
  } catch (const std::exception&) {
  }
  if (id.getObj() == 0) {
    direct_ = decoded_stream(stream);
    return direct_;
  }
  auto it = by_object_.find(id);
  if (it == by_object_.end()) it = by_object_.emplace(id, decoded_stream(stream)).first;
  return it->second;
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
                   std::uint32_t height, std::size_t budget) {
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

Result<std::vector<RawImage>> Pdf::page_raw_images(std::uint32_t number) const {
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
      out.push_back(raw_image(key_text(k), stream, *width, *height, budget));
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
