// The parsing floor a text extractor cannot go below: open the file with qpdf and inflate
// every page's content streams (the bytes are counted and dropped). Prints pages, the best
// of N passes in milliseconds of process CPU time and the content bytes, for
// bench/scaling.py to set beside the extractors.
//
//   bench_floor [--repeat N] file.pdf...
#include <qpdf/Pl_Count.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "file_args.h"

int main(int argc, char** argv) {
  const auto args = parse_file_args(argc, argv, {}, "[--repeat N] file.pdf...");
  if (!args) return 2;
  const int repeat = args->repeat;
  const std::vector<std::string>& paths = args->paths;
  int failures = 0;
  for (const std::string& path : paths) {
    double best = 1e300;
    std::size_t pages = 0;
    long long bytes = 0;
    try {
      for (int r = 0; r < repeat; ++r) {
        const std::clock_t t0 = std::clock();
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(path.c_str());
        Pl_Discard discard;
        Pl_Count count("content", &discard);
        std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(pdf).getAllPages();
        for (QPDFPageObjectHelper& page : all) page.pipeContents(&count);
        count.finish();
        pages = all.size();
        bytes = count.getCount();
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
