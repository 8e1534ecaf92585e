#pragma once

// The command line: its whole declaration and the one parse of a run.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/command.hpp"

namespace CLI {
class App;
}

namespace astrovane {

/// Either the parsed command line, or the exit status of a run that the parser
/// ended itself (0 after help or version, 2 after a rejection).
using ParseOutcome = std::variant<Cli, int>;

/// Reads one variable of the process environment, or nothing when it is unset.
using ReadVariable = std::optional<std::string> (*)(const char* name);

/// Parses `args` (without the program name). Help and version text go to `out`;
/// rejections, and the help shown for a bare command, go to `err`. The
/// environment fallbacks ASTROVANE_MANAGEMENT_ORIGIN and ASTROVANE_WORKSPACE_ID
/// are read through `read_variable` (the platform's environment_variable).
ParseOutcome parse_command_line(const std::vector<std::string>& args, ReadVariable read_variable,
                                std::ostream& out, std::ostream& err);

/// Builds the whole declaration the parser uses, with the root's long
/// description, and hands its root to `visit`. The build generates the manual
/// page and the shell completions from it, so they cannot disagree with the
/// parser. Exceptions from `visit` pass through.
void visit_declaration(const std::function<void(CLI::App& root)>& visit);

}  // namespace astrovane
