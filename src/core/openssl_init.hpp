#pragma once

// OpenSSL is started by the program itself, never from a configuration file.

namespace astrovane {

/// Initialises OpenSSL without reading a configuration: neither the file that
/// OPENSSL_CONF names nor the system's openssl.cnf, which could lower the
/// client's TLS policy or load provider modules into the process. OpenSSL
/// decides once per process whether to read one, at its first use; call this
/// before anything else uses it (the digests here, libcurl in the client).
/// Idempotent. False when OpenSSL cannot be initialised.
bool init_openssl_without_configuration();

}  // namespace astrovane
