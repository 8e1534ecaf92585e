// The dispatch table: every command of the program, each to its function.

#include <variant>

#include "commands/commands.hpp"

namespace astrovane {
namespace {

// Turns the parsed command into one function call by visiting nested variants: the outer visit
// picks the command group, and for databases, tokens and imports an inner visit on `action` picks
// the function. Overloaded merges the lambdas into a single visitor by inheriting from each and
// exposing all their call operators, so overload resolution on the held type selects the branch.
// The chosen function's result goes back unchanged through both visits.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Lets `Overloaded{...}` deduce its base classes from the lambdas, whose types have no names to
// write out.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

// Adding an alternative to a visited variant without a handler here stops the build, since
// std::visit must accept every alternative. Each handler must also return the same type,
// Result<Json>.
Result<Json> run_command(Api& api, const Command& command) {
  return std::visit(
      Overloaded{
          [&](const WorkspaceCommand&) { return show_workspace(api); },
          [&](const DatabaseCommand& db) {
            return std::visit(
                Overloaded{
                    [&](const DatabaseCommand::List& c) { return list_databases(api, c); },
                    [&](const DatabaseCommand::Get& c) { return get_database(api, c); },
                    [&](const DatabaseCommand::Connection& c) {
                      return database_connection(api, c);
                    },
                    [&](const DatabaseCommand::Create& c) { return create_database(api, c); },
                    [&](const DatabaseCommand::Wait& c) {
                      // Takes the id and time-out separately because create_database runs the same
                      // wait on an operation it has just started.
                      return wait_for_operation(api, c.operation, c.timeout_seconds);
                    },
                    [&](const DatabaseCommand::Import& c) { return import_file(api, c.options); },
                },
                db.action);
          },
          [&](const TokenCommand& tokens) {
            return std::visit(
                Overloaded{
                    [&](const TokenCommand::List& c) { return list_tokens(api, c); },
                    [&](const TokenCommand::Create& c) { return create_token(api, c); },
                    [&](const TokenCommand::Revoke& c) { return revoke_token(api, c); },
                },
                tokens.action);
          },
          [&](const ImportCommand& imports) {
            return std::visit(
                Overloaded{
                    [&](const ImportCommand::List& c) { return list_imports(api, c); },
                    [&](const ImportCommand::Status& c) { return import_status(api, c); },
                    [&](const ImportCommand::Resume& c) { return resume_import(api, c); },
                    [&](const ImportCommand::Activate& c) { return activate_import(api, c); },
                    [&](const ImportCommand::Cancel& c) { return cancel_import(api, c); },
                },
                imports.action);
          },
      },
      command);
}

}  // namespace astrovane
