/*
 * Converts UUIDs between text and 16 bytes. Uuid::parse picks the form by length and strips any
 * wrapper, so parse_digits can index its text without bounds checks.
 */
#include "core/uuid.hpp"

#include "core/ascii.hpp"

namespace astrovane {
namespace {

// Reads 32 digits, with hyphens exactly at the 8-4-4-4-12 boundaries when
// `hyphenated` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  std::size_t pos = 0;
  for (int i = 0; i < 32; ++i) {
    // i counts digits, not characters: the hyphens before digits 8, 12, 16 and 20 sit at positions
    // 8, 13, 18 and 23.
    if (hyphenated && (i == 8 || i == 12 || i == 16 || i == 20)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int v = hex_value(text[pos++]);
    if (v < 0) return std::nullopt;
    // The even digit fills the high half: "a7" gives 0xa0, then 0xa0 | 0x07 = 0xa7.
    uuid.bytes[i / 2] = static_cast<std::uint8_t>(uuid.bytes[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  return uuid;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_digits(text, false);
    case 36: return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // The prefix takes 9 of the 45 characters and matches in lowercase only.
      if (text.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_digits(text.substr(9), true);
    default: return std::nullopt;
  }
}

std::string Uuid::str() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace astrovane
