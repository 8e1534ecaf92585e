/*
 * Routes a parsed command to the function that carries it out and hands back that function's
 * result. The outer visit picks the command group, and database and token commands need a second
 * visit on their nested action. Import and wait run as members of Api, while the other commands
 * are free functions that receive it.
 */
#include <variant>

#include "lib/api.hpp"
#include "lib/commands.hpp"

namespace astrovane {
namespace {

// Merges the lambdas into one overload set; without the using declaration, a call would be
// ambiguous between the bases.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Deduces the base types from the braced lambdas, whose closure types have no name to spell out.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace

// Every command of the program, each to its handler. The handlers check their
// values before their first request, send one request at a time and pass a
// received Failure on unchanged.
Result<Json> Api::run(const Command& command) {
  // Each lambda must return the same type, and an alternative that no lambda accepts stops
  // compilation.
  return std::visit(
      Overloaded{
          [&](const WorkspaceCommand&) { return show_workspace(*this); },
          [&](const DatabaseCommand& db) {
            return std::visit(
                Overloaded{
                    [&](const DatabaseCommand::Import& c) { return import_file(c.options); },
                    [&](const DatabaseCommand::List& c) { return list_databases(*this, c); },
                    [&](const DatabaseCommand::Get& c) { return get_database(*this, c); },
                    [&](const DatabaseCommand::Connection& c) {
                      return database_connection(*this, c);
                    },
                    [&](const DatabaseCommand::Create& c) { return create_database(*this, c); },
                    [&](const DatabaseCommand::Wait& c) {
                      return wait(c.operation, c.timeout_seconds);
                    },
                },
                db.action);
          },
          [&](const TokenCommand& tokens) {
            // A TokenCommand holding Revoke, for example, reaches revoke_credential here.
            return std::visit(
                Overloaded{
                    [&](const TokenCommand::List& c) { return list_credentials(*this, c); },
                    [&](const TokenCommand::Create& c) { return issue_credential(*this, c); },
                    [&](const TokenCommand::Revoke& c) { return revoke_credential(*this, c); },
                },
                tokens.action);
          },
          [&](const ImportCommand& imports) { return import_command(imports); },
      },
      command);
}

}  // namespace astrovane
