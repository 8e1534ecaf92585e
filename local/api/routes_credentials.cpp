// Application credentials: SQL access to one database. The secret exists only
// in the answer to its issuance; the catalogue keeps its SHA-256.

#include <openssl/crypto.h>

#include "api/records.hpp"
#include "api/service.hpp"
#include "core/try.hpp"
#include "core/validators.hpp"
#include "state/crypto.hpp"

namespace astrovane::local {
namespace {

// Kept in 64 bits because the longest lifetime, 365 days, is 31,536,000,000 ms and would overflow
// a 32-bit integer.
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

bool is_permission(const std::string& value) {
  return value == "read" || value == "write" || value == "full";
}

}  // namespace

Outcome<Reply> list_credentials(Service& service, const Call& call) {
  const Uuid& database = call.ids.at(0);
  // The row itself isn't used: the lookup makes an unknown database answer 404 instead of an empty
  // list.
  TRY(find_database(call.catalogue, database));
  TRY_ASSIGN(auto rows, call.catalogue.credentials_of(database, service.settings.max_credentials));
  // One reading of the clock serves the whole list, so every row is judged expired or not at the
  // same instant.
  const std::int64_t now = now_ms();
  Json items = Json::array();
  for (const auto& row : rows) items.push_back(credential_json(row, now));
  const auto total = static_cast<std::int64_t>(items.size());
  return Reply::json(200, {{"database_id", database.str()}, {"items", items}, {"total", total}});
}

Outcome<Reply> create_credential(Service& service, const Call& call) {
  const Uuid& database_id = call.ids.at(0);
  TRY_ASSIGN(auto body, json_body(call.http));
  TRY_ASSIGN(auto name, string_member(body, "name"));
  if (!text(name, 100)) return refuse_field("name");
  std::string permission = "read";
  // Only an absent member means "read"; one that is present but not a string is refused.
  if (member(body, "permission") != nullptr) {
    TRY_ASSIGN(auto given, string_member(body, "permission"));
    if (!is_permission(given)) return refuse_field("permission");
    permission = given;
  }
  std::optional<std::int64_t> expires_in_days;
  // Absent and null both mean no expiry. Otherwise the range is 1 to 365, so 0 and 366 are
  // refused.
  if (const Json* days = member(body, "expires_in_days"); days != nullptr && !days->is_null()) {
    const auto value = as_unsigned(*days);
    if (!value || *value < 1 || *value > 365) return refuse_field("expires_in_days");
    expires_in_days = static_cast<std::int64_t>(*value);
  }

  TRY_ASSIGN(auto database, find_database(call.catalogue, database_id));
  if (database.status != "active") return refuse(409, "database_not_active");
  TRY_ASSIGN(auto live, call.catalogue.live_credentials(database_id));
  if (live >= service.settings.max_credentials) return refuse(409, "credential_quota_reached");

  const auto id = random_uuid();
  auto secret = random_secret();
  if (!id || !secret) return refuse(500, "random_failure");
  CredentialRow row;
  row.id = *id;
  row.database_id = database_id;
  row.name = name;
  row.permission = permission;
  row.secret_sha256 = sha256_hex(*secret);
  row.created_at = now_ms();
  // For 30 days this adds 2,592,000,000 ms to the creation time.
  if (expires_in_days) row.expires_at = row.created_at + *expires_in_days * kDayMs;
  // An empty digest means hashing failed. It has to be caught before the insert, or a credential
  // would be stored without a usable digest.
  if (row.secret_sha256.empty()) return refuse(500, "digest_failure");
  TRY(call.catalogue.insert(row));

  // Passing the creation time as "now" makes the state "active", since an expiry lies at least one
  // day later.
  Json answer = credential_json(row, row.created_at);
  answer["token"] = *secret;
  answer["shown_once"] = true;
  // Must follow the copy into the answer. It wipes this string only; the answer still carries its
  // own copy of the secret.
  OPENSSL_cleanse(secret->data(), secret->size());
  Reply reply = Reply::json(201, std::move(answer));
  reply.made = Reply::Made{"credential", row.id};
  return reply;
}

// Answers for a credential issued earlier. Its secret can't be repeated, as only the digest was
// kept, so the caller gets the id, with which it can revoke that credential and issue another.
Outcome<Reply> replay_credential(const Uuid& credential) {
  Json detail = {{"code", "credential_secret_already_issued"}, {"credential_id", credential.str()}};
  return Reply::json(409, {{"detail", detail}});
}

Outcome<Reply> revoke_credential(Service&, const Call& call) {
  const Uuid& database_id = call.ids.at(0);
  TRY(find_database(call.catalogue, database_id));
  TRY_ASSIGN(auto row, call.catalogue.credential(call.ids.at(1)));
  // A credential that belongs to another database gets the same 404 as one that doesn't exist.
  if (!row || row->database_id != database_id) return refuse(404, "credential_not_found");
  // Revoking twice is harmless: the first revocation time stays and the answer is again 204.
  if (!row->revoked_at) {
    row->revoked_at = now_ms();
    TRY(call.catalogue.update(*row));
  }
  Reply reply;
  reply.status = 204;
  return reply;
}

}  // namespace astrovane::local
