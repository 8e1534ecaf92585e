#include <csignal>

#include "platform/startup.hpp"

namespace astrovane {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

// POSIX streams carry bytes unchanged already, and a terminal shows UTF-8.
// A write to a pipe whose reader has gone away would raise SIGPIPE and end
// the run with no word of why; ignored, the write fails with EPIPE and takes
// the path of every other failed write (status 1 and a line on standard
// error). It stays ignored to the process's end, through the C runtime's
// last flush. libcurl's sockets never raise it either way.
StandardStreams::StandardStreams() {
  std::signal(SIGPIPE, SIG_IGN);
}
StandardStreams::~StandardStreams() = default;

}  // namespace astrovane
