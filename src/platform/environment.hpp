#pragma once

// The process environment as the program reads it. One body per platform.

#include <optional>
#include <string>

namespace astrovane {

/// The value of the environment variable `name`, or nothing when it is not
/// set. POSIX gives the bytes as stored; Windows converts the UTF-16 value so
/// that one that is not valid Unicode comes out as bytes that are not valid
/// UTF-8.
std::optional<std::string> environment_variable(const char* name);

/// Removes the variable `name` from the process environment, so that no
/// library of the process finds it later. Nothing happens when it is not set.
void remove_environment_variable(const char* name);

}  // namespace astrovane
