#pragma once

// A private line from the console: the prompt and the read use the console
// itself (not the standard streams) with echo off. One body per platform.

#include <optional>
#include <string>

namespace astrovane {

/// Shows `prompt` and reads one line without echo, restoring the console's
/// state on every way out. Nothing when there is no console or the read fails.
std::optional<std::string> read_private_line(const char* prompt);

/// Whether standard input is a terminal (on Windows, a console) rather than
/// a file, a pipe or the null device.
bool standard_input_is_terminal();

}  // namespace astrovane
