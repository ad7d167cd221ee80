// Command lines of the benchmark programs that time files: `[--repeat N] [FLAG...] file...`.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct FileArgs {
  int repeat = 1;
  std::set<std::string> flags;  // the flags given, of those the program knows
  std::vector<std::string> paths;
};

// Reads `--repeat N`, the flags the program knows, and the files; prints the usage line and
// gives nothing when no file is named.
inline std::optional<FileArgs> parse_file_args(int argc, char** argv,
                                               std::initializer_list<const char*> known_flags,
                                               const char* usage) {
  FileArgs out;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      out.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (std::find_if(known_flags.begin(), known_flags.end(), [&](const char* f) {
                 return std::strcmp(f, argv[i]) == 0;
               }) != known_flags.end()) {
      out.flags.insert(argv[i]);
    } else {
      out.paths.emplace_back(argv[i]);
    }
  }
  if (out.paths.empty()) {
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return std::nullopt;
  }
  return out;
}
