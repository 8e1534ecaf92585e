#pragma once

// The client's TLS policy, decided here and nowhere else: nothing in the
// user's environment or on the machine changes what the client accepts or
// where key material goes. The transport applies it to every connection.

namespace astrovane {

/// Prepares the TLS library for the run; called once, before libcurl
/// initialises. It removes SSLKEYLOGFILE from the process environment, so
/// that libcurl never opens a key-log file (it opens the file it names at
/// initialisation and writes every connection's secrets to it), and starts
/// OpenSSL without its configuration file. False when OpenSSL cannot start.
bool prepare_tls_library();

/// Applies the policy to a new OpenSSL context (an SSL_CTX) before its
/// handshake: security level 2 (RSA and DH keys of 2048 bits or more, no
/// SHA-1 signatures), forward-secret AEAD cipher suites only for TLS 1.2, the
/// standard AEAD suites for TLS 1.3, and no key-log callback. False when the
/// context refuses a setting; the connection must then fail.
bool apply_tls_policy(void* ssl_context);

}  // namespace astrovane
