/*
 * Builds an Error for each failure kind and renders its display text. Each factory sets the kind
 * and only the fields that kind uses; the three-argument io() and password() start from a simpler
 * factory and then change one field. message() chooses its wording by kind.
 */
#include "error.h"

#include <system_error>

namespace velko {

Error Error::io(std::string path, int os_error) {
  Error e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.os_error = os_error;
  e.source = std::generic_category().message(os_error);
  return e;
}

// Delegates to the two-argument io(), then replaces the system message with the given text; kind,
// path and os_error stay as set.
Error Error::io(std::string path, int os_error, std::string text) {
  Error e = io(std::move(path), os_error);
  e.source = std::move(text);
  return e;
}

Error Error::malformed(std::string library_text) {
  Error e;
  e.kind = Kind::Malformed;
  e.source = std::move(library_text);
  return e;
}

Error Error::password(std::string library_text) {
  Error e = malformed(std::move(library_text));
  e.needs_password = true;
  return e;
}

Error Error::page_missing(std::uint32_t page) {
  Error e;
  e.kind = Kind::PageMissing;
  e.page = page;
  return e;
}

Error Error::out_of_memory(std::uint32_t page) {
  Error e;
  e.kind = Kind::OutOfMemory;
  e.page = page;
  return e;
}

Error Error::interrupted() {
  Error e;
  e.kind = Kind::Interrupted;
  return e;
}

std::string Error::message() const {
  switch (kind) {
    case Kind::Io:
      return "could not read `" + path + "`: " + source;
    case Kind::Malformed:
      return "malformed PDF: " + source;
    case Kind::PageMissing:
      return "page " + std::to_string(page) + " does not exist in this document";
    case Kind::OutOfMemory:
      // Page 0 means the failure happened outside any page, so that message names no page.
      return page == 0 ? std::string("out of memory while reading the document")
                       : "out of memory while reading page " + std::to_string(page);
    case Kind::Interrupted:
      return "interrupted";
  }
  // Reached only when kind holds a value none of the cases name; the stored source text is
  // returned as it is.
  return source;
}

}  // namespace velko
