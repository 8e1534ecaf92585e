#include <memory>

#include "cli/command_groups.hpp"
#include "cli/help_lines.hpp"
#include "cli/options.hpp"

namespace astrovane {
namespace {

// Where the parser writes the values of each `db` subcommand. The
// subcommands' callbacks own it, so it lives exactly as long as the declaration.
struct DatabaseValues {
  DatabaseCommand::List list;
  DatabaseCommand::Get get;
  DatabaseCommand::Connection connection;
  DatabaseCommand::Create create;
  DatabaseCommand::Wait wait;
};

}  // namespace

CLI::App* declare_db(CLI::App& root, std::optional<DatabaseCommand>& command) {
  CLI::App* db =
      cli::add_command(root, "db", "Database inventory, provisioning and connection information");
  cli::require_one_subcommand(*db);
  auto values = std::make_shared<DatabaseValues>();

  declare_db_import(*db, command);

  CLI::App* list = cli::add_command(
      *db, "list", "List the workspace's databases a page at a time, optionally filtered");
  cli::add_u32(*list, "--page", values->list.page, 1, 100000, cli::kPageHelp);
  cli::add_u32(*list, "--page-size", values->list.page_size, 1, 100, cli::kPageSizeHelp);
  cli::add_text(*list, "--search", values->list.search,
                "Only databases whose name contains this text");
  cli::add_engine(*list, "--engine", values->list.engine, "Only databases of this engine");
  cli::add_text(*list, "--region", values->list.region, "Only databases in this region");
  cli::add_text(*list, "--status", values->list.status, "Only databases with this status");
  cli::on_chosen(*list, [values, &command] { command.emplace().action = values->list; });

  CLI::App* get = cli::add_command(*db, "get", "Show one database");
  cli::required(cli::add_uuid(*get, "<ID>", values->get.id, cli::kDatabaseIdHelp));
  cli::on_chosen(*get, [values, &command] { command.emplace().action = values->get; });

  CLI::App* connection = cli::add_command(
      *db, "connection",
      "Show how to connect to one database (its id, engine, status and connection)");
  cli::required(cli::add_uuid(*connection, "<ID>", values->connection.id, cli::kDatabaseIdHelp));
  cli::on_chosen(*connection,
                 [values, &command] { command.emplace().action = values->connection; });

  CLI::App* create = cli::add_command(
      *db, "create",
      "Create a database under an idempotency key; with --wait, also wait for its provisioning "
      "operation");
  cli::required(cli::add_text(*create, "--name", values->create.name, cli::kNewNameHelp));
  cli::required(
      cli::add_engine(*create, "--engine", values->create.engine, "The new database's engine"));
  cli::required(cli::add_text(*create, "--region", values->create.region, cli::kRegionHelp));
  cli::required(
      cli::add_text(*create, "--idempotency-key", values->create.idempotency_key,
                    "Save and reuse this exact key and fields after an uncertain response"));
  cli::add_switch(*create, "--wait", values->create.wait,
                  "Also wait for the provisioning operation to end");
  cli::add_u64(*create, "--timeout-seconds", values->create.timeout_seconds, 1, 3600,
               cli::kTimeoutHelp);
  cli::on_chosen(*create, [values, &command] { command.emplace().action = values->create; });

  CLI::App* wait = cli::add_command(
      *db, "wait", "Wait for a provisioning operation to end, polling every 2 seconds");
  cli::required(cli::add_uuid(*wait, "<OPERATION>", values->wait.operation,
                              "The provisioning operation's UUID (operation_id of db create)"));
  cli::add_u64(*wait, "--timeout-seconds", values->wait.timeout_seconds, 1, 3600,
               cli::kTimeoutHelp);
  cli::on_chosen(*wait, [values, &command] { command.emplace().action = values->wait; });

  return db;
}

}  // namespace astrovane
