#pragma once

// Checks on values that the command line parses but the service or the
// program's own safety rules constrain further. Each is a pure function; each
// failure has code KVD_CLI_ARGUMENT and a fixed message without the value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/failure.hpp"
#include "core/url.hpp"

namespace astrovane {

/// The management-token prefix; a token is "avm_", 32 lowercase hex digits,
/// "_" and 43 characters of letters, digits, "_" or "-".
inline constexpr const char* kTokenPrefix = "avm_";

/// An Idempotency-Key: 16 to 128 of A-Z a-z 0-9 - . : _, beginning alphanumeric.
Result<void> idempotency(std::string_view key);

/// Whether `token` has the form of a scoped management token. Reports nothing.
bool valid_token(std::string_view token);

/// A database name: 3 to 40 of a-z 0-9 -, beginning with a letter, ending alphanumeric.
Result<void> database_name(std::string_view name);

/// Free text of 1 to `max_bytes` bytes without control characters
/// (U+0000..U+001F, U+007F..U+009F). `value` must be valid UTF-8.
Result<void> text(std::string_view value, std::size_t max_bytes);

/// A region identifier: text(value, 40), then only a-z 0-9 -.
Result<void> region(std::string_view value);

/// The dashboard origin: an https URL with a host and nothing else, or http to
/// a local host when `allow_local_http` is set. Returns the parsed URL.
Result<Url> origin(std::string_view value, bool allow_local_http);

/// Whether `text` is valid UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace astrovane
