#pragma once

// The command groups' declarations on the command line, one file each:
// db.cpp, tokens.cpp and imports.cpp. Each declares its command and
// subcommands on the given parent, and after the parse leaves the chosen
// subcommand's record in `command`. They use the option helpers only, never
// the parser's own header.

#include <optional>

#include "core/command.hpp"

namespace CLI {
class App;
}

namespace astrovane {

// db.cpp

/// Declares `db` and its subcommands, `db import` included, on `root`.
CLI::App* declare_db(CLI::App& root, std::optional<DatabaseCommand>& command);

// tokens.cpp

/// Declares `tokens` and its subcommands on `root`.
CLI::App* declare_tokens(CLI::App& root, std::optional<TokenCommand>& command);

// imports.cpp

/// Declares `db import` on `db`; when it is the command, `command` holds its
/// options after the parse.
void declare_db_import(CLI::App& db, std::optional<DatabaseCommand>& command);

/// Declares the `imports` command and its subcommands on `root`.
CLI::App* declare_imports(CLI::App& root, std::optional<ImportCommand>& command);

}  // namespace astrovane
