// The whole engine over arbitrary bytes taken as a PDF file: opening (with the rebuilding
// of damaged files), the page tree, every page through interpretation, fonts, lines,
// blocks and assessment. The bytes are written to an in-memory file that the engine opens
// by path, as it opens any file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("velko-fuzz-document", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  auto doc = velko::Document::open(path);
  if (doc) {
    const std::string text = doc.value().text();
    (void)doc.value().confidence();
    (void)doc.value().pages_needing_ocr();
    if (text.size() > (std::size_t{1} << 40)) std::abort();  // keeps the text computed
  }
  return 0;
}
