/*
 * Declares the `tokens` command tree and turns the subcommand given into a TokenCommand. Parsing
 * writes option values into one shared TokenValues; afterwards the chosen subcommand's callback
 * copies its member into the caller's `command`.
 */
#include <memory>

#include "cli/command_groups.hpp"
#include "cli/options.hpp"

namespace astrovane {
namespace {

// Where the parser writes the values of each `tokens` subcommand. The
// subcommands' callbacks own it, so it lives exactly as long as the declaration.
struct TokenValues {
  TokenCommand::List list;
  TokenCommand::Create create;
  TokenCommand::Revoke revoke;
};

}  // namespace

// `command` is captured by reference and written only after the parse, so it must outlive this
// function and the parse.
CLI::App* declare_tokens(CLI::App& root, std::optional<TokenCommand>& command) {
  CLI::App* tokens = cli::add_command(
      root, "tokens", "Application credentials issued by this automation account only");
  cli::require_one_subcommand(*tokens);
  // The options keep references into this object after the function returns, so each callback
  // captures the pointer by value.
  auto values = std::make_shared<TokenValues>();

  CLI::App* list = cli::add_command(*tokens, "list");
  cli::required(cli::add_uuid(*list, "<DATABASE>", values->list.database));
  // The copy is made when the callback runs; at declaration the sinks hold no parsed values yet.
  cli::on_chosen(*list, [values, &command] { command = TokenCommand{values->list}; });

  CLI::App* create = cli::add_command(*tokens, "create");
  cli::required(cli::add_uuid(*create, "<DATABASE>", values->create.database));
  cli::required(cli::add_text(*create, "--name", values->create.name));
  cli::add_permission(*create, "--permission", values->create.permission);
  // Optional, with inclusive bounds: 1 and 365 pass, 0 and 366 stop the parse. The database's
  // engine is not checked here.
  cli::add_u32(*create, "--expires-in-days", values->create.expires_in_days, 1, 365,
               "libSQL application-token expiry; omit for Native");
  cli::required(cli::add_text(*create, "--idempotency-key", values->create.idempotency_key));
  // A required switch makes consent explicit: without it the parse fails and `command` is not set.
  cli::required(cli::add_switch(
      *create, "--secret-stdout", values->create.secret_stdout,
      "Explicitly permit the one-time SQL secret in stdout; never send this output to CI logs"));
  cli::on_chosen(*create, [values, &command] { command = TokenCommand{values->create}; });

  CLI::App* revoke = cli::add_command(*tokens, "revoke");
  cli::required(cli::add_uuid(*revoke, "<DATABASE>", values->revoke.database));
  cli::required(cli::add_uuid(*revoke, "<TOKEN>", values->revoke.token));
  cli::required(cli::add_switch(*revoke, "--yes", values->revoke.yes,
                                "Confirm revocation of this application credential"));
  cli::on_chosen(*revoke, [values, &command] { command = TokenCommand{values->revoke}; });

  return tokens;
}

}  // namespace astrovane
