#include "main/run.hpp"

#include <iostream>

#include "cli/command_line.hpp"
#include "commands/commands.hpp"
#include "core/validators.hpp"
#include "core/wipe.hpp"
#include "main/render.hpp"
#include "main/token_source.hpp"
#include "platform/environment.hpp"

namespace astrovane {
namespace {

// Everything between parsing and printing; each check runs before anything that could touch the
// network, and the first failure ends the run.
Result<Json> perform(const Cli& cli) {
  // A workspace must be chosen before anything else is judged.
  if (!cli.workspace) {
    return fail(Code::Argument, "Select --workspace or set ASTROVANE_WORKSPACE_ID");
  }
  // The origin is checked before the token is read, so a wrong endpoint never prompts.
  if (auto checked = origin(cli.endpoint, cli.allow_local_http); !checked) {
    return fail(checked.error());
  }
  // The token, from exactly one source.
  auto token = credential(cli);
  if (!token) return fail(token.error());
  // The client; from here on the token lives only in its authorization line.
  SteadyClock clock;
  auto api = Api::create(cli.endpoint, *cli.workspace, std::move(*token), cli.allow_local_http,
                         clock, std::cerr);
  // A short text is moved by copying its bytes, which stay in the source's own buffer.
  secure_wipe(token->data(), token->capacity());
  if (!api) return fail(api.error());
  // The command itself; the client and its token are released when it returns.
  return run_command(*api, cli.command);
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  // Parse; help, version and rejections end the run with the parser's own output.
  ParseOutcome parsed = parse_command_line(args, environment_variable, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Cli& cli = std::get<Cli>(parsed);
  // Perform the command and print its one document.
  return render(perform(cli), cli.json, std::cout, std::cerr);
}

}  // namespace astrovane
