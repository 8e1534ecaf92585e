// The built program as a process against a loopback peer: exit statuses,
// which stream carries what, the exact documents, and that no run ever
// prints the management token.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json.hpp"
#include "support/loopback_peer.hpp"
#include "support/process.hpp"
#include "support/require.hpp"

namespace astrovane {
namespace {

using test::LoopbackPeer;
using test::ProcessOptions;
using test::ProcessResult;
using test::Recorded;
using test::Reply;

// Value that astrovane() places in the environment and then looks for in both output streams. The
// search is for the whole string, so it has to stay long and distinctive: a hit then means a leak
// and not a chance match.
const std::string kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
const std::string kWorkspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// Path shared by the requests checked below. The workspace command requests exactly this path, and
// polling an operation appends "/operations/" and the operation ID.
const std::string kBase = "/api/automation/v1/workspaces/" + kWorkspace;
const std::string kKey = "create-orders-2024-01";
const std::string kOperation = "0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e";
// Must differ from kToken: this value is meant to appear in the output of a successful issue, and
// astrovane() would report a failure if it contained the management token.
const std::string kSecret = "sql_one_time_secret_value_0123456789";

// Compared byte for byte, so key order and the single closing newline count. The newline sits in
// an ordinary literal because a raw literal would keep the backslash and the n as two characters.
const std::string kNoWorkspaceCompact =
    R"({"error":{"code":"KVD_CLI_ARGUMENT","message":"Select --workspace or set )"
    R"(ASTROVANE_WORKSPACE_ID","mutation_may_have_succeeded":false},"ok":false})"
    "\n";
// The same document as kNoWorkspaceCompact in the two-space layout used without --json; a change
// to the message has to be made in both.
const std::string kNoWorkspacePretty =
    "{\n"
    "  \"error\": {\n"
    "    \"code\": \"KVD_CLI_ARGUMENT\",\n"
    "    \"message\": \"Select --workspace or set ASTROVANE_WORKSPACE_ID\",\n"
    "    \"mutation_may_have_succeeded\": false\n"
    "  },\n"
    "  \"ok\": false\n"
    "}\n";

// Runs the program with the token in the environment (unless `env` says
// otherwise) and checks, for every run, that the token was printed nowhere.
ProcessResult astrovane(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {},
                        std::optional<std::string> input = std::nullopt) {
  ProcessOptions options;
  options.env = std::move(env);
  // try_emplace leaves an existing entry alone, so a test that passes the variable as "" runs with
  // an empty token, while a test that does not mention it gets kToken.
  options.env.try_emplace("ASTROVANE_MANAGEMENT_TOKEN", kToken);
  options.input = std::move(input);
  ProcessResult result = test::run_process(test::astrovane_binary(), args, options);
  // EXPECT rather than ASSERT, so a leak is reported and the result still goes back for the
  // caller's own checks. Tests that call test::run_process directly do not pass through here.
  EXPECT_EQ(result.out.find(kToken), std::string::npos);
  EXPECT_EQ(result.err.find(kToken), std::string::npos);
  return result;
}

// The common prefix of a run against `peer`.
std::vector<std::string> against(const LoopbackPeer& peer, std::vector<std::string> rest) {
  // The global options come first and the caller's words last, so a test chooses through `rest`
  // whether --json stands before or after the command.
  std::vector<std::string> args = {"--allow-local-http", "--endpoint", peer.origin(), "--workspace",
                                   kWorkspace};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Gives the "error" member of a printed document, or a null Json when there is none, so a check on
// a missing document fails on its comparison. The result is a copy because `error` points into
// `parsed`, which ends with the function.
Json error_of(const std::string& document) {
  const Json parsed = parse_json(document);
  const Json* error = member(parsed, "error");
  return error ? *error : Json();
}

TEST(EndToEnd, WorkspacePrettyAndCompact) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  // The keys arrive as scopes, id, quotas, while both expected outputs list id, quotas, scopes.
  // The test therefore also pins that the printed order is sorted and not the order of arrival.
  const std::string answer = R"({"scopes":["db:read"],"id":"w","quotas":{"databases":3}})";
  // One queued reply for each of the two runs.
  peer.push(Reply::json(200, answer));
  peer.push(Reply::json(200, answer));

  const ProcessResult pretty = astrovane(against(peer, {"workspace"}));
  EXPECT_EQ(pretty.status, 0);
  EXPECT_EQ(pretty.out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"result\": {\n"
            "    \"id\": \"w\",\n"
            "    \"quotas\": {\n"
            "      \"databases\": 3\n"
            "    },\n"
            "    \"scopes\": [\n"
            "      \"db:read\"\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(pretty.err, "");

  // Global options also follow the command words.
  const ProcessResult compact = astrovane(against(peer, {"workspace", "--json"}));
  EXPECT_EQ(compact.status, 0);
  EXPECT_EQ(compact.out,
            R"({"ok":true,"result":{"id":"w","quotas":{"databases":3},"scopes":["db:read"]}})"
            "\n");
  EXPECT_EQ(compact.err, "");

  const auto requests = peer.requests();
  // ASSERT, because the loop below would pass without checking anything if no request had been
  // recorded. Two requests for two runs also means that neither run sent a second one.
  ASSERT_EQ(requests.size(), 2u);
  for (const Recorded& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, kBase);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
  }
}

TEST(EndToEnd, RefusedRequestGoesToTheRightStream) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  // The service's text, even one repeating the token, never reaches the output.
  const std::string body = R"({"detail":"bad token )" + kToken + R"("})";
  peer.push(Reply::json(401, body));
  peer.push(Reply::json(401, body));

  const ProcessResult pretty = astrovane(against(peer, {"workspace"}));
  EXPECT_EQ(pretty.status, 1);
  // Without --json a failure goes to standard error and leaves standard output empty; the compact
  // run below expects the reverse.
  EXPECT_EQ(pretty.out, "");
  EXPECT_EQ(error_of(pretty.err)["code"], "KVD_CLI_UNAUTHORIZED");
  EXPECT_EQ(error_of(pretty.err)["status"], 401);
  EXPECT_NE(pretty.err.find("\n  \"error\": {\n"), std::string::npos);

  const ProcessResult compact = astrovane(against(peer, {"--json", "workspace"}));
  EXPECT_EQ(compact.status, 1);
  EXPECT_EQ(compact.err, "");
  // The first newline is the last character, so the document is a single line. On empty output
  // both sides would wrap to the same largest value and agree, so the check of the code below is
  // what proves that a document is there.
  EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1);
  EXPECT_EQ(error_of(compact.out)["code"], "KVD_CLI_UNAUTHORIZED");
}

TEST(EndToEnd, MissingWorkspaceComesBeforeEverythingElse) {
  // Even with a bad endpoint and no token at all.
  const std::vector<std::string> bad = {"--endpoint", "ftp://example.com/x", "db", "list"};
  // The empty value survives the default in astrovane(), so this run has no usable token. The
  // --json run below has kToken and must fail in the same way, which shows that the token plays no
  // part.
  const ProcessResult pretty = astrovane(bad, {{"ASTROVANE_MANAGEMENT_TOKEN", ""}});
  EXPECT_EQ(pretty.status, 1);
  EXPECT_EQ(pretty.out, "");
  EXPECT_EQ(pretty.err, kNoWorkspacePretty);

  std::vector<std::string> json = bad;
  json.push_back("--json");
  const ProcessResult compact = astrovane(json);
  EXPECT_EQ(compact.status, 1);
  EXPECT_EQ(compact.out, kNoWorkspaceCompact);
  EXPECT_EQ(compact.err, "");
}

TEST(EndToEnd, OriginIsCheckedBeforeTheTokenIsRead) {
  // Either failure, origin or token, would give an error document, so the status alone cannot tell
  // which check ran first. Only this exact message does.
  const std::string origin_message =
      "HTTPS is required; localhost HTTP needs --allow-local-http. Do not include paths or secrets";
  // Standard input holds bytes that would fail the read; it is never read.
  const ProcessResult from_stdin = astrovane({"--json", "--workspace", kWorkspace, "--endpoint",
                                              "http://127.0.0.1:9", "--token-stdin", "workspace"},
                                             {}, std::string("\xff\xfe"));
  EXPECT_EQ(from_stdin.status, 1);
  EXPECT_EQ(error_of(from_stdin.out)["message"], origin_message);
  // No terminal here, so a prompt would fail; the origin failure comes first.
  const ProcessResult prompted = astrovane({"--json", "--workspace", kWorkspace, "--endpoint",
                                            "http://127.0.0.1:9", "--prompt-token", "workspace"});
  EXPECT_EQ(prompted.status, 1);
  EXPECT_EQ(error_of(prompted.out)["message"], origin_message);
}

TEST(EndToEnd, NoTokenMeansNoRequest) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  ProcessOptions options;  // no ASTROVANE_MANAGEMENT_TOKEN at all
  // Started directly because astrovane() would add the token to the environment.
  const ProcessResult result =
      test::run_process(test::astrovane_binary(), against(peer, {"--json", "workspace"}), options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(error_of(result.out)["message"],
            "Set ASTROVANE_MANAGEMENT_TOKEN privately, or use --token-stdin / --prompt-token");
  EXPECT_TRUE(peer.requests().empty());
}

TEST(EndToEnd, ParserRejectionsExitWithTwoAndPrintNoDocument) {
  // None of these may get as far as a JSON error document, not even the bare --json. Status 2 sets
  // them apart from the failures with status 1, which the other tests find as documents on one of
  // the streams.
  const std::vector<std::vector<std::string>> rejected = {
      {},
      {"--json"},
      {"--workspace", kWorkspace, "db", "list", "--page", "0"},
      {"--workspace", kWorkspace, "--token-stdin", "--prompt-token", "workspace"},
      {"--workspace", kWorkspace, "tokens", "revoke", kWorkspace, kOperation},
      {"--workspace", kWorkspace, "db", "get", "42"},
  };
  for (const auto& args : rejected) {
    const ProcessResult result = astrovane(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // Taken together with the next check: there must be some text, and it must not parse as JSON.
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(parse_json(result.err).is_null());
  }
  const ProcessResult version = astrovane({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("1.1.0"), std::string::npos);
}

TEST(EndToEnd, LocalCheckFailureSendsNothing) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  // The name "Orders" and region "EU" are what differ from the accepted "orders" and "eu-west-1"
  // of the timeout test, which uses the same engine.
  const ProcessResult result =
      astrovane(against(peer, {"--json", "db", "create", "--name", "Orders", "--engine", "libsql",
                               "--region", "EU", "--idempotency-key", kKey}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(error_of(result.out)["code"], "KVD_CLI_ARGUMENT");
  EXPECT_EQ(error_of(result.out)["mutation_may_have_succeeded"], false);
  EXPECT_TRUE(peer.requests().empty());
}

TEST(EndToEnd, CreateAndWaitInRealTime) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  // Replies are used in order: the creation, a first poll that finds the operation running, and a
  // second that finds it succeeded. The five seconds given to --timeout-seconds must cover the
  // real pause between the polls.
  peer.push(Reply::json(202, R"({"id":"d1","operation_id":")" + kOperation + R"("})"));
  peer.push(Reply::json(200, R"({"status":"running"})"));
  peer.push(Reply::json(200, R"({"status":"succeeded","id":")" + kOperation + R"("})"));

  const ProcessResult result = astrovane(
      against(peer, {"--json", "db", "create", "--name", "orders", "--engine", "native", "--region",
                     "eu-west-1", "--idempotency-key", kKey, "--wait", "--timeout-seconds", "5"}));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  // With --wait the result joins two replies: the creation under "database" and the last poll
  // under "operation". The "running" reply leaves no trace.
  EXPECT_EQ(result.out, R"({"ok":true,"result":{"database":{"id":"d1","operation_id":")" +
                            kOperation + R"("},"operation":{"id":")" + kOperation +
                            R"(","status":"succeeded"}}})"
                            "\n");
  EXPECT_EQ(result.err, "");

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  // The command line's words are not sent as typed: the engine "native" goes out under another
  // name, and --region becomes region_id.
  EXPECT_EQ(requests[0].body, R"({"engine":"zarid-iviz","name":"orders","region_id":"eu-west-1"})");
  EXPECT_EQ(requests[0].header("Idempotency-Key"), kKey);
  // The ID in the polled path comes from operation_id in the creation reply.
  EXPECT_EQ(requests[2].target, kBase + "/operations/" + kOperation);
}

TEST(EndToEnd, WaitTimeoutPrintsOnlyTheFailure) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  peer.push(Reply::json(202, R"({"id":"d1","operation_id":")" + kOperation + R"("})"));
  peer.push(Reply::json(200, R"({"status":"pending"})"));
  const ProcessResult result = astrovane(
      against(peer, {"db", "create", "--name", "orders", "--engine", "libsql", "--region",
                     "eu-west-1", "--idempotency-key", kKey, "--wait", "--timeout-seconds", "1"}));
  EXPECT_EQ(result.status, 1);
  // The creation succeeded, yet its reply is not printed; the operation_id in the error is what
  // lets the caller resume.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "{\n"
            "  \"error\": {\n"
            "    \"code\": \"KVD_CLI_WAIT_TIMEOUT\",\n"
            "    \"message\": \"Stopped waiting; the server operation continues. Resume with db "
            "wait and the same operation ID\",\n"
            "    \"mutation_may_have_succeeded\": false,\n"
            "    \"operation_id\": \"" +
                kOperation +
                "\"\n"
                "  },\n"
                "  \"ok\": false\n"
                "}\n");
  // One POST and one poll. This relies on the pause between polls being long enough that a second
  // poll does not fit into the one-second limit; a shorter pause would change the count.
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(EndToEnd, IssuedSecretAppearsOnlyInTheResult) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  const std::string database = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  // secret_hash is in the reply but not in the document expected below, and that comparison is of
  // whole documents, so a field passed through unasked would fail it.
  peer.push(Reply::json(
      201, R"({"id":"c1","token":")" + kSecret + R"(","shown_once":true,"secret_hash":"h"})"));
  // Answer to the repeated command with the same idempotency key. It holds the secret again, and
  // only its credential_id may reach the output.
  peer.push(Reply::json(409, R"({"detail":{"code":"credential_secret_already_issued",)"
                             R"("credential_id":"a1b2c3d4-e5f6-4789-8abc-def012345678",)"
                             R"("token":")" +
                                 kSecret + R"("}})"));
  const std::vector<std::string> issue = {
      "tokens", "create", database, "--name", "app", "--idempotency-key", kKey, "--secret-stdout"};

  const ProcessResult issued = astrovane(against(peer, issue));
  EXPECT_EQ(issued.status, 0);
  EXPECT_EQ(issued.err, "");
  const Json document = parse_json(issued.out);
  EXPECT_EQ(document, parse_json(R"({"ok":true,"result":{"id":"c1","shown_once":true,"token":")" +
                                 kSecret + "\"}}"));

  const ProcessResult replayed = astrovane(against(peer, issue));
  EXPECT_EQ(replayed.status, 1);
  EXPECT_EQ(replayed.out, "");
  EXPECT_EQ(replayed.err.find(kSecret), std::string::npos);
  EXPECT_EQ(error_of(replayed.err)["code"], "KVD_CLI_SECRET_ALREADY_ISSUED");
  EXPECT_EQ(error_of(replayed.err)["credential_id"], "a1b2c3d4-e5f6-4789-8abc-def012345678");
}

// A one-time secret that did not reach standard output is lost for good, so
// a document that could not be written whole never ends the run with 0: not
// on a full disk, not on a closed stream, and not on a pipe whose reader has
// gone away, which must not end the run by SIGPIPE (status 141) in silence.
TEST(EndToEnd, ResultThatCannotBeWrittenEndsWithStatusOne) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  // A handler instead of queued replies, since all six runs (three streams, each with and without
  // --json) need the same answer.
  peer.set_handler([](const Recorded&) {
    return Reply::json(201, R"({"id":"c1","token":")" + kSecret + R"(","shown_once":true})");
  });
  const std::vector<std::string> issue = {"tokens",
                                          "create",
                                          "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                                          "--name",
                                          "app",
                                          "--idempotency-key",
                                          kKey,
                                          "--secret-stdout"};
  // Each row sets one way for standard output to fail: a device on which every write reports a
  // full disk, an empty file name for a closed stream, or a pipe without a reader.
  const struct {
    const char* name;
    std::optional<std::string> stdout_file;
    bool broken_pipe;
  } streams[] = {
      {"full disk", "/dev/full", false},
      {"closed", "", false},
      {"broken pipe", std::nullopt, true},
  };
  for (const auto& stream : streams) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(stream.name) + (json ? " --json" : ""));
      auto args = against(peer, issue);
      if (json) args.push_back("--json");
      // astrovane() has no parameter for redirecting standard output, so the options are built
      // here and the token is set by hand.
      ProcessOptions options;
      options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", kToken}};
      options.stdout_file = stream.stdout_file;
      options.stdout_broken_pipe = stream.broken_pipe;
      const ProcessResult result = test::run_process(test::astrovane_binary(), args, options);
      EXPECT_EQ(result.status, 1);
      // The same plain line is expected in both modes, even with --json, as standard output cannot
      // carry a document. The exact match also rules out the secret being written to standard
      // error instead.
      EXPECT_EQ(result.err, "error: the result could not be written completely\n");
    }
  }
}

TEST(EndToEnd, ServiceEchoingTheTokenGetsNothingPrinted) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  // The token sits in an ordinary "note" field of a successful reply, so the refusal has to come
  // from the value and not from the field's name or the status.
  peer.set_handler(
      [](const Recorded&) { return Reply::json(200, R"({"note": ")" + kToken + R"("})"); });
  for (const bool json : {false, true}) {
    auto args = against(peer, {"workspace"});
    if (json) args.push_back("--json");
    const ProcessResult result = astrovane(args);
    EXPECT_EQ(result.status, 1);
    // The error is read from the stream that belongs to the mode; that the token is on neither
    // stream is checked inside astrovane().
    EXPECT_EQ(error_of(json ? result.out : result.err)["message"],
              "Unexpected credential field in management response; output suppressed");
  }
}

}  // namespace
}  // namespace astrovane
