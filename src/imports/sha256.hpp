#pragma once

// SHA-256, written as lowercase hexadecimal: OpenSSL's EVP interface on
// POSIX, Windows CNG (BCrypt) on Windows. One body per platform.

#include <memory>
#include <string>
#include <string_view>

namespace astrovane {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  /// Finishes the digest; the object must not be updated afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// SHA-256 of `data` in lowercase hexadecimal.
std::string sha256_hex(std::string_view data);

}  // namespace astrovane
