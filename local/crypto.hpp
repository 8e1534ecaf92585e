#pragma once

// Digests, random identifiers and secrets, and the constant-time comparison of
// the management token, all on OpenSSL's libcrypto.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace astrovane::local {

/// A running SHA-256 (EVP). `hex` finishes it; it must not be updated after.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  /// False when the digest could not be set up or fed; `hex` then gives "".
  bool ok() const { return ok_; }
  void update(const void* data, std::size_t size);
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

/// SHA-256 of `data` as 64 lowercase hexadecimal digits ("" if OpenSSL failed).
std::string sha256_hex(std::string_view data);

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
