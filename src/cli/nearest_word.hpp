#pragma once

// The nearest of a few known words to a mistyped one, for the hint after a
// rejected command line.

#include <optional>
#include <string>
#include <vector>

namespace astrovane {

/// The number of single-character insertions, deletions, substitutions and
/// swaps of two neighbours that turn `a` into `b`.
std::size_t edit_distance(const std::string& a, const std::string& b);

/// The candidate closest to `typed`, if one is close enough to be a slip of
/// the fingers: at most one edit for every three characters (and at least
/// one). Leading hyphens are compared like any other character. Of equally
/// close candidates the first wins; an exact match is never offered.
std::optional<std::string> nearest_word(const std::string& typed,
                                        const std::vector<std::string>& candidates);

}  // namespace astrovane
