/*
 * Gathers the steps that several route handlers share: finding rows by id, reading request bodies
 * and query parameters, and testing whether a new database may be made. The steps that can fail
 * return an Outcome, so a handler that wraps them in TRY stops at the first refusal and answers
 * with it. A lookup keeps two failures apart: a catalogue error turns into a 500 through Refusal's
 * converting constructor, while a missing row is a 404.
 */
#include <cstring>

#include "api/service.hpp"
#include "core/ascii.hpp"
#include "core/try.hpp"
#include "core/validators.hpp"

namespace astrovane::local {

Outcome<DatabaseRow> find_database(Catalogue::Session& catalogue, const Uuid& id) {
  TRY_ASSIGN(auto row, catalogue.database(id));
  if (!row) return refuse(404, "database_not_found");
  return *row;
}

Outcome<ImportRow> find_import(Catalogue::Session& catalogue, const Uuid& id) {
  TRY_ASSIGN(auto row, catalogue.import(id));
  if (!row) return refuse(404, "import_not_found");
  return *row;
}

tl::unexpected<Refusal> refuse_state(int status, const char* code, const ImportRow& row) {
  auto refusal = refuse(status, code);
  refusal.value().detail["status"] = row.status;
  return refusal;
}

Outcome<Json> json_body(const HttpRequest& request) {
  // The size is tested before parsing, so an oversized body costs no parse. Valid JSON that isn't
  // an object, such as an array, is refused below, which lets callers look up members straight
  // away.
  if (request.body.size() > kJsonBodyLimit) return refuse(413, "body_too_large");
  Json body = parse_json(request.body);
  if (!body.is_object()) return refuse(400, "invalid_json");
  return body;
}

Outcome<std::string> string_member(const Json& body, const char* name) {
  const Json* value = member(body, name);
  if (value == nullptr || !value->is_string()) return refuse_field(name);
  return value->get<std::string>();
}

Outcome<std::int64_t> query_number(const HttpRequest& request, const char* name,
                                   std::int64_t fallback, std::int64_t min, std::int64_t max) {
  // The fallback is returned as given, without a range check. A value that is present must lie
  // within min and max, both included, and is refused, not clamped: page_size=101 against 1 to 100
  // gives a 422.
  if (!request.has_param(name)) return fallback;
  const auto value = plain_decimal(request.param(name), 12);
  if (!value || static_cast<std::int64_t>(*value) < min ||
      static_cast<std::int64_t>(*value) > max) {
    return refuse_field(name);
  }
  return static_cast<std::int64_t>(*value);
}

Outcome<std::optional<std::string>> query_text(const HttpRequest& request, const char* name,
                                               std::size_t max_bytes) {
  if (!request.has_param(name)) return std::optional<std::string>();
  std::string text = request.param(name);
  // The qualified name is needed because the local string hides the function of the same name.
  if (!is_utf8(text) || !astrovane::text(text, max_bytes)) return refuse_field(name);
  return std::optional<std::string>(std::move(text));
}

// Members are checked in the order name, region, engine, and the refusal names the first that
// fails.
Outcome<NewDatabase> new_database(const Json& body) {
  NewDatabase declared;
  TRY_ASSIGN(declared.name, string_member(body, "name"));
  if (!database_name(declared.name)) return refuse_field("name");
  TRY_ASSIGN(declared.region_id, string_member(body, "region_id"));
  // A new database needs a region listed in kRegions; the filter in list_databases asks only
  // region().
  if (!region(declared.region_id) || !is_region(declared.region_id)) {
    return refuse_field("region_id");
  }
  TRY_ASSIGN(declared.engine, string_member(body, "engine"));
  if (!is_engine(declared.engine)) return refuse_field("engine");
  return declared;
}

Outcome<void> room_for_database(Service& service, Catalogue::Session& catalogue,
                                const std::string& name) {
  // The name comes before the quota, so a taken name is reported as such even when the workspace
  // is full. With a limit of 3, a third database passes (2 in use) and a fourth is refused.
  TRY_ASSIGN(auto taken, catalogue.name_taken(name));
  if (taken) return refuse(409, "database_name_taken");
  TRY_ASSIGN(auto used, catalogue.live_databases());
  if (used >= service.settings.max_databases) return refuse(409, "database_quota_reached");
  return {};
}

bool is_region(const std::string& value) {
  for (const char* region : kRegions) {
    if (value == region) return true;
  }
  return false;
}

bool is_engine(const std::string& value) {
  for (const char* engine : kEngines) {
    if (value == engine) return true;
  }
  return false;
}

}  // namespace astrovane::local
