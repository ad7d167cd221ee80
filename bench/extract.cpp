// Whole-pipeline cost per file, in process: `extract_text` (or `Document::open` with
// --document) on each PDF given, N times, printing the best pass in milliseconds and the
// bytes of text (and, with --document, the pages). A file that cannot be read is reported
// on stderr and makes the exit status 1. Meant for profilers (perf record -g bench_extract ...) and for
// timing the engine without the Python module around it.
//
//   bench_extract [--repeat N] [--document] file.pdf...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "document.h"
#include "file_args.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const auto args = parse_file_args(argc, argv, {"--document"}, "[--repeat N] [--document] file.pdf...");
  if (!args) return 2;
  const int repeat = args->repeat;
  const bool document = args->flags.count("--document") > 0;
  const std::vector<std::string>& paths = args->paths;
  int failures = 0;
  for (const std::string& path : paths) {
    double best = 1e300;
    std::size_t pages = 0, chars = 0;
    bool failed = false;
    for (int r = 0; r < repeat && !failed; ++r) {
      const auto t0 = Clock::now();
      if (document) {
        auto doc = velko::Document::open(path);
        if (!doc) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), doc.error().message().c_str());
          failed = true;
          break;
        }
        pages = doc.value().pages.size();
        chars = doc.value().text().size();
      } else {
        auto text = velko::extract_text(path);
        if (!text) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), text.error().message().c_str());
          failed = true;
          break;
        }
        chars = text.value().size();
      }
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // A file that failed has no time to report; its error is already on stderr.
    if (failed) {
      ++failures;
      continue;
    }
    if (document) {
      std::printf("%s\t%zu pages\t%.3f ms\t%zu bytes of text\n", path.c_str(), pages, best, chars);
    } else {
      // extract_text gives the text alone: no page count to print.
      std::printf("%s\t%.3f ms\t%zu bytes of text\n", path.c_str(), best, chars);
    }
  }
  return failures ? 1 : 0;
}
