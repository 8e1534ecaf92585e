#pragma once

// The declaration of `db import` and the `imports` commands on the command line.

#include <optional>

#include "core/command.hpp"

namespace CLI {
class App;
}

namespace astrovane {

/// Declares `db import` on `db` and writes its values into `options` when the
/// parser runs; `chosen` is set to true when `db import` was the command.
void declare_db_import(CLI::App& db, ImportOptions& options, bool& chosen);

/// Declares the `imports` command and its subcommands on `root`; after parsing,
/// `command` holds the chosen subcommand when `imports` was given.
CLI::App* declare_imports(CLI::App& root, std::optional<ImportCommand>& command);

}  // namespace astrovane
