#pragma once

#include <string>
#include <vector>

namespace astrovane {

/// The whole run: parse, check, obtain the token, build the client, perform
/// the command and print its document. Returns the process exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace astrovane
