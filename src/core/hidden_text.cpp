/*
 * Recognises hidden characters by decoding only the two- and three-byte UTF-8 forms they can take,
 * without validating the rest of the text.
 */
#include "core/hidden_text.hpp"

namespace astrovane {

std::optional<std::pair<unsigned, std::size_t>> hidden_character(std::string_view text,
                                                                 std::size_t at) {
  // Past the end this yields 0, which is no continuation byte, so a truncated sequence is reported
  // as not hidden.
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  if (lead == 0xc2) {
    const unsigned next = byte(at + 1);
    if (next >= 0x80 && next <= 0x9f) return std::pair{next, std::size_t{2}};
    return std::nullopt;
  }
  if (lead != 0xe2 && lead != 0xef) return std::nullopt;
  const unsigned second = byte(at + 1);
  const unsigned third = byte(at + 2);
  if ((second & 0xc0) != 0x80 || (third & 0xc0) != 0x80) return std::nullopt;
  // For example, E2 80 AE gives 0x2000 | 0 | 0x2E = 0x202E, which is hidden.
  const unsigned code = ((lead & 0x0f) << 12) | ((second & 0x3f) << 6) | (third & 0x3f);
  const bool hidden = code == 0x200e || code == 0x200f || (code >= 0x2028 && code <= 0x202e) ||
                      (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
  if (!hidden) return std::nullopt;
  return std::pair{code, std::size_t{3}};
}

}  // namespace astrovane
