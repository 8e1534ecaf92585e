/*
 * Reads and removes process environment variables through the C library.
 */
#include <cstdlib>

#include "platform/environment.hpp"

namespace astrovane {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  // Only an unset variable gives nothing; one set to "" gives an empty string.
  if (value == nullptr) return std::nullopt;
  // Copied because a later environment change may invalidate getenv's pointer.
  return std::string(value);
}

void remove_environment_variable(const char* name) {
  unsetenv(name);
}

}  // namespace astrovane
