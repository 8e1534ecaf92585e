/*
 * Runs the workspace, database and token commands against a scripted HTTP peer and checks both
 * ends: the result or failure that run_command returns, and the requests the peer recorded. A test
 * queues its replies, or sets a handler, before running a command; queued replies go out in the
 * order they were pushed, so that order must match the requests expected. Failures are mostly
 * compared as whole documents, so a changed message, status or extra member shows up. Where an
 * argument is refused, the recorded request list must stay empty. The helpers build commands that
 * pass the argument checks, and tests then change single fields.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/peer_api.hpp"

namespace astrovane {
namespace {

using namespace std::chrono_literals;
using test::failure_document;
using test::kWorkspaceBase;
using test::PeerApi;
using test::Reply;

// These texts are compared in full with what the commands report, so rewording a message in the
// client means changing it here too.
const char* kText = "Use a non-empty bounded value without control characters";
const char* kRegion = "Invalid region identifier";
const char* kDatabaseName =
    "Database names need 3–40 lowercase letters, digits or hyphens; begin with a letter and end "
    "with a letter/digit";
const char* kIdempotency =
    "Idempotency-Key needs 16–128 ASCII letters/digits or _ . : -; begin with a letter/digit";
const char* kNoOperation = "Database creation returned no operation ID; inspect before retrying";
const char* kSecretStdout = "Explicit --secret-stdout is required before issuing a SQL credential";
const char* kConfirmRevoke = "Use --yes to confirm application credential revocation";
const char* kRejected =
    "Management request was rejected. Check workspace, scopes, capacity and the original "
    "operation; private server error text is omitted";

// 21 characters, inside the 16–128 that the key rule allows, and starting with a letter. A test
// below puts a hyphen in front to break just the rule on the first character.
const std::string kKey = "create-orders-2024-01";
// Uppercase on purpose: the path below holds the same id in lowercase, so a target matches it only
// if the client rewrites the id.
const std::string kDatabase = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string kDatabasePath =
    kWorkspaceBase + "/databases/3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The braced uppercase spelling of a UUID; the revoke test expects it in the path without braces
// and in lowercase.
const std::string kCredential = "{A1B2C3D4-E5F6-4789-8ABC-DEF012345678}";
// A distinctive text, so that searching a dumped failure for it tells whether the secret got
// through.
const std::string kSecret = "sql_one_time_secret_value_0123456789";

// The parse result is dereferenced unchecked, so pass only text that Uuid::parse accepts.
Uuid uuid(const std::string& text) {
  return *Uuid::parse(text);
}

// Takes the type of the action member itself, so a test can hand over a List, Get, Create or other
// action directly and have it converted.
Command db(decltype(DatabaseCommand::action) action) {
  return DatabaseCommand{std::move(action)};
}
Command tokens(decltype(TokenCommand::action) action) {
  return TokenCommand{std::move(action)};
}

// Passes the name, region and key checks. It leaves wait and the time-out at their defaults, so
// tests that poll must set wait themselves.
DatabaseCommand::Create valid_create() {
  DatabaseCommand::Create create;
  create.name = "orders";
  create.engine = Engine::ZaridIviz;
  create.region = "eu-west-1";
  create.idempotency_key = kKey;
  return create;
}

// Sets secret_stdout because issuing is refused without it. Permission and expiry stay at their
// defaults, which the body test below relies on.
TokenCommand::Create valid_issue() {
  TokenCommand::Create create;
  create.database = uuid(kDatabase);
  create.name = "reporting app";
  create.idempotency_key = kKey;
  create.secret_stdout = true;
  return create;
}

// --- workspace ------------------------------------------------------------

TEST(WorkspaceCommand, SendsOneBareGetAndPassesTheAnswerThrough) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // The unknown nested member has to come back too, which shows that the answer is not cut down to
  // known members.
  const std::string answer =
      R"({"regions":["eu-west-1"],"quotas":{"databases":10},"unknown_member":{"x":[1,2]}})";
  t.peer.push(Reply::json(200, answer));
  auto result = run_command(*t.api, WorkspaceCommand{});
  ASSERT_TRUE(result) << test::document(result.error());
  EXPECT_EQ(*result, parse_json(answer));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kWorkspaceBase);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].has_header("Idempotency-Key"));
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
}

TEST(WorkspaceCommand, RefusalIsTheStatusFailure) {
  // The list takes its element type from the first entry, the one that spells out std::pair; the
  // second brace pair is converted to it.
  for (const auto& [status, code] : {std::pair{401, Code::Unauthorized}, {403, Code::Forbidden}}) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    // The server's detail text must not reach the user. The comparison of whole documents below
    // would fail if it did.
    t.peer.push(Reply::json(status, R"({"detail":"private text"})"));
    auto result = run_command(*t.api, WorkspaceCommand{});
    ASSERT_FALSE(result);
    Failure expected(code, kRejected);
    expected.status = static_cast<std::uint16_t>(status);
    EXPECT_EQ(test::document(result.error()), test::document(expected));
    // One request means that a refusal is not tried again.
    EXPECT_EQ(t.peer.requests().size(), 1u);
  }
}

// --- db list, get, connection ----------------------------------------------

TEST(DatabaseList, SendsPagingAlwaysAndFiltersInOrder) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // A handler instead of queued replies, since three runs need the same answer.
  t.peer.set_handler([](const test::Recorded&) { return Reply::json(200, R"({"items":[]})"); });

  ASSERT_TRUE(run_command(*t.api, db(DatabaseCommand::List{})));

  DatabaseCommand::List all;
  all.page = 7;
  all.page_size = 100;
  // Chosen for the query encoding: the space becomes +, the characters & = / become %26 %3D %2F,
  // and é becomes its two UTF-8 bytes, %C3%A9. Left unencoded, & and = would split the query into
  // other parameters.
  all.search = "a b&c=d/é";
  all.engine = Engine::ZaridIviz;
  all.region = "eu-west-1";
  all.status = "ready now";
  auto result = run_command(*t.api, db(all));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, parse_json(R"({"items":[]})"));

  // Search and region stay unset here, and the third target below leaves them out altogether
  // instead of sending them empty, while page=1 and page_size=25 still go out.
  DatabaseCommand::List some;
  some.engine = Engine::Libsql;
  some.status = "failed";
  ASSERT_TRUE(run_command(*t.api, db(some)));

  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, kWorkspaceBase + "/databases?page=1&page_size=25");
  EXPECT_EQ(requests[1].target, kWorkspaceBase +
                                    "/databases?page=7&page_size=100&q=a+b%26c%3Dd%2F%C3%A9"
                                    "&engine=zarid-iviz&region_id=eu-west-1&status=ready+now");
  EXPECT_EQ(requests[2].target,
            kWorkspaceBase + "/databases?page=1&page_size=25&engine=libsql&status=failed");
  for (const auto& r : requests) EXPECT_EQ(r.method, "GET");
}

TEST(DatabaseList, ChecksFiltersInOrderAndSendsNothingOnFailure) {
  // The longest values accepted: 200 characters for the search and 40 for the status. The rows
  // below add one character to each to cross the limit.
  const std::string ok200(200, 's');
  const std::string ok40(40, 's');
  // An empty string is a filter that was given and is refused; nullopt means no filter. A region
  // passes the general text check before the identifier check: 41 letters report kText, while
  // EU-WEST, short enough but uppercase, reports kRegion.
  const struct {
    std::optional<std::string> search, region, status;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {ok200, std::nullopt, ok40, nullptr},
      {ok200 + "s", std::nullopt, std::nullopt, kText},
      {std::nullopt, std::nullopt, ok40 + "s", kText},
      {"", std::nullopt, std::nullopt, kText},
      {"tab\there", std::nullopt, std::nullopt, kText},
      {std::nullopt, "EU-WEST", std::nullopt, kRegion},
      {std::nullopt, std::string(41, 'e'), std::nullopt, kText},
      // The search is checked first, then the region, then the status.
      {"", "EU", "", kText},
      {"fine", "EU", "", kRegion},
  };
  for (const auto& c : cases) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    // Every case has an answer ready, so a request sent in spite of a bad filter would be served
    // and recorded, and the check for an empty list would catch it.
    t.peer.set_handler([](const test::Recorded&) { return Reply::json(200, "{}"); });
    DatabaseCommand::List list;
    list.search = c.search;
    list.region = c.region;
    list.status = c.status;
    auto result = run_command(*t.api, db(list));
    if (!c.message) {
      EXPECT_TRUE(result);
      EXPECT_EQ(t.peer.requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(test::document(result.error()), failure_document(Code::Argument, c.message));
    EXPECT_TRUE(t.peer.requests().empty());
  }
}

TEST(DatabaseGet, WritesTheIdLowercaseAndReturnsTheAnswer) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // A member name that merely contains "password" must not get the answer refused or trimmed.
  const std::string answer = R"({"id":"x","name":"orders","password_policy_ok":true})";
  t.peer.push(Reply::json(200, answer));
  // The id is given without hyphens, and the path must still have them in their 8-4-4-4-12 places.
  auto result =
      run_command(*t.api, db(DatabaseCommand::Get{uuid("3f2504e04f8911d39a0c0305e82c3301")}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, parse_json(answer));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kDatabasePath);
}

TEST(DatabaseConnection, KeepsExactlyFourMembersWithNullForMissing) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  t.peer.push(Reply::json(200, R"({"id":"d1","engine":"libsql","status":"ready",)"
                               R"("connection":{"host":"h","port":5432},"name":"orders"})"));
  // Connection and engine are missing and come back as null. The number as id and the array as
  // status come back as they are, so the member types are not checked.
  t.peer.push(Reply::json(200, R"({"id":7,"status":["odd"],"name":"orders"})"));

  auto full = run_command(*t.api, db(DatabaseCommand::Connection{uuid(kDatabase)}));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, parse_json(R"({"connection":{"host":"h","port":5432},"engine":"libsql",)"
                              R"("id":"d1","status":"ready"})"));
  auto partial = run_command(*t.api, db(DatabaseCommand::Connection{uuid(kDatabase)}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, parse_json(R"({"connection":null,"engine":null,"id":7,"status":["odd"]})"));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The connection is cut out of the ordinary database document; there is no separate endpoint for
  // it.
  EXPECT_EQ(requests[0].target, kDatabasePath);
}

TEST(DatabaseConnection, FailureIsPassedOn) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // A failed request must stay a failure and not turn into four null members.
  t.peer.push(Reply::json(404, "{}"));
  auto result = run_command(*t.api, db(DatabaseCommand::Connection{uuid(kDatabase)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::NotFound);
}

// --- db create -------------------------------------------------------------

TEST(DatabaseCreate, PostsTheBodyUnderTheUsersKey) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // Without wait the operation id is not interpreted, so even text that is no UUID passes through.
  const std::string answer = R"({"id":"d1","operation_id":"not even a uuid","status":"queued"})";
  t.peer.push(Reply::json(202, answer));
  auto result = run_command(*t.api, db(valid_create()));
  ASSERT_TRUE(result) << test::document(result.error());
  EXPECT_EQ(*result, parse_json(answer));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kWorkspaceBase + "/databases");
  // Compared as text, so the member order counts as well: engine, name, region_id. The command's
  // region field is sent as region_id.
  EXPECT_EQ(requests[0].body, R"({"engine":"zarid-iviz","name":"orders","region_id":"eu-west-1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), kKey);
}

TEST(DatabaseCreate, ChecksNameThenRegionThenKeyAndSendsNothing) {
  // The rows repair one field after another, so the message shows which check came first. With the
  // name right, the region is reported: "EU" breaks the identifier rule, while an empty one breaks
  // the text rule. "short" has 5 characters, under the minimum of 16; the last key has 22 but
  // begins with a hyphen.
  const struct {
    std::string name, region, key;
    const char* message;
  } cases[] = {
      {"Orders", "EU", "short", kDatabaseName},
      {"orders", "EU", "short", kRegion},
      {"orders", "", "short", kText},
      {"orders", "eu-west-1", "short", kIdempotency},
      {"orders", "eu-west-1", "-" + kKey, kIdempotency},
  };
  for (const auto& c : cases) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    auto create = valid_create();
    create.name = c.name;
    create.region = c.region;
    create.idempotency_key = c.key;
    // With wait set, a refused argument must not lead to polling either.
    create.wait = true;
    auto result = run_command(*t.api, db(create));
    ASSERT_FALSE(result);
    EXPECT_EQ(test::document(result.error()), failure_document(Code::Argument, c.message));
    EXPECT_TRUE(t.peer.requests().empty());
  }
}

TEST(DatabaseCreate, WaitReturnsDatabaseAndOperation) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // The operation id comes as an uppercase URN. The poll path below needs the plain lowercase
  // form, while the returned database document keeps the server's spelling.
  t.peer.push(Reply::json(
      202, R"({"id":"d1","operation_id":"urn:uuid:0B1C2D3E-4F5A-6B7C-8D9E-0F1A2B3C4D5E"})"));
  t.peer.push(Reply::json(200, R"({"status":"provisioning"})"));
  t.peer.push(Reply::json(200, R"({"status":"succeeded","database_id":"d1"})"));
  auto create = valid_create();
  create.wait = true;
  create.timeout_seconds = 60;
  auto result = run_command(*t.api, db(create));
  ASSERT_TRUE(result) << test::document(result.error());
  EXPECT_EQ(*result, parse_json(R"({"database":{"id":"d1","operation_id":)"
                                R"("urn:uuid:0B1C2D3E-4F5A-6B7C-8D9E-0F1A2B3C4D5E"},)"
                                R"("operation":{"database_id":"d1","status":"succeeded"}})"));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string poll = kWorkspaceBase + "/operations/0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e";
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, poll);
  EXPECT_EQ(requests[2].target, poll);
  // The idempotency key belongs to the creation request; the polls that follow do not carry it.
  EXPECT_FALSE(requests[1].has_header("Idempotency-Key"));
  // Two polls but a single pause of 2 s: the first poll goes out at once, and the pause falls
  // between "provisioning" and "succeeded".
  EXPECT_EQ(t.clock.sleeps, std::vector<Clock::Duration>{2s});
  EXPECT_EQ(t.progress.str(), "");
}

// The first poll follows the creation answer at once on its kept-alive
// connection; if that connection turns out closed, the poll goes once more on
// a new one instead of failing the wait.
TEST(DatabaseCreate, FirstPollLostOnTheKeptConnectionGoesOnceMore) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  t.peer.push(
      Reply::json(202, R"({"id":"d1","operation_id":"0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e"})"));
  // The dropped request is still recorded, which makes three requests below: the creation, the
  // lost poll and its repeat.
  t.peer.push(Reply::drop());
  t.peer.push(Reply::json(200, R"({"status":"succeeded","database_id":"d1"})"));
  auto create = valid_create();
  create.wait = true;
  auto result = run_command(*t.api, db(create));
  ASSERT_TRUE(result) << test::document(result.error());
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, requests[2].target);
  // The peer sees the client's port, which identifies the connection: the first poll shares the
  // creation's port, and the repeat comes from another.
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  EXPECT_NE(requests[2].remote_port, requests[1].remote_port);
  // The repeat follows at once and is not treated as the next poll, which would have slept first.
  EXPECT_TRUE(t.clock.sleeps.empty());
}

TEST(DatabaseCreate, WaitWithoutUsableOperationIdMayHaveCreated) {
  // The id is missing, a number, null, not a UUID, or empty. The 201 says that something was
  // created, so each case must fail with the mutation flag set, and without a poll, as there is no
  // path to ask.
  for (const std::string answer :
       {R"({"id":"d1"})", R"({"id":"d1","operation_id":42})", R"({"id":"d1","operation_id":null})",
        R"({"id":"d1","operation_id":"op-123"})", R"({"id":"d1","operation_id":""})"}) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    t.peer.push(Reply::json(201, answer));
    auto create = valid_create();
    create.wait = true;
    auto result = run_command(*t.api, db(create));
    ASSERT_FALSE(result) << answer;
    EXPECT_EQ(test::document(result.error()),
              failure_document(Code::BadResponse, kNoOperation, /*mutation=*/true));
    EXPECT_EQ(t.peer.requests().size(), 1u);
  }
}

TEST(DatabaseCreate, FailedCreationIsPassedOnUnchanged) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // The body names a valid operation and wait is set, yet an error status ends the command: no
  // poll follows, and the expected failure carries no operation id.
  t.peer.push(Reply::json(503, R"({"operation_id":"0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e"})"));
  auto create = valid_create();
  create.wait = true;
  auto result = run_command(*t.api, db(create));
  ASSERT_FALSE(result);
  Failure expected(Code::Http, kRejected);
  expected.status = 503;
  // After a 503 to a POST the client can't know whether the database was created, so the failure
  // says that it may have been.
  expected.mutation_may_have_succeeded = true;
  EXPECT_EQ(test::document(result.error()), test::document(expected));
  EXPECT_EQ(t.peer.requests().size(), 1u);
}

// Once the creation answer has named its operation, the operation's id is
// the one handle for taking up the wait again, so every later failure of
// `db create --wait` carries it; `db wait` was given the id and adds nothing.
TEST(DatabaseCreate, WaitFailuresNameTheOperationToResume) {
  const char* kOperation = "0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e";
  // The failures are written as db wait reports them; the loop adds the operation id for db
  // create. The failed poll sets no mutation flag, unlike the failed creation above, because a
  // poll only reads.
  const struct {
    const char* name;
    Reply poll;
    Failure failure;
  } cases[] = {
      {"failed poll", Reply::json(500, "{}"),
       [] {
         Failure f(Code::Http, kRejected);
         f.status = 500;
         return f;
       }()},
      {"cancelled", Reply::json(200, R"({"status":"cancelled"})"),
       Failure(Code::OperationFailed,
               "Provisioning did not succeed. Inspect its operation in the dashboard before "
               "retrying")},
      {"unknown state", Reply::json(200, R"({"status":"paused"})"),
       Failure(Code::BadResponse,
               "Unknown provisioning state; inspect the operation in the dashboard")},
      {"time-out", Reply::json(200, R"({"status":"running"})"),
       Failure(Code::WaitTimeout,
               "Stopped waiting; the server operation continues. Resume with db wait and the "
               "same operation ID")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool create_command : {true, false}) {
      PeerApi t;
      REQUIRE_PEER_API(t);
      // db wait makes no creation request, so its first queued reply has to be the poll answer.
      if (create_command) {
        t.peer.push(Reply::json(202, R"({"operation_id":"0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E"})"));
      }
      t.peer.push(c.poll);
      Result<Json> result;
      if (create_command) {
        auto create = valid_create();
        create.wait = true;
        // One second is less than the 2 s pause between polls seen above, and each case queues a
        // single poll answer.
        create.timeout_seconds = 1;
        result = run_command(*t.api, db(create));
      } else {
        result = run_command(*t.api, db(DatabaseCommand::Wait{uuid(kOperation), 1}));
      }
      ASSERT_FALSE(result);
      // A copy, because the same case serves both commands and only one of them expects the
      // operation id.
      Failure expected = c.failure;
      if (create_command) expected.operation_id = uuid(kOperation);
      EXPECT_EQ(test::document(result.error()), test::document(expected));
    }
  }
}

TEST(DatabaseWait, PollsTheLowercaseOperationPath) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  t.peer.push(Reply::json(200, R"({"status":"succeeded"})"));
  auto result =
      run_command(*t.api, db(DatabaseCommand::Wait{uuid("0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E"), 300}));
  ASSERT_TRUE(result);
  // db wait returns the operation document itself, not wrapped in database and operation members
  // as db create --wait does.
  EXPECT_EQ(*result, parse_json(R"({"status":"succeeded"})"));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            kWorkspaceBase + "/operations/0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e");
}

// --- tokens ----------------------------------------------------------------

TEST(TokensList, GetsTheListAndRefusesSecretBearingAnswers) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // Here "token" is merely a value, which is allowed. In the next answer it is a member name, and
  // that gets the whole list refused even though its value is null.
  t.peer.push(Reply::json(200, R"({"items":[{"id":"c1","name":"token"}]})"));
  t.peer.push(Reply::json(200, R"({"items":[{"id":"c1","token":null}]})"));
  auto listed = run_command(*t.api, tokens(TokenCommand::List{uuid(kDatabase)}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, parse_json(R"({"items":[{"id":"c1","name":"token"}]})"));
  auto refused = run_command(*t.api, tokens(TokenCommand::List{uuid(kDatabase)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::BadResponse);
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kDatabasePath + "/tokens");
}

TEST(TokensCreate, SecretOptInIsCheckedBeforeEverythingElse) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  auto create = valid_issue();
  // Opt-in, name and key are all wrong, so the message shows which check runs first. Were the
  // opt-in checked later, kText or kIdempotency would appear instead.
  create.secret_stdout = false;
  create.name = std::string(101, 'n');
  create.idempotency_key = "bad";
  auto result = run_command(*t.api, tokens(create));
  ASSERT_FALSE(result);
  EXPECT_EQ(test::document(result.error()), failure_document(Code::Argument, kSecretStdout));
  EXPECT_TRUE(t.peer.requests().empty());
}

TEST(TokensCreate, ChecksNameThenKeyAndSendsNothing) {
  // In the first row both name and key are bad and the name is reported. 101 characters is one
  // more than the limit, which a test below reaches with 100.
  const struct {
    std::string name, key;
    const char* message;
  } cases[] = {
      {std::string(101, 'n'), "bad", kText},
      {"", kKey, kText},
      {"line\nbreak", kKey, kText},
      {"reporting", "bad", kIdempotency},
  };
  for (const auto& c : cases) {
    PeerApi t;
    REQUIRE_PEER_API(t);
    auto create = valid_issue();
    create.name = c.name;
    create.idempotency_key = c.key;
    auto result = run_command(*t.api, tokens(create));
    ASSERT_FALSE(result);
    EXPECT_EQ(test::document(result.error()), failure_document(Code::Argument, c.message));
    EXPECT_TRUE(t.peer.requests().empty());
  }
}

TEST(TokensCreate, PostsTheBodyAndKeepsOnlyIssuanceMembers) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // Name, secret_hash and internal must be dropped from the output. The null expires_at must stay,
  // since null is a real value here and not a missing member.
  const std::string answer = R"({"id":"c1","database_id":"d1","permission":"read","token":")" +
                             kSecret +
                             R"(","expires_at":null,"shown_once":true,"name":"n",)"
                             R"("secret_hash":"h","internal":{"a":1}})";
  t.peer.push(Reply::json(201, answer));
  t.peer.push(Reply::json(201, answer));

  auto plain = valid_issue();
  plain.name = std::string(100, 'n');
  auto result = run_command(*t.api, tokens(plain));
  ASSERT_TRUE(result) << test::document(result.error());
  EXPECT_EQ(*result, parse_json(R"({"database_id":"d1","expires_at":null,"id":"c1",)"
                                R"("permission":"read","shown_once":true,"token":")" +
                                kSecret + "\"}"));

  // The second run is for its request body: expires_in_days appears once it is set, while the
  // first body leaves it out and sends the default permission, read.
  auto expiring = valid_issue();
  expiring.permission = Permission::Full;
  expiring.expires_in_days = 30;
  ASSERT_TRUE(run_command(*t.api, tokens(expiring)));

  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kDatabasePath + "/tokens");
  EXPECT_EQ(requests[0].body, R"({"name":")" + std::string(100, 'n') + R"(","permission":"read"})");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), kKey);
  EXPECT_EQ(requests[1].body,
            R"({"expires_in_days":30,"name":"reporting app","permission":"full"})");
}

TEST(TokensCreate, RefusalsCarryNoSecret) {
  PeerApi t;
  REQUIRE_PEER_API(t);
  // The error code inside the 409 body selects a failure of its own, and the credential id is
  // taken over so that the user can revoke it. The token beside it must not be.
  t.peer.push(Reply::json(409, R"({"detail":{"code":"credential_secret_already_issued",)"
                               R"("credential_id":"A1B2C3D4E5F647898ABCDEF012345678",)"
                               R"("token":")" +
                                   kSecret + R"("}})"));
  // The answer lacks several issuance members and gives shown_once as a string. The credential may
  // exist all the same, hence the mutation flag expected below.
  t.peer.push(Reply::json(201, R"({"id":"c1","token":")" + kSecret + R"(","shown_once":"true"})"));

  auto replayed = run_command(*t.api, tokens(valid_issue()));
  ASSERT_FALSE(replayed);
  Failure expected(Code::SecretAlreadyIssued,
                   "The secret was already issued and cannot be replayed. Inspect and revoke this "
                   "credential before replacing it");
  expected.status = 409;
  expected.credential_id = uuid(kCredential);
  EXPECT_EQ(test::document(replayed.error()), test::document(expected));

  auto incomplete = run_command(*t.api, tokens(valid_issue()));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code, Code::BadResponse);
  EXPECT_TRUE(incomplete.error().mutation_may_have_succeeded);
  // Searches the whole dumped document, so the secret would be found in any member, not just in
  // the message.
  for (const auto& failure : {replayed.error(), incomplete.error()}) {
    EXPECT_EQ(test::document(failure).dump().find(kSecret), std::string::npos);
  }
}

TEST(TokensRevoke, NeedsConfirmationAndSendsABareDelete) {
  {
    // A peer of its own in this block keeps the refused run apart from the requests counted below.
    PeerApi t;
    REQUIRE_PEER_API(t);
    auto result = run_command(
        *t.api, tokens(TokenCommand::Revoke{uuid(kDatabase), uuid(kCredential), false}));
    ASSERT_FALSE(result);
    EXPECT_EQ(test::document(result.error()), failure_document(Code::Argument, kConfirmRevoke));
    EXPECT_TRUE(t.peer.requests().empty());
  }
  PeerApi t;
  REQUIRE_PEER_API(t);
  // A 204 has no body to pass on, so the command supplies {"revoked":true} itself; a 200 with a
  // body is returned as it came.
  t.peer.push(Reply::json(204, ""));
  t.peer.push(Reply::json(200, R"({"id":"c1","revoked_at":"now"})"));
  const Command revoke = tokens(TokenCommand::Revoke{uuid(kDatabase), uuid(kCredential), true});
  auto no_content = run_command(*t.api, revoke);
  ASSERT_TRUE(no_content);
  EXPECT_EQ(*no_content, parse_json(R"({"revoked":true})"));
  auto with_body = run_command(*t.api, revoke);
  ASSERT_TRUE(with_body);
  EXPECT_EQ(*with_body, parse_json(R"({"id":"c1","revoked_at":"now"})"));
  const auto requests = t.peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, kDatabasePath + "/tokens/a1b2c3d4-e5f6-4789-8abc-def012345678");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].has_header("Idempotency-Key"));
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
}

}  // namespace
}  // namespace astrovane
