// Whole-pipeline cost per file, in process: `extract_text` (or `Document::open` with
// --document) on each PDF given, N times, printing pages, the best pass in milliseconds and
// the characters of text. Meant for profilers (perf record -g bench_extract ...) and for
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

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int repeat = 1;
  bool document = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--document") == 0) {
      document = true;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: %s [--repeat N] [--document] file.pdf...\n", argv[0]);
    return 2;
  }
  int failures = 0;
  for (const std::string& path : paths) {
    double best = 1e300;
    std::size_t pages = 0, chars = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = Clock::now();
      if (document) {
        auto doc = velko::Document::open(path);
        if (!doc) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), doc.error().message().c_str());
          ++failures;
          break;
        }
        pages = doc.value().pages.size();
        chars = doc.value().text().size();
      } else {
        auto text = velko::extract_text(path);
        if (!text) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), text.error().message().c_str());
          ++failures;
          break;
        }
        chars = text.value().size();
      }
      best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%s\t%zu pages\t%.3f ms\t%zu bytes of text\n", path.c_str(), pages, best, chars);
  }
  return failures ? 1 : 0;
}
