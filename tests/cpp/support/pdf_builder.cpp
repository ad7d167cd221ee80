/*
 * Builds small PDF files in memory for the tests. `reserve` hands out object numbers, `set` and
 * `add` store a body for a number, and the stream helpers wrap data in a dictionary with its
 * `/Length` and an optional Flate filter. `build` then writes the header, every stored object, an
 * xref table of their byte offsets and the trailer, and `write` saves the result to a temporary
 * file. `simple_pdf` puts a catalog and page tree around page content, and the remaining helpers
 * produce compressed data and PDF text strings.
 */
#include "pdf_builder.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace velko::test {

// Numbers an object before it has a body, so other objects can refer to it first; `simple_pdf`
// does this for the catalog and page tree.
int PdfBuilder::reserve() { return next_++; }

// A second `set` for the same number replaces the earlier body.
void PdfBuilder::set(int n, const std::string& body) { objects_[n] = body; }

int PdfBuilder::add(const std::string& body) {
  int n = reserve();
  set(n, body);
  return n;
}

void PdfBuilder::set_stream(int n, const std::string& dict, const std::string& data, bool flate) {
  // `/Length` counts the bytes actually stored, which is the compressed payload when `flate` is
  // on.
  std::string payload = flate ? deflate(data) : data;
  std::string body = "<< " + dict + (flate ? " /Filter /FlateDecode" : "") +
                     " /Length " + std::to_string(payload.size()) + " >>\nstream\n" + payload +
                     "\nendstream";
  set(n, body);
}

int PdfBuilder::add_stream(const std::string& dict, const std::string& data, bool flate) {
  int n = reserve();
  set_stream(n, dict, data, flate);
  return n;
}

std::string PdfBuilder::build(int root, const std::string& trailer_extra) const {
  // The comment line of high bytes marks the file as binary, following the PDF convention.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  int size = next_;
  // One slot for every number handed out so far; -1 marks a number that was reserved but never
  // set.
  std::vector<long> offsets(size, -1);
  for (const auto& [n, body] : objects_) {
    offsets[n] = static_cast<long>(out.size());
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  }
  long xref = static_cast<long>(out.size());
  out += "xref\n0 " + std::to_string(size) + "\n";
  char line[32];
  // Entry 0 heads the free list with generation 65535. Each entry is exactly 20 bytes including
  // the space before the newline, as xref tables require.
  std::snprintf(line, sizeof line, "%010d %05d f \n", 0, 65535);
  out += line;
  for (int n = 1; n < size; ++n) {
    if (offsets[n] < 0) {
      // A reserved number without a body becomes a free entry, so `/Size` still covers every
      // number handed out.
      std::snprintf(line, sizeof line, "%010d %05d f \n", 0, 0);
    } else {
      std::snprintf(line, sizeof line, "%010ld %05d n \n", offsets[n], 0);
    }
    out += line;
  }
  // `trailer_extra` is pasted into the trailer dictionary unparsed. `startxref` gives the offset
  // of the `xref` keyword.
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(root) +
         " 0 R " + trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string PdfBuilder::write(int root) const { return temp_file(build(root)); }

std::string simple_pdf(PdfBuilder& b, const std::vector<PageSpec>& pages,
                       const std::string& pages_entries) {
  // The catalog and page tree get their numbers first because each page names its parent before
  // the tree's body, which needs the kids list, can be written.
  int catalog = b.reserve();
  int tree = b.reserve();
  std::string kids;
  for (const PageSpec& p : pages) {
    int content = b.add_stream("", p.content);
    int page = b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /Contents " +
                     std::to_string(content) + " 0 R " + p.entries + " >>");
    kids += std::to_string(page) + " 0 R ";
  }
  // `/Count` is the number of specs given, and `pages_entries` is pasted into the dictionary
  // unparsed.
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                  " " + pages_entries + " >>");
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  return b.write(catalog);
}

// Uses a fresh builder; the other overload lets a caller add objects such as fonts to the same
// builder first.
std::string simple_pdf(const std::vector<PageSpec>& pages, const std::string& pages_entries) {
  PdfBuilder b;
  return simple_pdf(b, pages, pages_entries);
}

std::string deflate(const std::string& data) {
  // `compressBound` gives the worst-case size, so one `compress2` call at level 6 always has room;
  // the string is then cut to the real length.
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), 6) != Z_OK) {
    throw std::runtime_error("deflate failed");
  }
  out.resize(len);
  return out;
}

// Deflates `head` followed by `fill` bytes up to `total` bytes in all, then deflates that output
// again, giving two layers of Flate. With `total` = 3 MiB and a 1 KiB head, the loop feeds two
// full 1 MiB chunks and one of 1 MiB − 1 KiB.
std::string two_layer_bomb(const std::string& head, std::size_t total, char fill) {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::string out;
  std::vector<unsigned char> chunk(1 << 20, static_cast<unsigned char>(fill));
  std::vector<unsigned char> buf(1 << 16);
  // A completely filled output buffer may mean more output is waiting, so the loop keeps draining
  // until a call leaves space.
  auto pump = [&](const unsigned char* data, std::size_t n, int flush) {
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(reinterpret_cast<const unsigned char*>(head.data()), head.size(), Z_NO_FLUSH);
  // When `total` is at most the head's size, no fill is added and the head is kept whole.
  for (std::size_t left = total > head.size() ? total - head.size() : 0; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    pump(chunk.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  // The second layer compresses the already compressed stream.
  return velko::test::deflate(out);
}

std::string temp_file(const std::string& bytes, const std::string& suffix) {
  // `mkstemps` replaces the six X's and keeps the last `suffix.size()` characters as they are.
  std::string tmpl = "/tmp/velko-test-XXXXXX" + suffix;
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("mkstemps failed");
  // The descriptor is closed and the file is reopened by name; the file stays on disk after the
  // call returns.
  close(fd);
  std::ofstream f(name.data(), std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return name.data();
}

// Codes 1 to 3 map to beh, teh and kaf, each 500 units wide from `/FirstChar` 1; the font's object
// number is returned.
int beh_teh_kaf_font(PdfBuilder& b) {
  const int cmap = b.add_stream("", "begincmap 3 beginbfchar <01> <0628> <02> <062A> <03> <0643> "
                                    "endbfchar endcmap");
  return b.add("<< /Type /Font /Subtype /TrueType /BaseFont /Test /FirstChar 1 "
               "/Widths [500 500 500] /ToUnicode " + std::to_string(cmap) + " 0 R >>");
}

std::string utf16_hex(const std::u32string& text) {
  std::string out = "<FEFF";
  char buf[8];
  for (char32_t c : text) {
    // A character above the BMP becomes a surrogate pair. For U+1F600, v = 0xF600 gives 0xD83D and
    // 0xDE00; the low half is appended below.
    if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(0xD800 + (v >> 10)));
      out += buf;
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
    }
    out += buf;
  }
  return out + ">";
}

}  // namespace velko::test
