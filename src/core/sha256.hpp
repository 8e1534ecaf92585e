#pragma once

// SHA-256, written as lowercase hexadecimal, through OpenSSL's EVP interface
// on every platform and in both programs: the digest of a dump is computed by
// the same code wherever the client runs and wherever the service checks it.

#include <cstddef>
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

  /// False once the digest could not be set up, fed or finished (OpenSSL out
  /// of memory); `hex` then gives "".
  bool ok() const { return ok_; }
  void update(const void* data, std::size_t size);
  /// Finishes the digest: 64 lowercase hexadecimal digits, or "" when it
  /// failed. The object must not be updated afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

/// SHA-256 of `data` in lowercase hexadecimal ("" if OpenSSL failed).
std::string sha256_hex(std::string_view data);

}  // namespace astrovane
