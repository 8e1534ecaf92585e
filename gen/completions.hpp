#pragma once

// Shell completion scripts for bash, zsh, fish and PowerShell. Each is a small
// fixed engine over tables read off the declaration: the command words at
// every level, the options each command accepts (its own and those of the
// commands above it), which options take a value, the words an enumerated
// value may be, and the positionals that name files.

#include <string>

#include "command_model.hpp"

namespace astrovane::gen {

std::string bash_completion(const CommandModel& root);
std::string zsh_completion(const CommandModel& root);
std::string fish_completion(const CommandModel& root);
std::string powershell_completion(const CommandModel& root);

}  // namespace astrovane::gen
