// A minimal management peer for scripts/bench: it answers the workspace GET,
// creates imports (of either format), counts and acknowledges upload chunks
// without storing them, and completes. It does as little as possible so that
// it is not what the benchmark measures. GET /bench/connections tells over
// how many connections the last import's chunks came, and its requests in
// all ("<chunks> <all>").
//
//   astrovane-bench-peer PORT_FILE [--refuse-imports]
// writes the chosen loopback port to PORT_FILE and serves until killed.

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace {

constexpr const char* kImportId = "0f8e3a52-61c4-4c5e-9c55-7b0b5d1e2a10";

// The import as declared: a .sql dump or a .kvd package, for its engine.
struct Declared {
  unsigned long long expected = 0;
  std::string sha;
  std::string engine = "libsql";
  std::string format = "sql-dump";
};

std::string record(unsigned long long received, const Declared& declared,
                   const std::string& status) {
  return "{\"chunk_max_bytes\":4194304,\"database_status\":\"pending\",\"engine\":\"" +
         declared.engine + "\",\"expected_bytes\":" + std::to_string(declared.expected) +
         ",\"format\":\"" + declared.format + "\",\"id\":\"" + kImportId +
         "\",\"phase\":\"uploading\",\"received_bytes\":" + std::to_string(received) +
         ",\"sha256\":\"" + declared.sha + "\",\"status\":\"" + status + "\"}";
}

std::string json_string_member(const std::string& body, const std::string& name) {
  const auto key = body.find("\"" + name + "\":\"");
  if (key == std::string::npos) return "";
  const auto start = key + name.size() + 4;
  return body.substr(start, body.find('"', start) - start);
}

unsigned long long json_number_member(const std::string& body, const std::string& name) {
  const auto key = body.find("\"" + name + "\":");
  if (key == std::string::npos) return 0;
  return std::stoull(body.substr(key + name.size() + 3));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: astrovane-bench-peer PORT_FILE [--refuse-imports]\n");
    return 2;
  }
  const bool refuse_imports = argc > 2 && std::string(argv[2]) == "--refuse-imports";
  Declared declared;
  unsigned long long received = 0;
  // The client ends of the connections the last import's requests came on.
  std::mutex mutex;
  std::set<int> chunk_connections;
  std::set<int> import_connections;
  const auto count = [&](const httplib::Request& req, bool chunk) {
    std::lock_guard<std::mutex> lock(mutex);
    import_connections.insert(req.remote_port);
    if (chunk) chunk_connections.insert(req.remote_port);
  };

  httplib::Server server;
  server.set_tcp_nodelay(true);
  // httplib ends a kept connection after five requests by default; a
  // service keeps it, so that what is counted and timed is the client's.
  server.set_keep_alive_max_count(1 << 20);
  server.set_payload_max_length(8 * 1024 * 1024);
  server.Get(R"(/api/automation/v1/workspaces/[^/]+)", [](const httplib::Request&,
                                                          httplib::Response& res) {
    res.set_content(
        R"({"engines":["libsql","zarid-iviz"],"id":"bench","name":"bench",)"
        R"("quotas":{"databases":10},"regions":["local-1"],"scopes":["databases:read"]})",
        "application/json");
  });
  server.Post(R"(/api/automation/v1/workspaces/[^/]+/imports)",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (refuse_imports) {
                  res.status = 400;
                  res.set_content("{}", "application/json");
                  return;
                }
                declared.expected = json_number_member(req.body, "expected_bytes");
                declared.sha = json_string_member(req.body, "sha256");
                declared.engine = json_string_member(req.body, "engine");
                declared.format = json_string_member(req.body, "format");
                received = 0;
                {
                  std::lock_guard<std::mutex> lock(mutex);
                  chunk_connections.clear();
                  import_connections.clear();
                }
                count(req, false);
                res.status = 201;
                res.set_content(record(received, declared, "uploading"), "application/json");
              });
  server.Put(R"(/api/automation/v1/workspaces/[^/]+/imports/[^/]+/upload)",
             [&](const httplib::Request& req, httplib::Response& res) {
               count(req, true);
               received += req.body.size();
               res.set_content(record(received, declared, "uploading"), "application/json");
             });
  server.Post(R"(/api/automation/v1/workspaces/[^/]+/imports/[^/]+/complete)",
              [&](const httplib::Request& req, httplib::Response& res) {
                count(req, false);
                res.set_content(record(received, declared, "verifying"), "application/json");
              });
  server.Get("/bench/connections", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    res.set_content(std::to_string(chunk_connections.size()) + " " +
                        std::to_string(import_connections.size()) + "\n",
                    "text/plain");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::ofstream(argv[1]) << port << '\n';
  server.listen_after_bind();
  return 0;
}
