// JSON export: a finished document as one pretty-printed JSON text (pages with geometry,
// verdict, confidence and reasons; blocks in reading order with their lines, cells or
// image description). A presentation layer: it reruns and changes nothing.
#pragma once

#include <string>

#include "document.h"

namespace velko::json {

// Two-space indentation, keys in a fixed order, shortest round-trip numbers (always with
// a decimal point or an exponent; null when not finite), no trailing newline. Never fails.
std::string to_json(const Document& doc);

}  // namespace velko::json
