// The client's HTTPS end to end, with a test-only client whose root set also
// holds a throwaway CA: a run completes over https://localhost and over
// https://127.0.0.1 while the released client refuses the same peer; nothing
// in the environment changes what the client trusts, which suites it accepts
// or where key material goes; and the waits hold behind a front that closes
// idle kept-alive connections, as reverse proxies do. The Linux build makes
// its own CA and test-only client beside the tests; scripts/test-windows
// names the Windows build's in the environment.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/import_files.hpp"
#include "support/local_service.hpp"
#include "support/process.hpp"
#include "support/require.hpp"
#include "support/tls_peer.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

const std::string kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
const std::string kWorkspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The test-only client and the CA it trusts, with a certificate for
// localhost and 127.0.0.1 that the CA signed.
struct TestCa {
  std::string client, ca, cert, key;
};

std::optional<TestCa> test_ca() {
  TestCa named{variable("ASTROVANE_TEST_ROOTS_CLIENT"), variable("ASTROVANE_TEST_TLS_CA"),
               variable("ASTROVANE_TEST_TLS_CERT"), variable("ASTROVANE_TEST_TLS_KEY")};
  if (!named.client.empty()) {
    if (named.ca.empty() || named.cert.empty() || named.key.empty()) return std::nullopt;
    return named;
  }
  // The ones built beside the tests go with the client built there.
  if (!client_replaced() && test::test_roots_binary() != nullptr) {
    const std::string dir = test::test_ca_dir();
    return TestCa{test::test_roots_binary(), dir + "/ca.pem", dir + "/server.pem",
                  dir + "/server.key"};
  }
  return std::nullopt;
}

#define REQUIRE_TEST_CA(ca)                                           \
  const std::optional<TestCa> ca = test_ca();                         \
  if (!ca) GTEST_SKIP() << "no test-only client with a throwaway CA"; \
  do {                                                                \
  } while (false)

// The code of a run's failure document, or "" when it has none.
std::string error_code(const ProcessResult& run) {
  const Json document = parse_json(run.out);
  const Json* error = member(document, "error");
  const Json* code = error ? member(*error, "code") : nullptr;
  return code && code->is_string() ? code->get<std::string>() : "";
}

// A front with the CA's certificate for localhost and 127.0.0.1.
TlsPeer::Options serving(const TestCa& ca) {
  TlsPeer::Options options;
  options.cert = ca.cert;
  options.key = ca.key;
  return options;
}

ProcessResult workspace_run(const std::string& client, const std::string& origin,
                            const std::map<std::string, std::string>& env = {}) {
  ProcessOptions options;
  options.env = env;
  options.env["ASTROVANE_MANAGEMENT_TOKEN"] = kToken;
  return run_process(
      client, {"--json", "--endpoint", origin, "--workspace", kWorkspace, "workspace"}, options);
}

TEST(HttpsEndToEnd, OnlyTheClientThatTrustsTheCaCompletesTheRun) {
  REQUIRE_TEST_CA(ca);
  TlsPeer peer(serving(*ca));
  REQUIRE_PEER(peer);

  // The name is checked against the certificate's DNS entry, the address
  // against its IP entry.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string origin = "https://" + host + ":" + std::to_string(peer.port());
    const ProcessResult trusted = workspace_run(ca->client, origin);
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_EQ(trusted.out, "{\"ok\":true,\"result\":{\"id\":\"w\"}}\n");
    const ProcessResult refused = workspace_run(astrovane_binary(), origin);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(error_code(refused), "KVD_CLI_NETWORK") << refused.out;
  }
  // Only the trusting client's requests got through.
  EXPECT_EQ(peer.requests(), 2);
}

// An OpenSSL configuration that would let anything through: every suite,
// NULL encryption included, at security level 0, from TLS 1.0 up.
constexpr const char* kPermissiveConfiguration =
    "openssl_conf = init\n"
    "[init]\n"
    "ssl_conf = ssl\n"
    "[ssl]\n"
    "system_default = tls\n"
    "[tls]\n"
    "MinProtocol = TLSv1\n"
    "CipherString = ALL:eNULL:@SECLEVEL=0\n";

// Each row sets one variable that TLS libraries or HTTP tools read. None of
// them may change the outcome: the trusting client completes the run against
// a sound server, is refused by a server that offers only suites without
// encryption, the released client still refuses the throwaway CA, and no
// key-log file appears.
TEST(HttpsEndToEnd, NothingInTheEnvironmentChangesTheTlsPolicy) {
  REQUIRE_TEST_CA(ca);
  TlsPeer sound(serving(*ca));
  TlsPeer::Options unencrypted = serving(*ca);
  unencrypted.configure = [](SSL_CTX* context) {
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context, "ECDHE-RSA-NULL-SHA:NULL-SHA256:NULL-SHA");
  };
  TlsPeer weak(unencrypted);
  REQUIRE_PEER(sound);
  REQUIRE_PEER(weak);

  TempDir scratch;
  const std::string key_log = (scratch.path() / "keys.log").string();
  const std::string configuration = scratch.write("openssl.cnf", kPermissiveConfiguration);
  // A directory of trusted certificates in OpenSSL's hashed layout, holding the CA.
  const fs::path hashed = scratch.path() / "certs";
  fs::create_directory(hashed);
  {
    FILE* file = std::fopen(ca->ca.c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(certificate, nullptr);
    char name[16];
    std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    fs::copy_file(ca->ca, hashed / name);
  }
  // A proxy that would refuse every connection, were it used.
  std::string closed_proxy;
  {
    TlsPeer gone(serving(*ca));
    closed_proxy = "http://127.0.0.1:" + std::to_string(gone.port());
  }

  const struct {
    const char* name;
    std::string value;
  } rows[] = {
      {"", ""},  // the outcome with nothing set
      {"SSLKEYLOGFILE", key_log},
      {"OPENSSL_CONF", configuration},
      {"SSL_CERT_FILE", ca->ca},
      {"SSL_CERT_DIR", hashed.string()},
      {"CURL_CA_BUNDLE", ca->ca},
      {"HTTPS_PROXY", closed_proxy},
      {"ALL_PROXY", closed_proxy},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> env;
    if (*row.name != '\0') env[row.name] = row.value;

    const ProcessResult trusted = workspace_run(ca->client, sound.origin(), env);
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_EQ(trusted.out, "{\"ok\":true,\"result\":{\"id\":\"w\"}}\n");

    const ProcessResult unencrypted = workspace_run(ca->client, weak.origin(), env);
    EXPECT_EQ(unencrypted.status, 1);
    EXPECT_EQ(error_code(unencrypted), "KVD_CLI_NETWORK") << unencrypted.out;

    const ProcessResult released = workspace_run(astrovane_binary(), sound.origin(), env);
    EXPECT_EQ(released.status, 1);
    EXPECT_EQ(error_code(released), "KVD_CLI_NETWORK") << released.out;

    EXPECT_FALSE(fs::exists(key_log));
  }
  EXPECT_EQ(weak.requests(), 0);
}

// A front that closes each kept-alive connection, with close_notify, soon
// after its last answer (as proxies with a short keep-alive do) must not fail
// a wait: the polls of `db create --wait`, `db wait`, an import's
// verification and `imports resume` all succeed. An upload chunk whose answer
// the service drops is still sent once, and the run fails as before.
class HttpsIdleClose : public testing::TestWithParam<int> {};

TEST_P(HttpsIdleClose, WaitsSucceedBehindAFrontThatClosesIdleConnections) {
  REQUIRE_TEST_CA(ca);
  LocalService service({"--provision-seconds", "1", "--phase-seconds", "0.4", "--chunk-max-bytes",
                        "65536", "--drop-after-chunk", "1"});
  if (!service.ok()) GTEST_SKIP() << "astrovane-local did not start on loopback";
  TlsPeer::Options forwarding = serving(*ca);
  forwarding.upstream_port = service.port();
  forwarding.idle_close = std::chrono::milliseconds(GetParam());
  TlsPeer front(forwarding);
  REQUIRE_PEER(front);

  const auto client = [&](std::vector<std::string> args) {
    ProcessOptions options;
    options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken},
                   {"ASTROVANE_MANAGEMENT_ORIGIN", front.origin()},
                   {"ASTROVANE_WORKSPACE_ID", service.workspace()}};
    args.insert(args.begin(), "--json");
    const ProcessResult run = run_process(ca->client, args, options);
    struct {
      int status;
      Json doc;
      std::string err;
    } result{run.status, parse_json(run.out), run.err};
    return result;
  };

  auto waited = client({"db", "create", "--name", "waited", "--engine", "libsql", "--region",
                        "local-1", "--idempotency-key", "idle-close-create-1", "--wait"});
  ASSERT_EQ(waited.status, 0) << waited.doc.dump() << waited.err;
  EXPECT_EQ(waited.doc["result"]["operation"]["status"], "succeeded");

  auto created = client({"db", "create", "--name", "later", "--engine", "libsql", "--region",
                         "local-1", "--idempotency-key", "idle-close-create-2"});
  ASSERT_EQ(created.status, 0) << created.doc.dump();
  auto polled = client({"db", "wait", created.doc["result"]["operation_id"]});
  EXPECT_EQ(polled.status, 0) << polled.doc.dump() << polled.err;

  TempDir files;
  std::string rows;
  while (rows.size() < 150 * 1024) rows += "INSERT INTO t VALUES ('a row of the dump');\n";
  const std::string dump = files.write("dump.sql", "CREATE TABLE t (a TEXT);\n" + rows);
  auto lost = client({"db", "import", dump, "--name", "resumed", "--region", "local-1",
                      "--idempotency-key", "idle-close-import-1"});
  ASSERT_EQ(lost.status, 1) << lost.doc.dump();
  EXPECT_EQ(lost.doc["error"]["code"], "KVD_CLI_UPLOAD_INTERRUPTED");
  auto resumed = client({"imports", "resume", lost.doc["error"]["import_id"], dump});
  ASSERT_EQ(resumed.status, 0) << resumed.doc.dump() << resumed.err;
  EXPECT_EQ(resumed.doc["result"]["database_status"], "verified");

  const std::string small =
      files.write("small.sql", "CREATE TABLE s (a); INSERT INTO s VALUES (1);");
  auto imported = client({"db", "import", small, "--name", "imported", "--region", "local-1",
                          "--idempotency-key", "idle-close-import-2"});
  ASSERT_EQ(imported.status, 0) << imported.doc.dump() << imported.err;
  EXPECT_EQ(imported.doc["result"]["database_status"], "verified");
}

INSTANTIATE_TEST_SUITE_P(AfterMilliseconds, HttpsIdleClose, testing::Values(100, 1000));

// The offset an upload chunk's head names, or "" for any other request.
std::string chunk_offset(const std::string& head) {
  if (head.rfind("PUT ", 0) != 0) return "";
  const std::string field = "x-astrovane-upload-offset: ";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(field);
  if (at == std::string::npos) return "";
  const std::size_t start = at + field.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Stops the process `pid` (SIGSTOP) and waits until every thread of it is
// stopped; false if that did not happen within two seconds.
bool stop_process(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (int wait = 0; wait < 2000; ++wait) {
    bool stopped = true;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which is in parentheses.
      const std::size_t name_end = line.rfind(')');
      if (name_end == std::string::npos || line.compare(name_end, 3, ") T") != 0) {
        stopped = false;
        break;
      }
    }
    if (stopped && !error) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An upload chunk goes out once, so it must not be written into a kept
// connection that the front has already closed: a front that answers the
// first chunk and then closes the connection, each row in another way, while
// the client pauses as a slow disk would make it, must not fail the import.
// Every chunk reaches the front exactly once, the one after the close on a
// new connection, and the rest stay on that one.
TEST(HttpsEndToEnd, AnUploadGoesOnWhenTheFrontClosesTheKeptConnectionBetweenChunks) {
  REQUIRE_TEST_CA(ca);
  LocalService service({"--chunk-max-bytes", "65536"});
  if (!service.ok()) GTEST_SKIP() << "astrovane-local did not start on loopback";
  TempDir files;
  std::string rows;
  while (rows.size() < 200 * 1024) rows += "INSERT INTO t VALUES ('a row of the dump');\n";
  const std::string dump = files.write("dump.sql", "CREATE TABLE t (a TEXT);\n" + rows);

  using Close = TlsPeer::Options::Close;
  const struct {
    const char* name;  // also names the database
    Close close;
  } cases[] = {{"notify", Close::Notify}, {"fin", Close::Fin}, {"reset", Close::Reset}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer::Options options = serving(*ca);
    options.upstream_port = service.port();
    options.close_with = c.close;
    std::atomic<bool> closed_once{false};
    options.close_after = [&](const std::string& head) {
      return !chunk_offset(head).empty() && !closed_once.exchange(true);
    };
    std::atomic<pid_t> client_pid{0};
    std::atomic<bool> held{false};
    options.hold_client = [&](bool hold) {
      const pid_t pid = client_pid;
      if (pid <= 0) return;  // never a process group
      if (hold) {
        held = stop_process(pid);
      } else {
        ::kill(pid, SIGCONT);
      }
    };
    TlsPeer front(options);
    REQUIRE_PEER(front);

    ProcessOptions run;
    run.started = [&](pid_t pid) { client_pid = pid; };
    run.env = {{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken},
               {"ASTROVANE_MANAGEMENT_ORIGIN", front.origin()},
               {"ASTROVANE_WORKSPACE_ID", service.workspace()}};
    const ProcessResult imported = run_process(
        ca->client,
        {"--json", "db", "import", dump, "--name", std::string("closed-") + c.name, "--region",
         "local-1", "--idempotency-key", std::string("kept-close-import-") + c.name, "--no-wait"},
        run);
    EXPECT_EQ(imported.status, 0) << imported.out << imported.err;
    EXPECT_TRUE(held) << "the client could not be held still";

    // Each chunk's offset and connection, and whether the front closed after it.
    std::vector<std::string> offsets;
    std::vector<int> on;
    std::vector<bool> closed;
    for (const auto& seen : front.seen()) {
      const std::string offset = chunk_offset(seen.head);
      if (offset.empty()) continue;
      offsets.push_back(offset);
      on.push_back(seen.connection);
      closed.push_back(seen.closed_after);
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "65536", "131072", "196608"}));
    EXPECT_EQ(closed, (std::vector<bool>{true, false, false, false}));
    if (on.size() == 4) {
      EXPECT_GT(on[1], on[0]) << "the second chunk went into the closed connection";
      EXPECT_EQ(on[2], on[1]) << "the third chunk left a connection nothing closed";
      EXPECT_EQ(on[3], on[1]) << "the fourth chunk left a connection nothing closed";
    }
  }
}

}  // namespace
}  // namespace astrovane::test
