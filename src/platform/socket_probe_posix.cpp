#include <poll.h>

#include "platform/socket_probe.hpp"

namespace astrovane {

bool socket_is_quiet(std::uintptr_t socket) {
  // A zero time-out only asks. POLLIN covers bytes and end of file; POLLERR,
  // POLLHUP and POLLNVAL are reported whatever was asked for.
  pollfd probe{static_cast<int>(socket), POLLIN, 0};
  return ::poll(&probe, 1, 0) == 0;
}

}  // namespace astrovane
