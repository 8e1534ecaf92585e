#pragma once

// Small ASCII helpers for protocol and command-line text, where neither a
// character class nor case folding may depend on a locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace astrovane {

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The value of the hexadecimal digit `c`, or -1 when it is none.
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with its ASCII letters lowered; every other byte is kept.
inline std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

/// Whether `a` and `b` are the same text but for the case of ASCII letters.
inline bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

/// The value of `text` when it is a plain decimal number: 1 to `max_digits`
/// digits and nothing else, no sign, no space. `max_digits` of at most 19
/// keeps every value within 64 bits.
inline std::optional<std::uint64_t> plain_decimal(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

/// True when `text` begins with `lowercase_prefix`, ASCII letters of `text`
/// compared without regard to case.
inline bool starts_with_nocase(std::string_view text, std::string_view lowercase_prefix) {
  if (text.size() < lowercase_prefix.size()) return false;
  for (std::size_t i = 0; i < lowercase_prefix.size(); ++i) {
    if (to_lower(text[i]) != lowercase_prefix[i]) return false;
  }
  return true;
}

}  // namespace astrovane
