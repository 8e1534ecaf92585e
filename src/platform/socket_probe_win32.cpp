// winsock2.h alone: no windows.h, whose older winsock.h would clash with it.
#include <winsock2.h>

#include "platform/socket_probe.hpp"

namespace astrovane {

bool socket_is_quiet(std::uintptr_t socket) {
  // A zero time-out only asks. POLLRDNORM covers bytes and end of file;
  // POLLERR and POLLHUP are reported whatever was asked for.
  WSAPOLLFD probe{};
  probe.fd = static_cast<SOCKET>(socket);
  probe.events = POLLRDNORM;
  return ::WSAPoll(&probe, 1, 0) == 0;
}

}  // namespace astrovane
