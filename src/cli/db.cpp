/*
 * Declares the `db` command tree and turns the parsed values into one DatabaseCommand. Each option
 * is bound to a field of a shared DatabaseValues, which the parser fills in; the callback of the
 * chosen subcommand then copies its own record into the caller's `command`. `db import` joins the
 * same tree but keeps its values elsewhere.
 */
#include <memory>

#include "cli/command_groups.hpp"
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
  // The option helpers take references into this block, and parsing happens after this function
  // has returned. Each callback therefore captures the pointer by value; a plain local would leave
  // those references dangling.
  auto values = std::make_shared<DatabaseValues>();

  // Import holds its own options block, which is why DatabaseValues has no member for it, yet it
  // reports through the same `command`.
  declare_db_import(*db, command);

  CLI::App* list = cli::add_command(*db, "list");
  cli::add_u32(*list, "--page", values->list.page, 1, 100000);
  cli::add_u32(*list, "--page-size", values->list.page_size, 1, 100);
  cli::add_text(*list, "--search", values->list.search);
  cli::add_engine(*list, "--engine", values->list.engine);
  cli::add_text(*list, "--region", values->list.region);
  cli::add_text(*list, "--status", values->list.status);
  // The record is copied when the callback runs, not here, so it carries the parsed values.
  // `command` is captured by reference, so the caller's optional must outlive the parse.
  cli::on_chosen(*list, [values, &command] { command.emplace().action = values->list; });

  CLI::App* get = cli::add_command(*db, "get");
  cli::required(cli::add_uuid(*get, "<ID>", values->get.id));
  cli::on_chosen(*get, [values, &command] { command.emplace().action = values->get; });

  CLI::App* connection = cli::add_command(*db, "connection");
  cli::required(cli::add_uuid(*connection, "<ID>", values->connection.id));
  cli::on_chosen(*connection,
                 [values, &command] { command.emplace().action = values->connection; });

  CLI::App* create = cli::add_command(*db, "create");
  cli::required(cli::add_text(*create, "--name", values->create.name));
  cli::required(cli::add_engine(*create, "--engine", values->create.engine));
  cli::required(cli::add_text(*create, "--region", values->create.region));
  cli::required(
      cli::add_text(*create, "--idempotency-key", values->create.idempotency_key,
                    "Save and reuse this exact key and fields after an uncertain response"));
  cli::add_switch(*create, "--wait", values->create.wait);
  cli::add_u64(*create, "--timeout-seconds", values->create.timeout_seconds, 1, 3600);
  cli::on_chosen(*create, [values, &command] { command.emplace().action = values->create; });

  CLI::App* wait = cli::add_command(*db, "wait");
  cli::required(cli::add_uuid(*wait, "<OPERATION>", values->wait.operation));
  cli::add_u64(*wait, "--timeout-seconds", values->wait.timeout_seconds, 1, 3600);
  cli::on_chosen(*wait, [values, &command] { command.emplace().action = values->wait; });

  return db;
}

}  // namespace astrovane
