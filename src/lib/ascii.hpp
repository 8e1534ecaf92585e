#pragma once

// Small ASCII text helpers for protocol text, where case folding never depends
// on a locale.

#include <string_view>

namespace astrovane {

/// True when `text` begins with `lowercase_prefix`, ASCII letters of `text`
/// compared without regard to case.
inline bool starts_with_nocase(std::string_view text, std::string_view lowercase_prefix) {
  if (text.size() < lowercase_prefix.size()) return false;
  for (std::size_t i = 0; i < lowercase_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowercase_prefix[i]) return false;
  }
  return true;
}

}  // namespace astrovane
