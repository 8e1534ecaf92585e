// The workspace document, databases and their provisioning operations.

#include <cmath>

#include "api/records.hpp"
#include "api/service.hpp"
#include "core/try.hpp"
#include "core/upload_limits.hpp"
#include "core/validators.hpp"
#include "load/worker.hpp"
#include "state/crypto.hpp"

namespace astrovane::local {
namespace {

// Shared by create_database and replay_database, so a repeated answer has the same members as the
// first.
Json creation_answer(Service& service, const DatabaseRow& database, const OperationRow& operation) {
  Json body = database_json(database, service.dirs);
  body["operation_id"] = operation.id.str();
  return body;
}

}  // namespace

Outcome<Reply> get_workspace(Service& service, const Call& call) {
  // This is the same count that room_for_database compares with max_databases, so the quota shown
  // here matches the one enforced on creation.
  TRY_ASSIGN(const auto used, call.catalogue.live_databases());
  Json regions = Json::array();
  for (const char* region : kRegions) {
    regions.push_back({{"id", region}, {"name", std::string("This machine (") + region + ")"}});
  }
  return Reply::json(
      200, {
               {"id", service.workspace.str()},
               {"name", "astrovane-local"},
               {"engines", Json(kEngines)},
               {"regions", regions},
               {"scopes",
                {"workspace:read", "databases:read", "databases:write", "credentials:write",
                 "imports:write"}},
               {"quotas",
                {
                    {"databases", {{"limit", service.settings.max_databases}, {"used", used}}},
                    {"credentials_per_database", {{"limit", service.settings.max_credentials}}},
                    {"upload_bytes_max", kMaxUploadBytes},
                    {"chunk_max_bytes", service.settings.chunk_max_bytes},
                }},
           });
}

Outcome<Reply> list_databases(Service& service, const Call& call) {
  DatabaseFilter filter;
  // Pages count from 1. An absent filter below stays an empty optional, while a malformed one ends
  // the request with a 422 naming the parameter.
  TRY_ASSIGN(auto page, query_number(call.http, "page", 1, 1, 100000));
  TRY_ASSIGN(auto page_size, query_number(call.http, "page_size", 25, 1, 100));
  filter.page = page;
  filter.page_size = page_size;
  TRY_ASSIGN(auto q, query_text(call.http, "q", 200));
  filter.q = q;
  TRY_ASSIGN(auto engine, query_text(call.http, "engine", 40));
  // An engine outside kEngines is refused, so a misspelt one doesn't pass for an empty result.
  if (engine && !is_engine(*engine)) return refuse_field("engine");
  filter.engine = engine;
  TRY_ASSIGN(auto region_id, query_text(call.http, "region_id", 40));
  if (region_id && !region(*region_id)) return refuse_field("region_id");
  filter.region_id = region_id;
  // Checked only as text of limited length, not against the known statuses; the catalogue receives
  // it as given.
  TRY_ASSIGN(auto status, query_text(call.http, "status", 40));
  filter.status = status;

  TRY_ASSIGN(auto rows, call.catalogue.databases(filter));
  Json items = Json::array();
  for (const auto& row : rows.items) items.push_back(database_json(row, service.dirs));
  return Reply::json(200, {{"items", items},
                           {"page", filter.page},
                           {"page_size", filter.page_size},
                           {"total", rows.total}});
}

Outcome<Reply> get_database(Service& service, const Call& call) {
  TRY_ASSIGN(auto row, find_database(call.catalogue, call.ids.at(0)));
  return Reply::json(200, database_json(row, service.dirs));
}

Outcome<Reply> create_database(Service& service, const Call& call) {
  TRY_ASSIGN(auto body, json_body(call.http));
  TRY_ASSIGN(const NewDatabase declared, new_database(body));
  // Binds by position, so this list must follow the order of NewDatabase's members. Swapping two
  // of these strings would still compile, but would store them in the wrong fields.
  const auto& [name, region_id, engine] = declared;

  TRY(room_for_database(service, call.catalogue, name));

  const auto database_id = random_uuid();
  const auto operation_id = random_uuid();
  if (!database_id || !operation_id) return refuse(500, "random_failure");
  const std::int64_t now = now_ms();
  // Seconds become whole milliseconds by rounding: 1.5 gives 1500, while 0.0004 gives 0 and so
  // takes the path without delay below.
  const auto total =
      static_cast<std::int64_t>(std::llround(service.settings.provision_seconds * 1000));

  DatabaseRow database;
  database.id = *database_id;
  database.name = name;
  database.engine = engine;
  database.region_id = region_id;
  database.status = "provisioning";
  database.storage = "sqlite";
  database.created_at = database.updated_at = now;
  OperationRow operation;
  operation.id = *operation_id;
  operation.database_id = *database_id;
  operation.status = "queued";
  operation.created_at = operation.updated_at = now;
  // The operation is due to run after a third of the delay and to finish at its end. With a total
  // of 3000, that is now + 1000 and now + 3000.
  operation.running_at = now + total / 3;
  operation.done_at = now + total;
  // The file is made before either row is inserted, so if that fails the request ends with a 500
  // and no database is recorded as active without its file. With a longer total, no file is made
  // here and the rows go in as "provisioning" and "queued".
  if (total == 0) {
    // Provisioning without delay: the database is ready in the first answer.
    if (!create_database_file(service.dirs.database_file(database.id))) return storage_failure();
    database.status = "active";
    operation.status = "succeeded";
  }

  // Both rows belong together: replay_database treats a database without its operation as a
  // storage failure.
  TRY(call.catalogue.insert(database));
  TRY(call.catalogue.insert(operation));

  Reply reply = Reply::json(202, creation_answer(service, database, operation));
  reply.made = Reply::Made{"database", database.id};
  // Waking waits for the commit, because a worker woken sooner could look before the new rows are
  // visible and find nothing to do.
  reply.after_commit = [&worker = service.worker] { worker.wake(); };
  return reply;
}

// Builds the answer from the rows as they are now, so a database first reported as "provisioning"
// may read "active" here. The HTTP status comes from the caller.
Outcome<Reply> replay_database(Service& service, Catalogue::Session& catalogue, const Uuid& id,
                               int status) {
  TRY_ASSIGN(auto database, find_database(catalogue, id));
  TRY_ASSIGN(auto operation, catalogue.operation_of(id));
  // A 500 and not a 404, because the database was found and create_database inserts an operation
  // along with it.
  if (!operation) return storage_failure();
  return Reply::json(status, creation_answer(service, database, *operation));
}

Outcome<Reply> get_operation(Service&, const Call& call) {
  TRY_ASSIGN(auto row, call.catalogue.operation(call.ids.at(0)));
  if (!row) return refuse(404, "operation_not_found");
  return Reply::json(200, operation_json(*row));
}

}  // namespace astrovane::local
