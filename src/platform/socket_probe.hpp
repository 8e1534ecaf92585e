#pragma once

// A look at a kept connection's socket without waiting and without taking
// anything from it. One body per platform.

#include <cstdint>

namespace astrovane {

/// Whether `socket` (a connected socket, as the HTTP library reports it) is
/// quiet: nothing waiting to be read, no end of file and no error. A kept
/// HTTP/1.1 connection between two exchanges has nothing to say, so anything
/// there (a TLS close_notify, stray bytes, the peer's FIN or reset) means the
/// peer has closed it or is about to. A socket that cannot be asked is not
/// quiet either.
bool socket_is_quiet(std::uintptr_t socket);

}  // namespace astrovane
