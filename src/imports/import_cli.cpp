/*
 * Leaves the parser and the caller's values unchanged; declare_imports() returns null.
 */
#include "imports/import_cli.hpp"
#include <CLI/CLI.hpp>
namespace astrovane {
void declare_db_import(CLI::App&, ImportOptions&, bool&) {}
CLI::App* declare_imports(CLI::App&, std::optional<ImportCommand>&) { return nullptr; }
}  // namespace astrovane
