/*
 * Feeds bytes through one OpenSSL digest context and writes the result as hex. The flag ok_
 * carries a failure in set-up or any update through to hex, which then returns an empty string.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include "core/openssl_init.hpp"

namespace astrovane {

struct Sha256::Impl {
  EVP_MD_CTX* context = nullptr;
  ~Impl() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The digest may be OpenSSL's first use in the process.
  ok_ = init_openssl_without_configuration();
  impl_->context = EVP_MD_CTX_new();
  ok_ = ok_ && impl_->context != nullptr &&
        EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // Empty input is skipped, so the null pointer of an empty string_view never reaches OpenSSL.
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(impl_->context, data, size) == 1;
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool finished = ok_ && EVP_DigestFinal_ex(impl_->context, digest, &size) == 1 && size == 32;
  // Clearing the flag turns later updates into no-ops and makes a second call return an empty
  // string.
  ok_ = false;  // finished either way
  if (!finished) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data.data(), data.size());
  return digest.hex();
}

}  // namespace astrovane
