// Tagged documents: what the structure tree changes, and what reading it costs.
//
//   bench_structure texts FILE.pdf ...
//     one JSON object per file: per page whether it was laid out from the structure tree,
//     its text, and the text of the same page laid out by geometry (the file rewritten
//     without its /StructTreeRoot), for bench/tagged.py to score.
//   bench_structure dump FILE.pdf ...
//     every page's tagged flag, verdict, blocks and lines with their boxes, as plain text:
//     built from two revisions, a diff of the dumps shows what a change did to each file.
//   bench_structure concat SOURCE.pdf COPIES OUT.pdf
//     SOURCE repeated COPIES times with its structure tree carried along (the kids of each
//     copy's tree root under one new root), so that every page stays tagged. Page
//     concatenation with the qpdf tool drops the structure tree.
//   bench_structure cost FILE.pdf [REPEAT]
//     the processor time to read the structure tree once, its element count, and
//     Document::open of the file against the same file without its tree (best of REPEAT
//     runs each).
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "document.h"
#include "parser.h"

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// The file rewritten without its structure tree, in a temporary file (removed by caller).
std::string without_tree(const char* path) {
  char name[] = "/tmp/velko-untagged-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return {};
  close(fd);
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processFile(path);
  pdf.getRoot().removeKey("/StructTreeRoot");
  QPDFWriter w(pdf, name);
  w.write();
  return name;
}

// Processor time of this process: steadier than wall time on a shared machine.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

int texts(int argc, char** argv) {
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    auto tagged = velko::Document::open(argv[i]);
    const std::string plain_path = without_tree(argv[i]);
    auto plain = velko::Document::open(plain_path);
    std::remove(plain_path.c_str());
    if (!tagged || !plain) {
      std::fprintf(stderr, "%s: cannot open\n", argv[i]);
      status = 1;
      continue;
    }
    std::string pages;
    for (std::size_t p = 0; p < tagged.value().pages.size(); ++p) {
      const velko::Page& t = tagged.value().pages[p];
      const velko::Page& g = plain.value().pages[p];
      if (!pages.empty()) pages += ", ";
      pages += std::string("{\"tagged\": ") + (t.tagged ? "true" : "false") +
               ", \"needs_ocr\": " + (t.needs_ocr() ? "true" : "false") +
               ", \"text\": " + json_string(t.text()) +
               ", \"geometric\": " + json_string(g.text()) + "}";
    }
    std::printf("{\"file\": %s, \"document_text\": %s, \"geometric_text\": %s, \"pages\": [%s]}\n",
                json_string(argv[i]).c_str(), json_string(tagged.value().text()).c_str(),
                json_string(plain.value().text()).c_str(), pages.c_str());
  }
  return status;
}

int dump(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    auto doc = velko::Document::open(argv[i]);
    std::printf("FILE %s\n", argv[i]);
    if (!doc) {
      std::printf("ERROR %s\n", doc.error().message().c_str());
      continue;
    }
    for (const velko::Page& p : doc.value().pages) {
      std::printf("PAGE %u tagged=%d conf=%.6f verdict=%s\n", p.number, p.tagged ? 1 : 0,
                  p.assessment.confidence,
                  std::string(velko::verdict_text(p.assessment.verdict)).c_str());
      for (const velko::Block& b : p.blocks) {
        std::printf("BLOCK %zu %s\n", b.value.index(), b.text().c_str());
      }
      for (const velko::TextLine& l : p.lines) {
        std::printf("LINE %.3f %.3f %.3f %.3f %s\n", l.bbox.x0, l.bbox.y0, l.bbox.x1, l.bbox.y1,
                    l.text.c_str());
      }
    }
  }
  return 0;
}

int concat(int argc, char** argv) {
  if (argc < 5) return 2;
  const char* source = argv[2];
  const int copies = std::max(1, std::atoi(argv[3]));
  // Each copy comes from its own reading of the file: objects copied from one source are
  // copied once, so a second copy from the same source would point at the first's pages.
  // The sources outlive the output, which refers to them until it is written.
  std::vector<std::unique_ptr<QPDF>> sources;
  QPDF out;
  out.emptyPDF();
  QPDFPageDocumentHelper pages(out);
  QPDFObjectHandle kids = QPDFObjectHandle::newArray();
  QPDFObjectHandle roles = QPDFObjectHandle::newNull();
  for (int c = 0; c < copies; ++c) {
    auto& src = sources.emplace_back(std::make_unique<QPDF>());
    src->setSuppressWarnings(true);
    src->processFile(source);
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*src).getAllPages()) {
      pages.addPage(page, false);
    }
    QPDFObjectHandle root = src->getRoot().getKey("/StructTreeRoot");
    if (!root.isDictionary()) continue;
    if (roles.isNull() && root.getKey("/RoleMap").isDictionary()) {
      roles = out.copyForeignObject(src->makeIndirectObject(root.getKey("/RoleMap")));
    }
    QPDFObjectHandle k = root.getKey("/K");
    std::vector<QPDFObjectHandle> items =
        k.isArray() ? k.getArrayAsVector() : std::vector<QPDFObjectHandle>{k};
    for (QPDFObjectHandle kid : items) {
      if (!kid.isIndirect()) kid = src->makeIndirectObject(kid);
      kids.appendItem(out.copyForeignObject(kid));
    }
  }
  QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
  tree.replaceKey("/Type", QPDFObjectHandle::newName("/StructTreeRoot"));
  tree.replaceKey("/K", kids);
  if (!roles.isNull()) tree.replaceKey("/RoleMap", roles);
  out.getRoot().replaceKey("/StructTreeRoot", out.makeIndirectObject(tree));
  QPDFObjectHandle mark = QPDFObjectHandle::newDictionary();
  mark.replaceKey("/Marked", QPDFObjectHandle::newBool(true));
  out.getRoot().replaceKey("/MarkInfo", mark);
  QPDFWriter w(out, argv[4]);
  w.write();
  return 0;
}

int cost(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* path = argv[2];
  const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const std::string plain_path = without_tree(path);

  double open_s = 1e9, tree_s = 1e9, again_s = 1e9, doc_s = 1e9, plain_s = 1e9;
  std::size_t elements = 0, pages = 0, tagged_pages = 0;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = cpu_seconds();
    auto pdf = velko::Pdf::open(path);
    if (!pdf) return 1;
    open_s = std::min(open_s, cpu_seconds() - t0);
    t0 = cpu_seconds();
    const velko::RawStructure s = pdf.value().structure();
    tree_s = std::min(tree_s, cpu_seconds() - t0);
    elements = s.elements.size();
    // A second read from the same open file finds its objects already parsed: what each
    // page would pay if the tree were read per page.
    t0 = cpu_seconds();
    const velko::RawStructure again = pdf.value().structure();
    again_s = std::min(again_s, cpu_seconds() - t0);

    t0 = cpu_seconds();
    auto doc = velko::Document::open(path);
    doc_s = std::min(doc_s, cpu_seconds() - t0);
    if (!doc) return 1;
    pages = doc.value().pages.size();
    tagged_pages = 0;
    for (const velko::Page& p : doc.value().pages) tagged_pages += p.tagged ? 1 : 0;

    t0 = cpu_seconds();
    auto plain = velko::Document::open(plain_path);
    plain_s = std::min(plain_s, cpu_seconds() - t0);
  }
  std::remove(plain_path.c_str());
  std::printf(
      "{\"file\": %s, \"pages\": %zu, \"tagged_pages\": %zu, \"elements\": %zu, "
      "\"pdf_open_s\": %.6f, \"structure_s\": %.6f, \"structure_again_s\": %.6f, "
      "\"document_open_s\": %.6f, \"document_open_without_tree_s\": %.6f}\n",
      json_string(path).c_str(), pages, tagged_pages, elements, open_s, tree_s, again_s, doc_s,
      plain_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "texts") return texts(argc, argv);
    if (mode == "cost") return cost(argc, argv);
    if (mode == "concat") return concat(argc, argv);
    if (mode == "dump") return dump(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_structure texts FILE.pdf ... | dump FILE.pdf ... | "
               "concat SOURCE.pdf COPIES OUT.pdf | cost FILE.pdf [REPEAT]\n");
  return 2;
}
