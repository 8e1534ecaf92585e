#pragma once

// Where the management token comes from: standard input, the private console
// prompt or ASTROVANE_MANAGEMENT_TOKEN, chosen by the command-line flags.

#include <string>

#include "core/command.hpp"
#include "core/failure.hpp"

namespace astrovane {

/// Most bytes of token read from standard input.
inline constexpr std::size_t kTokenStdinLimit = 256;

/// Obtains the token. Never echoes or stores it.
Result<std::string> credential(const Cli& cli);

/// The standard-input rule on bytes already read: decode bytes that begin
/// with the UTF-16LE mark FF FE from UTF-16LE (refusing invalid UTF-16),
/// refuse invalid UTF-8, drop one leading UTF-8 byte-order mark, strip
/// trailing CR/LF. Split out so it can be tested without a process.
Result<std::string> token_from_stdin_bytes(std::string bytes);

}  // namespace astrovane
