/*
 * Passes nonzero sizes to OPENSSL_cleanse; with size zero the pointer is not used.
 */
#include "core/wipe.hpp"

#include <openssl/crypto.h>

namespace astrovane {

void secure_wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace astrovane
