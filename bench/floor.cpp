// The parsing floor a text extractor cannot go below: open the file with qpdf and inflate
// every page's content streams (the bytes are counted and dropped). Prints pages, the best
// of N passes in milliseconds of process CPU time and the content bytes, for
// bench/scaling.py to set beside the extractors.
//
// With --objects, every object the file lists is read as well, and every stream but images
// and XML metadata decoded as the engine decodes them (the bytes are counted with the
// content's): the PDF library's own part in reading a small document's fonts, character
// maps and structure tree, which no extractor built on it goes below.
//
//   bench_floor [--repeat N] [--objects] file.pdf...
#include <qpdf/Pl_Count.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_args.h"
#include "parser.h"

namespace {

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads every object of the cross-reference and decodes every stream but images and XML
// metadata, as the engine decodes them; the decoded bytes.
long long read_every_object(QPDF& pdf, velko::Bytes& room) {
  long long bytes = 0;
  for (const auto& [og, entry] : pdf.getXRefTable()) {
    try {
      QPDFObjectHandle o = pdf.getObjectByObjGen(og);
      if (!o.isStream()) continue;
      QPDFObjectHandle dict = o.getDict();
      if (dict.getKey("/Subtype").isNameAndEquals("/Image") ||
          dict.getKey("/Type").isNameAndEquals("/Metadata")) {
        continue;
      }
      room.clear();
      velko::decode_appending(o, std::numeric_limits<std::size_t>::max(), room);
      bytes += static_cast<long long>(room.size());
    } catch (const std::exception&) {
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_file_args(argc, argv, {"--objects"}, "[--repeat N] [--objects] file.pdf...");
  if (!args) return 2;
  const int repeat = args->repeat;
  const bool objects = args->flags.count("--objects") > 0;
  velko::Bytes room;
  const std::vector<std::string>& paths = args->paths;
  int failures = 0;
  for (const std::string& path : paths) {
    double best = 1e300;
    std::size_t pages = 0;
    long long bytes = 0;
    try {
      for (int r = 0; r < repeat; ++r) {
        const std::clock_t t0 = std::clock();
        std::string data;  // outlives the library's object, which reads it as it goes
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        if (objects) {
          // As the engine reads a file of this size: whole, then parsed from memory.
          data = whole_file(path);
          pdf.processMemoryFile(path.c_str(), data.data(), data.size());
          pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
          bytes = read_every_object(pdf, room);
        } else {
          pdf.processFile(path.c_str());
          Pl_Discard discard;
          Pl_Count count("content", &discard);
          std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(pdf).getAllPages();
          for (QPDFPageObjectHelper& page : all) page.pipeContents(&count);
          count.finish();
          pages = all.size();
          bytes = count.getCount();
        }
        best = std::min(best, 1000.0 * static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
      ++failures;
      continue;
    }
    std::printf("%s\t%zu pages\t%.3f ms\t%lld content bytes\n", path.c_str(), pages, best, bytes);
  }
  return failures ? 1 : 0;
}
