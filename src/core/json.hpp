#pragma once

// JSON values of the program. nlohmann::json's default object is a std::map
// keyed by std::string, so members are held once (the last of a repeated name
// wins) and written in ascending byte order of their names at every depth.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/json_fwd.hpp"

namespace astrovane {

/// Deepest nesting of arrays and objects that parse_json accepts. A deeper
/// document is treated as unparsable so that a hostile body cannot exhaust
/// the stack of the parser, the printer or the destructor.
inline constexpr int kMaxJsonDepth = 512;

/// Parses one whole JSON text (RFC 8259). Returns null on any failure: empty
/// input, invalid JSON or UTF-8, trailing bytes, or nesting beyond kMaxJsonDepth.
Json parse_json(std::string_view text);

/// The value as an unsigned 64-bit integer when it is a JSON integer in
/// 0..2^64-1; numbers written with a fraction or exponent never qualify.
std::optional<std::uint64_t> as_unsigned(const Json& value);

/// A pointer to `object[name]` when `object` is an object holding `name`.
const Json* member(const Json& object, const char* name);

}  // namespace astrovane
