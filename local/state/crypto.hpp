#pragma once

// Random identifiers and secrets, the form of a digest, and the constant-time
// comparison of the management token, all on OpenSSL's libcrypto. SHA-256
// itself is the client's own (core/sha256.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "core/sha256.hpp"
#include "core/uuid.hpp"

namespace astrovane::local {

/// Whether `text` is exactly 64 lowercase hexadecimal digits.
bool is_sha256_hex(std::string_view text);

/// A random version 4 UUID from the operating system's generator, or nothing
/// when the generator failed.
std::optional<Uuid> random_uuid();

/// A fresh application-credential secret: "avs_" and 43 base64url characters
/// (32 random bytes), or nothing when the generator failed.
std::optional<std::string> random_secret();

/// Compares in time that depends only on the lengths, never on the contents.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace astrovane::local
