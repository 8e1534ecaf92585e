#pragma once

// SHA-256, written as lowercase hexadecimal, through OpenSSL's EVP interface
// on every platform: the digest of a dump is computed by the same code
// wherever the client runs.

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
