#include <string>

#include "commands/commands.hpp"
#include "core/validators.hpp"

namespace astrovane {
namespace {

constexpr const char* kNoOperationMessage =
    "Database creation returned no operation ID; inspect before retrying";

std::string database_path(const Uuid& id) {
  return "/databases/" + id.str();
}

}  // namespace

Result<Json> list_databases(Api& api, const DatabaseCommand::List& command) {
  Call call;
  call.method = Method::Get;
  call.path = "/databases";
  // Paging is always sent, defaults included; each filter only when given,
  // in this order, and checked before anything is sent.
  call.query.emplace_back("page", std::to_string(command.page));
  call.query.emplace_back("page_size", std::to_string(command.page_size));
  if (command.search) {
    if (auto checked = text(*command.search, 200); !checked) return fail(checked.error());
    call.query.emplace_back("q", *command.search);
  }
  if (command.engine) {
    call.query.emplace_back("engine", engine_name(*command.engine));
  }
  if (command.region) {
    if (auto checked = region(*command.region); !checked) return fail(checked.error());
    call.query.emplace_back("region_id", *command.region);
  }
  if (command.status) {
    if (auto checked = text(*command.status, 40); !checked) return fail(checked.error());
    call.query.emplace_back("status", *command.status);
  }
  return api.request(call);
}

Result<Json> get_database(Api& api, const DatabaseCommand::Get& command) {
  Call call;
  call.method = Method::Get;
  call.path = database_path(command.id);
  return api.request(call);
}

Result<Json> database_connection(Api& api, const DatabaseCommand::Connection& command) {
  Call call;
  call.method = Method::Get;
  call.path = database_path(command.id);
  auto record = api.request(call);
  if (!record) return record;
  // Only these four members reach the output, whatever else the record holds.
  Json result = Json::object();
  for (const char* name : {"connection", "engine", "id", "status"}) {
    const Json* value = member(*record, name);
    result[name] = value ? *value : Json(nullptr);
  }
  return result;
}

Result<Json> create_database(Api& api, const DatabaseCommand::Create& command) {
  if (auto checked = database_name(command.name); !checked) return fail(checked.error());
  if (auto checked = region(command.region); !checked) return fail(checked.error());
  if (auto checked = idempotency(command.idempotency_key); !checked) return fail(checked.error());

  // The key is the user's and never made up here: after an uncertain outcome
  // the same command with the same key and values is safe to repeat.
  Call call;
  call.method = Method::Post;
  call.path = "/databases";
  call.body = Json{{"engine", engine_name(command.engine)},
                   {"name", command.name},
                   {"region_id", command.region}};
  call.idempotency_key = command.idempotency_key;
  auto database = api.request(call);
  if (!database || !command.wait) return database;

  // The database may already be provisioning, so a missing operation id is
  // reported as a mutation that may have taken effect.
  const Json* operation_id = member(*database, "operation_id");
  std::optional<Uuid> operation;
  if (operation_id && operation_id->is_string()) {
    operation = Uuid::parse(operation_id->get_ref<const std::string&>());
  }
  if (!operation) {
    return fail(Failure(Code::BadResponse, kNoOperationMessage).with_mutation(true));
  }
  // From here on the operation's id is the one handle that lets the user take
  // up the wait again (db wait), so every failure names it.
  auto finished = wait_for_operation(api, *operation, command.timeout_seconds);
  if (!finished) {
    Failure failure = finished.error();
    failure.operation_id = *operation;
    return fail(failure);
  }
  Json result = Json::object();
  result["database"] = std::move(*database);
  result["operation"] = std::move(*finished);
  return result;
}

}  // namespace astrovane
