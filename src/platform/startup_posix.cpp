#include "platform/startup.hpp"

namespace astrovane {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

// POSIX streams carry bytes unchanged already, and a terminal shows UTF-8.
StandardStreams::StandardStreams() = default;
StandardStreams::~StandardStreams() = default;

}  // namespace astrovane
