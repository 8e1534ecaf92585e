#include "api/server.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "api/service.hpp"
#include "api/staged_chunk.hpp"
#include "core/validators.hpp"
#include "http/transport.hpp"
#include "state/crypto.hpp"

namespace astrovane::local {
namespace {

constexpr const char* kApiPrefix = "/api/automation/v1/workspaces/";
constexpr const char* kIdSegment = "{id}";

using Handler = Outcome<Reply> (*)(Service&, const Call&);

struct Route {
  const char* method;
  std::vector<const char*> segments;  // kIdSegment stands for a UUID
  Handler handler;
  bool keyed;   // a POST that takes an Idempotency-Key
  bool upload;  // a chunk streamed to its staging file (stage_chunk), not JSON
  // Its change is synced before it is answered: what it makes cannot be made
  // again (a secret shown once) or what it removes cannot come back.
  bool durable = false;
};

const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"GET", {}, get_workspace, false, false},
      {"GET", {"databases"}, list_databases, false, false},
      {"POST", {"databases"}, create_database, true, false},
      {"GET", {"databases", kIdSegment}, get_database, false, false},
      {"GET", {"databases", kIdSegment, "tokens"}, list_credentials, false, false},
      {"POST", {"databases", kIdSegment, "tokens"}, create_credential, true, false, true},
      {"DELETE",
       {"databases", kIdSegment, "tokens", kIdSegment},
       revoke_credential,
       false,
       false,
       true},
      {"GET", {"operations", kIdSegment}, get_operation, false, false},
      {"GET", {"imports"}, list_imports, false, false},
      {"POST", {"imports"}, create_import, true, false},
      {"GET", {"imports", kIdSegment}, get_import, false, false},
      {"PUT", {"imports", kIdSegment, "upload"}, nullptr, false, true},
      {"POST", {"imports", kIdSegment, "complete"}, complete_import, true, false},
      {"POST", {"imports", kIdSegment, "activate"}, activate_import, true, false},
      {"POST", {"imports", kIdSegment, "cancel"}, cancel_import, true, false, true},
  };
  return table;
}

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

Reply refused(int status, const char* code) {
  return refusal_reply(refuse(status, code).value());
}

// Runs what a reply does once its transaction committed, after the
// catalogue's writer is let go (it removes files).
Reply after_commit(Reply reply) {
  if (reply.after_commit) {
    const auto run = std::move(reply.after_commit);
    reply.after_commit = nullptr;
    run();
  }
  return reply;
}

HttpAnswer http_answer(const Reply& reply) {
  HttpAnswer answer;
  answer.status = reply.status;
  answer.drop = reply.drop;
  if (reply.retry_after) answer.headers.emplace_back("Retry-After", *reply.retry_after);
  if (reply.body) {
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = reply.body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return answer;
}

// A route found for a request and the identifiers its path holds.
struct Target {
  const Route* route = nullptr;
  std::vector<Uuid> ids;
};

}  // namespace

struct HttpFront::Impl {
  Service& service;
  std::string authorization;
  HttpTransport transport;
  std::atomic<std::uint64_t> requests{0};

  Impl(Service& s, std::string auth)
      : service(s),
        authorization(std::move(auth)),
        transport(
            [this](const HttpRequest& req, const Framing& framing) { return admit(req, framing); },
            [](int status, const char* code) { return http_answer(refused(status, code)); },
            times(s.settings)) {}

  static TransportTimes times(const ApiSettings& settings) {
    TransportTimes times;
    times.request = std::chrono::milliseconds(
        static_cast<std::int64_t>(settings.request_timeout_seconds * 1000.0));
    times.latency = std::chrono::milliseconds(settings.latency_ms);
    return times;
  }

  // Everything that can be decided from the head is decided before a byte of
  // the body is read: a request without the token, for another workspace or
  // for no route is refused with its body unread, and the body of one that
  // passes is bounded by its route. An upload chunk is checked against its
  // import here too, and its body goes to the staging file as it arrives.
  Admission admit(const HttpRequest& req, const Framing& framing) {
    Admission admission;
    auto target = find_target(req, admission.trusted);
    if (auto* reply = std::get_if<Reply>(&target)) {
      admission.refusal = http_answer(*reply);
      return admission;
    }
    Target found = std::get<Target>(std::move(target));
    if (found.route->upload) {
      auto chunk =
          stage_chunk(service, req, found.ids.at(0), framing,
                      [this](std::function<void()> job) { transport.defer(std::move(job)); });
      if (!chunk) {
        admission.refusal = http_answer(refusal_reply(chunk.error()));
        return admission;
      }
      admission.body_limit = static_cast<std::size_t>((*chunk)->length());
      admission.sink = *chunk;
      admission.waits_on_disk = true;
      admission.respond = [chunk = std::move(*chunk)](HttpRequest&) {
        auto outcome = chunk->commit();
        return http_answer(outcome ? *outcome : refusal_reply(outcome.error()));
      };
      return admission;
    }
    admission.body_limit = kJsonBodyLimit;
    // Every change is made off the event thread: the catalogue's writer may
    // wait for its log to be emptied, a durable commit waits for its sync,
    // and a database is created with its file. Reads are answered at once.
    const bool reads = std::string_view(found.route->method) == "GET";
    admission.waits_on_disk = !reads;
    admission.respond = [this, found = std::move(found)](const HttpRequest& full) {
      const Route& route = *found.route;
      Reply reply = route.keyed ? keyed(route, full, found.ids) : plain(route, full, found.ids);
      if (reply.after_change_of) {
        // Asked again once the import's change is done.
        HttpAnswer later;
        later.later = [&holds = service.catalogue.holds(), id = *reply.after_change_of](
                          std::function<void()> again) { holds.when_free(id, std::move(again)); };
        return later;
      }
      return http_answer(after_commit(std::move(reply)));
    };
    return admission;
  }

  // The route for `req`, or the refusal; `trusted` tells whether it carried
  // the token.
  std::variant<Reply, Target> find_target(const HttpRequest& req, bool& trusted) {
    const std::string prefix = kApiPrefix;
    if (req.path.compare(0, prefix.size(), prefix) != 0) return refused(404, "not_found");
    if (req.header_count("Authorization") != 1 ||
        !constant_time_equal(req.header("Authorization"), authorization)) {
      return refused(401, "unauthorized");
    }
    trusted = true;
    const std::uint64_t count = ++requests;
    if (service.settings.rate_limit_every != 0 && count % service.settings.rate_limit_every == 0) {
      Reply reply = refused(429, "rate_limited");
      reply.retry_after = std::to_string(service.settings.retry_after_seconds);
      return reply;
    }

    auto segments = split(req.path.substr(prefix.size()));
    const auto workspace = Uuid::parse(segments.front());
    if (!workspace || *workspace != service.workspace) return refused(404, "workspace_not_found");
    segments.erase(segments.begin());

    // HEAD is GET without the body, which the transport leaves out.
    const std::string_view method =
        req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
    bool path_known = false;
    for (const Route& route : routes()) {
      if (route.segments.size() != segments.size()) continue;
      Target target{&route, {}};
      bool match = true;
      for (std::size_t i = 0; match && i < segments.size(); ++i) {
        if (route.segments[i] == std::string_view(kIdSegment)) {
          const auto id = Uuid::parse(segments[i]);
          if (id) {
            target.ids.push_back(*id);
          } else {
            match = false;
          }
        } else {
          match = segments[i] == route.segments[i];
        }
      }
      if (!match) continue;
      path_known = true;
      if (method != route.method) continue;
      return target;
    }
    if (path_known) return refused(405, "method_not_allowed");
    return refused(404, "not_found");
  }

  Reply plain(const Route& route, const HttpRequest& http, const std::vector<Uuid>& ids) {
    if (std::string_view(route.method) == "GET") {
      auto session = service.catalogue.read();
      auto outcome = route.handler(service, Call{http, ids, session});
      return outcome ? std::move(*outcome) : refusal_reply(outcome.error());
    }
    auto session = service.catalogue.write();
    const Call call{http, ids, session};
    Transaction transaction(session.connection(), route.durable);
    if (!transaction.ok()) return refused(500, "storage_error");
    auto outcome = route.handler(service, call);
    if (!outcome) return refusal_reply(outcome.error());
    if (!transaction.commit()) return refused(500, "storage_error");
    outcome->committed = true;
    return std::move(*outcome);
  }

  // The request as the key remembers it: method, path with canonical ids, and
  // the body in canonical JSON (sorted members, no spaces) when it is JSON.
  static std::string fingerprint(const Route& route, const HttpRequest& http,
                                 const std::vector<Uuid>& ids) {
    std::string text = std::string(route.method) + " ";
    std::size_t next_id = 0;
    for (const char* segment : route.segments) {
      text += "/";
      text += segment == std::string_view(kIdSegment) ? ids[next_id++].str() : segment;
    }
    text += "\n";
    const Json body = parse_json(http.body);
    text += body.is_null() ? http.body : body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return sha256_hex(text);
  }

  Reply keyed(const Route& route, const HttpRequest& http, const std::vector<Uuid>& ids) {
    if (http.header_count("Idempotency-Key") != 1) {
      return refused(400, "idempotency_key_required");
    }
    const std::string key = http.header("Idempotency-Key");
    if (!idempotency(key)) return refused(400, "invalid_idempotency_key");
    const std::string print = fingerprint(route, http, ids);

    auto session = service.catalogue.write();
    const Call call{http, ids, session};
    auto used = session.key(key);
    if (!used) return refusal_reply(used.error());
    if (*used) {
      const KeyRow& row = **used;
      if (row.fingerprint != print) return refused(409, "idempotency_key_reused");
      Outcome<Reply> replay = refuse(500, "storage_error");
      if (row.kind == "database") {
        replay = replay_database(service, session, row.resource, row.status);
      } else if (row.kind == "credential") {
        replay = replay_credential(row.resource);
      } else if (row.kind == "import") {
        replay = replay_import(service, session, row.resource, row.status);
      }
      return replay ? std::move(*replay) : refusal_reply(replay.error());
    }

    Transaction transaction(session.connection(), route.durable);
    if (!transaction.ok()) return refused(500, "storage_error");
    auto outcome = route.handler(service, call);
    if (!outcome) return refusal_reply(outcome.error());
    if (outcome->made) {
      KeyRow row;
      row.key = key;
      row.fingerprint = print;
      row.kind = outcome->made->kind;
      row.resource = outcome->made->resource;
      row.status = outcome->status;
      row.created_at = now_ms();
      if (!session.insert(row)) return refused(500, "storage_error");
    }
    if (!transaction.commit()) return refused(500, "storage_error");
    outcome->committed = true;
    return std::move(*outcome);
  }
};

HttpFront::HttpFront(Service& service, std::string authorization)
    : impl_(std::make_unique<Impl>(service, std::move(authorization))) {}

HttpFront::~HttpFront() = default;

tl::expected<int, std::string> HttpFront::bind(int port) {
  return impl_->transport.bind(port);
}

bool HttpFront::serve() {
  return impl_->transport.serve();
}

void HttpFront::stop() {
  impl_->transport.stop();
}

}  // namespace astrovane::local
