#pragma once

// What the three parts of the command line share: the declaration's root,
// which carries how the environment is read, and what the help and version
// flags throw. Included only by command_line.cpp, options.cpp and
// help_format.cpp, the files that include the parser's own header.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "cli/command_line.hpp"

namespace astrovane::cli {

// The help and version flags throw these as soon as they are read, so that a
// request for help wins over values (an environment variable among them) that
// are only checked once the whole line has been read.
struct HelpRequest {
  const CLI::App* app;
  bool long_form;
};
struct VersionRequest {};

// The root of a declaration, carrying how the process environment is read.
// The reader belongs to the platform, which hands it in through
// parse_command_line; a declaration built only to be described has none.
class Root : public CLI::App {
 public:
  Root(std::string description, std::string name, ReadVariable read_variable)
      : CLI::App(std::move(description), std::move(name)), read_variable_(read_variable) {}

  std::optional<std::string> variable(const std::string& name) const {
    return read_variable_ != nullptr ? read_variable_(name.c_str()) : std::nullopt;
  }

 private:
  ReadVariable read_variable_;
};

/// The root of the declaration `app` belongs to.
const CLI::App* root_of(const CLI::App* app);

/// Declares -h (the short help) and --help (the long one) on `app`; either
/// throws HelpRequest as soon as it is read.
void add_help_flags(CLI::App& app, const std::string& help);

}  // namespace astrovane::cli
