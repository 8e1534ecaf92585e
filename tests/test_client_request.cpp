/*
 * Drives Api against loopback servers and checks both the bytes it sends and how each answer
 * becomes a Result or a Failure. Most tests start a peer, build a Client on its origin, make
 * calls, and then compare the failure fields or the requests the peer recorded. LoopbackPeer
 * serves pushed replies in order, so the sequence of pushes must match the sequence of calls,
 * while RawPeer hands the socket to a lambda for control over when a connection closes. A
 * recurring check is mutation_may_have_succeeded, which tells a caller whether a failed POST or
 * DELETE might still have taken effect.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "client/api.hpp"
#include "support/fake_clock.hpp"
#include "support/loopback_peer.hpp"
#include "support/raw_peer.hpp"
#include "support/require.hpp"

namespace astrovane {
namespace {

using test::LoopbackPeer;
using test::RawPeer;
using test::Reply;

constexpr const char* kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
// Typed in upper case without hyphens on purpose. kBase holds the same id in lower case with
// hyphens, so the path checks also cover its normalisation.
constexpr const char* kWorkspaceTyped = "7A1B2C3D4E5F40718293A4B5C6D7E8F9";
constexpr const char* kBase = "/api/automation/v1/workspaces/7a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
constexpr const char* kNoResponse =
    "Request did not complete. For mutations inspect/reconcile the original idempotency key "
    "before retrying";

// A client bound to one loopback origin, with a failure check that the token
// never shows.
struct Client {
  // clock and progress are handed to Api::create, so they are declared before api: members are
  // destroyed in reverse order, and both outlive it.
  test::FakeClock clock;
  std::ostringstream progress;
  // Empty when creation failed. The methods below dereference it without a check, so the origin
  // given to the constructor must be one that Api::create accepts.
  std::optional<Api> api;

  explicit Client(const std::string& origin, bool allow_local_http = true) {
    auto created = Api::create(origin, *Uuid::parse(kWorkspaceTyped), kToken, allow_local_http,
                               clock, progress);
    // The streamed text is evaluated only when the expectation fails, so error() is read only when
    // there is an error.
    EXPECT_TRUE(created) << to_json(created.error()).dump();
    if (created) api.emplace(std::move(*created));
  }

  Result<Json> request(Call call) { return api->request(call); }

  // An unexpected success is recorded as a test failure and yields a default Failure, which lets
  // the caller's remaining checks run.
  Failure failure(Call call) {
    auto result = api->request(call);
    EXPECT_FALSE(result) << result->dump();
    if (result) return Failure();
    // The search skips the four characters of "avm_", because the credential message legitimately
    // names that prefix. It also catches a token printed without its prefix.
    EXPECT_EQ(to_json(result.error()).dump().find(std::string(kToken).substr(4)),
              std::string::npos);
    return result.error();
  }
};

Call call(Method method, std::string path) {
  Call c;
  c.method = method;
  c.path = std::move(path);
  return c;
}

TEST(ApiCreate, RefusesTheTokenBeforeAnyConnectionAndOriginFirst) {
  test::FakeClock clock;
  std::ostringstream progress;
  const Uuid workspace = *Uuid::parse(kWorkspaceTyped);
  std::string wrong_prefix = kToken;
  // Only the first four characters change, so the prefix alone is what makes this token
  // unacceptable.
  wrong_prefix.replace(0, 4, "sql_");

  auto wrong = Api::create("https://dashboard.astrovane.dev", workspace, wrong_prefix, false, clock,
                           progress);
  ASSERT_FALSE(wrong);
  // Comparing the whole dump pins the key order and the exact wording, and shows that no optional
  // field such as a status appears.
  EXPECT_EQ(to_json(wrong.error()).dump(),
            R"({"code":"KVD_CLI_CREDENTIAL","message":"A scoped avm_ management token is )"
            R"(required; SQL tokens and human sessions cannot be used",)"
            R"("mutation_may_have_succeeded":false})");

  for (const char* token : {"", "avm_", "Bearer x"}) {
    auto refused =
        Api::create("https://dashboard.astrovane.dev", workspace, token, false, clock, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::Credential);
  }

  // The origin is checked first, so its failure wins over the token's.
  for (const char* endpoint : {"ftp://dashboard.astrovane.dev", "http://example.com",
                               "https://user@dashboard.astrovane.dev"}) {
    SCOPED_TRACE(endpoint);
    // Both arguments are bad here, so Argument rather than Credential proves the order of the
    // checks. Local HTTP is allowed as well, which shows that the flag does not open plain HTTP to
    // a remote host.
    auto refused = Api::create(endpoint, workspace, wrong_prefix, true, clock, progress);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, Code::Argument);
  }

  // Local plain HTTP needs the flag.
  auto local = Api::create("http://127.0.0.1:9", workspace, kToken, false, clock, progress);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, Code::Argument);

  // A sound origin and token build a client without touching the network.
  EXPECT_TRUE(
      Api::create("https://dashboard.astrovane.dev", workspace, kToken, false, clock, progress));
}

TEST(ApiRequest, WritesPathQueryHeadersAndBody) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  peer.set_handler([](const test::Recorded&) { return Reply::json(200, R"({"ok":1})"); });
  Client client(peer.origin());

  auto workspace = client.request(call(Method::Get, ""));
  ASSERT_TRUE(workspace);
  EXPECT_EQ(workspace->dump(), R"({"ok":1})");

  Call listing = call(Method::Get, "/databases");
  // Covers form encoding: a space becomes +, & becomes %26, = becomes %3D, / becomes %2F, ~
  // becomes %7E, and é becomes its two UTF-8 bytes %C3%A9. An empty value keeps its name and
  // equals sign.
  listing.query = {{"q", "a b&c=d"}, {"limit", "5"}, {"after", "x/y~é"}, {"empty", ""}};
  ASSERT_TRUE(client.request(listing));

  Call create = call(Method::Post, "/databases");
  // The keys are given out of order at both levels. The body expected below has them sorted and
  // keeps é as plain UTF-8 instead of an escape.
  create.body = Json{{"name", "db-one"}, {"b", {{"z", 1}, {"a", "é"}}}, {"a", Json::array({1})}};
  create.idempotency_key = "create-db-0001:abc.def_1";
  ASSERT_TRUE(client.request(create));

  ASSERT_TRUE(client.request(call(Method::Delete, "/databases/x/tokens/y")));

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, kBase);
  EXPECT_EQ(seen[1].target,
            std::string(kBase) + "/databases?q=a+b%26c%3Dd&limit=5&after=x%2Fy%7E%C3%A9&empty=");
  EXPECT_EQ(seen[2].target, std::string(kBase) + "/databases");
  EXPECT_EQ(seen[2].body, R"({"a":[1],"b":{"a":"é","z":1},"name":"db-one"})");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].header("Idempotency-Key"), "create-db-0001:abc.def_1");
  EXPECT_EQ(seen[3].method, "DELETE");

  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("User-Agent"), "astrovane-cli/1.1.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.has_header("Expect"));
    EXPECT_FALSE(r.has_header("Accept-Encoding"));
  }
  // Requests 0, 1 and 3 had neither a body nor a key, so neither header may appear, not even on
  // the DELETE that follows the POST carrying both.
  for (const std::size_t i : {0u, 1u, 3u}) {
    EXPECT_FALSE(seen[i].has_header("Content-Type"));
    EXPECT_FALSE(seen[i].has_header("Idempotency-Key"));
  }
}

TEST(ApiRequest, RefusedIdempotencyKeySendsNothing) {
  // Atomic because the peer's handler increments it on another thread while the client blocks in
  // its call.
  std::atomic<int> requests{0};
  RawPeer peer([&](int socket, int) {
    while (!RawPeer::read_request(socket).empty()) {
      ++requests;
      RawPeer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  REQUIRE_PEER(peer);
  Client client(peer.origin());
  Call refused = call(Method::Post, "/imports");
  refused.body = Json::object();
  refused.idempotency_key = "short";
  const Failure f = client.failure(refused);
  EXPECT_EQ(f.code, Code::Argument);
  EXPECT_FALSE(f.mutation_may_have_succeeded);

  // The next call is the first to reach the peer, on the first connection.
  ASSERT_TRUE(client.request(call(Method::Get, "")));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(peer.connections(), 1);
}

TEST(ApiRequest, CompletionAndActivationGetTheLongTimeout) {
  // The long limit needs the path to end in exactly /complete or /activate. A missing slash, a
  // capital letter or a trailing slash each falls back to 35 seconds.
  const struct {
    const char* path;
    long seconds;
  } cases[] = {
      {"/imports/x/complete", 150}, {"/imports/x/activate", 150}, {"/complete", 150},
      {"/imports/x/cancel", 35},    {"/imports/x", 35},           {"complete", 35},
      {"/imports/x/Complete", 35},  {"/imports/x/complete/", 35}, {"", 35},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(total_timeout_for(c.path).count(), c.seconds) << c.path;
  }
}

TEST(ApiRequest, RefusalsCarryStatusAndRetryDelayOffTheWire) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  Client client(peer.origin());

  Reply limited = Reply::json(429, R"({"detail":"slow down"})");
  // The leading plus sign is accepted: +120 reads as 120 seconds.
  limited.headers.emplace_back("Retry-After", "+120");
  peer.push(limited);
  const Failure rate = client.failure(call(Method::Post, "/databases"));
  EXPECT_EQ(rate.code, Code::RateLimit);
  EXPECT_EQ(rate.status, 429);
  EXPECT_EQ(rate.retry_after_seconds, 120);
  // A 429 means the POST was turned away, so it is not flagged. The 503 further down leaves the
  // outcome of the DELETE open and is flagged.
  EXPECT_FALSE(rate.mutation_may_have_succeeded);

  Reply redirect = Reply::json(302, "{}");
  redirect.headers.emplace_back("Location", peer.origin() + "/elsewhere");
  peer.push(redirect);
  const Failure moved = client.failure(call(Method::Get, ""));
  EXPECT_EQ(moved.code, Code::Http);
  EXPECT_EQ(moved.status, 302);

  // The id arrives in braces and upper case, and the failure must carry it in the canonical
  // lower-case form.
  peer.push(Reply::json(409, R"({"detail":{"code":"credential_secret_already_issued",)"
                             R"("credential_id":"{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}"}})"));
  const Failure issued = client.failure(call(Method::Post, "/databases/d/tokens"));
  EXPECT_EQ(issued.code, Code::SecretAlreadyIssued);
  EXPECT_EQ(issued.credential_id->str(), "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");

  peer.push(Reply::json(503, "{}"));
  const Failure unavailable = client.failure(call(Method::Delete, "/databases/d/tokens/t"));
  EXPECT_EQ(unavailable.code, Code::Http);
  EXPECT_TRUE(unavailable.mutation_may_have_succeeded);

  ASSERT_EQ(peer.requests().size(), 4u);
  EXPECT_EQ(peer.requests()[1].path, kBase);  // the location was not visited
}

TEST(ApiRequest, BodyBoundIsOneMebibyte) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  Client client(peer.origin());
  const std::size_t limit = 1048576;
  // The wrapping {"a":" and "} take 6 + 2 = 8 bytes, so limit - 8 filler characters make the
  // document exactly 1048576 bytes long.
  const std::string exact = R"({"a":")" + std::string(limit - 8, 'x') + R"("})";
  ASSERT_EQ(exact.size(), limit);
  peer.push(Reply::json(200, exact));
  // One trailing space keeps the JSON valid and puts it one byte over the limit, so size is the
  // only ground for refusal.
  peer.push(Reply::json(200, exact + " "));
  peer.push(Reply::json(404, std::string(2 * limit, ' ')));

  auto accepted = client.request(call(Method::Get, "/imports"));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->at("a").get_ref<const std::string&>().size(), limit - 8);

  // The GET takes the oversized 200 and the POST the oversized 404. Both report the limit without
  // a status, so size outranks the HTTP error, and only the POST is flagged.
  for (const Method method : {Method::Get, Method::Post}) {
    const Failure f = client.failure(call(method, "/imports"));
    EXPECT_EQ(f.code, Code::ResponseLimit);
    EXPECT_FALSE(f.status);
    EXPECT_EQ(f.mutation_may_have_succeeded, method == Method::Post);
  }
}

TEST(ApiRequest, UnusableAnswersAreBadResponses) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  Client client(peer.origin());
  std::string deep;
  // Builds 600 nested objects that are closed properly, so the answer is well-formed JSON and is
  // refused for its depth.
  for (int i = 0; i < 600; ++i) deep += R"({"a":)";
  deep += "1" + std::string(600, '}');
  peer.push(Reply::json(200, deep));
  // The field name is enough: token is refused although its value is null and it sits inside an
  // array.
  peer.push(Reply::json(200, R"({"items":[{"token":null}]})"));
  peer.push(Reply::json(200, std::string(R"({"note":")") + kToken + R"("})"));
  Reply cut = Reply::json(200, R"({"items":[1,2,3,4,5,6,7,8,9]})");
  // The head promises the full length but the connection ends after 5 body bytes, so a 200 was
  // received with an incomplete body.
  cut.action = Reply::Action::CutBody;
  cut.cut_after = 5;
  peer.push(cut);

  const Failure nested = client.failure(call(Method::Get, "/databases"));
  EXPECT_EQ(nested.code, Code::BadResponse);
  EXPECT_STREQ(nested.message,
               "Unexpected management response; reconcile a mutation before retrying");
  const Failure secret = client.failure(call(Method::Get, "/databases"));
  EXPECT_STREQ(secret.message,
               "Unexpected credential field in management response; output suppressed");
  // An answer that echoes the run's own token is withheld the same way.
  const Failure echo = client.failure(call(Method::Get, "/databases"));
  EXPECT_STREQ(echo.message,
               "Unexpected credential field in management response; output suppressed");
  const Failure broken = client.failure(call(Method::Post, "/imports/x/complete"));
  EXPECT_EQ(broken.code, Code::BadResponse);
  EXPECT_STREQ(broken.message,
               "Incomplete management response; reconcile a mutation before retrying");
  EXPECT_TRUE(broken.mutation_may_have_succeeded);
}

TEST(ApiRequest, NoAnswerIsANetworkFailureFlaggedForMutations) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  Client client(peer.origin());
  for (const Method method : {Method::Get, Method::Post, Method::Delete}) {
    peer.push(Reply::drop());
    Call c = call(method, "/databases");
    if (method == Method::Post) c.body = Json{{"name", "x"}};
    const Failure f = client.failure(c);
    EXPECT_EQ(f.code, Code::Network);
    EXPECT_STREQ(f.message, kNoResponse);
    EXPECT_FALSE(f.status);
    EXPECT_EQ(f.mutation_may_have_succeeded, method != Method::Get);
  }

  // Nothing listens on the origin of a closed peer.
  std::string closed_origin;
  {
    // The scope destroys the peer after its origin is copied, so the port is closed by the time
    // the client connects.
    LoopbackPeer gone;
    closed_origin = gone.origin();
  }
  Client nowhere(closed_origin);
  EXPECT_EQ(nowhere.failure(call(Method::Get, "")).code, Code::Network);
}

TEST(ApiRequest, AMutationOnADeadReusedConnectionIsSentOnce) {
  std::atomic<int> requests{0};
  RawPeer peer([&](int socket, int) {
    while (!RawPeer::read_request(socket).empty()) {
      // The post-increment yields 0 for the first request, which is answered, and 1 for the
      // second, which is counted and then dropped. A resend would be counted as a third and break
      // the final check for 2.
      if (requests++ == 1) return;  // close just as the second request arrives
      RawPeer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  REQUIRE_PEER(peer);
  Client client(peer.origin());
  ASSERT_TRUE(client.request(call(Method::Get, "")));
  Call create = call(Method::Post, "/databases");
  create.body = Json{{"name", "x"}};
  const Failure f = client.failure(create);
  EXPECT_EQ(f.code, Code::Network);
  EXPECT_TRUE(f.mutation_may_have_succeeded);
  EXPECT_EQ(requests.load(), 2);
}

// A throwaway certificate for localhost, sound in form but signed by nobody
// in the built-in root set.
struct SelfSigned {
  std::filesystem::path dir, cert, key;
  // Stays false when either the directory or the certificate could not be made, and the test then
  // skips.
  bool ok = false;
  SelfSigned() {
    char pattern[] = "/tmp/astrovane-tls-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -days 1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ok = std::system(command.c_str()) == 0;
  }
  ~SelfSigned() {
    // The error_code overload keeps the destructor from throwing. If no directory was made, dir is
    // empty and nothing is removed.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

TEST(ApiRequest, RefusesACertificateOutsideTheBuiltInRoots) {
  SelfSigned tls;
  if (!tls.ok) GTEST_SKIP() << "openssl could not make a certificate";
  httplib::SSLServer server(tls.cert.c_str(), tls.key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> answered{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("{}", "application/json");
  });
  // Binding comes before the thread starts, so the port is known here and only the blocking accept
  // loop runs in the background.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) GTEST_SKIP() << "no loopback socket";
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  // The server is sound: a client that trusts the certificate is answered.
  {
    httplib::SSLClient trusting("localhost", port);
    trusting.set_ca_cert_path(tls.cert.c_str());
    trusting.enable_server_certificate_verification(true);
    auto res = trusting.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // Pointing the system's trust settings at the certificate changes nothing.
  ::setenv("SSL_CERT_FILE", tls.cert.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", tls.cert.c_str(), 1);
  // Created while both variables are set, so the settings would be seen whether they are read at
  // creation or at the request.
  Client client("https://localhost:" + std::to_string(port), false);
  const Failure f = client.failure(call(Method::Get, ""));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  // listen_after_bind returns only once the server is stopped, so joining first would hang.
  server.stop();
  thread.join();
  EXPECT_EQ(f.code, Code::Network);
  EXPECT_STREQ(f.message, kNoResponse);
  EXPECT_FALSE(f.mutation_may_have_succeeded);
  // The one answer is the control request above. The refused handshake never reached the handler.
  EXPECT_EQ(answered.load(), 1);
}

}  // namespace
}  // namespace astrovane
