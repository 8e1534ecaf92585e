// The client's TLS against a throwaway CA: a build whose root set also holds
// that CA completes a run over https://localhost and over https://127.0.0.1
// (a certificate naming both), while the released client refuses the same
// peer. Runs when the test-only client and the CA-signed
// certificate are named in the environment (scripts/test-windows does so
// for the Windows build); skipped otherwise.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/json.hpp"
#include "support/process.hpp"

namespace astrovane {
namespace {

const std::string kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
const std::string kWorkspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

TEST(HttpsEndToEnd, OnlyTheClientThatTrustsTheCaCompletesTheRun) {
  const std::string trusting = variable("ASTROVANE_TEST_ROOTS_CLIENT");
  const std::string cert = variable("ASTROVANE_TEST_TLS_CERT");
  const std::string key = variable("ASTROVANE_TEST_TLS_KEY");
  if (trusting.empty() || cert.empty() || key.empty()) {
    GTEST_SKIP() << "no test-only client with a throwaway CA";
  }
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> answered{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content(R"({"id":"w"})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) GTEST_SKIP() << "no loopback socket";
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  test::ProcessOptions options;
  options.env["ASTROVANE_MANAGEMENT_TOKEN"] = kToken;
  // The name is checked against the certificate's DNS entry, the address
  // against its IP entry.
  const std::string hosts[] = {"localhost", "127.0.0.1"};
  std::vector<test::ProcessResult> trusted, refused;
  for (const std::string& host : hosts) {
    const std::vector<std::string> args = {
        "--json",      "--endpoint", "https://" + host + ":" + std::to_string(port),
        "--workspace", kWorkspace,   "workspace"};
    trusted.push_back(test::run_process(trusting, args, options));
    refused.push_back(test::run_process(test::astrovane_binary(), args, options));
  }
  server.stop();
  thread.join();

  for (std::size_t i = 0; i < std::size(hosts); ++i) {
    SCOPED_TRACE(hosts[i]);
    EXPECT_EQ(trusted[i].status, 0) << trusted[i].out << trusted[i].err;
    EXPECT_EQ(trusted[i].out, "{\"ok\":true,\"result\":{\"id\":\"w\"}}\n");
    EXPECT_EQ(refused[i].status, 1);
    const Json document = parse_json(refused[i].out);
    const Json* error = member(document, "error");
    ASSERT_TRUE(error) << refused[i].out;
    const Json* code = member(*error, "code");
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, Json("KVD_CLI_NETWORK"));
  }
  // Only the trusting client's requests got through.
  EXPECT_EQ(answered.load(), 2);
}

}  // namespace
}  // namespace astrovane
