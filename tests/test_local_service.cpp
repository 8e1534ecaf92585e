// The loopback management service over plain HTTP: authentication, the
// workspace, databases, credentials, imports with their upload protocol and
// verification, idempotency, faults, bounds and restarts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/import_files.hpp"
#include "support/local_service.hpp"
#include "support/process.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

// Drives a running astrovane-local over its loopback port and checks its status codes, its JSON
// answers and the files in its data directory. The tests start services of their own, usually with
// the zero delays of fast(), and skip when one does not start. LocalApi sends whole requests,
// while RawConnection sends bytes built by head() and chunked() where framing or timing matters.
// An import runs in a fixed order: create, chunks by offset, complete, wait for a final status,
// activate. Within one service a repeated key() means a replay, so new requests need new suffixes.
// GTEST_SKIP returns from its function, so this macro belongs in a test body.
#define REQUIRE_STARTED(service) \
  if (!(service).ok()) GTEST_SKIP() << "astrovane-local did not start on loopback"

// Sets the provisioning and phase delays to zero so that tests need not sit through them. Tests
// that want to see or hold an intermediate state pass their own delays to LocalService instead,
// such as 1.5 seconds to catch a database while it is provisioning.
std::vector<std::string> fast(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--provision-seconds", "0", "--phase-seconds", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Authors and books: a semicolon inside a string, a multi-statement trigger
// and a transaction, like a real dump.
std::string sample_dump(int books) {
  // The audit rows come from the trigger alone, two for each book whose id is a multiple of 100.
  // sample_dump(500) therefore loads 500 books and, through ids 100 to 500, 5 × 2 = 10 audit rows,
  // which shows that the trigger was created before the books went in.
  std::ostringstream out;
  out << "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"
         "CREATE TABLE authors(id INTEGER PRIMARY KEY, name TEXT NOT NULL);\n"
         "CREATE TABLE books(id INTEGER PRIMARY KEY, author_id INTEGER REFERENCES authors(id), "
         "title TEXT NOT NULL);\n"
         "CREATE TABLE audit(book_id INTEGER, note TEXT);\n"
         "CREATE TRIGGER books_audit AFTER INSERT ON books WHEN new.id % 100 = 0 BEGIN\n"
         "  INSERT INTO audit VALUES(new.id, 'hundred; noted');\n"
         "  INSERT INTO audit VALUES(new.id, 'twice');\nEND;\n"
         "INSERT INTO authors VALUES(1,'Ada; Lovelace');\n"
         "INSERT INTO authors VALUES(2,'O''Brien');\n";
  for (int i = 1; i <= books; ++i) {
    // i % 2 + 1 alternates between 2 for odd ids and 1 for even ones, so each book refers to one
    // of the two authors inserted above.
    out << "INSERT INTO books VALUES(" << i << "," << (i % 2 + 1) << ",'Volume " << i
        << " of the collected works');\n";
  }
  // The dump has to close the transaction it opened: one that ends inside a transaction fails its
  // import with sql_incomplete.
  out << "COMMIT;\n";
  return out.str();
}

// Size and digest are computed from `data`, so the declaration is true as returned. Tests that
// need a false one overwrite a single member afterwards, which leaves that member as the one
// reason for a refusal. The defaults go together: a .sql name, the sql-dump format and the libsql
// engine.
Json import_body(const std::string& name, const std::string& data,
                 const std::string& filename = "shop.sql", const std::string& format = "sql-dump",
                 const std::string& engine = "libsql") {
  return {{"name", name},
          {"region_id", "local-1"},
          {"engine", engine},
          {"format", format},
          {"source_filename", filename},
          {"expected_bytes", data.size()},
          {"sha256", sha256_of(data)}};
}

// The prefix makes even a one-letter suffix long enough to be accepted; the service answers 400 to
// a key as short as "short". Use a suffix once per service unless a replay or a conflict is what
// the test is after.
std::string key(const std::string& suffix) {
  return "test-key-000000-" + suffix;
}

// Reads a database file with the sqlite3 command line tool, independently of the service. Only its
// standard output comes back, so a query that fails shows up as text that does not match. Trailing
// line ends are stripped so that a single value can be compared directly.
std::string sqlite(const std::string& path, const std::string& sql) {
  auto result = run_process("/usr/bin/sqlite3", {path, sql});
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Opened as binary so that package bodies and database files come back byte for byte. A file that
// cannot be opened gives an empty string.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests for the two states that still change by themselves or await bytes, and takes the rest as
// final: verified, failed, cancelled and activated alike. A record without a status counts as
// final too, so an error answer ends a wait at once instead of using up its time.
bool is_final(const Json& record) {
  const std::string status = record.value("status", "");
  return status != "uploading" && status != "verifying";
}

// Creates an import for `data`, uploads it whole, completes it and waits for
// verification to end; the final record.
Json import_whole(LocalApi& api, const std::string& name, const std::string& data,
                  const Json& body) {
  // The body is separate from `data` so that a caller can declare something other than what it
  // uploads, such as a wrong digest. The name goes into both idempotency keys, so one service can
  // take each name through here once. The checks are EXPECTs: after a failure the function still
  // goes on and returns whatever record it reads.
  Answer created = api.post("/imports", body, key("create-" + name));
  EXPECT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body.value("id", "");
  // Pieces of 1 MiB, well within the 4 MiB that a chunk may have by default.
  EXPECT_EQ(api.upload(id, data, 1 << 20).status, 200);
  EXPECT_EQ(
      api.post("/imports/" + id + "/complete", Json::object(), key("complete-" + name)).status,
      200);
  // Completing only starts the verification and answers "verifying", so the outcome has to be
  // waited for.
  return api.wait_for("/imports/" + id, is_final).body;
}

// The usual case, in which the declaration matches the bytes.
Json import_whole(LocalApi& api, const std::string& name, const std::string& data) {
  return import_whole(api, name, data, import_body(name, data));
}

// Creates a libsql database, with its name serving as the suffix of its idempotency key, and
// returns its id.
std::string new_database(LocalApi& api, const std::string& name) {
  Answer created = api.post(
      "/databases", {{"name", name}, {"region_id", "local-1"}, {"engine", "libsql"}}, key(name));
  EXPECT_EQ(created.status, 202) << created.body.dump();
  const std::string id = created.body.value("id", "");
  // Creation answers 202 while the database is still provisioning. Waiting here lets callers issue
  // credentials straight away, which would get 409 database_not_active before the database is
  // active.
  api.wait_for("/databases/" + id,
               [](const Json& db) { return db.value("status", "") == "active"; });
  return id;
}

// Each case runs the binary to its end and checks how it exits: 1 for a missing or refused token
// and for a workspace id that is no UUID, 2 for arguments out of bounds, such as an address off
// loopback or a chunk limit of 4194305, one byte over 4 MiB.
TEST(LocalService, RefusesToStartWithoutAValidTokenOrOffLoopback) {
  const std::string binary = test::local_binary();
  // The good token cut to its first 79 characters, so that it is refused although it begins
  // correctly.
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
    // The cut token is the beginning of the full one, so this search finds either of them in the
    // error output. It covers the cases that pass the good token as well.
    EXPECT_EQ(result.err.find(near_token), std::string::npos);
  }
}

// Checks who is answered and for what. Credentials come first, then paths and methods inside the
// workspace, then paths outside it, which get the same 404 as a path that does not exist.
TEST(LocalService, AnswersOnlyItsTokenAndItsWorkspace) {
  const std::string workspace = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // The id is given in capitals and without hyphens; the service must report it in the lower-case
  // hyphenated form that `workspace` holds.
  LocalService service(fast(), {{"ASTROVANE_WORKSPACE_ID", "1B4E28BA2FA141D2883F0016D3CCA427"}});
  REQUIRE_STARTED(service);
  EXPECT_EQ(service.workspace(), workspace);
  LocalApi api(service);

  Answer ok = api.get("");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["id"], workspace);
  EXPECT_EQ(ok.body["engines"], Json({"libsql", "zarid-iviz"}));
  EXPECT_FALSE(ok.body["regions"].empty());
  EXPECT_TRUE(ok.body["quotas"].is_object());

  // Agrees with the real token over its first 79 characters, so a comparison that stops early
  // would let it pass. The list below adds a token with one character too many, the scheme in
  // lower case and the token without a scheme.
  const std::string other_token = std::string(kLocalToken).substr(0, 79) + "q";
  for (const std::string& authorization :
       {std::string(""), "Bearer " + other_token, std::string("Bearer ") + kLocalToken + "x",
        std::string("bearer ") + kLocalToken, std::string(kLocalToken)}) {
    api.authorization = authorization;
    EXPECT_EQ(api.get("").status, 401) << authorization;
  }
  // The good token goes back before the path checks, which would otherwise get 401 instead of the
  // 404 and 405 they look for.
  api.authorization = std::string("Bearer ") + kLocalToken;

  LocalApi::Headers none;
  // Tells an unknown resource from a known one asked with the wrong method: a malformed id, an
  // unknown path or a trailing slash gives 404, while PATCH on /databases and DELETE on /imports
  // give 405.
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
  // These paths lie outside the workspace that LocalApi addresses, so a plain client sends them.
  // It carries the good token, which makes the 404 a statement about the path and not about the
  // credentials.
  const httplib::Headers auth = {{"Authorization", api.authorization}};
  for (const std::string path :
       {"/api/automation/v1/workspaces/2b4e28ba-2fa1-41d2-883f-0016d3cca427",
        "/api/automation/v1/workspaces/", "/api/automation/v1/workspaces", "/"}) {
    auto result = raw.Get(path.c_str(), auth);
    ASSERT_TRUE(result) << path;
    EXPECT_EQ(result->status, 404) << path;
  }
}

// Follows one database from creation through its operation to an active file, then uses it with a
// second one to check listing, filters and refused creations.
TEST(LocalService, ProvisionsDatabasesThroughTheirOperation) {
  // Provisioning takes 1.5 seconds here, long enough for the checks below to meet the database
  // before it is active.
  LocalService service({"--provision-seconds", "1.5", "--phase-seconds", "0"});
  REQUIRE_STARTED(service);
  LocalApi api(service);

  Answer created = api.post(
      "/databases", {{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}}, key("a"));
  ASSERT_EQ(created.status, 202) << created.body.dump();
  EXPECT_EQ(created.body["status"], "provisioning");
  // There is nothing to connect to yet; the connection appears once the database is active.
  EXPECT_TRUE(created.body["connection"].is_null());
  const std::string id = created.body["id"];
  const std::string operation = created.body["operation_id"];
  Answer first = api.get("/operations/" + operation);
  ASSERT_EQ(first.status, 200);
  // Both are right, because the operation may or may not have begun by the time this request
  // arrives.
  EXPECT_TRUE(first.body["status"] == "queued" || first.body["status"] == "running");
  Answer early = api.post("/databases/" + id + "/tokens", {{"name", "app"}}, key("early"));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["detail"]["code"], "database_not_active");
  EXPECT_EQ(api.wait_for("/operations/" + operation,
                         [](const Json& op) {
                           // Waits for the operation to leave both unfinished states, not for
                           // success, so a failed operation shows its status in the comparison
                           // instead of running out the wait.
                           return op.value("status", "") != "queued" &&
                                  op.value("status", "") != "running";
                         })
                .body["status"],
            "succeeded");

  Answer active = api.get("/databases/" + id);
  ASSERT_EQ(active.body["status"], "active");
  EXPECT_EQ(active.body["connection"]["kind"], "sqlite");
  const std::string path = active.body["connection"]["path"];
  // rfind with position 0 is a prefix test: the file must lie inside the service's own data
  // directory.
  EXPECT_EQ(path.rfind(service.data() + "/", 0), 0u) << path;
  // The file named by the connection can be opened as a SQLite database, and it starts with no
  // schema objects.
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM sqlite_schema"), "0");

  ASSERT_EQ(
      api.post("/databases",
               {{"name", "archive"}, {"region_id", "local-2"}, {"engine", "zarid-iviz"}}, key("b"))
          .status,
      202);
  // Two databases exist now: shop in local-1 on libsql, already active, and archive in local-2 on
  // zarid-iviz, just created. ARCH finds archive, so the search ignores case. Filters add up:
  // status=provisioning with q=shop finds nothing even while archive is provisioning. With one
  // item a page, page 2 holds one and page 3 is empty but still answers 200.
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
  // The total counts the matching databases, not the items of the page.
  EXPECT_EQ(api.get("/databases?page_size=1").body["total"], 2);
  // A bad query value is refused with 422, not replaced by a default: page 0, a page of 101, a
  // page that is no number, an unknown engine, a malformed region and a control character as
  // status.
  for (const char* bad : {"?page=0", "?page_size=101", "?page=x", "?engine=mysql",
                          "?region_id=Local_1", "?status=%01"}) {
    EXPECT_EQ(api.get(std::string("/databases") + bad).status, 422) << bad;
  }

  // Refused creations change nothing.
  struct Bad {
    // The first four bodies are well-formed JSON with one wrong or missing member, and the answer
    // has to name that member. The last is valid in itself but takes a name in use, which is a
    // conflict with no field to blame, hence its null.
    Json body;
    int status;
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
    // A counter gives each attempt a key of its own, so that none of these refusals can come from
    // an earlier request under the same key.
    Answer refused = api.post("/databases", b.body, key("bad-" + std::to_string(n++)));
    EXPECT_EQ(refused.status, b.status) << b.body.dump();
    if (b.field != nullptr) {
      EXPECT_EQ(refused.body["detail"]["field"], b.field);
    }
  }
  // Text that cannot be parsed gets 400, in contrast to the 422 for JSON that parses but has
  // unacceptable members.
  EXPECT_EQ(api.request("POST", "/databases", {{"Idempotency-Key", key("json")}}, "{nope").status,
            400);
  EXPECT_EQ(api.get("/databases").body["total"], 2);
  EXPECT_EQ(api.get("/databases/" + id).status, 200);
  EXPECT_EQ(api.get("/databases/00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(api.get("/operations/00000000-0000-4000-8000-000000000000").status, 404);
}

// A key stands for one request. Sending it again returns the first result, using it for anything
// else is a conflict, and a malformed key is refused outright.
TEST(LocalService, ReplaysAnIdempotencyKeyAndRefusesItsReuse) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  Json body = {{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}};

  Answer first = api.post("/databases", body, key("same"));
  ASSERT_EQ(first.status, 202);
  // The same request in another member order and spacing is the same request.
  Answer again = api.request("POST", "/databases", {{"Idempotency-Key", key("same")}},
                             R"({ "region_id":"local-1", "engine":"libsql", "name":"shop" })");
  EXPECT_EQ(again.status, 202);
  // The same ids show that the replay returned the first creation and did not make a second
  // database.
  EXPECT_EQ(again.body["id"], first.body["id"]);
  EXPECT_EQ(again.body["operation_id"], first.body["operation_id"]);

  // One changed member makes it a different request, although its new name would be acceptable
  // under a fresh key.
  Json other = body;
  other["name"] = "shop-two";
  Answer reused = api.post("/databases", other, key("same"));
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(reused.body["detail"]["code"], "idempotency_key_reused");
  // Another route under the same key is another request too.
  EXPECT_EQ(api.post("/imports", import_body("shop", "x"), key("same")).status, 409);

  // No key, one that is too short and one that starts with a hyphen are faults of the request
  // itself, so they get 400 and not the 409 of a conflict.
  EXPECT_EQ(api.post("/databases", other, "").status, 400);
  EXPECT_EQ(api.post("/databases", other, "short").status, 400);
  EXPECT_EQ(api.post("/databases", other, "-begins-with-hyphen").status, 400);
  // One database after seven further requests: neither the replay nor the refusals created
  // anything.
  EXPECT_EQ(api.get("/databases").body["total"], 1);
}

// Takes one credential through issue, replay, listing and revocation, and searches each place
// where its secret could show up again.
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

  // A replay normally returns the first answer, but this answer held a secret that is shown once.
  // The service says so with 409 and names the credential, so a client that lost the secret can
  // revoke it by id and issue another.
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
  EXPECT_EQ(list.body.dump().find(secret), std::string::npos);

  // Neither the catalogue nor anything else in the data directory holds it.
  for (const auto& entry : fs::recursive_directory_iterator(service.data())) {
    if (entry.is_regular_file()) {
      // The service is still running, so the scan reads its files as they are in use, the
      // catalogue's log included when there is one.
      EXPECT_EQ(file_text(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }

  // Values just past their bounds: a name of 101 characters, an unknown permission, 366 days and a
  // number of days that is not whole.
  for (const Json& bad :
       {Json{{"name", std::string(101, 'n')}}, Json{{"name", "app"}, {"permission", "admin"}},
        Json{{"name", "app"}, {"expires_in_days", 366}},
        Json{{"name", "app"}, {"expires_in_days", 1.5}}}) {
    EXPECT_EQ(api.post(tokens, bad, key("bad-" + std::to_string(bad.dump().size()))).status, 422)
        << bad.dump();
  }

  // Revoking marks the credential and keeps it in the list. Doing it again gets 204 as well, so a
  // client can repeat a DELETE whose answer it lost.
  EXPECT_EQ(api.del(tokens + "/" + id).status, 204);
  EXPECT_EQ(api.get(tokens).body["items"][0]["status"], "revoked");
  EXPECT_EQ(api.del(tokens + "/" + id).status, 204);
  EXPECT_EQ(api.del(tokens + "/00000000-0000-4000-8000-000000000000").status, 404);
  const std::string other = new_database(api, "other");
  // The id exists, but under another database. Credentials are looked up within the database named
  // in the path, so this is 404 and reveals nothing about the other one.
  EXPECT_EQ(api.del("/databases/" + other + "/tokens/" + id).status, 404);
}

// Checks both limits on a credential listing: how many live credentials a database may have and
// how many revoked ones are still shown. From the items it gets, it then works out how large the
// listing could become at the highest limit.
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
  // Write permission and 365 days, so that the listed item has its expiry filled in. The suffix
  // keeps the idempotency keys apart.
  const auto issue = [&](const std::string& name, const std::string& suffix) {
    Json body = {{"name", name}, {"permission", "write"}, {"expires_in_days", 365}};
    return api.post(tokens, body, key("issue-" + suffix));
  };
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    // 95 quotation marks and two characters that tell the names apart, 97 in all. The quotation
    // marks take two bytes each in JSON, so the items come out close to the largest possible.
    const std::string name = longest.substr(0, 95) + "r" + std::to_string(i);
    Answer issued = issue(name, "revoked-" + std::to_string(i));
    ASSERT_EQ(issued.status, 201) << issued.body.dump();
    // Each one is revoked before the next is issued. That is why five can be made under a limit of
    // 3, and why r4 is the one revoked last.
    ASSERT_EQ(api.del(tokens + "/" + issued.body["id"].get<std::string>()).status, 204);
    names.push_back(name);
  }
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
  // `names` holds r0 to r4 and then l0 to l2. Leaving out its first two gives r2, r3, r4, l0, l1,
  // l2: as many revoked ones as the limit of 3 allows, and the three live ones.
  EXPECT_EQ(listed, std::vector<std::string>(names.begin() + 2, names.end()));
  EXPECT_EQ(list.body["total"], 6);

  // Every item here is as long as one can be (the name's last characters
  // aside), so the listing at the largest limit is 2000 of them.
  std::size_t longest_item = 0;
  for (const Json& item : list.body["items"]) {
    // Measures each item as if its name were the full 100 quotation marks, plus one byte for the
    // comma that separates it from the next.
    Json widest = item;
    widest["name"] = longest;
    longest_item = std::max(longest_item, widest.dump().size() + 1);
  }
  // What the answer holds around the items: the whole text less the text of the items array.
  const std::size_t envelope = list.body.dump().size() - list.body["items"].dump().size();
  // At a limit of 1000 a listing has up to 1000 live and 1000 revoked items. To keep 2000 of them
  // under 900 KiB, or 921,600 bytes, an item may take about 460 bytes. A new member in the listed
  // credential counts against this.
  EXPECT_LT(2000 * longest_item + envelope, std::size_t{900} << 10) << longest_item;
}

// The whole path of a successful import, with the record checked at each step: declared, uploaded
// in chunks, completed, verified, activated, and finally read with SQLite.
TEST(LocalService, ImportsADumpThroughUploadVerificationAndActivation) {
  LocalService service(fast({"--chunk-max-bytes", "4096"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string dump = sample_dump(500);

  Answer created = api.post("/imports", import_body("books", dump), key("create"));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  // A reference into `created`, so the checks below read the answer to the creation and not a
  // later state.
  Json& record = created.body;
  EXPECT_EQ(record["status"], "uploading");
  EXPECT_EQ(record["received_bytes"], 0);
  EXPECT_EQ(record["chunk_max_bytes"], 4096);
  EXPECT_EQ(record["expected_bytes"], dump.size());
  EXPECT_EQ(record["sha256"], sha256_of(dump));
  EXPECT_EQ(record["engine"], "libsql");
  EXPECT_EQ(record["format"], "sql-dump");
  EXPECT_EQ(record["name"], "books");
  // The target database has a record from the start but is not usable; its id stays the same
  // through to activation.
  EXPECT_EQ(record["database_status"], "pending");
  const std::string id = record["id"];
  const std::string database = record["database_id"];
  // A replay of the creation returns the same import, so a client that lost the first answer finds
  // its upload again.
  EXPECT_EQ(api.post("/imports", import_body("books", dump), key("create")).body["id"], id);

  std::uint64_t offset = 0;
  while (offset < dump.size()) {
    // substr stops at the end of the dump, so the last chunk is simply shorter. After each chunk
    // the acknowledged count must equal the offset at which the next one starts.
    const std::string chunk = dump.substr(offset, 4096);
    Answer ack = api.put_chunk(id, offset, chunk);
    ASSERT_EQ(ack.status, 200) << ack.body.dump();
    offset += chunk.size();
    EXPECT_EQ(ack.body["received_bytes"], offset);
  }
  Answer completed = api.post("/imports/" + id + "/complete", Json::object(), key("done"));
  ASSERT_EQ(completed.status, 200);
  EXPECT_EQ(completed.body["status"], "verifying");
  EXPECT_EQ(completed.body["phase"], "verifying");
  // The same key again replays the completion. It must be 200 whether or not the verification has
  // moved on in the meantime.
  EXPECT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done")).status, 200);

  Json verified = api.wait_for("/imports/" + id, is_final).body;
  EXPECT_EQ(verified["status"], "verified") << verified.dump();
  EXPECT_EQ(verified["database_status"], "verified");
  // Verified is not yet usable: the connection stays null until the import is activated.
  EXPECT_EQ(api.get("/databases/" + database).body["connection"], nullptr);
  // The staged file goes once its contents have been verified, so an idle service keeps no upload
  // behind.
  EXPECT_TRUE(fs::is_empty(service.data() + "/uploads"));

  // The confirmation is compared with its case, so Books does not confirm books. The refusal
  // leaves the import as it was, and the right name under a new key activates it next.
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
  // A new key makes this a new request and not a replay, and an import that is already activated
  // cannot be activated again.
  EXPECT_EQ(api.post("/imports/" + id + "/activate", {{"confirm_name", "books"}}, key("activate-3"))
                .status,
            409);

  Answer db = api.get("/databases/" + database);
  EXPECT_EQ(db.body["status"], "active");
  EXPECT_EQ(db.body["import_id"], id);
  const std::string path = db.body["connection"]["path"];
  // Reads the activated file outside the service. The 500 books and 10 audit rows show that the
  // multi-statement trigger was loaded whole and ran, and the author's name that a semicolon
  // inside a string did not split a statement.
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM books"), "500");
  EXPECT_EQ(sqlite(path, "SELECT count(*) FROM audit"), "10");
  EXPECT_EQ(sqlite(path, "SELECT name FROM authors WHERE id = 1"), "Ada; Lovelace");
  EXPECT_EQ(api.get("/imports?page=1&page_size=10").body["total"], 1);
}

// First the declarations that are refused before an import exists, then the chunks that an
// existing import refuses. After each of those refusals the committed offset must be where it was.
TEST(LocalService, RefusesDeclarationsAndChunksThatDoNotFit) {
  LocalService service(fast({"--chunk-max-bytes", "1024"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(40);

  // Each entry replaces one member of a valid declaration. Among them are a digest one digit
  // short, the same digest in capitals, file names whose extension does not go with a SQL dump, an
  // engine that this format is not accepted for, and a size written as 12.0.
  struct Declared {
    const char* member;
    Json value;
  } declared[] = {
      {"sha256", sha256_of(data).substr(1)},
      {"sha256",
       [&] {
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
    Json body = import_body("shop", data);
    body[d.member] = d.value;
    Answer refused = api.post("/imports", body, key("declared-" + std::to_string(n++)));
    EXPECT_EQ(refused.status, 422) << body.dump();
    // The answer must name the very member that was changed, which shows that the refusal came
    // from that member and not from another one.
    EXPECT_EQ(refused.body["detail"]["field"], d.member) << body.dump();
  }
  EXPECT_EQ(api.get("/imports").body["total"], 0);

  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, data.substr(0, 1024)).status, 200);

  const std::string next = data.substr(1024, 1024);
  // Sends a chunk again that is already committed. The 409 carries the committed count, 1024, from
  // which a client can go on without asking for the record.
  Answer behind = api.put_chunk(id, 0, data.substr(0, 1024));
  EXPECT_EQ(behind.status, 409);
  EXPECT_EQ(behind.body["detail"]["code"], "upload_offset_mismatch");
  EXPECT_EQ(behind.body["detail"]["received_bytes"], 1024);
  // Offset 2048 would leave a gap after the 1024 bytes held; chunks must follow each other without
  // one.
  EXPECT_EQ(api.put_chunk(id, 2048, next).status, 409);
  // The body has 1024 bytes and the header says 1023: a disagreement about length, reported apart
  // from a digest that does not match.
  EXPECT_EQ(api.put_chunk(id, 1024, next, std::string("1023")).body["detail"]["code"],
            "chunk_length_mismatch");
  // The value would be right, but only digits are accepted, so the plus sign makes the header
  // itself invalid.
  EXPECT_EQ(api.put_chunk(id, 1024, next, std::string("+1024")).body["detail"]["code"],
            "invalid_chunk_bytes");
  EXPECT_EQ(api.put_chunk(id, 1024, next, std::nullopt, sha256_of("other")).body["detail"]["code"],
            "chunk_checksum_mismatch");
  // 1025 bytes is one more than the chunk limit of this service, hence 413 although the whole file
  // would still have room for them.
  EXPECT_EQ(api.put_chunk(id, 1024, data.substr(1024, 1025)).status, 413);
  // The right chunk at the old offset is accepted after all those refusals, so none of them had
  // moved the offset or left the import claimed.
  EXPECT_EQ(api.request("PUT", "/imports/" + id + "/upload",
                        {{"X-Astrovane-Upload-Offset", "1024"},
                         {"X-Astrovane-Chunk-Bytes", "1024"},
                         {"X-Astrovane-Chunk-Sha256", sha256_of(next)},
                         {"Content-Type", "application/octet-stream"}},
                        next)
                .status,
            200);
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], 2048);

  // Completion is refused while bytes are missing. The import stays open, and the upload goes on
  // from 2048 just below.
  Answer early = api.post("/imports/" + id + "/complete", Json::object(), key("early"));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["detail"]["code"], "upload_incomplete");
  EXPECT_EQ(api.upload(id, data, 1024, 2048).status, 200);
  const std::string tail = "x";
  // The declared size is reached, so even one further byte at the right offset is refused.
  EXPECT_EQ(api.put_chunk(id, data.size(), tail).body["detail"]["code"],
            "chunk_beyond_expected_bytes");
}

// The declared size stays that of `data` and only the digest is of other bytes. The chunks have
// correct digests of their own, so the upload and the completion succeed and the difference comes
// out in the verification.
TEST(LocalService, FailsAnImportWhoseBytesDifferFromItsDigest) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(5);
  Json body = import_body("shop", data);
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
  // A directory that no dump may write to. The statements below are given paths inside it, so
  // anything that escapes is found there.
  TempDir outside;
  const std::string target = (outside.path() / "escaped.db").string();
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
    // Neither the finished file nor the one being loaded may remain. The check runs after each
    // dump, so a leftover is reported with the SQL that caused it.
    EXPECT_FALSE(fs::exists(service.data() + "/databases/" + database + ".sqlite")) << dump.sql;
    EXPECT_FALSE(fs::exists(service.data() + "/databases/" + database + ".loading")) << dump.sql;
    EXPECT_TRUE(fs::is_empty(outside.path())) << dump.sql;
  }
  // What the dump may do to its own database still works.
  Json allowed = import_whole(api, "allowed",
                              "PRAGMA foreign_keys=ON; PRAGMA user_version=7; CREATE TABLE t(a);");
  EXPECT_EQ(allowed["status"], "verified") << allowed.dump();
}

// A package is a magic, a header length, a JSON header and a body. The cases damage one part at a
// time, and the good one is activated to see what is kept.
TEST(LocalService, ChecksAPackageHeaderAndKeepsItsBody) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // Builds a package from its parts so that a case can spoil one of them. The header length is
  // four bytes with the highest first: the 19 bytes of {"engine":"libsql"} are written as 00 00 00
  // 13 in hexadecimal.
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
  // The length is given because the magic ends in NUL bytes, at which a string built from the
  // literal alone would stop.
  const std::string magic("KVDX1\0\0\0", 8);
  const std::string body = "opaque body \x01\x02";
  struct Case {
    // The good header has an extra member and spaces after its JSON, and both are allowed. The bad
    // ones have another magic, an engine that differs from the declared one, a stray x after the
    // JSON, and a file of 6 bytes that ends inside the magic.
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
    // The file name ends in .KVD, so the extension is matched without regard to case.
    Json record =
        import_whole(api, c.name, c.data,
                     import_body(c.name, c.data, "pack.KVD", "astrovane-package", c.engine));
    EXPECT_EQ(record["status"], c.status) << c.name;
    if (c.failure != nullptr) {
      EXPECT_EQ(record["failure_code"], c.failure) << c.name;
    }
  }
  Answer list = api.get("/imports");
  // The loop above dropped the records, so the good import is found again by its name in the list.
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
  // The activated file holds the body alone, without the magic, the length and the header, and its
  // non-text bytes are unchanged.
  EXPECT_EQ(file_text(db.body["connection"]["path"].get<std::string>()), body);
}

// A cancellation needs the exact name, removes the staged bytes, ends the upload for good and
// frees the name for another database.
TEST(LocalService, CancelsAnImportOnlyWithItsName) {
  LocalService service(fast({"--chunk-max-bytes", "1024"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(40);
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, data.substr(0, 1024)).status, 200);
  EXPECT_TRUE(fs::exists(service.data() + "/uploads/" + id + ".part"));

  // A trailing space is enough to refuse the confirmation, and so is leaving it out. Both are 422
  // and leave the import uploading, which the successful cancellation after them depends on.
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop "}}, key("c1")).status,
            422);
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", Json::object(), key("c2")).status, 422);
  Answer cancelled = api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop"}}, key("c3"));
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status"], "cancelled");
  EXPECT_EQ(cancelled.body["database_status"], "cancelled");
  // The staged file is gone by the time the answer arrives.
  EXPECT_FALSE(fs::exists(service.data() + "/uploads/" + id + ".part"));
  // The same key replays the successful cancellation. Under the new key after it the request is
  // judged afresh, and an import that is already cancelled gives 409.
  EXPECT_EQ(api.post("/imports/" + id + "/cancel", {{"confirm_name", "shop"}}, key("c3")).status,
            200);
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

// Simulates an answer lost on its way: the chunk is stored, but the client never learns of it.
TEST(LocalService, DropsTheAnswerToTheNthChunkAfterCommittingIt) {
  LocalService service(fast({"--chunk-max-bytes", "1024", "--drop-after-chunk", "2"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(40);
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string id = created.body["id"];
  EXPECT_EQ(api.put_chunk(id, 0, data.substr(0, 1024)).status, 200);
  // A status of -1 means that no answer came. The record below still shows 2048 bytes, so the
  // client has to read the offset before going on; sending this chunk again would be refused as an
  // offset mismatch.
  EXPECT_EQ(api.put_chunk(id, 1024, data.substr(1024, 1024)).status, -1);
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], 2048);
  EXPECT_EQ(api.upload(id, data, 1024, 2048).status, 200);
}

// With a limit on every second request, the first of these three is answered, the second gets 429
// with the configured Retry-After, and the third is answered again. An extra request between them
// would shift the pattern.
TEST(LocalService, AnswersEveryNthRequestWith429) {
  LocalService service(fast({"--rate-limit-every", "2", "--retry-after", "7"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  EXPECT_EQ(api.get("").status, 200);
  Answer limited = api.get("");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retry_after, "7");
  EXPECT_EQ(api.get("").status, 200);
}

// Checks the two body bounds with an ordinary client: 64 KiB for JSON and 4 MiB for a chunk.
TEST(LocalService, BoundsRequestBodies) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  Json big = {
      {"name", std::string(70 * 1024, 'a')}, {"region_id", "local-1"}, {"engine", "libsql"}};
  // A name of 70 KiB is an invalid name too, but the size is decided first, so the answer is 413
  // and not 422.
  EXPECT_EQ(api.post("/databases", big, key("big")).status, 413);
  // Declaring an import of 5 MiB is fine, as its bytes may come in several chunks. Sending them as
  // one is not, and none of them are committed.
  const std::string data(5 * 1024 * 1024, 'x');
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(api.put_chunk(created.body["id"], 0, data).status, 413);
  EXPECT_EQ(api.get("/imports/" + created.body["id"].get<std::string>()).body["received_bytes"], 0);
}

// Stops a service with a database, a credential and a half-uploaded import, starts another on the
// same directory, and expects it to go on where the first one stopped.
TEST(LocalService, KeepsItsStateAcrossARestart) {
  // The directory belongs to the test and not to a service, so it outlives the first service and
  // is there for the next.
  TempDir data;
  const std::vector<std::string> args =
      fast({"--data", data.path().string(), "--chunk-max-bytes", "1024"});
  const std::string dump = sample_dump(40);
  std::string workspace, database, import;
  {
    LocalService first(args);
    REQUIRE_STARTED(first);
    workspace = first.workspace();
    // Starts while the first is still running. The data directory takes one service at a time, so
    // this one must fail, and the first must go on working in the requests below.
    LocalService second(args);
    EXPECT_FALSE(second.ok()) << "two services shared one data directory";
    LocalApi api(first);
    database = new_database(api, "shop");
    ASSERT_EQ(api.post("/databases/" + database + "/tokens", {{"name", "app"}}, key("t")).status,
              201);
    Answer created = api.post("/imports", import_body("books", dump), key("create"));
    import = created.body["id"];
    ASSERT_EQ(api.put_chunk(import, 0, dump.substr(0, 1024)).status, 200);
    // An orderly stop ends with status 0. The block then closes, so the directory is free before
    // the next service opens it.
    EXPECT_EQ(first.stop(), 0);
  }
  // The directory already belongs to the workspace of its first start, and a start under another
  // id is refused. Without an id, as in the next start, the stored one is used.
  EXPECT_FALSE(
      LocalService(args, {{"ASTROVANE_WORKSPACE_ID", "00000000-0000-4000-8000-000000000001"}})
          .ok());

  LocalService again(args);
  REQUIRE_STARTED(again);
  EXPECT_EQ(again.workspace(), workspace);
  LocalApi api(again);
  EXPECT_EQ(api.get("/databases/" + database).body["status"], "active");
  EXPECT_EQ(api.get("/databases/" + database + "/tokens").body["total"], 1);
  // Idempotency keys survive the restart as well. The same request is recognised as a replay, and
  // its secret is not shown a second time.
  EXPECT_EQ(api.post("/databases/" + database + "/tokens", {{"name", "app"}}, key("t")).status,
            409);
  // The replayed creation returns the import as it is now, with the 1024 bytes committed before
  // the restart, which is where the upload goes on.
  EXPECT_EQ(api.post("/imports", import_body("books", dump), key("create")).body["received_bytes"],
            1024);
  EXPECT_EQ(api.upload(import, dump, 1024, 1024).status, 200);
  ASSERT_EQ(api.post("/imports/" + import + "/complete", Json::object(), key("done")).status, 200);
  EXPECT_EQ(api.wait_for("/imports/" + import, is_final).body["status"], "verified");
}

// The head of a request for `path` under the service's workspace, with the
// token unless told otherwise; `fields` are further header lines.
std::string head(const LocalService& service, const std::string& request_line,
                 const std::string& fields, bool token = true) {
  // The request line is a method, a space and a path below the workspace. "GET /databases" is
  // split after the space and the workspace path goes in between; "GET " with nothing after it
  // asks for the workspace itself, so the space must be there in either case.
  const auto space = request_line.find(' ');
  std::string text = request_line.substr(0, space + 1) + service.base() +
                     request_line.substr(space + 1) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) text += std::string("Authorization: Bearer ") + kLocalToken + "\r\n";
  // The empty line ends the head, so each line in `fields` has to bring its own line end and a
  // body can be appended directly.
  return text + fields + "\r\n";
}

// Writes one chunk: the size in hexadecimal, then the data, so 26 bytes start with "1a". It does
// not end the body; a caller adds the zero chunk, or leaves it out to keep the service waiting.
// Empty data would itself produce that zero chunk.
std::string chunked(const std::string& data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

// Sends raw heads whose bodies never arrive in full. An answer within the time limit can therefore
// only come from the head, or from what was sent along with it.
TEST(LocalService, DecidesOnTheHeadBeforeReadingABodyAndNeverDecompresses) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  const std::string json = R"({"engine":"libsql","name":"shop","region_id":"local-1"})";
  // The same key serves every request here, and the last one still creates its database, so a
  // request refused on its head does not use up its key.
  const std::string keyed = "Idempotency-Key: " + key("head") + "\r\n";
  const std::string sized = "Content-Length: " + std::to_string(json.size()) + "\r\n";
  // Encoding is decided before the token: the br case without a token gets 415, not 401. An
  // announced length of 1 GiB without a token gets 401, not 413, so the token comes before the
  // size. The bound itself is 64 KiB, and 65537 is the first length beyond it.
  struct Case {
    std::string fields;
    bool token;
    std::string body;  // sent after the head; the rest of an announced body never comes
    int status;
  } cases[] = {
      // Refused on the head, whatever the body would have been.
      {keyed + sized + "Content-Encoding: identity\r\n", true, json, 415},
      {keyed + "Content-Encoding: gzip\r\nContent-Length: 4000000\r\n", true, "\x1f\x8b", 415},
      {keyed + "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n", false, "", 415},
      {keyed + "Transfer-Encoding: gzip, chunked\r\n", true, "", 501},
      {keyed + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true, "", 400},
      {keyed + sized + "Content-Length: 1\r\n", true, json, 400},
      {keyed + "Content-Length: -1\r\n", true, "", 400},
      {keyed + sized + "Expect: something\r\n", true, "", 417},
      // Without the token nothing of the body is read: the answer comes first.
      {keyed + "Transfer-Encoding: chunked\r\n", false, "", 401},
      {keyed + "Content-Length: 1073741824\r\n", false, "", 401},
      {keyed + "Content-Length: 1073741824\r\nExpect: 100-continue\r\n", false, "", 401},
      // Beyond the JSON bound: refused before it is read.
      {keyed + "Content-Length: 65537\r\n", true, "", 413},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.ok());
    connection.send(head(service, "POST /databases", c.fields, c.token) + c.body);
    EXPECT_EQ(connection.status(5000), c.status) << c.fields;
    // The service does not read the rest of the announced body, so it cannot tell where a next
    // request would start and has to close the connection.
    EXPECT_TRUE(connection.closed_within(5000)) << c.fields;
  }
  LocalApi api(service);
  EXPECT_EQ(api.get("/databases").body["total"], 0);

  // Chunked bodies within their bound, split anywhere and with a trailer, work.
  RawConnection connection(service.port());
  // The JSON is split after 7 bytes, in the middle of a member name, and a trailer field follows
  // the zero chunk. The 202 shows that the pieces were joined and the trailer was accepted.
  connection.send(head(service, "POST /databases", keyed + "Transfer-Encoding: chunked\r\n") +
                  chunked(json.substr(0, 7)) + chunked(json.substr(7)) + "0\r\nX-Done: 1\r\n\r\n");
  EXPECT_EQ(connection.status(5000), 202);
  EXPECT_EQ(api.get("/databases").body["total"], 1);
}

// A chunked body announces no length, so its bound can only be checked while it is being read.
// Both bounds are tried, the one for JSON and the one for upload chunks.
TEST(LocalService, RefusesAChunkedBodyAsSoonAsItPassesItsBound) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(10);
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string upload = "PUT /imports/" + created.body["id"].get<std::string>() + "/upload";
  const std::string chunk_fields =
      "X-Astrovane-Upload-Offset: 0\r\nX-Astrovane-Chunk-Bytes: " + std::to_string(data.size()) +
      "\r\nX-Astrovane-Chunk-Sha256: " + sha256_of(data) + "\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string request_line;
    std::string fields;
    // The most bytes the body may have; the test sends exactly one more.
    std::size_t bound;
  } cases[] = {
      {"POST /databases", "Idempotency-Key: " + key("big") + "\r\nTransfer-Encoding: chunked\r\n",
       64 * 1024},
      {upload, chunk_fields, 4 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    // One byte over the bound, and the body never ends: the answer must not
    // wait for the rest.
    RawConnection connection(service.port());
    // The first chunk fills the bound exactly and the second adds one byte: 65,536 + 1 for JSON.
    // No zero chunk follows, so a service that waited for the end of the body would never answer.
    connection.send(head(service, c.request_line, c.fields) + chunked(std::string(c.bound, '{')) +
                    chunked("x"));
    EXPECT_EQ(connection.status(5000), 413) << c.request_line;
    EXPECT_TRUE(connection.closed_within(5000)) << c.request_line;
  }
  // The one database is the import's own pending target, so the refused POST created none.
  EXPECT_EQ(api.get("/databases").body["total"], 1);
  EXPECT_EQ(api.get("/imports/" + created.body["id"].get<std::string>()).body["received_bytes"], 0);

  // The same upload within the bound is taken.
  RawConnection connection(service.port());
  // The import still stands at offset 0 and is not claimed by the refused upload, so the same
  // headers are good for a second try.
  connection.send(head(service, upload, chunk_fields) + chunked(data) + "0\r\n\r\n");
  EXPECT_EQ(connection.status(5000), 200);
}

// With a deadline of one second per request, a peer that keeps sending slowly must get 408,
// whether it is still in its head or already in its body.
TEST(LocalService, GivesEachRequestOneDeadlineThatTrickledBytesDoNotRenew) {
  LocalService service(fast({"--request-timeout-seconds", "1"}));
  REQUIRE_STARTED(service);
  // A head and a body sent a byte at a time, each byte well within any
  // per-read timeout.
  for (const std::string& start :
       {head(service, "GET ", "").substr(0, 40),
        head(service, "POST /databases",
             "Idempotency-Key: " + key("slow") + "\r\nContent-Length: 100\r\n")}) {
    RawConnection connection(service.port());
    connection.send(start);
    const auto began = std::chrono::steady_clock::now();
    int status = -1;
    // Each round sends one byte and waits up to 100 ms for an answer, with -1 standing for none
    // yet. The 100 bytes of the announced body would take about 10 seconds at this pace, so the
    // request cannot become complete within the five seconds allowed.
    while (status == -1 && std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
      connection.send("a");
      status = connection.status(100);
    }
    EXPECT_EQ(status, 408);
  }
}

// Opens far more connections than the service has room for and checks which are given up: those
// without a token, oldest first, and not the one that has proved itself.
TEST(LocalService, ClosesTheConnectionWaitingLongestForANewcomer) {
  // 64 descriptors leave room for 16 connections.
  LocalService service(fast(), {}, 64);
  REQUIRE_STARTED(service);
  // The oldest connection, idle after a request with the token.
  RawConnection client(service.port());
  // This request carries the token and is answered before the others connect. That makes the
  // connection both the oldest and the one that should survive.
  client.send(head(service, "GET ", ""));
  ASSERT_EQ(client.answer(5000).status, 200);
  // Held without a token, in the shapes a peer can hold a connection with:
  // silent, one byte, empty lines, half a head.
  const std::string shapes[] = {"", "G", "\r\n", "GET " + service.base() + " HTTP/1.1\r\nHost: x"};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(held.back()->ok());
    // The four shapes take turns, so both the first four connections and the last four contain one
    // of each.
    held.back()->send(shapes[i % 4]);
  }
  // Each newcomer is served, at the cost of the connections held longest.
  LocalApi api(service);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.get("").status, 200);
  int closed = 0;
  // The first four are the oldest without a token and must be gone; the last four are the newest
  // and must still be open. In between the exact border is left open, because it depends on how
  // many descriptors the service uses itself.
  for (std::size_t i = 0; i < held.size(); ++i) {
    const bool gone = held[i]->closed_within(20);
    closed += gone ? 1 : 0;
    if (i < 4) {
      EXPECT_TRUE(gone) << "connection " << i;
    }
    if (i >= held.size() - 4) {
      EXPECT_FALSE(gone) << "connection " << i;
    }
  }
  // 40 connections on room for 16 leave at least 24 that had to go.
  EXPECT_GE(closed, 24);
  // Connections without the token go first, however long the other waited.
  client.send(head(service, "GET ", ""));
  EXPECT_EQ(client.answer(5000).status, 200);
}

// Upload requests that can be judged by their head are answered without their body. One group is
// refused while another chunk is on its way, the other after that chunk has been committed.
TEST(LocalService, AnswersAChunkItCannotTakeBeforeItsBodyArrives) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data(1024, 'd');
  const auto create = [&](const std::string& name) {
    // The declared size is raised to 1 MiB while the data has 1024 bytes. After its one chunk the
    // import is therefore still uploading and has room left, which the later cases need. It is
    // never completed, so its digest does not matter.
    Json body = import_body(name, data);
    body["expected_bytes"] = 1 << 20;
    return api.post("/imports", body, key("create-" + name)).body.value("id", "");
  };
  const std::string id = create("taking");
  const std::string cancelled = create("cancelled");
  ASSERT_EQ(
      api.post("/imports/" + cancelled + "/cancel", {{"confirm_name", "cancelled"}}, key("cancel"))
          .status,
      200);
  // The chunk size in the service's own header and the Content-Length are separate arguments so
  // that a case can make them disagree. The digest is always that of `data`, since these requests
  // are decided before a digest could be compared.
  const auto fields = [&](std::uint64_t offset, std::size_t bytes, std::size_t length) {
    return "X-Astrovane-Upload-Offset: " + std::to_string(offset) +
           "\r\nX-Astrovane-Chunk-Bytes: " + std::to_string(bytes) +
           "\r\nX-Astrovane-Chunk-Sha256: " + sha256_of(data) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  };
  // 4 MiB, the largest chunk allowed. It passes the general size bound, yet is more than the 1 MiB
  // import can take.
  const std::size_t big = 4 << 20;

  // A chunk on its way claims its import.
  RawConnection first(service.port());
  // Half of the chunk is sent and the rest held back, so this request stays open while the cases
  // below run.
  first.send(head(service, "PUT /imports/" + id + "/upload", fields(0, 1024, 1024)) +
             data.substr(0, 512));
  // The state of the import is judged before the numbers: 4 MiB would also be beyond the expected
  // size, but the answers are that the import is unknown, busy or no longer uploading.
  struct Case {
    std::string import;
    std::string fields;
    int status;
    const char* code;
  } cases[] = {
      {"00000000-0000-4000-8000-000000000000", fields(0, big, big), 404, "import_not_found"},
      {id, fields(0, big, big), 409, "upload_in_progress"},
      {cancelled, fields(0, big, big), 409, "import_not_uploading"},
  };
  // None of these bodies is ever sent: the answer cannot wait for it.
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    connection.send(head(service, "PUT /imports/" + c.import + "/upload", c.fields));
    const RawAnswer answer = connection.answer(5000);
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(parse_json(answer.body)["detail"]["code"], std::string(c.code));
    EXPECT_TRUE(connection.closed_within(5000)) << c.code;
  }
  // The claimed upload finishes normally, so the refused requests did not disturb it.
  first.send(data.substr(512));
  EXPECT_EQ(first.answer(5000).status, 200);

  // Now 1024 bytes are committed. Offset 0 is behind them; a Content-Length one short of the
  // declared chunk size is a mismatch; and 1024 + 4,194,304 bytes go past the expected 1,048,576.
  struct Late {
    std::string fields;
    int status;
    const char* code;
  } late[] = {
      {fields(0, 1024, 1024), 409, "upload_offset_mismatch"},
      {fields(1024, big, big - 1), 400, "chunk_length_mismatch"},
      {fields(1024, big, big), 400, "chunk_beyond_expected_bytes"},
  };
  for (const auto& c : late) {
    RawConnection connection(service.port());
    connection.send(head(service, "PUT /imports/" + id + "/upload", c.fields));
    const RawAnswer answer = connection.answer(5000);
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(parse_json(answer.body)["detail"]["code"], std::string(c.code));
  }
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], 1024);
}

// Bytes that look random, the same on every run, so that a digest tells
// misplaced bytes apart.
std::string pattern(std::size_t size, std::uint32_t seed) {
  // A linear congruential generator on 32-bit unsigned numbers, which wrap by definition. The same
  // size and seed give the same bytes on any platform.
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A package of `size` bytes whose body is pattern(…, seed): it verifies
// only when every byte of it arrived in place.
std::string kept_package(std::size_t size, std::uint32_t seed) {
  const std::string header = R"({"engine":"libsql"})";
  // 12 bytes are the magic (8) and the header length (4). With the header of 19 bytes the body
  // gets size − 31, so `size` must be at least 31; below that the unsigned subtraction would wrap.
  return package(header, pattern(size - 12 - header.size(), seed));
}

// The declaration that goes with kept_package(): the package format and the .kvd extension it
// requires.
Json package_body(const std::string& name, const std::string& data) {
  return import_body(name, data, name + ".kvd", "astrovane-package");
}

// The size of an import's staged file, or 0 when there is none. The error code keeps a missing
// file from throwing, as it may not exist yet or may be removed between two polls.
std::uintmax_t staged_size(const std::string& data_dir, const std::string& id) {
  std::error_code missing;
  const auto size = fs::file_size(data_dir + "/uploads/" + id + ".part", missing);
  return missing ? 0 : size;
}

// Whether `done` holds within five seconds, polled every 10 ms.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tried before the clock is read, so it runs at least once. It may do work of
  // its own, such as sending a chunk again, and then runs that work in each round.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Only the headers that describe the chunk. The caller adds Content-Length or Transfer-Encoding,
// which lets a test choose how the body is framed.
std::string chunk_fields(std::uint64_t offset, std::size_t bytes, const std::string& sha) {
  return "X-Astrovane-Upload-Offset: " + std::to_string(offset) +
         "\r\nX-Astrovane-Chunk-Bytes: " + std::to_string(bytes) +
         "\r\nX-Astrovane-Chunk-Sha256: " + sha + "\r\n";
}

// Completes an import whose bytes are all committed and waits for its
// verification; the final record.
Json complete(LocalApi& api, const std::string& id, const std::string& name) {
  // Bytes still missing would make this 409 upload_incomplete, so the upload has to be finished
  // first.
  EXPECT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-" + name)).status,
            200);
  return api.wait_for("/imports/" + id, is_final).body;
}

// Bytes of a chunk may be in the staged file before the chunk is accepted. Whatever ends it badly,
// the file must return to the committed 4 MiB and the upload must be able to go on.
TEST(LocalService, CutsTheStagedFileBackToTheCommittedOffsetWhenAChunkFails) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // Chunks of the largest size, which pass through the service in many pieces.
  const std::size_t chunk = 4 << 20;
  // 11 MiB: two full chunks and a rest of 3 MiB. The first is committed, the second is made to
  // fail in three ways, and the rest follows at the end.
  const std::string data = kept_package(2 * chunk + (3 << 20), 1);
  Answer created = api.post("/imports", package_body("cut", data), key("create"));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, data.substr(0, chunk)).status, 200);
  const std::string second = data.substr(chunk, chunk);
  const std::string upload = "PUT /imports/" + id + "/upload";
  const std::string sized = "Content-Length: " + std::to_string(chunk) + "\r\n";

  // Refused once its bytes went to the file: they are gone before the answer.
  struct Case {
    // The first body is complete but has another digest than announced. The second has the right
    // digest and ends after half of its bytes with a proper zero chunk. Both can be judged only
    // once the body has been read.
    const char* what;
    std::string request;
    const char* code;
  } cases[] = {
      {"another digest",
       head(service, upload, chunk_fields(chunk, chunk, sha256_of("x")) + sized) + second,
       "chunk_checksum_mismatch"},
      {"a chunked body that ends early",
       head(service, upload,
            chunk_fields(chunk, chunk, sha256_of(second)) + "Transfer-Encoding: chunked\r\n") +
           chunked(second.substr(0, chunk / 2)) + "0\r\n\r\n",
       "chunk_length_mismatch"},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(c.request)) << c.what;
    const RawAnswer answer = connection.answer(10000);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(parse_json(answer.body)["detail"]["code"], std::string(c.code)) << c.what;
    // Checked straight after the answer and without polling, because the file has to be cut back
    // before the refusal is sent.
    EXPECT_EQ(staged_size(service.data(), id), chunk) << c.what;
  }

  // A connection that ends half-way through a body, once bytes of it are in
  // the file.
  {
    RawConnection connection(service.port());
    connection.send(head(service, upload, chunk_fields(chunk, chunk, sha256_of(second)) + sized) +
                    second.substr(0, chunk / 2));
    // Waits until bytes beyond the first chunk have reached the file. Closing earlier might leave
    // nothing to cut back, and the check after it would pass without testing anything.
    EXPECT_TRUE(eventually([&] { return staged_size(service.data(), id) > chunk; }));
  }
  // The connection closed at the end of the block, so there is no answer that would mark the
  // moment. The file is polled instead.
  EXPECT_TRUE(eventually([&] { return staged_size(service.data(), id) == chunk; }));
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], chunk);

  // The upload goes on from the committed offset (once the ended chunk has let
  // go of its import), and the whole file has its digest.
  Answer next;
  // The broken request may hold its claim on the import for a moment, which shows as 409. The
  // chunk is sent again until something else comes back, and that must be 200.
  ASSERT_TRUE(eventually([&] {
    next = api.put_chunk(id, chunk, second);
    return next.status != 409;
  }));
  ASSERT_EQ(next.status, 200) << next.body.dump();
  ASSERT_EQ(api.upload(id, data, chunk, 2 * chunk).status, 200);
  // Verification compares the digest of the whole file, so a stray byte left by one of the failed
  // chunks would show here.
  EXPECT_EQ(complete(api, id, "cut")["status"], "verified");
}

// Twelve uploads of 3 MiB run at once, each on its own connection and for its own import.
TEST(LocalService, TakesMoreChunksAtOnceThanItHasBuffersFor) {
  // Beyond the service's few buffers, chunks are hashed and written as they
  // arrive instead; either way each lands whole and in place.
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  constexpr int kUploads = 12;
  const std::size_t size = 3 << 20;
  std::vector<std::string> ids;
  std::vector<std::string> files;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kUploads; ++i) {
    const std::string name = "many-" + std::to_string(i);
    // Each file has its own seed, so a chunk that ended up in another import's file would fail
    // that import's digest.
    files.push_back(kept_package(size, 10 + i));
    Answer created = api.post("/imports", package_body(name, files[i]), key("create-" + name));
    ASSERT_EQ(created.status, 201) << created.body.dump();
    ids.push_back(created.body["id"]);
  }
  // Every chunk is on its way before any of them ends.
  for (int i = 0; i < kUploads; ++i) {
    connections.push_back(std::make_unique<RawConnection>(service.port()));
    // First half of each chunk only. The second halves follow in a loop of their own, which keeps
    // all twelve requests open at the same time.
    ASSERT_TRUE(connections[i]->send(head(service, "PUT /imports/" + ids[i] + "/upload",
                                          chunk_fields(0, size, sha256_of(files[i])) +
                                              "Content-Length: " + std::to_string(size) + "\r\n") +
                                     files[i].substr(0, size / 2)));
  }
  for (int i = 0; i < kUploads; ++i) ASSERT_TRUE(connections[i]->send(files[i].substr(size / 2)));
  for (int i = 0; i < kUploads; ++i) {
    const RawAnswer answer = connections[i]->answer(10000);
    ASSERT_EQ(answer.status, 200) << i << " " << answer.body;
    EXPECT_EQ(parse_json(answer.body)["received_bytes"], size) << i;
  }
  for (int i = 0; i < kUploads; ++i) {
    // The acknowledged size alone would not notice swapped or misplaced bytes; the verification of
    // the whole file does.
    EXPECT_EQ(complete(api, ids[i], "many-" + std::to_string(i))["status"], "verified") << i;
  }
}

// Checks how answers are framed on a shared connection, then how the HTTP version and the
// Connection header decide whether it stays open.
TEST(LocalService, AnswersHeadWithoutABodyAndReadsConnectionAsAList) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // Three answers on one connection: a body after either HEAD answer would
  // be read as the start of the next one.
  RawConnection connection(service.port());
  // The three requests go out together: a HEAD without the token, a HEAD with it and a GET. The
  // answers come back in that order, and the 401 does not end the connection, because its request
  // had no body left to read.
  connection.send(head(service, "HEAD ", "", false) + head(service, "HEAD ", "") +
                  head(service, "GET ", ""));
  // The second argument tells the reader that this answers a HEAD, so it must not wait for the
  // body that Content-Length speaks of.
  const RawAnswer refused = connection.answer(5000, true);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.head.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(connection.answer(5000, true).status, 200);
  const RawAnswer got = connection.answer(5000);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(parse_json(got.body)["id"], service.workspace());

  // HTTP/1.0 closes unless it asks for keep-alive, and HTTP/1.1 stays open unless it asks for
  // close. A close anywhere in the list wins over keep-alive, names are compared without case, and
  // two Connection lines count as one list.
  struct Case {
    std::string version;
    std::string fields;
    const char* answered;  // the answer's Connection header, if any
    bool kept;
  } cases[] = {
      {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", true},
      {"HTTP/1.0", "", "close", false},
      {"HTTP/1.1", "", nullptr, true},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", "close", false},
      {"HTTP/1.1", "Connection: Keep-Alive\r\nConnection: TE,CLOSE\r\n", "close", false},
  };
  for (const auto& c : cases) {
    const std::string request = "GET " + service.base() + " " + c.version +
                                "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kLocalToken +
                                "\r\n" + c.fields + "\r\n";
    RawConnection peer(service.port());
    peer.send(request);
    const RawAnswer answer = peer.answer(5000);
    EXPECT_EQ(answer.status, 200) << c.version << " " << c.fields;
    // 14 is the length of the line end and "Connection: " together. The value runs from there to
    // the next carriage return, so for "close" five characters are taken. Without the header the
    // empty string stands for null.
    const auto at = answer.head.find("\r\nConnection: ");
    EXPECT_EQ(at == std::string::npos
                  ? ""
                  : answer.head.substr(at + 14, answer.head.find('\r', at + 2) - at - 14),
              c.answered == nullptr ? "" : c.answered)
        << c.version << " " << c.fields;
    // The header alone is only a promise. A second request on the same connection shows that it
    // was kept, and the end of the connection that it was not.
    if (c.kept) {
      peer.send(request);
      EXPECT_EQ(peer.answer(5000).status, 200) << c.version << " " << c.fields;
    } else {
      EXPECT_TRUE(peer.closed_within(5000)) << c.version << " " << c.fields;
    }
  }
}

// Refusals must be framed for the method that was asked, and the interim 100 answer must come only
// where a body is announced and the client can understand it.
TEST(LocalService, RefusesHeadWithoutABodyAndContinuesOnlyForAnAnnouncedBody) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // With Host and Authorization, 98 more fields are the most a head may hold.
  std::string fields;
  for (int i = 0; i < 98; ++i) fields += "X-Field-" + std::to_string(i) + ":\r\n";
  // A 99th further field makes 101 with Host and Authorization, one more than the limit of 100.
  const std::string one_more = fields + "X-Field-98:\r\n";
  // HEAD and GET meet the same refusals. A HEAD has no body to carry the code, so its code only
  // labels the case, while for GET it is compared.
  struct Case {
    std::string method;
    std::string fields;
    int status;
    const char* code;
  } cases[] = {
      {"HEAD", "Content-Length: abc\r\n", 400, "invalid_content_length"},
      {"HEAD", "Transfer-Encoding: gzip\r\n", 501, "transfer_encoding_not_supported"},
      {"HEAD", "Expect: foo\r\n", 417, "expectation_not_supported"},
      {"HEAD", "Content-Encoding: gzip\r\n", 415, "content_encoding_not_supported"},
      {"HEAD", one_more, 431, "too_many_header_fields"},
      {"GET", one_more, 431, "too_many_header_fields"},
      {"GET", "Content-Length: abc\r\n", 400, "invalid_content_length"},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.code;
    RawConnection connection(service.port());
    connection.send(head(service, c.method + " ", c.fields));
    // The answer is read as one to a HEAD even for GET. That leaves the body of the GET unread on
    // the connection, where until_closed() then picks it up.
    const RawAnswer answer = connection.answer(5000, /*to_head=*/true);
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_NE(answer.head.find("Content-Length: "), std::string::npos) << what;
    // The refusal ends its connection, so what follows its head is all of its body.
    const auto rest = connection.until_closed(5000);
    ASSERT_TRUE(rest) << what;
    if (c.method == "HEAD") {
      EXPECT_EQ(*rest, "") << what;
    } else {
      EXPECT_EQ(parse_json(*rest)["detail"]["code"], std::string(c.code)) << what;
    }
  }
  RawConnection most(service.port());
  most.send(head(service, "GET ", fields));
  EXPECT_EQ(most.answer(5000).status, 200);

  // A request that announces no body is answered at once, without an
  // interim answer; one that announces a body is told to send it, unless it
  // comes from an HTTP/1.0 client, which cannot know that answer: its body is
  // simply read.
  const auto database = [](const std::string& name) {
    return R"({"engine":"libsql","name":")" + name + R"(","region_id":"local-1"})";
  };
  // The length is taken from the same text that database() gives for this name, so the announced
  // body and the one sent later agree.
  const auto posting = [&](const std::string& name) {
    return "Idempotency-Key: " + key(name) +
           "\r\nContent-Length: " + std::to_string(database(name).size()) +
           "\r\nExpect: 100-continue\r\n";
  };
  struct Expecting {
    const char* version;
    std::string request_line;
    std::string fields;
    std::string body;  // sent once the interim answer came, or did not come
    bool interim;
    int status;
  } expecting[] = {
      {"HTTP/1.1", "GET ", "Expect: 100-continue\r\n", "", false, 200},
      {"HTTP/1.1", "POST /databases", posting("eleven"), database("eleven"), true, 202},
      {"HTTP/1.0", "POST /databases", posting("ten"), database("ten"), false, 202},
  };
  for (const auto& c : expecting) {
    const std::string what = std::string(c.version) + " " + c.request_line;
    std::string request = head(service, c.request_line, c.fields);
    // The search finds the space before the version, and + 1 steps over it. Both versions are
    // eight characters long, so the head keeps its length.
    request.replace(request.find(" HTTP/1.1\r\n") + 1, 8, c.version);
    RawConnection connection(service.port());
    connection.send(request);
    // The interim answer is read as an answer of its own, with status 100, before any of the body
    // is sent. For HTTP/1.0 the test listens for 300 ms and expects silence, then sends the body
    // all the same.
    if (c.interim) {
      EXPECT_EQ(connection.answer(5000).status, 100) << what;
    } else if (!c.body.empty()) {
      EXPECT_EQ(connection.status(300), -1) << what;
    }
    connection.send(c.body);
    EXPECT_EQ(connection.answer(5000).status, c.status) << what;
  }
}

// Raises this process's descriptor limit to its hard limit; false when that
// still leaves fewer than `needed`.
bool descriptors_for(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Raising the soft limit up to the hard one needs no privilege. The change lasts for the rest of
  // this process, so later tests run with it too.
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed);
}

// Fills the service with unfinished requests of three kinds and checks that it closes some of
// them, not all, and still answers a newcomer.
TEST(LocalService, CountsWhatEachConnectionHoldsAgainstItsBudget) {
  // Each shape makes the service hold some 64 KiB for a request that never
  // ends: a parsed head of long fields, a body one byte short, a trailer line
  // without its end. 1,536 of them pass the 64 MiB that all connections may
  // hold together by half, so connections are closed until they fit again.
  constexpr int kConnections = 1536;
  if (!descriptors_for(2 * kConnections + 256)) {
    GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
  }
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // With Host, Authorization and Content-Length these 97 fields make exactly the 100 that a head
  // may have. At about 650 bytes each they come to some 63,000 bytes.
  std::string fields = "Content-Length: 100\r\n";
  for (int i = 0; i < 97; ++i) {
    fields += "X-F" + std::to_string(i) + ": " + std::string(640, 'v') + "\r\n";
  }
  const std::string shapes[] = {
      head(service, "POST /databases", fields),
      head(service, "POST /databases", "Content-Length: 65536\r\n") + std::string(65535, ' '),
      head(service, "POST /databases", "Transfer-Encoding: chunked\r\n") +
          "0\r\nX-Trailer: " + std::string(60000, 't'),
  };
  // Each shape gets its own set of connections, and the set of the last shape is closed at the end
  // of its round, so the counts do not mix.
  for (std::size_t shape = 0; shape < std::size(shapes); ++shape) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kConnections; ++i) {
      held.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(held.back()->ok());
      held.back()->send(shapes[shape]);
    }
    // Answered once every byte sent before it has been read.
    EXPECT_EQ(LocalApi(service).get("").status, 200);
    int closed = 0;
    for (auto& connection : held) closed += connection->closed_within(1) ? 1 : 0;
    // 1,536 × 64 KiB is 96 MiB, or 32 MiB too much, which is about 512 connections. A quarter,
    // 384, leaves room for requests that hold somewhat less. The upper bound catches a service
    // that drops everyone once the budget is passed.
    EXPECT_GE(closed, kConnections / 4) << "shape " << shape;
    EXPECT_LT(closed, kConnections) << "shape " << shape;
  }
}

// Measures the service's resident memory while a thousand connections stay open, each with a large
// request answered and a few bytes of the next one sent.
TEST(LocalService, KeepsNoLargeBufferForTheStartOfANextRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory says little under AddressSanitizer";
#endif
  // A head of some 64 KiB, read in pieces, then the first bytes of a next
  // request that never ends, on one connection after another: the large
  // buffer that gathered each head must not stay behind for those few bytes,
  // uncounted, for the next request's whole deadline.
  constexpr int kConnections = 1000;
  if (!descriptors_for(kConnections + 256)) {
    GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
  }
  LocalService service(fast());
  REQUIRE_STARTED(service);
  const long before = service.resident_kib();
  // The path is outside the workspace and no token is sent, so the answer is a small 404 and the
  // padded head is the only large part. The last five bytes begin a request that never gets its
  // end.
  const std::string request =
      "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(64000, 'p') +
      "\r\n\r\nGET /";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(held.back()->ok());
    held.back()->send(request);
    // Waiting for the answer makes sure that the large head has been read and dealt with before
    // the memory is measured. The connection stays in `held`, so anything kept for it still
    // counts.
    ASSERT_EQ(held.back()->answer(5000).status, 404);
  }
  const long grown = service.resident_kib() - before;
  // Kept, those buffers would be 1,000 of 64 to 128 KiB each.
  EXPECT_LT(grown, 24 * 1024) << "KiB";
  EXPECT_EQ(LocalApi(service).get("").status, 200);
}

// Checks that empty lines before a request cannot keep a connection alive, with or without an
// earlier answered request.
TEST(LocalService, EndsAnIdleConnectionWhateverEmptyLinesItSends) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // A new connection, and one after a request: both only send empty lines,
  // which may come before a request but renew no deadline.
  RawConnection fresh(service.port());
  RawConnection used(service.port());
  used.send(head(service, "GET ", ""));
  ASSERT_EQ(used.answer(5000).status, 200);
  bool closed[2] = {false, false};
  const auto began = std::chrono::steady_clock::now();
  while (!(closed[0] && closed[1]) &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(8)) {
    RawConnection* peers[2] = {&fresh, &used};
    for (int i = 0; i < 2; ++i) {
      // A closed peer is left out of later rounds and the other goes on. With both open, each gets
      // an empty line about every half second, far more often than any idle limit in whole
      // seconds.
      if (closed[i]) continue;
      peers[i]->send("\r\n");
      closed[i] = peers[i]->closed_within(250);
    }
  }
  EXPECT_TRUE(closed[0]);
  EXPECT_TRUE(closed[1]);
}

// One function call that takes minutes and never returns to the loader's own
// checks: a search for a long needle that is nowhere in a long haystack.
const std::string kSlowDump =
    "CREATE TABLE t(a);\nSELECT instr(hex(zeroblob(2000000)), hex(zeroblob(500000)) || 'x');\n";

// A load that is stuck inside one SQL function must still end in three ways: by its own timeout,
// by cancelling the import, and by stopping the service.
TEST(LocalService, EndsALoadAtItsDeadlineOnCancelAndOnStop) {
  {
    LocalService service(fast({"--load-timeout-seconds", "1"}));
    REQUIRE_STARTED(service);
    LocalApi api(service);
    Json record = import_whole(api, "slow", kSlowDump);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["failure_code"], "load_timeout");
  }

  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // Returns once the dump is really loading. A cancel or a stop sent earlier might find the import
  // before its load and would not show that a running one can be interrupted.
  const auto start_slow = [&](const std::string& name) {
    Answer created = api.post("/imports", import_body(name, kSlowDump), key("create-" + name));
    const std::string id = created.body.value("id", "");
    EXPECT_EQ(api.upload(id, kSlowDump, 1 << 20).status, 200);
    EXPECT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-" + name)).status,
              200);
    EXPECT_EQ(api.wait_for("/imports/" + id,
                           [](const Json& r) { return r.value("phase", "") == "loading"; })
                  .body["phase"],
              "loading");
    return id;
  };
  const std::string first = start_slow("first");
  EXPECT_EQ(
      api.post("/imports/" + first + "/cancel", {{"confirm_name", "first"}}, key("cancel")).status,
      200);
  // The next import does not wait behind the cancelled one.
  EXPECT_EQ(import_whole(api, "next", sample_dump(3))["status"], "verified");
  // Read after another import has run to its end: the interrupted load must not have turned the
  // cancelled import into a failed one.
  EXPECT_EQ(api.get("/imports/" + first).body["status"], "cancelled");

  start_slow("second");
  // The second load is running at this moment. The stop must end it and still report status 0.
  EXPECT_EQ(service.stop(), 0);
}

// Brings together what could hold up a stop, above all a peer that never reads its answers and a
// dump in a call that takes minutes, and then measures how long the stop takes.
TEST(LocalService, StopsAtOnceWhilePeersDoNotReadAndADumpLoads) {
  LocalService service(
      {"--phase-seconds", "0", "--provision-seconds", "3600", "--max-databases", "100"});
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // A hundred databases make a list of them a large answer.
  for (int i = 0; i < 99; ++i) {
    // Long names add to the size of each item, so that a page of a hundred fills the small window
    // of the peer quickly.
    const std::string name = "a-database-with-a-long-name-" + std::to_string(i);
    ASSERT_EQ(
        api.post("/databases", {{"name", name}, {"region_id", "local-1"}, {"engine", "libsql"}},
                 key("db-" + std::to_string(i)))
            .status,
        202);
  }
  Answer created = api.post("/imports", import_body("slow", kSlowDump), key("create-slow"));
  const std::string id = created.body.value("id", "");
  ASSERT_EQ(api.upload(id, kSlowDump, 1 << 20).status, 200);
  ASSERT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-slow")).status, 200);
  ASSERT_EQ(api.wait_for("/imports/" + id,
                         [](const Json& r) { return r.value("phase", "") == "loading"; })
                .body["phase"],
            "loading");

  // A peer with a small window pipelines requests for that list and never
  // reads a byte of the answers; another has sent half a chunk.
  RawConnection stalled(service.port(), 4096);
  std::string pipeline;
  for (int i = 0; i < 2000; ++i) pipeline += head(service, "GET /databases?page_size=100", "");
  // Sending runs in a thread because it can block: with its answers stuck, the service need not go
  // on reading requests, and the socket buffers fill up. `stalled` and `pipeline` are used by
  // reference and must live until the join.
  std::thread sender([&] { stalled.send(pipeline); });
  RawConnection uploading(service.port());
  Answer other = api.post("/imports", import_body("other", sample_dump(3)), key("create-other"));
  uploading.send(head(service, "PUT /imports/" + other.body.value("id", "") + "/upload",
                      "X-Astrovane-Upload-Offset: 0\r\nX-Astrovane-Chunk-Bytes: 100\r\n"
                      "X-Astrovane-Chunk-Sha256: " +
                          sha256_of(std::string(100, 'x')) + "\r\nContent-Length: 100\r\n") +
                 "xx");
  // Gives the pipelined requests time to arrive and the answers time to pile up, so that the stop
  // meets a connection that is really stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Before, the stop waited for the non-reader's answer to time out (30 s).
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(service.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  // Comes after the stop on purpose: the end of the service closes the connection, which releases
  // a blocked send. Joining earlier could wait without end.
  sender.join();
}

// A dump must not grow past the database limit by putting its rows in a temporary table. The same
// rows go once into a temporary and once into an ordinary table, and both must fail alike.
TEST(LocalService, BoundsTheTemporaryStorageOfADump) {
  LocalService service(fast({"--max-database-bytes", "1048576", "--load-timeout-seconds", "5"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // 100,000 rows of 10,000 random bytes are about 1 GB against a limit of 1 MiB, so the load has
  // to be stopped early. The expected code is the one for size; stopping only at the five-second
  // timeout would give load_timeout.
  const std::string rows =
      " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000)"
      " INSERT INTO t SELECT randomblob(10000) FROM c;";
  const std::string dumps[] = {
      "CREATE TEMP TABLE t(b);" + rows,
      "CREATE TABLE t(b);" + rows,
  };
  int n = 0;
  for (const auto& dump : dumps) {
    Json record = import_whole(api, "grow-" + std::to_string(n++), dump);
    EXPECT_EQ(record["status"], "failed") << dump;
    EXPECT_EQ(record["failure_code"], "database_too_large") << dump;
  }
  // Temporary files are gone after the failures as well, not only the databases themselves.
  EXPECT_TRUE(fs::is_empty(service.data() + "/tmp"));
}

// A file system of its own for a data directory, small enough to fill: a
// tmpfs mounted for the test, which needs the right to mount (root).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    const std::string options = "size=" + size + ",mode=0700";
    // The tmpfs is mounted over an existing temporary directory. Without the right to mount the
    // object stays usable but ok() is false, and a test has to ask before it relies on the small
    // size.
    mounted_ = !dir_.path().empty() && mount("tmpfs", dir_.path().c_str(), "tmpfs",
                                             MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    // MNT_DETACH takes the mount away even while files in it are still open. This runs before the
    // members are destroyed, so the temporary directory is unmounted by the time it is removed.
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  // A copy would unmount the same directory a second time.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ok() const { return mounted_; }
  fs::path path() const { return dir_.path(); }

  /// Takes all of the free space but `leave` bytes, in a file of its own.
  bool fill(std::uint64_t leave) {
    struct statvfs stats {};
    if (statvfs(dir_.path().c_str(), &stats) != 0) return false;
    // f_bavail counts blocks of f_frsize bytes, and their product is the free space. With 30 MiB
    // free and 1 MiB to leave, the filler takes 29 MiB.
    const std::uint64_t free = std::uint64_t{stats.f_bavail} * stats.f_frsize;
    // Nothing needs to be taken, so no filler is made and the call still succeeds.
    if (free <= leave) return true;
    const fs::path filler = dir_.path() / ("filler-" + std::to_string(fillers_++));
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // fallocate reserves the blocks without writing them, so the space is gone at once and for
    // certain, where a file merely extended would take none.
    const bool filled = fallocate(fd, 0, 0, static_cast<off_t>(free - leave)) == 0;
    close(fd);
    return filled;
  }
  /// Gives back `bytes` of what the last fill() took, at once.
  bool give_back(std::uint64_t bytes) {
    // Works on the filler with the highest number by shortening it. It refuses when there is none
    // or when it is smaller than `bytes`, and then leaves it as it is.
    if (fillers_ == 0) return false;
    const fs::path filler = dir_.path() / ("filler-" + std::to_string(fillers_ - 1));
    std::error_code ec;
    const auto size = fs::file_size(filler, ec);
    if (ec || size < bytes) return false;
    fs::resize_file(filler, size - bytes, ec);
    return !ec;
  }
  /// Gives back what fill() took.
  void free_space() {
    for (int i = 0; i < fillers_; ++i) {
      std::error_code ignored;
      fs::remove(dir_.path() / ("filler-" + std::to_string(i)), ignored);
    }
    // Numbering starts again at 0, which works because the old files are gone: fill() creates its
    // file with O_EXCL and would fail on a name that still exists.
    fillers_ = 0;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  int fillers_ = 0;
};

// A full disk is a condition that passes, so it must not end an import. A chunk is refused without
// moving the offset, and a load waits and resumes once there is space again.
TEST(LocalService, WaitsForDiskSpaceInsteadOfFailingAnImport) {
  SmallFileSystem disk("32m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  // A directory below the mount point, so the fillers lie beside the service's data and not in it.
  const std::string data = (disk.path() / "data").string();
  LocalService service(fast({"--data", data, "--storage-retry-seconds", "0.1"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // Makes a predicate for one phase. It keeps the pointer and not the text, which is fine for the
  // string literals passed here.
  const auto phase_is = [](const char* phase) {
    return [phase](const Json& r) { return r.value("phase", "") == phase; };
  };

  // Each needs some MiB more once loaded: a dump that grows a table of random
  // rows, and a package whose body is copied.
  // The dump's comment makes each attempt's reading of it plain to see.
  const std::string grow =
      "-- " + std::string(512 << 10, 'p') +
      "\nCREATE TABLE t(b); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "LIMIT 6000) INSERT INTO t SELECT randomblob(1000) FROM c;";
  // 3 MiB of body. Loading copies it while the staged package is still there, so 1 MiB of free
  // space is not enough.
  const std::string kept = package(R"({"engine":"libsql"})", std::string(3 << 20, 'k'));
  struct Case {
    std::string name;
    std::string data;
    Json body;
  } cases[] = {
      {"grow", grow, import_body("grow", grow)},
      {"kept", kept, import_body("kept", kept, "kept.kvd", "astrovane-package")},
  };
  for (const auto& c : cases) {
    Answer created = api.post("/imports", c.body, key("create-" + c.name));
    ASSERT_EQ(created.status, 201) << created.body.dump();
    const std::string id = created.body["id"];
    const std::string path = "/imports/" + id;

    // A full disk during the upload refuses the chunk and keeps the offset.
    ASSERT_TRUE(disk.fill(0));
    // The 500 with storage_error does not count as progress: the record still says 0 bytes, and
    // the same chunk from offset 0 is accepted once there is space.
    Answer refused = api.put_chunk(id, 0, c.data);
    EXPECT_EQ(refused.status, 500) << c.name;
    EXPECT_EQ(refused.body["detail"]["code"], "storage_error") << c.name;
    disk.free_space();
    EXPECT_EQ(api.get(path).body["received_bytes"], 0) << c.name;
    ASSERT_EQ(api.put_chunk(id, 0, c.data).status, 200) << c.name;

    // Loading finds too little room: the import waits, its staged file kept.
    ASSERT_TRUE(disk.fill(1 << 20));
    ASSERT_EQ(api.post(path + "/complete", Json::object(), key("done-" + c.name)).status, 200);
    Json waiting = api.wait_for(path, phase_is("waiting for disk space")).body;
    // The status stays "verifying" with no failure code and only the phase tells of the wait, so a
    // client that polls for a final status simply goes on polling.
    EXPECT_EQ(waiting["status"], "verifying") << waiting.dump();
    EXPECT_EQ(waiting["phase"], "waiting for disk space") << waiting.dump();
    EXPECT_EQ(waiting["failure_code"], nullptr) << waiting.dump();
    EXPECT_TRUE(fs::exists(data + "/uploads/" + id + ".part")) << c.name;
    // While the disk stays full it is not tried again: in ten retry
    // intervals the service reads nothing of its staged file (each attempt
    // would read it whole, twice for the package), and it goes on waiting.
    const long long read_before = service.bytes_read();
    // One second at a retry interval of 0.1 seconds gives the ten intervals.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The smaller staged file is over 512 KiB, so even a single attempt would read more than the
    // 256 KiB allowed here.
    EXPECT_LT(service.bytes_read() - read_before, 256 << 10) << c.name;
    EXPECT_EQ(api.get(path).body["phase"], "waiting for disk space") << c.name;
    // Room for hardly more than the last attempt had changes nothing either.
    ASSERT_TRUE(disk.give_back(512 << 10));
    const long long read_then = service.bytes_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(service.bytes_read() - read_then, 256 << 10) << c.name;

    disk.free_space();
    // Nobody asks for another attempt: with the fillers gone the service finds the space by itself
    // and finishes the import.
    Json verified = api.wait_for(path, is_final).body;
    EXPECT_EQ(verified["status"], "verified") << verified.dump();
    EXPECT_FALSE(fs::exists(data + "/uploads/" + id + ".part")) << c.name;
  }

  // An import that waits can still be cancelled.
  Answer created = api.post("/imports", import_body("later", grow), key("create-later"));
  const std::string id = created.body.value("id", "");
  ASSERT_EQ(api.put_chunk(id, 0, grow).status, 200);
  // 1 MiB is again too little for the roughly 6 MB of rows, so this import waits like the others
  // and can be cancelled in that state.
  ASSERT_TRUE(disk.fill(1 << 20));
  ASSERT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-later")).status,
            200);
  ASSERT_EQ(api.wait_for("/imports/" + id, phase_is("waiting for disk space")).body["phase"],
            "waiting for disk space");
  Answer cancelled =
      api.post("/imports/" + id + "/cancel", {{"confirm_name", "later"}}, key("cancel-later"));
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status"], "cancelled");
  EXPECT_FALSE(fs::exists(data + "/uploads/" + id + ".part"));
  disk.free_space();
  // Three retry intervals with plenty of space. A retry that was still planned would run now, and
  // it must not bring the cancelled import back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(api.get("/imports/" + id).body["status"], "cancelled");
}

// The catalogue file as it is on disk, without its log: a copy of the main
// file alone, opened by itself.
std::string catalogue_file_alone(const std::string& data, const std::string& sql) {
  TempDir copy;
  const fs::path alone = copy.path() / "catalogue.sqlite";
  // Without the log beside it SQLite sees only rows that have been moved into the main file. The
  // copy lies in a directory of its own, so opening it neither touches the service's files nor
  // takes their locks.
  fs::copy_file(fs::path(data) / "catalogue.sqlite", alone);
  return sqlite(alone.string(), sql);
}

// Watches the catalogue's write-ahead log during 3,000 creations and then its main file while the
// service is idle.
TEST(LocalService, CommitsReachTheCatalogueFileWhileTheLogStaysShort) {
  TempDir data;
  // Each import makes a database record of its own, so the database limit is set far above the
  // 3,000 made here.
  LocalService service(fast({"--data", data.path().string(), "--max-databases", "100000"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const fs::path log = data.path() / "catalogue.sqlite-wal";

  // Each import made writes its database, its record and its key: thousands
  // of them would grow an unbounded log past 40 MiB.
  const int made = 3000;
  std::uintmax_t longest = 0;
  for (int i = 0; i < made; ++i) {
    const std::string name = "import-" + std::to_string(i);
    ASSERT_EQ(api.post("/imports", import_body(name, "x"), key(name)).status, 201);
    // Looks at the log after each hundredth import, thirty times in all, and keeps the largest
    // size seen.
    if (i % 100 == 0) {
      std::error_code ec;
      longest = std::max(longest, fs::file_size(log, ec));
    }
  }
  EXPECT_LT(longest, std::uintmax_t{16} << 20);

  // Within a few seconds without requests, every row is in the main file.
  std::string counted;
  // Up to 100 tries of 50 ms, about five seconds plus the time for the copies. A copy taken while
  // the service writes may give another count or none, and the next round simply tries again.
  for (int i = 0; i < 100 && counted != std::to_string(made); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    counted = catalogue_file_alone(data.path().string(), "SELECT count(*) FROM imports;");
  }
  EXPECT_EQ(counted, std::to_string(made));
}

// Concerns a chunk that fits in part. What was written of it must be given back, or the refused
// chunk would itself keep the disk full for everyone else.
TEST(LocalService, GivesBackTheSpaceOfAChunkRefusedForAFullDisk) {
  SmallFileSystem disk("32m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const std::string data = (disk.path() / "data").string();
  LocalService service(fast({"--data", data}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::size_t chunk = 4 << 20;
  const std::string file = kept_package(2 * chunk, 3);
  Answer created = api.post("/imports", package_body("full", file), key("create-full"));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, file.substr(0, chunk)).status, 200);

  // Room for a part of the next chunk: that part is written, then the disk is
  // full and the chunk refused.
  ASSERT_TRUE(disk.fill(1 << 20));
  // 4 MiB meet 1 MiB of free space, so the write fails on the way and not at its first byte.
  Answer refused = api.put_chunk(id, chunk, file.substr(chunk));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["detail"]["code"], "storage_error");
  // The file is back to the first chunk and agrees with the committed count, so the part that did
  // get written is no longer there.
  EXPECT_EQ(staged_size(data, id), chunk);
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], chunk);

  // The space is back: other requests go on without anyone freeing it.
  EXPECT_EQ(api.get("/databases/" + new_database(api, "after-full")).body["status"], "active");

  disk.free_space();
  // The same chunk at the same offset is taken once the filler is gone, and the verification after
  // it shows that the file has no damage from the first attempt.
  ASSERT_EQ(api.put_chunk(id, chunk, file.substr(chunk)).status, 200);
  EXPECT_EQ(complete(api, id, "full")["status"], "verified");
}

// A second service on a port in use must fail to start and say why, while the first one goes on
// answering.
TEST(LocalService, RefusesAPortThatAnotherProcessServes) {
  LocalService first(fast());
  REQUIRE_STARTED(first);
  const std::string port = std::to_string(first.port());
  LocalService second({"--port", port});
  EXPECT_FALSE(second.ok());
  ProcessOptions options;
  options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken}};
  // LocalService only tells that the start failed. Running the binary directly gives its exit
  // status and its error text, in which the port and the address are looked for.
  const auto refused = run_process(test::local_binary(), {"--port", port}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("port " + port + " on 127.0.0.1 is already in use"), std::string::npos)
      << refused.err;
  EXPECT_EQ(LocalApi(first).get("").status, 200);
}

}  // namespace
}  // namespace astrovane::test
