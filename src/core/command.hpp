/*
 * Models a run as nested variants: Command picks the group, and the group's action picks one
 * operation that carries just its own arguments. Defaults stand in for options that were not
 * given. The records check no names or keys themselves; confirm() and create_token() do that
 * before they build a request.
 */
#pragma once

// The parsed command line: global options and the one command of the run, as
// plain records. The command line fills them; the commands read them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/engine.hpp"
#include "core/uuid.hpp"

namespace astrovane {

inline constexpr const char* kDefaultEndpoint = "https://dashboard.astrovane.dev";
inline constexpr const char* kVersion = "1.1.0";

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
    // Counted from the start of the verification wait, so upload time is not included. With the
    // 2-second poll interval, a value of 0, 1 or 2 judges the record in hand and sends no poll.
    std::uint64_t timeout_seconds = 300;
  };
  // Activation and cancellation take the same confirmed values.
  struct Confirmed {
    Uuid id;
    std::string confirm_name;
    std::string idempotency_key;
  };
  // Distinct types keep the two actions apart in the variant, while the shared base lets confirm()
  // serve both.
  struct Activate : Confirmed {};
  struct Cancel : Confirmed {};

  std::variant<List, Status, Resume, Activate, Cancel> action;
};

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

  // A default-constructed command holds Import, the first alternative, with an empty file name and
  // key, so the parser's choice must be assigned explicitly.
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
    // When empty, create_token() leaves the member out of the request body instead of sending
    // null.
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

}  // namespace astrovane
