#pragma once

// Characters that must not reach a terminal raw from text a service chose.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace astrovane {

/// The code point of the hidden character that starts at `at` in the UTF-8
/// `text`, if one does, and the length of its UTF-8 form:
/// - U+0080..U+009F, the C1 controls (C2 80..C2 9F), which terminals act on;
/// - U+200E, U+200F, U+202A..U+202E and U+2066..U+2069, the bidirectional
///   controls, U+2028 and U+2029, the line and paragraph separators, and
///   U+FEFF, which reorder or split what a terminal shows and so can make one
///   name or id look like another.
/// Neighbours of these (U+200B, U+2030, ...) are not hidden.
std::optional<std::pair<unsigned, std::size_t>> hidden_character(std::string_view text,
                                                                 std::size_t at);

}  // namespace astrovane
