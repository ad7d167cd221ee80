// Visual-to-logical reordering of a line's text with the Unicode bidirectional algorithm.
// Line building assembles text in the order the characters stand on the page (left to
// right); running the algorithm's line reordering over that visual string turns the
// right-to-left runs back into reading order while left-to-right runs inside them
// (numbers, Latin words) keep their internal order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velko::bidi {

// Reorders `text` (UTF-8, visual order) into logical order, analysing it at paragraph
// level 1 when `rtl` is true and 0 otherwise. Paragraphs are reordered one by one and
// appended in order. Characters are moved, never mirrored.
std::string visual_to_logical(std::string_view text, bool rtl);

// The same over UTF-16, for callers that already hold UTF-16 text.
std::u16string visual_to_logical(std::u16string_view text, bool rtl);

// How a producer laid out numbers inside right-to-left text.
enum class NumberLayout : std::uint8_t {
  // By the Unicode bidirectional algorithm: digits that follow Arabic letters are Arabic
  // numbers, so the signs, separators and terminators around them are laid out as
  // neutrals ("78%" stands on the page as "%78", "2024-06-30" as "30-06-2024").
  Unicode,
  // Each number with its signs, separators and terminators as one left-to-right unit, as
  // TeX lays out numbers set as left-to-right runs ("78%" stands as "78%", "2024-06-30"
  // as "2024-06-30").
  Units,
  // Each run of digits with its terminators as a left-to-right unit, but a hyphen between
  // numbers a neutral, as TeX lays out numbers typed straight into Arabic text ("78%"
  // stands as "78%", "2024-06-30" as "30-06-2024").
  DigitRuns,
};

// The logical order of one line's visual string: the text that, laid out at the given
// paragraph direction the way `numbers` says the producer lays out numbers, shows as
// `visual`. Where several texts would show alike, the one that keeps left-to-right runs
// as they stand and reads with natural punctuation is taken. Never mirrors characters.
std::u32string line_to_logical(std::u32string_view visual, bool rtl, NumberLayout numbers);

// The embedding levels of a logical text at the given paragraph direction.
std::vector<std::uint8_t> resolve_levels(std::u32string_view logical, bool rtl,
                                         NumberLayout numbers);

}  // namespace velko::bidi
