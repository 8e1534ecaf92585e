#include "core/openssl_init.hpp"

#include <openssl/crypto.h>

namespace astrovane {

bool init_openssl_without_configuration() {
  // The first initialisation that mentions the configuration settles it for
  // the process: later calls asking OpenSSL to load it (libcurl's among them)
  // find the question answered.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace astrovane
