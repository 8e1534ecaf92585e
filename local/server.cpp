/*
 * Answers HTTP requests on the loopback address by matching them against a fixed route table and
 * running the matching handler under the catalogue's lock. A request passes the prefix check, an
 * optional delay, the Authorization check, the rate limit and the workspace check before a route
 * is looked for; a refusal at one step ends it there. GET handlers run without a transaction and
 * the others inside one. Keyed POSTs also record their Idempotency-Key in that transaction, so
 * that a repeat is answered from the record. The front is bound first and then served; serve()
 * blocks, so stop() has to come from another thread.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "lib/validators.hpp"
#include "options.hpp"
#include "service.hpp"

namespace astrovane::local {
namespace {

constexpr const char* kApiPrefix = "/api/automation/v1/workspaces/";
constexpr const char* kIdSegment = "{id}";
// Every request thread serves one keep-alive connection at a time; the client
// opens one per run, so a few are plenty.
constexpr int kThreads = 4;

using Handler = Outcome<Reply> (*)(Service&, const Call&);

// One row of the table. The segments are what follows the workspace id in the path, so an empty
// list is the workspace itself.
struct Route {
  const char* method;
  std::vector<const char*> segments;  // kIdSegment stands for a UUID
  Handler handler;
  bool keyed;  // a POST that takes an Idempotency-Key
};

// Built on the first call and shared by the request threads afterwards. No two rows fit the same
// method and path, so their order does not matter.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", {}, get_workspace, false},
      {"GET", {"databases"}, list_databases, false},
      {"POST", {"databases"}, create_database, true},
      {"GET", {"databases", kIdSegment}, get_database, false},
      {"GET", {"databases", kIdSegment, "tokens"}, list_credentials, false},
      {"POST", {"databases", kIdSegment, "tokens"}, create_credential, true},
      {"DELETE", {"databases", kIdSegment, "tokens", kIdSegment}, revoke_credential, false},
      {"GET", {"operations", kIdSegment}, get_operation, false},
      {"GET", {"imports"}, list_imports, false},
      {"POST", {"imports"}, create_import, true},
      {"GET", {"imports", kIdSegment}, get_import, false},
      {"PUT", {"imports", kIdSegment, "upload"}, upload_chunk, false},
      {"POST", {"imports", kIdSegment, "complete"}, complete_import, true},
      {"POST", {"imports", kIdSegment, "activate"}, activate_import, true},
      {"POST", {"imports", kIdSegment, "cancel"}, cancel_import, true},
  };
  return table;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and "a/" gives "a" and "". An empty path gives
// one empty part, so the result always has a front() for answer() to take.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

Reply refusal_reply(const Refusal& refusal) {
  return Reply::json(refusal.status, {{"detail", refusal.detail}});
}

// Takes the Refusal out of the wrapper that refuse() makes, so that refusals made here have the
// same JSON shape as those of a handler.
Reply refused(int status, const char* code) {
  return refusal_reply(refuse(status, code).value());
}

void write_reply(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.retry_after) res.set_header("Retry-After", *reply.retry_after);
  if (reply.body) {
    // With `replace`, invalid UTF-8 in a string is written as U+FFFD; the default handler would
    // throw here.
    res.set_content(reply.body->dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json");
  }
}

// httplib does not hand the connection's socket to a handler. The request
// names both ends of it, so the socket is found among the open descriptors by
// its two ports; shutting it down makes the client see the connection close
// with no answer at all.
void drop_connection(const httplib::Request& req) {
  // The scan ends at the process's descriptor limit, or at 65536 when that limit is unknown or
  // larger.
  const long open_max = sysconf(_SC_OPEN_MAX);
  const int limit = static_cast<int>(open_max > 0 && open_max < 65536 ? open_max : 65536);
  for (int fd = 0; fd < limit; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Fails for numbers that are not open or not sockets, which skips them. Ports come in network
    // byte order, hence ntohs.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != req.local_port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    // The listening socket shares the local port but has no peer, so this call fails for it and
    // the scan goes on.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ntohs(peer.sin_port) != req.remote_port) {
      continue;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The descriptor is shut down but not closed: it still belongs to the library, which closes it
    // itself.
    return;
  }
}

}  // namespace

// What the request threads share. The two atomics are used without the catalogue's lock: answer()
// advances `requests`, while serve() sets `finished` for stop() to see. The service is held by
// reference and must outlive the front.
struct HttpFront::Impl {
  Service& service;
  std::string authorization;
  httplib::Server server;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<bool> finished{false};

  Impl(Service& s, std::string auth) : service(s), authorization(std::move(auth)) {}

  // A dropped reply is decided only after answer() is done, so whatever its handler committed
  // stands although the client hears nothing.
  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply = answer(req);
    if (reply.drop) {
      drop_connection(req);
      return;
    }
    write_reply(reply, res);
  }

  Reply answer(const httplib::Request& req) {
    const std::string prefix = kApiPrefix;
    if (req.path.compare(0, prefix.size(), prefix) != 0) return refused(404, "not_found");
    // The delay comes before any lock is taken, so it holds up this request's thread and not the
    // others.
    if (service.options.latency_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(service.options.latency_ms));
    }
    // Exactly one header is required, because get_header_value() would look only at the first of
    // several.
    if (req.get_header_value_count("Authorization") != 1 ||
        !constant_time_equal(req.get_header_value("Authorization"), authorization)) {
      Reply reply = refused(401, "unauthorized");
      return reply;
    }
    // Counts authorized requests over all threads. With rate_limit_every at 3, requests 3, 6 and 9
    // get the 429. Zero turns the limit off, and testing it first keeps the remainder from
    // dividing by zero.
    const std::uint64_t count = ++requests;
    if (service.options.rate_limit_every != 0 && count % service.options.rate_limit_every == 0) {
      Reply reply = refused(429, "rate_limited");
      reply.retry_after = std::to_string(service.options.retry_after_seconds);
      return reply;
    }

    auto segments = split(req.path.substr(prefix.size()));
    const auto workspace = Uuid::parse(segments.front());
    // A malformed id and the id of another workspace get the same answer.
    if (!workspace || *workspace != service.workspace) return refused(404, "workspace_not_found");
    segments.erase(segments.begin());

    // Set once a row fits the path, whatever its method. The search then goes on, since a later
    // row may have the same path with the right method: DELETE on "databases" passes two rows and
    // ends in 405, an unknown path in 404.
    bool path_known = false;
    for (const Route& route : routes()) {
      if (route.segments.size() != segments.size()) continue;
      // Made anew for each row, so that ids parsed for a row that failed further on do not reach
      // the next one.
      Call call{req, {}};
      bool match = true;
      for (std::size_t i = 0; match && i < segments.size(); ++i) {
        if (route.segments[i] == std::string_view(kIdSegment)) {
          const auto id = Uuid::parse(segments[i]);
          if (id) {
            call.ids.push_back(*id);
          } else {
            match = false;
          }
        } else {
          match = segments[i] == route.segments[i];
        }
      }
      if (!match) continue;
      path_known = true;
      if (req.method != route.method) continue;
      return route.keyed ? keyed(route, call) : plain(route, call);
    }
    return path_known ? refused(405, "method_not_allowed") : refused(404, "not_found");
  }

  // Runs a route without a key. The lock is declared before the transaction, so the transaction
  // ends before the lock is let go. An early return leaves the transaction uncommitted.
  Reply plain(const Route& route, const Call& call) {
    std::lock_guard<std::mutex> lock(service.catalogue.mutex());
    if (std::string_view(route.method) == "GET") {
      auto outcome = route.handler(service, call);
      return outcome ? std::move(*outcome) : refusal_reply(outcome.error());
    }
    Transaction transaction(service.catalogue.connection());
    if (!transaction.ok()) return refused(500, "storage_error");
    auto outcome = route.handler(service, call);
    if (!outcome) return refusal_reply(outcome.error());
    if (!transaction.commit()) return refused(500, "storage_error");
    // Runs only once the commit succeeded: files removed earlier would be gone even if the records
    // naming them stayed.
    if (outcome->after_commit) outcome->after_commit();
    return std::move(*outcome);
  }

  // The request as the key remembers it: method, path with canonical ids, and
  // the body in canonical JSON (sorted members, no spaces) when it is JSON.
  static std::string fingerprint(const Route& route, const Call& call) {
    // Creating a token, for example, gives "POST /databases/<id>/tokens", a newline and the body.
    std::string text = std::string(route.method) + " ";
    std::size_t next_id = 0;
    for (const char* segment : route.segments) {
      text += "/";
      // `next_id` moves only on id segments, in step with the order in which answer() filled
      // call.ids.
      text += segment == std::string_view(kIdSegment) ? call.ids[next_id++].str() : segment;
    }
    text += "\n";
    // A body that parses to null, the literal null included, goes in byte for byte.
    const Json body = parse_json(call.http.body);
    text +=
        body.is_null() ? call.http.body : body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return sha256_hex(text);
  }

  // The key is checked and the request hashed before the lock is taken, to hold it for less time.
  // Lookup, handler and insertion then share one hold of the lock, so two requests with the same
  // key cannot both find it unused.
  Reply keyed(const Route& route, const Call& call) {
    if (call.http.get_header_value_count("Idempotency-Key") != 1) {
      return refused(400, "idempotency_key_required");
    }
    const std::string key = call.http.get_header_value("Idempotency-Key");
    if (!idempotency(key)) return refused(400, "invalid_idempotency_key");
    const std::string print = fingerprint(route, call);

    std::lock_guard<std::mutex> lock(service.catalogue.mutex());
    auto used = service.catalogue.key(key);
    if (!used) return refusal_reply(used.error());
    // The outer result tells whether the lookup worked, the inner one whether the key was used
    // before.
    if (*used) {
      const KeyRow& row = **used;
      if (row.fingerprint != print) return refused(409, "idempotency_key_reused");
      // Remains the answer when the recorded kind is none of the three below.
      Outcome<Reply> replay = refuse(500, "storage_error");
      if (row.kind == "database") {
        replay = replay_database(service, row.resource, row.status);
      } else if (row.kind == "credential") {
        replay = replay_credential(row.resource);
      } else if (row.kind == "import") {
        replay = replay_import(service, row.resource, row.status);
      }
      return replay ? std::move(*replay) : refusal_reply(replay.error());
    }

    Transaction transaction(service.catalogue.connection());
    if (!transaction.ok()) return refused(500, "storage_error");
    auto outcome = route.handler(service, call);
    if (!outcome) return refusal_reply(outcome.error());
    // A refused request has already returned, so its key stays free for another try. The row goes
    // into the handler's own transaction: the key and the thing it made are stored together or not
    // at all.
    if (outcome->made) {
      KeyRow row;
      row.key = key;
      row.fingerprint = print;
      row.kind = outcome->made->kind;
      row.resource = outcome->made->resource;
      row.status = outcome->status;
      row.created_at = now_ms();
      if (!service.catalogue.insert(row)) return refused(500, "storage_error");
    }
    if (!transaction.commit()) return refused(500, "storage_error");
    if (outcome->after_commit) outcome->after_commit();
    return std::move(*outcome);
  }
};

HttpFront::HttpFront(Service& service, std::string authorization)
    : impl_(std::make_unique<Impl>(service, std::move(authorization))) {
  auto& server = impl_->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(5);
  // The largest body is one upload chunk; anything longer is refused (413)
  // before it is read. The request line and each header line are bounded by
  // the library (8 KiB).
  server.set_payload_max_length(kChunkLimit + 64 * 1024);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  // The raw pointer stays valid for the handlers, because the Impl sits at a fixed heap address
  // and owns the server that holds them.
  Impl* impl = impl_.get();
  const auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // Every path goes to answer(), which does the routing, so unknown paths get the same JSON
  // refusals.
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  server.Patch(".*", handle);
  server.Options(".*", handle);
  // Gives errors raised by the library itself, such as the 413, a JSON body; a body that is
  // already there is left alone.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty() && res.status != 204) {
      write_reply(refused(res.status, "http_error"), res);
    }
  });
}

// Defined here because Impl is complete only in this file.
HttpFront::~HttpFront() = default;

// Returns the bound port, or -1 on failure. Port 0 lets the system choose a free one.
int HttpFront::bind(int port) {
  auto& server = impl_->server;
  if (port == 0) return server.bind_to_any_port("127.0.0.1");
  return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

// Blocks until the listener ends. `finished` is set on failure too, which frees a stop() that is
// still waiting.
bool HttpFront::serve() {
  const bool served = impl_->server.listen_after_bind();
  impl_->finished = true;
  return served;
}

void HttpFront::stop() {
  // The library ignores a stop that comes before it listens, so a signal that
  // arrives during start-up waits for the listener (or for its failure).
  while (!impl_->server.is_running() && !impl_->finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

}  // namespace astrovane::local
