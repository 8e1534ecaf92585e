#pragma once

// The parsed command line: global options and the one command of the run.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imports/import_cli.hpp"
#include "lib/engine.hpp"
#include "lib/uuid.hpp"

namespace CLI {
class App;
}

namespace astrovane {

inline constexpr const char* kDefaultEndpoint = "https://dashboard.astrovane.dev";
inline constexpr const char* kVersion = "1.1.0";

struct WorkspaceCommand {};

struct DatabaseCommand {
  struct Import {
    ImportOptions options;
  };
  struct List {
    std::uint32_t page = 1;
    std::uint32_t page_size = 25;
    std::optional<std::string> search;
    std::optional<Engine> engine;
    std::optional<std::string> region;
    std::optional<std::string> status;
  };
  struct Get {
    Uuid id;
  };
  struct Connection {
    Uuid id;
  };
  struct Create {
    std::string name;
    Engine engine = Engine::Libsql;
    std::string region;
    std::string idempotency_key;
    bool wait = false;
    std::uint64_t timeout_seconds = 300;
  };
  struct Wait {
    Uuid operation;
    std::uint64_t timeout_seconds = 300;
  };

  std::variant<Import, List, Get, Connection, Create, Wait> action;
};

struct TokenCommand {
  struct List {
    Uuid database;
  };
  struct Create {
    Uuid database;
    std::string name;
    Permission permission = Permission::Read;
    std::optional<std::uint32_t> expires_in_days;
    std::string idempotency_key;
    bool secret_stdout = false;
  };
  struct Revoke {
    Uuid database;
    Uuid token;
    bool yes = false;
  };

  std::variant<List, Create, Revoke> action;
};

using Command = std::variant<WorkspaceCommand, DatabaseCommand, TokenCommand, ImportCommand>;

struct Cli {
  std::string endpoint = kDefaultEndpoint;
  std::optional<Uuid> workspace;
  bool json = false;
  bool token_stdin = false;
  bool prompt_token = false;
  bool allow_local_http = false;
  Command command;
};

/// Either the parsed command line, or the exit status of a run that the parser
/// ended itself (0 after help or version, 2 after a rejection).
using ParseOutcome = std::variant<Cli, int>;

/// Parses `args` (without the program name). Help and version text go to `out`;
/// rejections, and the help shown for a bare command, go to `err`. The
/// environment fallbacks ASTROVANE_MANAGEMENT_ORIGIN and ASTROVANE_WORKSPACE_ID
/// are read from the process environment.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

/// Builds the whole declaration the parser uses, with the root's long
/// description, and hands its root to `visit`. The build generates the manual
/// page and the shell completions from it, so they cannot disagree with the
/// parser. Exceptions from `visit` pass through.
void visit_declaration(const std::function<void(CLI::App& root)>& visit);

}  // namespace astrovane
