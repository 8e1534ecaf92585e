// astrovane-local's API over plain HTTP: start-up, authentication, the
// workspace, databases, credentials, imports with their upload protocol and
// verification, idempotency, injected faults, bounds and restarts.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/import_files.hpp"
#include "support/local_fixtures.hpp"
#include "support/local_service.hpp"
#include "support/process.hpp"
#include "support/require.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

// Each row must end the service before it serves. The statuses keep two kinds of refusal apart: 1
// for a missing or malformed token or workspace in the environment, 2 for an argument out of
// range. The last row asks for one byte more than 4 MiB (4 * 1024 * 1024 = 4194304).
TEST(LocalService, RefusesToStartWithoutAValidTokenOrOffLoopback) {
  const std::string binary = test::local_binary();
  // The first 79 characters of the token, so the second row fails on the token's form and not
  // because it is missing.
  const std::string near_token = std::string(kLocalToken).substr(0, 79);
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, {"--port", "0"}, 1},
      {{{"ASTROVANE_MANAGEMENT_TOKEN", near_token}}, {"--port", "0"}, 1},
      {{{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken}, {"ASTROVANE_WORKSPACE_ID", "not-a-uuid"}},
       {"--port", "0"},
       1},
      {{{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken}}, {"--bind", "0.0.0.0"}, 2},
      {{{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken}}, {"--chunk-max-bytes", "4194305"}, 2},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.env = c.env;
    const auto result = run_process(binary, c.args, options);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, "");
    // The cut token is a prefix of the full one, so this one search also catches the full token
    // being echoed in an error message.
    EXPECT_EQ(result.err.find(near_token), std::string::npos);
  }
}

TEST(LocalService, AnswersOnlyItsTokenAndItsWorkspace) {
  const std::string workspace = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // The workspace goes in as upper-case hex without hyphens and must come out in the hyphenated
  // lower-case form, which is also the form that the request paths use.
  LocalService service(fast(), {{"ASTROVANE_WORKSPACE_ID", "1B4E28BA2FA141D2883F0016D3CCA427"}});
  REQUIRE_STARTED(service);
  EXPECT_EQ(service.workspace(), workspace);
  LocalApi api(service);

  Answer ok = api.get("");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["id"], workspace);
  // Two plain strings make a JSON array, not an object, and arrays compare in order, so a change
  // in the order of the engines fails here too.
  EXPECT_EQ(ok.body["engines"], Json({"libsql", "zarid-iviz"}));
  EXPECT_FALSE(ok.body["regions"].empty());
  EXPECT_TRUE(ok.body["quotas"].is_object());

  // This shares 79 characters with the real token, so a comparison that stopped early would let it
  // through.
  const std::string other_token = std::string(kLocalToken).substr(0, 79) + "q";
  // Besides the empty header and the other token, the rows cover one extra character at the end,
  // the scheme in lower case and the bare token without a scheme. The scheme is thus matched by
  // case, and the token must match in full.
  for (const std::string& authorization :
       {std::string(""), "Bearer " + other_token, std::string("Bearer ") + kLocalToken + "x",
        std::string("bearer ") + kLocalToken, std::string(kLocalToken)}) {
    api.authorization = authorization;
    EXPECT_EQ(api.get("").status, 401) << authorization;
  }
  // The loop left a refused header behind; without this reset the requests below would get 401 and
  // never reach the routing they are meant to check.
  api.authorization = std::string("Bearer ") + kLocalToken;

  // An unknown path or malformed id answers 404, while a known path with a method it does not
  // offer answers 405. The trailing slash in "/databases/" makes it a different, unknown path.
  LocalApi::Headers none;
  for (const auto& [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/databases/not-a-uuid", 404},
           {"GET", "/nothing", 404},
           {"GET", "/databases/", 404},
           {"PATCH", "/databases", 405},
           {"DELETE", "/imports", 405},
       }) {
    EXPECT_EQ(api.request(method, path, none).status, status) << method << " " << path;
  }

  // Another workspace, and paths outside the API, are unknown even with the token.
  httplib::Client raw("127.0.0.1", service.port());
  // LocalApi takes paths relative to the workspace, so paths outside it need a plain client that
  // sends the same header itself.
  const httplib::Headers auth = {{"Authorization", api.authorization}};
  for (const std::string path :
       {"/api/automation/v1/workspaces/2b4e28ba-2fa1-41d2-883f-0016d3cca427",
        "/api/automation/v1/workspaces/", "/api/automation/v1/workspaces", "/"}) {
    auto result = raw.Get(path.c_str(), auth);
    // A failed connection gives a result that holds no response, so this has to stop the test
    // before the status is read through it.
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
  }
}

TEST(LocalService, ProvisionsDatabasesThroughTheirOperation) {
  // The 1.5 seconds are the window in which the database can be seen unfinished. Everything up to
  // the refused token request relies on it, so slow steps must not be put before the wait.
  LocalService service({"--provision-seconds", "1.5", "--phase-seconds", "0"});
  REQUIRE_STARTED(service);
  LocalApi api(service);

  Answer created = api.post(
      "/databases", {{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}}, key("a"));
  ASSERT_EQ(created.status, 202) << created.body.dump();
  EXPECT_EQ(created.body["status"], "provisioning");
  EXPECT_TRUE(created.body["connection"].is_null());
  const std::string id = created.body["id"];
  const std::string operation = created.body["operation_id"];
  // The operation may be picked up at any moment, so both unfinished states are accepted here;
  // only the end state below is exact.
  Answer first = api.get("/operations/" + operation);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.body["status"] == "queued" || first.body["status"] == "running");
  // A credential cannot be issued before the database is active. The refusal is a 409 with its own
  // code, so a client can tell that waiting will help.
  Answer early = api.post("/databases/" + id + "/tokens", {{"name", "app"}}, key("early"));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["detail"]["code"], "database_not_active");
  // The predicate ends the wait on whatever is not queued or running, failures included. A missing
  // status reads as "" and ends it too, and the comparison with "succeeded" then fails.
  EXPECT_EQ(api.wait_for("/operations/" + operation,
                         [](const Json& op) {
                           return op.value("status", "") != "queued" &&
                                  op.value("status", "") != "running";
                         })
                .body["status"],
            "succeeded");

  Answer active = api.get("/databases/" + id);
  ASSERT_EQ(active.body["status"], "active");
  EXPECT_EQ(active.body["connection"]["kind"], "sqlite");
  const std::string path = active.body["connection"]["path"];
  // rfind with position 0 can only match at the start, so this checks that the path lies inside
  // the service's data directory.
  EXPECT_EQ(path.rfind(service.data() + "/", 0), 0u) << path;
  // A schema count of 0 shows that the file opens as a SQLite database and that provisioning put
  // no tables into it.
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM sqlite_schema"), "0");

  // This second database differs from the first in name, region and engine, so each single filter
  // below can pick out exactly one of the two. Nothing waits for it to become active.
  ASSERT_EQ(
      api.post("/databases",
               {{"name", "archive"}, {"region_id", "local-2"}, {"engine", "zarid-iviz"}}, key("b"))
          .status,
      202);
  // The text search ignores case, as ARCH finds "archive". Filters are combined: asking for
  // provisioning and "shop" finds nothing, because shop is already active and archive has another
  // name. A page past the end is an empty list with 200, not an error.
  struct Query {
    std::string query;
    std::size_t items;
  } queries[] = {
      {"", 2},
      {"?q=ARCH", 1},
      {"?engine=zarid-iviz", 1},
      {"?region_id=local-1", 1},
      {"?status=provisioning&q=shop", 0},
      {"?page=2&page_size=1", 1},
      {"?page=3&page_size=1", 0},
  };
  for (const auto& q : queries) {
    Answer list = api.get("/databases" + q.query);
    ASSERT_EQ(list.status, 200) << q.query;
    EXPECT_EQ(list.body["items"].size(), q.items) << q.query;
  }
  // The total counts every match and not just the page, so it stays 2 while the page holds one
  // item.
  EXPECT_EQ(api.get("/databases?page_size=1").body["total"], 2);
  // Bad query values are refused rather than ignored or clamped: pages count from 1, and a page
  // size of 101 is too large. The last row decodes to a control character.
  for (const char* bad : {"?page=0", "?page_size=101", "?page=x", "?engine=mysql",
                          "?region_id=Local_1", "?status=%01"}) {
    EXPECT_EQ(api.get(std::string("/databases") + bad).status, 422) << bad;
  }

  // Refused creations change nothing.
  struct Bad {
    Json body;
    int status;
    // Null marks the row whose refusal is a conflict with an existing name rather than a fault in
    // one member; its field is not checked.
    const char* field;
  } bad[] = {
      {{{"name", "Bad_Name"}, {"region_id", "local-1"}, {"engine", "libsql"}}, 422, "name"},
      {{{"name", "ok-name"}, {"region_id", "mars-1"}, {"engine", "libsql"}}, 422, "region_id"},
      {{{"name", "ok-name"}, {"region_id", "local-1"}, {"engine", "native"}}, 422, "engine"},
      {{{"name", "ok-name"}, {"region_id", "local-1"}}, 422, "engine"},
      {{{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}}, 409, nullptr},
  };
  int n = 0;
  for (const auto& b : bad) {
    // The counter gives each row its own key, bad-0 to bad-4. With a shared key a row could be
    // answered as a reused key instead of for its body.
    Answer refused = api.post("/databases", b.body, key("bad-" + std::to_string(n++)));
    EXPECT_EQ(refused.status, b.status) << b.body.dump();
    if (b.field != nullptr) {
      EXPECT_EQ(refused.body["detail"]["field"], b.field);
    }
  }
  // Text that does not parse is a 400, whereas the rows above parse well and get 422 for their
  // values.
  EXPECT_EQ(api.request("POST", "/databases", {{"Idempotency-Key", key("json")}}, "{nope").status,
            400);
  EXPECT_EQ(api.get("/databases").body["total"], 2);
  EXPECT_EQ(api.get("/databases/" + id).status, 200);
  // The id is a well-formed UUID, so the 404 comes from the lookup and not from the check of its
  // form.
  EXPECT_EQ(api.get("/databases/00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(api.get("/operations/00000000-0000-4000-8000-000000000000").status, 404);
}

TEST(LocalService, ReplaysAnIdempotencyKeyAndRefusesItsReuse) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  Json body = {{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}};

  // This request binds the key to its route and content; the rest of the test sends that key again
  // with the same, a changed and an unrelated request.
  Answer first = api.post("/databases", body, key("same"));
  ASSERT_EQ(first.status, 202);
  // The same request in another member order and spacing is the same request.
  Answer again = api.request("POST", "/databases", {{"Idempotency-Key", key("same")}},
                             R"({ "region_id":"local-1", "engine":"libsql", "name":"shop" })");
  EXPECT_EQ(again.status, 202);
  // The same database id and operation id show that the answer was replayed; a second creation
  // would have produced new ones, or a conflict over the name.
  EXPECT_EQ(again.body["id"], first.body["id"]);
  EXPECT_EQ(again.body["operation_id"], first.body["operation_id"]);

  // The new name is free, so the 409 below can only come from the key.
  Json other = body;
  other["name"] = "shop-two";
  Answer reused = api.post("/databases", other, key("same"));
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(reused.body["detail"]["code"], "idempotency_key_reused");
  // Another route under the same key is another request too.
  EXPECT_EQ(api.post("/imports", import_body("shop", "x"), key("same")).status, 409);

  // A key that is empty, too short or starts with a hyphen is refused with 400 before anything is
  // created, though the body itself is valid. The total of 1 afterwards confirms it.
  EXPECT_EQ(api.post("/databases", other, "").status, 400);
  EXPECT_EQ(api.post("/databases", other, "short").status, 400);
  EXPECT_EQ(api.post("/databases", other, "-begins-with-hyphen").status, 400);
  EXPECT_EQ(api.get("/databases").body["total"], 1);
}

TEST(LocalService, ShowsACredentialSecretOnceAndKeepsOnlyItsDigest) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string database = new_database(api, "shop");
  const std::string tokens = "/databases/" + database + "/tokens";

  Json body = {{"name", "app"}, {"permission", "write"}, {"expires_in_days", 30}};
  Answer issued = api.post(tokens, body, key("issue"));
  ASSERT_EQ(issued.status, 201) << issued.body.dump();
  EXPECT_EQ(issued.body["shown_once"], true);
  EXPECT_EQ(issued.body["database_id"], database);
  EXPECT_EQ(issued.body["permission"], "write");
  EXPECT_TRUE(issued.body["expires_at"].is_string());
  const std::string secret = issued.body["token"];
  EXPECT_EQ(secret.rfind("avs_", 0), 0u);
  const std::string id = issued.body["id"];

  // The secret was shown once and is not kept, so a repeat cannot replay the first answer as other
  // routes do. It gets a conflict that names the credential, which lets a caller who lost the
  // secret revoke it and issue another.
  Answer replay = api.post(tokens, body, key("issue"));
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body["detail"]["code"], "credential_secret_already_issued");
  EXPECT_EQ(replay.body["detail"]["credential_id"], id);
  EXPECT_EQ(replay.body.dump().find(secret), std::string::npos);

  Answer list = api.get(tokens);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["status"], "active");
  EXPECT_FALSE(list.body["items"][0].contains("token"));
  // The missing member alone would not rule out the secret under another name, so the whole
  // listing is searched as text.
  EXPECT_EQ(list.body.dump().find(secret), std::string::npos);

  // Neither the catalogue nor anything else in the data directory holds it.
  for (const auto& entry : fs::recursive_directory_iterator(service.data())) {
    if (entry.is_regular_file()) {
      // The raw bytes of each file are searched, so the secret would be found in a database page
      // or a log as well as in plain text.
      EXPECT_EQ(file_text(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }

  for (const Json& bad :
       {Json{{"name", std::string(101, 'n')}}, Json{{"name", "app"}, {"permission", "admin"}},
        Json{{"name", "app"}, {"expires_in_days", 366}},
        Json{{"name", "app"}, {"expires_in_days", 1.5}}}) {
    // The key comes from the length of the body. The last two bodies are both 36 bytes long and so
    // share one; 422 for both means that a refused body does not bind its key.
    EXPECT_EQ(api.post(tokens, bad, key("bad-" + std::to_string(bad.dump().size()))).status, 422)
        << bad.dump();
  }

  // Revoking keeps the credential in the listing with a new status, and doing it again gives 204
  // once more. An unknown id is a 404, and so is a real id under another database's path, since
  // the lookup is confined to the database in the path.
  EXPECT_EQ(api.del(tokens + "/" + id).status, 204);
  EXPECT_EQ(api.get(tokens).body["items"][0]["status"], "revoked");
  EXPECT_EQ(api.del(tokens + "/" + id).status, 204);
  EXPECT_EQ(api.del(tokens + "/00000000-0000-4000-8000-000000000000").status, 404);
  const std::string other = new_database(api, "other");
  EXPECT_EQ(api.del("/databases/" + other + "/tokens/" + id).status, 404);
}

TEST(LocalService, KeepsTheCredentialsOfADatabaseWithinOneListing) {
  // 1000 is the most --max-credentials may be; 1001 is refused at start.
  EXPECT_FALSE(LocalService(fast({"--max-credentials", "1001"})).ok());
  LocalService service(fast({"--max-credentials", "3"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string database = new_database(api, "shop");
  const std::string tokens = "/databases/" + database + "/tokens";
  EXPECT_EQ(api.get("").body["quotas"]["credentials_per_database"]["limit"], 3);

  // The longest a listed credential can be: a name of 100 bytes that each
  // take two in JSON, an expiry and a revocation.
  const std::string longest(100, '"');
  // The suffix makes the idempotency key unique per call, while the permission and expiry stay the
  // same so that listed items have comparable lengths.
  const auto issue = [&](const std::string& name, const std::string& suffix) {
    Json body = {{"name", name}, {"permission", "write"}, {"expires_in_days", 365}};
    return api.post(tokens, body, key("issue-" + suffix));
  };
  std::vector<std::string> names;
  // Each credential is revoked before the next is issued, so five can be made under a limit of 3.
  // Names are 95 quotes plus a two-character tag such as r0, which keeps them distinct for the
  // order check.
  for (int i = 0; i < 5; ++i) {
    const std::string name = longest.substr(0, 95) + "r" + std::to_string(i);
    Answer issued = issue(name, "revoked-" + std::to_string(i));
    ASSERT_EQ(issued.status, 201) << issued.body.dump();
    ASSERT_EQ(api.del(tokens + "/" + issued.body["id"].get<std::string>()).status, 204);
    names.push_back(name);
  }
  // These three fill the quota exactly, so the next request is the first one over it.
  for (int i = 0; i < 3; ++i) {
    const std::string name = longest.substr(0, 95) + "l" + std::to_string(i);
    ASSERT_EQ(issue(name, "live-" + std::to_string(i)).status, 201);
    names.push_back(name);
  }
  // A fourth live one is refused like a database past the workspace's quota;
  // the limit counts only credentials not revoked.
  Answer refused = issue("one too many", "over");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["detail"]["code"], "credential_quota_reached");

  // The listing: every live credential and the three revoked last, in the
  // order they were made.
  Answer list = api.get(tokens);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> listed;
  for (const Json& item : list.body["items"]) listed.push_back(item["name"]);
  // Names were made in the order r0 to r4, then l0 to l2. Skipping two leaves r2, r3, r4 and the
  // three live ones: six items, and the total matches them rather than the eight ever made.
  EXPECT_EQ(listed, std::vector<std::string>(names.begin() + 2, names.end()));
  EXPECT_EQ(list.body["total"], 6);

  // Every item here is as long as one can be (the name's last characters
  // aside), so the listing at the largest limit is 2000 of them.
  std::size_t longest_item = 0;
  for (const Json& item : list.body["items"]) {
    Json widest = item;
    // The full name of 100 quotes takes 200 bytes once escaped, a little more than the tagged
    // names. The 1 added below is for the comma between items.
    widest["name"] = longest;
    longest_item = std::max(longest_item, widest.dump().size() + 1);
  }
  // What remains of the listing once the items array is taken away: the other members and their
  // punctuation.
  const std::size_t envelope = list.body.dump().size() - list.body["items"].dump().size();
  // The largest limit allows 1000 live and 1000 revoked credentials, hence 2000 items. The bound
  // is 900 * 1024 = 921600 bytes, so an item may take at most about 460. A new or longer member in
  // a listed credential can break this.
  EXPECT_LT(2000 * longest_item + envelope, std::size_t{900} << 10) << longest_item;
}

TEST(LocalService, ImportsADumpThroughUploadVerificationAndActivation) {
  LocalService service(fast({"--chunk-max-bytes", "4096"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string dump = sample_dump(500);

  Answer created = api.post("/imports", import_body("books", dump), key("create"));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // A reference into the answer, not a copy; it stays valid because the answer is neither
  // reassigned nor moved in this test.
  Json& record = created.body;
  EXPECT_EQ(record["status"], "uploading");
  EXPECT_EQ(record["received_bytes"], 0);
  EXPECT_EQ(record["chunk_max_bytes"], 4096);
  EXPECT_EQ(record["expected_bytes"], dump.size());
  EXPECT_EQ(record["sha256"], sha256_of(dump));
  EXPECT_EQ(record["engine"], "libsql");
  EXPECT_EQ(record["format"], "sql-dump");
  EXPECT_EQ(record["name"], "books");
  EXPECT_EQ(record["database_status"], "pending");
  const std::string id = record["id"];
  const std::string database = record["database_id"];
  // Repeating the creation under its key returns the same import, which lets a client that lost
  // the first answer carry on.
  EXPECT_EQ(api.post("/imports", import_body("books", dump), key("create")).body["id"], id);

  std::uint64_t offset = 0;
  while (offset < dump.size()) {
    // substr stops at the end of the dump, so the last chunk may be shorter than 4096. The offset
    // advances by the real length and must match the service's own count after each chunk.
    const std::string chunk = dump.substr(offset, 4096);
    Answer ack = api.put_chunk(id, offset, chunk);
    ASSERT_EQ(ack.status, 200) << ack.body.dump();
    offset += chunk.size();
    EXPECT_EQ(ack.body["received_bytes"], offset);
  }
  Answer completed = api.post("/imports/" + id + "/complete", Json::object(), key("done"));
  ASSERT_EQ(completed.status, 200);
  // Completing only starts the verification, and the outcome has to be polled for. The repeat
  // under the same key still gets 200, although the upload is already closed.
  EXPECT_EQ(completed.body["status"], "verifying");
  EXPECT_EQ(completed.body["phase"], "verifying");
  EXPECT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done")).status, 200);

  Json verified = api.wait_for("/imports/" + id, is_final).body;
  EXPECT_EQ(verified["status"], "verified") << verified.dump();
  EXPECT_EQ(verified["database_status"], "verified");
  // Verified is not yet usable: the target has no connection until the import is activated. The
  // uploaded bytes are gone by then, as the empty uploads directory shows.
  EXPECT_EQ(api.get("/databases/" + database).body["connection"], nullptr);
  EXPECT_TRUE(fs::is_empty(service.data() + "/uploads"));

  // The confirmation is compared by case, so "Books" does not confirm "books", and the refusal
  // leaves the import ready for the correct attempt.
  Answer mismatch =
      api.post("/imports/" + id + "/activate", {{"confirm_name", "Books"}}, key("activate-1"));
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(mismatch.body["detail"]["code"], "confirm_name_mismatch");
  Answer activated =
      api.post("/imports/" + id + "/activate", {{"confirm_name", "books"}}, key("activate-2"));
  ASSERT_EQ(activated.status, 200);
  EXPECT_EQ(activated.body["status"], "activated");
  // The target is done: "ready" ends a client's wait at once.
  EXPECT_EQ(activated.body["database_status"], "ready");
  EXPECT_EQ(api.get("/imports/" + id).body["database_status"], "ready");
  // A new key makes this a second activation and not a replay, so it conflicts with the state
  // already reached.
  EXPECT_EQ(api.post("/imports/" + id + "/activate", {{"confirm_name", "books"}}, key("activate-3"))
                .status,
            409);

  Answer db = api.get("/databases/" + database);
  EXPECT_EQ(db.body["status"], "active");
  EXPECT_EQ(db.body["import_id"], id);
  const std::string path = db.body["connection"]["path"];
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM books"), "500");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM audit"), "10");
  // The semicolon lies inside a string literal; a loader that split the dump at every semicolon
  // would have broken this row.
  EXPECT_EQ(sqlite(path, "SELECT name FROM authors WHERE id = 1"), "Ada; Lovelace");
  EXPECT_EQ(api.get("/imports?page=1&page_size=10").body["total"], 1);
}

TEST(LocalService, RefusesDeclarationsAndChunksThatDoNotFit) {
  LocalService service(fast({"--chunk-max-bytes", "1024"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(40);

  // Each row spoils one member of an otherwise valid declaration, and the refusal must name that
  // member. The digest must have its full length, the file name must suit the format, and 12.0 is
  // refused as a size because it is not an integer in JSON.
  struct Declared {
    const char* member;
    Json value;
  } declared[] = {
      {"sha256", sha256_of(data).substr(1)},
      {"sha256",
       [&] {
         // Only the letters of the digest change, so the value is the same number in upper case.
         // It is refused all the same: digests are taken in lower case only.
         std::string upper = sha256_of(data);
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         return upper;
       }()},
      {"source_filename", "shop.kvd"},
      {"source_filename", "shop"},
      {"engine", "zarid-iviz"},
      {"format", "csv"},
      {"expected_bytes", 0},
      {"expected_bytes", 4294983681ULL},
      {"expected_bytes", 12.0},
      {"region_id", "local-9"},
      {"name", "9lives"},
  };
  int n = 0;
  for (const auto& d : declared) {
    // Each round starts from a fresh valid body, so no earlier row's bad value can cause the
    // refusal.
    Json body = import_body("shop", data);
    body[d.member] = d.value;
    Answer refused = api.post("/imports", body, key("declared-" + std::to_string(n++)));
    EXPECT_EQ(refused.status, 422) << body.dump();
    EXPECT_EQ(refused.body["detail"]["field"], d.member) << body.dump();
  }
  EXPECT_EQ(api.get("/imports").body["total"], 0);

  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  // This commits 1024 bytes. The refusals that follow are all judged against that offset, and none
  // may move it.
  ASSERT_EQ(api.put_chunk(id, 0, data.substr(0, 1024)).status, 200);

  // The dump must be longer than 2048 bytes: this chunk has to be full, and completing after it
  // must still be too early.
  const std::string next = data.substr(1024, 1024);
  Answer behind = api.put_chunk(id, 0, data.substr(0, 1024));
  EXPECT_EQ(behind.status, 409);
  EXPECT_EQ(behind.body["detail"]["code"], "upload_offset_mismatch");
  // The conflict carries the committed offset, so a client can go on from there without another
  // request. A chunk that starts beyond the offset is refused in the same way, so no gap can
  // arise.
  EXPECT_EQ(behind.body["detail"]["received_bytes"], 1024);
  EXPECT_EQ(api.put_chunk(id, 2048, next).status, 409);
  EXPECT_EQ(api.put_chunk(id, 1024, next, std::string("1023")).body["detail"]["code"],
            "chunk_length_mismatch");
  // The length must be plain digits; a leading plus sign is refused although many number parsers
  // would accept it.
  EXPECT_EQ(api.put_chunk(id, 1024, next, std::string("+1024")).body["detail"]["code"],
            "invalid_chunk_bytes");
  EXPECT_EQ(api.put_chunk(id, 1024, next, std::nullopt, sha256_of("other")).body["detail"]["code"],
            "chunk_checksum_mismatch");
  // 1025 bytes is one over this service's chunk limit, and the answer is 413 rather than one of
  // the mismatch codes.
  EXPECT_EQ(api.put_chunk(id, 1024, data.substr(1024, 1025)).status, 413);
  // The same chunk with correct headers is accepted at offset 1024, which shows that the refusals
  // above committed nothing.
  EXPECT_EQ(api.request("PUT", "/imports/" + id + "/upload",
                        {{"X-Astrovane-Upload-Offset", "1024"},
                         {"X-Astrovane-Chunk-Bytes", "1024"},
                         {"X-Astrovane-Chunk-Sha256", sha256_of(next)},
                         {"Content-Type", "application/octet-stream"}},
                        next)
                .status,
            200);
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], 2048);

  Answer early = api.post("/imports/" + id + "/complete", Json::object(), key("early"));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["detail"]["code"], "upload_incomplete");
  EXPECT_EQ(api.upload(id, data, 1024, 2048).status, 200);
  const std::string tail = "x";
  // The offset equals the committed size and is therefore right; what is refused is the one byte
  // past the declared total.
  EXPECT_EQ(api.put_chunk(id, data.size(), tail).body["detail"]["code"],
            "chunk_beyond_expected_bytes");
}

TEST(LocalService, FailsAnImportWhoseBytesDifferFromItsDigest) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(5);
  Json body = import_body("shop", data);
  // The digest has a valid form but belongs to the data plus one space. The declaration and the
  // chunks are therefore accepted, and the difference only shows when the whole file is verified.
  body["sha256"] = sha256_of(data + " ");
  Json record = import_whole(api, "shop", data, body);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["failure_code"], "checksum_mismatch");
  EXPECT_EQ(record["database_status"], "failed");
}

TEST(LocalService, ConfinesADumpToItsOwnDatabase) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  TempDir outside;
  const std::string target = (outside.path() / "escaped.db").string();
  // Three outcomes are told apart: statements the service forbids, statements SQLite itself
  // rejects, and a dump that ends inside an open transaction. The row with a NUL byte gives its
  // length explicitly, since a string built from the bare literal would end at that byte and hide
  // what follows.
  struct Hostile {
    std::string sql;
    const char* failure;
  } dumps[] = {
      {"ATTACH DATABASE '" + target + "' AS other; CREATE TABLE other.t(a);", "sql_not_permitted"},
      {"CREATE TABLE t(a); INSERT INTO t VALUES(1); VACUUM INTO '" + target + "';",
       "sql_not_permitted"},
      {"CREATE TABLE t(a); VACUUM;", "sql_not_permitted"},
      {"PRAGMA temp_store_directory = '" + outside.path().string() + "'; CREATE TABLE t(a);",
       "sql_not_permitted"},
      {"PRAGMA journal_mode = WAL; CREATE TABLE t(a);", "sql_not_permitted"},
      {"PRAGMA writable_schema = ON;", "sql_not_permitted"},
      {"SELECT load_extension('" + outside.path().string() + "/x.so');", "sql_error"},
      {"SELECT fts3_tokenizer('simple');", "sql_error"},
      {"CREATE TABLE t(a; INSERT INTO t VALUES(1);", "sql_error"},
      {"BEGIN; CREATE TABLE t(a); INSERT INTO t VALUES(1);", "sql_incomplete"},
      {std::string("CREATE TABLE t(a);\0INSERT INTO t VALUES(1);", 44), "sql_error"},
  };
  int n = 0;
  for (const auto& dump : dumps) {
    const std::string name = "hostile-" + std::to_string(n++);
    Json record = import_whole(api, name, dump.sql);
    EXPECT_EQ(record["status"], "failed") << dump.sql;
    EXPECT_EQ(record["failure_code"], dump.failure) << dump.sql;
    const std::string database = record["database_id"];
    // A failed import must leave neither a finished database nor the half-loaded file it was
    // building.
    EXPECT_FALSE(fs::exists(service.data() + "/databases/" + database + ".sqlite")) << dump.sql;
    EXPECT_FALSE(fs::exists(service.data() + "/databases/" + database + ".loading")) << dump.sql;
    // The outside directory is shared by all rows, so a file written by one dump fails this check
    // for that row and for those after it.
    EXPECT_TRUE(fs::is_empty(outside.path())) << dump.sql;
  }
  // What the dump may do to its own database still works.
  Json allowed = import_whole(api, "allowed",
                              "PRAGMA foreign_keys=ON; PRAGMA user_version=7; CREATE TABLE t(a);");
  EXPECT_EQ(allowed["status"], "verified") << allowed.dump();
}

TEST(LocalService, ChecksAPackageHeaderAndKeepsItsBody) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // Builds a package: the 8 magic bytes, the header's length as four bytes with the highest first,
  // the header, then the body. The 31-byte header of the "good" row gives the length bytes 0, 0,
  // 0, 31.
  const auto package = [](const std::string& magic, const std::string& header,
                          const std::string& body) {
    std::string out = magic;
    const auto n = static_cast<std::uint32_t>(header.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    return out + header + body;
  };
  // The length is given because the magic ends in three NUL bytes, which a string made from the
  // bare literal would lose.
  const std::string magic("KVDX1\0\0\0", 8);
  const std::string body = "opaque body \x01\x02";
  // Spaces after the header's JSON are accepted, but other text there is not. The engine in the
  // header must equal the declared one, and the "short" row ends inside the magic, before there is
  // a header to read.
  struct Case {
    std::string name;
    std::string data;
    std::string engine;
    const char* status;
    const char* failure;
  } cases[] = {
      {"good", package(magic, R"({"engine":"zarid-iviz","v":1}  )", body), "zarid-iviz", "verified",
       nullptr},
      {"magic", package(std::string("KVDX2\0\0\0", 8), R"({"engine":"libsql"})", body), "libsql",
       "failed", "package_magic_invalid"},
      {"engine", package(magic, R"({"engine":"zarid-iviz"})", body), "libsql", "failed",
       "package_engine_mismatch"},
      {"header", package(magic, R"({"engine":"libsql"} x)", body), "libsql", "failed",
       "package_header_invalid"},
      {"short", magic.substr(0, 6), "libsql", "failed", "package_truncated"},
  };
  for (const auto& c : cases) {
    Json record =
        import_whole(api, c.name, c.data,
                     import_body(c.name, c.data, "pack.KVD", "astrovane-package", c.engine));
    EXPECT_EQ(record["status"], c.status) << c.name;
    if (c.failure != nullptr) {
      EXPECT_EQ(record["failure_code"], c.failure) << c.name;
    }
  }
  // The loop kept no ids, so the good import is found again by its name in the listing.
  Answer list = api.get("/imports");
  std::string good_id;
  for (const auto& item : list.body["items"]) {
    if (item["name"] == "good") good_id = item["id"];
  }
  ASSERT_EQ(
      api.post("/imports/" + good_id + "/activate", {{"confirm_name", "good"}}, key("act")).status,
      200);
  Answer db = api.get("/databases/" +
                      api.get("/imports/" + good_id).body["database_id"].get<std::string>());
  EXPECT_EQ(db.body["engine"], "zarid-iviz");
  EXPECT_EQ(db.body["connection"]["kind"], "package");
  // The stored file is the body alone, byte for byte; the magic, length and header have been taken
  // off.
  EXPECT_EQ(file_text(db.body["connection"]["path"].get<std::string>()), body);
}

TEST(LocalService, CancelsAnImportOnlyWithItsName) {
  LocalService service(fast({"--chunk-max-bytes", "1024"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(40);
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, data.substr(0, 1024)).status, 200);
  // The partial upload must be seen here first; otherwise its absence after the cancellation would
  // prove nothing.
  EXPECT_TRUE(fs::exists(service.data() + "/uploads/" + id + ".part"));

  // The name must match exactly: a trailing space is refused, and so is a body without a name.
  // Neither attempt may cancel the import, since the third one still has to succeed.
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop "}}, key("c1")).status,
            422);
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", Json::object(), key("c2")).status, 422);
  Answer cancelled = api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop"}}, key("c3"));
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status"], "cancelled");
  EXPECT_EQ(cancelled.body["database_status"], "cancelled");
  EXPECT_FALSE(fs::exists(service.data() + "/uploads/" + id + ".part"));
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop"}}, key("c3")).status,
            200);
  // The earlier key replays its success, while a new key asks to cancel an import that is already
  // cancelled, which is a conflict.
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop"}}, key("c4")).status,
            409);
  EXPECT_EQ(api.put_chunk(id, 1024, data.substr(1024, 1024)).body["detail"]["code"],
            "import_not_uploading");
  // The name is free again.
  EXPECT_EQ(
      api.post("/databases", {{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}},
               key("reuse"))
          .status,
      202);
}

TEST(LocalService, DropsTheAnswerToTheNthChunkAfterCommittingIt) {
  LocalService service(fast({"--chunk-max-bytes", "1024", "--drop-after-chunk", "2"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(40);
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  EXPECT_EQ(api.put_chunk(id, 0, data.substr(0, 1024)).status, 200);
  // A status of -1 means that no answer arrived. The next line shows that the chunk was committed
  // nonetheless, so a client must ask for the offset instead of sending the chunk again.
  EXPECT_EQ(api.put_chunk(id, 1024, data.substr(1024, 1024)).status, -1);
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], 2048);
  // The upload goes on from 2048, the offset the service reported, in chunks of 1024.
  EXPECT_EQ(api.upload(id, data, 1024, 2048).status, 200);
}

TEST(LocalService, AnswersEveryNthRequestWith429) {
  LocalService service(fast({"--rate-limit-every", "2", "--retry-after", "7"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // With a limit on every second request the answers run 200, 429, 200. One more request before
  // this line would shift the pattern.
  EXPECT_EQ(api.get("").status, 200);
  Answer limited = api.get("");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after, "7");
  EXPECT_EQ(api.get("").status, 200);
}

TEST(LocalService, BoundsRequestBodies) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // The name is also invalid, so 413 rather than 422 shows that the size of a body is judged
  // before its content.
  Json big = {
      {"name", std::string(70 * 1024, 'a')}, {"region_id", "local-1"}, {"engine", "libsql"}};
  EXPECT_EQ(api.post("/databases", big, key("big")).status, 413);
  // 5 MiB is above the 4 MiB that the chunk limit may be set to at most, so the chunk is too large
  // whatever the default is. The import itself may be that big, which is why its creation
  // succeeds.
  const std::string data(5 * 1024 * 1024, 'x');
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(api.put_chunk(created.body["id"], 0, data).status, 413);
  EXPECT_EQ(api.get("/imports/" + created.body["id"].get<std::string>()).body["received_bytes"], 0);
}

TEST(LocalService, KeepsItsStateAcrossARestart) {
  // Declared before the services so that it is destroyed after them; the directory has to outlive
  // every process that uses it.
  TempDir data;
  const std::vector<std::string> args =
      fast({"--data", data.path().string(), "--chunk-max-bytes", "1024"});
  const std::string dump = sample_dump(40);
  std::string workspace, database, import;
  {
    LocalService first(args);
    REQUIRE_STARTED(first);
    workspace = first.workspace();
    LocalService second(args);
    // The directory belongs to one running service at a time, so a second one must fail to start
    // while the first is up.
    EXPECT_FALSE(second.ok()) << "two services shared one data directory";
    LocalApi api(first);
    database = new_database(api, "shop");
    ASSERT_EQ(api.post("/databases/" + database + "/tokens", {{"name", "app"}}, key("t")).status,
              201);
    Answer created = api.post("/imports", import_body("books", dump), key("create"));
    import = created.body["id"];
    ASSERT_EQ(api.put_chunk(import, 0, dump.substr(0, 1024)).status, 200);
    // A clean stop exits with 0. It has to come before the services below, which could not open
    // the directory while this one holds it.
    EXPECT_EQ(first.stop(), 0);
  }
  // A data directory stays tied to the workspace it was made for, so a start that names another
  // one is refused. The next start names none and gets the stored one back.
  EXPECT_FALSE(
      LocalService(args, {{"ASTROVANE_WORKSPACE_ID", "00000000-0000-4000-8000-000000000001"}})
          .ok());

  LocalService again(args);
  REQUIRE_STARTED(again);
  EXPECT_EQ(again.workspace(), workspace);
  LocalApi api(again);
  EXPECT_EQ(api.get("/databases/" + database).body["status"], "active");
  EXPECT_EQ(api.get("/databases/" + database + "/tokens").body["total"], 1);
  // The idempotency key outlived the restart: the repeat is a conflict as it would have been
  // before, not a second credential.
  EXPECT_EQ(api.post("/databases/" + database + "/tokens", {{"name", "app"}}, key("t")).status,
            409);
  // The replayed creation shows the import as it is now, with 1024 bytes received, and not the
  // answer first given, so a client can resume from it.
  EXPECT_EQ(api.post("/imports", import_body("books", dump), key("create")).body["received_bytes"],
            1024);
  EXPECT_EQ(api.upload(import, dump, 1024, 1024).status, 200);
  ASSERT_EQ(api.post("/imports/" + import + "/complete", Json::object(), key("done")).status, 200);
  // Verification covers the whole file, so success here shows that the chunk stored before the
  // restart was joined correctly with those sent after it.
  EXPECT_EQ(api.wait_for("/imports/" + import, is_final).body["status"], "verified");
}

}  // namespace
}  // namespace astrovane::test
