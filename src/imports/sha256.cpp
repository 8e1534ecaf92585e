/*
 * Computes SHA-256 through one OpenSSL digest context per object. The constructor prepares the
 * context, update() feeds it pieces in order, and hex() finishes it and spells each byte as two
 * digits. sha256_hex() takes the same path for a single buffer.
 */
#include <openssl/evp.h>

#include <new>

#include "imports/sha256.hpp"

namespace astrovane {
namespace {

std::string to_hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* context = nullptr;
  // Also runs when the constructor throws, since impl_ is complete by then; freeing a null context
  // does nothing.
  ~Impl() { EVP_MD_CTX_free(context); }
};

// The digest context is only ever refused for want of memory; that is treated
// like any other failed allocation.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->context = EVP_MD_CTX_new();
  if (impl_->context == nullptr || EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(impl_->context, data, size);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(impl_->context, digest, &size);
  return to_hex(digest, size);
}

std::string sha256_hex(std::string_view data) {
  Sha256 digest;
  digest.update(data.data(), data.size());
  return digest.hex();
}

}  // namespace astrovane
