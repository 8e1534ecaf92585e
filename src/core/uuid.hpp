#pragma once

// UUIDs in every standard text form, always written lowercase and hyphenated.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace astrovane {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// Parses 32 hexadecimal digits, the 8-4-4-4-12 form, that form in braces,
  /// or that form after "urn:uuid:", in either letter case. Nothing else.
  static std::optional<Uuid> parse(std::string_view text);

  /// The lowercase hyphenated 8-4-4-4-12 form.
  std::string str() const;

  bool operator==(const Uuid&) const = default;
};

}  // namespace astrovane
