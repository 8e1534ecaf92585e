#include <string>

#include "commands/commands.hpp"
#include "core/validators.hpp"

namespace astrovane {
namespace {

constexpr const char* kSecretStdoutMessage =
    "Explicit --secret-stdout is required before issuing a SQL credential";
constexpr const char* kConfirmRevokeMessage =
    "Use --yes to confirm application credential revocation";

std::string tokens_path(const Uuid& database) {
  return "/databases/" + database.str() + "/tokens";
}

}  // namespace

Result<Json> list_tokens(Api& api, const TokenCommand::List& command) {
  // Ordinary decoding refuses any answer with a secret-bearing member, so a
  // listing can never print a secret.
  Call call;
  call.method = Method::Get;
  call.path = tokens_path(command.database);
  return api.request(call);
}

Result<Json> create_token(Api& api, const TokenCommand::Create& command) {
  // The opt-in comes before every other check: whatever built the command,
  // no secret is asked for without it.
  if (!command.secret_stdout) return fail(Code::Argument, kSecretStdoutMessage);
  if (auto checked = text(command.name, 100); !checked) return fail(checked.error());
  if (auto checked = idempotency(command.idempotency_key); !checked) return fail(checked.error());

  Json body = Json::object();
  body["name"] = command.name;
  body["permission"] = permission_name(command.permission);
  if (command.expires_in_days) body["expires_in_days"] = *command.expires_in_days;

  Call call;
  call.method = Method::Post;
  call.path = tokens_path(command.database);
  call.body = std::move(body);
  call.idempotency_key = command.idempotency_key;
  // The answer is cut down to the issuance members; the secret lives only in
  // the returned result, which is printed once and kept nowhere.
  call.credential_issuance = true;
  return api.request(call);
}

Result<Json> revoke_token(Api& api, const TokenCommand::Revoke& command) {
  if (!command.yes) return fail(Code::Argument, kConfirmRevokeMessage);
  Call call;
  call.method = Method::Delete;
  call.path = tokens_path(command.database) + "/" + command.token.str();
  return api.request(call);
}

}  // namespace astrovane
