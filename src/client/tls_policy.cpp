#include "client/tls_policy.hpp"

#include <openssl/ssl.h>

#include "core/openssl_init.hpp"
#include "platform/environment.hpp"

namespace astrovane {
namespace {

// ECDHE or DHE key exchange with AES-GCM or ChaCha20-Poly1305: every suite
// keeps past sessions secret and authenticates what it encrypts.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr int kSecurityLevel = 2;

}  // namespace

bool prepare_tls_library() {
  // Removing the variable, rather than only refusing libcurl's callback on
  // each connection, keeps libcurl from creating or appending to the file at
  // all; apply_tls_policy() refuses the callback as well.
  remove_environment_variable("SSLKEYLOGFILE");
  return init_openssl_without_configuration() &&
         OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

bool apply_tls_policy(void* ssl_context) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  SSL_CTX_set_security_level(context, kSecurityLevel);
  SSL_CTX_set_keylog_callback(context, nullptr);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1 &&
         SSL_CTX_set_ciphersuites(context, kTls13Ciphers) == 1;
}

}  // namespace astrovane
