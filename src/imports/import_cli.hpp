#pragma once

// The records of `db import` and the `imports` commands, and their declaration
// on the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lib/engine.hpp"
#include "lib/uuid.hpp"

namespace CLI {
class App;
}

namespace astrovane {

struct ImportOptions {
  std::string file;
  std::string name;
  std::string region;
  std::optional<Engine> engine;
  std::string idempotency_key;
  bool no_wait = false;
  std::uint64_t timeout_seconds = 300;
};

struct ImportCommand {
  struct List {
    std::uint32_t page = 1;
    std::uint32_t page_size = 25;
  };
  struct Status {
    Uuid id;
  };
  struct Resume {
    Uuid id;
    std::string file;
    bool no_wait = false;
    std::uint64_t timeout_seconds = 300;
  };
  // Activation and cancellation take the same confirmed values.
  struct Confirmed {
    Uuid id;
    std::string confirm_name;
    std::string idempotency_key;
  };
  struct Activate : Confirmed {};
  struct Cancel : Confirmed {};

  std::variant<List, Status, Resume, Activate, Cancel> action;
};

/// Declares `db import` on `db` and writes its values into `options` when the
/// parser runs; `chosen` is set to true when `db import` was the command.
void declare_db_import(CLI::App& db, ImportOptions& options, bool& chosen);

/// Declares the `imports` command and its subcommands on `root`; after parsing,
/// `command` holds the chosen subcommand when `imports` was given.
CLI::App* declare_imports(CLI::App& root, std::optional<ImportCommand>& command);

}  // namespace astrovane
