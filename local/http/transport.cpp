#include "http/transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/helper_pool.hpp"

namespace astrovane::local {
namespace {
using Clock = std::chrono::steady_clock;

// One read takes at most this much off a connection whose body is being
// received (or discarded), and a sixteenth of it otherwise, so that the bytes
// a peer can make the service hold beyond the request in hand stay small.
constexpr std::size_t kSocketReadBlock = 256 * 1024;
constexpr std::size_t kHeadRead = kSocketReadBlock / 16;
// Bytes of a body streamed to its sink that one turn of the loop reads at
// most: well under a millisecond of copying, so that the other connections
// wait little.
constexpr std::size_t kStreamedPerTurn = 4 * kSocketReadBlock;
// Bytes held for all connections together (partial heads, pipelined requests,
// parsed heads, bodies being gathered, answers not yet taken), counted at
// their allocations; past it the connections waiting longest are closed.
constexpr std::size_t kHeldBudget = 64 << 20;
// A connection's input buffer that keeps less than a quarter of its
// allocation is made again at its size, once that allocation is this large:
// a request read in pieces leaves a large buffer behind, and the few bytes of
// a next request must not keep it.
constexpr std::size_t kShrinkAbove = 4096;
// Descriptors kept for everything but connections: the catalogue, the data
// directory, staging files being opened, the loader, the standard streams.
// Each connection may hold a staging file besides its socket.
constexpr rlim_t kReservedDescriptors = 32;
constexpr int kHelperThreads = 8;
// Connections accepted in one turn, so that a flood of them cannot starve
// the connections already open.
constexpr int kAcceptBurst = 64;
// After refusing a request whose body was not read, the service stops sending
// and discards what still arrives for a moment before it closes, so that the
// peer reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 64 << 20;
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

enum class Phase {
  idle,       // between requests
  head,       // a request's head is arriving
  body,       // its body is arriving
  busy,       // its answer is being made on a helper thread
  delayed,    // its answer is held back (the latency fault)
  writing,    // its answer is being written
  lingering,  // refused: discarding what still arrives, then closing
};

// What happens to a connection once its answer is written.
enum class Ending { keep, close, linger };

struct Connection {
  std::uint64_t id = 0;
  int fd = -1;
  bool closed = false;
  Phase phase = Phase::idle;
  // When its current wait began: the end of its last answer (or its accept)
  // while idle, else the first byte of the request in hand.
  Clock::time_point since;
  std::optional<Clock::time_point> deadline;  // the end of the current phase
  std::uint32_t events = 0;                   // what epoll watches for it
  bool queued = false;                        // in Impl::backlog
  bool trusted = false;                       // a request of it carried the token
  bool paused = false;      // its body's sink has no room: not read until it calls back
  std::string in;           // bytes read but not yet used
  std::size_t scanned = 0;  // of `in`, searched for the head's end
  std::string out;          // the answer being written
  std::size_t sent = 0;
  std::size_t held = 0;  // what it counts against kHeldBudget
  // What the request handed to a helper thread holds, until its answer is back.
  std::size_t busy_held = 0;
  Ending ending = Ending::keep;
  std::size_t discarded = 0;  // while lingering
  // The request in hand.
  bool keep_alive = true;
  bool http10 = false;
  bool head_only = false;
  std::optional<HttpRequest> request;
  std::size_t head_held = 0;  // what the request held once its head was parsed
  std::optional<BodyDecoder> decoder;
  Admission admission;
};

// Where the head that begins `text` ends: the offset just past its empty
// line, scanning from `from`; 0 while it is not complete.
std::size_t head_end(std::string_view text, std::size_t from) {
  for (std::size_t lf = text.find('\n', from); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    if (lf + 1 < text.size() && text[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') return lf + 3;
  }
  return 0;
}

// Raises the soft descriptor limit to the hard one and returns how many
// connections fit in it.
std::size_t connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  if (limit.rlim_cur <= kReservedDescriptors + 2) return 1;
  return static_cast<std::size_t>((limit.rlim_cur - kReservedDescriptors) / 2);
}

}  // namespace

struct HttpTransport::Impl {
  Admit admit;
  Refuse refuse;
  TransportTimes times;
  int listener = -1;
  int epoll = -1;
  int wake = -1;  // eventfd: a stop, or answers made on helper threads
  std::atomic<bool> stopping{false};
  std::size_t limit = 256;

  // Loop state, touched only by the thread in serve().
  std::list<Connection> connections;  // ordered by `since`, earliest first
  std::unordered_map<std::uint64_t, std::list<Connection>::iterator> by_id;
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  std::vector<std::uint64_t> ended;  // closed this turn, freed at its end
  // Connections whose next request is already in: each is served one
  // request per turn, so that a peer pipelining many cannot make the others
  // wait for all of them.
  std::vector<std::uint64_t> backlog;
  std::uint64_t next_id = 2;
  std::size_t held = 0;
  std::unique_ptr<char[]> read_buffer = std::make_unique<char[]>(kSocketReadBlock);

  // A request whose answer is being made off the loop.
  struct Pending {
    Admission::Respond respond;
    HttpRequest request;
  };

  // Helper threads, and what they hand back to the loop.
  HelperPool helpers;
  std::mutex handoff_mutex;
  std::vector<std::pair<std::uint64_t, HttpAnswer>> answered;  // guarded by handoff_mutex
  std::vector<std::uint64_t> resumed;  // paused connections whose sink has room; likewise
  bool handing_off = false;            // guarded by handoff_mutex
  // Requests whose body is in, waiting for their sink to settle; likewise.
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> settling;

  // ---- Helper threads ----------------------------------------------------

  void start_helpers() {
    {
      std::lock_guard<std::mutex> lock(handoff_mutex);
      handing_off = true;
    }
    helpers.start(kHelperThreads);
  }

  void stop_helpers() {
    helpers.stop();
    // Let go of outside the lock: an upload lets go of its import with it.
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> unsettled;
    std::lock_guard<std::mutex> lock(handoff_mutex);
    handing_off = false;
    answered.clear();
    resumed.clear();
    unsettled.swap(settling);
  }

  void signal_wake() {
    const std::uint64_t one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // An answer made on a helper thread, for connection `id`.
  void hand_back(std::uint64_t id, HttpAnswer answer) {
    {
      std::lock_guard<std::mutex> lock(handoff_mutex);
      if (!handing_off) return;
      answered.emplace_back(id, std::move(answer));
    }
    signal_wake();
  }

  // A paused connection's sink has room again.
  void resume_body(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(handoff_mutex);
      if (!handing_off) return;
      resumed.push_back(id);
    }
    signal_wake();
  }

  // ---- Connection bookkeeping --------------------------------------------

  void watch(Connection& connection, std::uint32_t events) {
    if (connection.closed || connection.events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = connection.id;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, connection.fd, &event);
    connection.events = events;
  }

  void set_deadline(Connection& connection, std::optional<Clock::time_point> deadline) {
    if (connection.deadline) deadlines.erase({*connection.deadline, connection.id});
    connection.deadline = deadline;
    if (deadline) deadlines.insert({*deadline, connection.id});
  }

  // A new wait begins now: the connection moves to the back of the order in
  // which connections are closed for newcomers.
  void begin_wait(Connection& connection) {
    connection.since = Clock::now();
    const auto it = by_id.at(connection.id);
    connections.splice(connections.end(), connections, it);
  }

  // Counts what `connection` holds against kHeldBudget (every buffer it owns,
  // at its allocation), and closes the connections waiting longest while the
  // budget is passed.
  void account(Connection& connection) {
    std::size_t now_held =
        heap_bytes(connection.in) + heap_bytes(connection.out) + connection.busy_held;
    // The parsed head does not change; its body, when kept, grows.
    if (connection.request) now_held += connection.head_held + heap_bytes(connection.request->body);
    if (connection.decoder) now_held += connection.decoder->held();
    held = held - connection.held + now_held;
    connection.held = now_held;
    while (held > kHeldBudget && evict(/*holding=*/true)) {
    }
  }

  void close(Connection& connection) {
    if (connection.closed) return;
    connection.closed = true;
    set_deadline(connection, std::nullopt);
    ::close(connection.fd);
    held -= connection.held;
    connection.held = 0;
    // Its sink and answer-maker go now: an upload lets go of its import.
    connection.admission = {};
    connection.decoder.reset();
    connection.request.reset();
    ended.push_back(connection.id);
  }

  // Closes the connection whose current wait began earliest, first among
  // those that never showed the token, and never one whose answer a helper
  // thread is making; false when there is none. Over the budget (`holding`),
  // only a connection that holds something is closed: closing one that
  // holds nothing, a newcomer whose first bytes are yet to be read, would
  // bring the total no lower.
  bool evict(bool holding) {
    for (const bool trusted : {false, true}) {
      for (auto& connection : connections) {
        if (connection.closed || connection.phase == Phase::busy) continue;
        if (connection.trusted && !trusted) continue;
        if (holding && connection.held == 0) continue;
        close(connection);
        return true;
      }
    }
    return false;
  }

  void free_ended() {
    for (const std::uint64_t id : ended) {
      const auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      connections.erase(it->second);
      by_id.erase(it);
    }
    ended.clear();
  }

  // ---- Answers -------------------------------------------------------------

  void answer(Connection& connection, HttpAnswer made, Ending ending) {
    if (connection.closed) return;
    connection.admission = {};
    connection.paused = false;
    connection.decoder.reset();
    connection.request.reset();
    connection.busy_held = 0;
    if (made.drop) {
      ::shutdown(connection.fd, SHUT_RDWR);
      return close(connection);
    }
    if (ending == Ending::keep && (!connection.keep_alive || stopping)) ending = Ending::close;
    AnswerFraming framing;
    framing.close = ending != Ending::keep;
    framing.keep_alive = ending == Ending::keep && connection.http10;
    framing.head = connection.head_only;
    connection.out = format_response(made.status, made.headers, made.body, framing);
    connection.sent = 0;
    connection.ending = ending;
    account(connection);
    if (connection.closed) return;
    if (times.latency.count() > 0) {
      connection.phase = Phase::delayed;
      set_deadline(connection, Clock::now() + times.latency);
      watch(connection, 0);
      return;
    }
    start_writing(connection);
  }

  void refuse_and_close(Connection& connection, int status, const char* code) {
    answer(connection, refuse(status, code), Ending::linger);
  }

  void start_writing(Connection& connection) {
    connection.phase = Phase::writing;
    set_deadline(connection, Clock::now() + times.write);
    write_some(connection);
  }

  void write_some(Connection& connection) {
    while (connection.sent < connection.out.size()) {
      const ssize_t n = ::send(connection.fd, connection.out.data() + connection.sent,
                               connection.out.size() - connection.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return watch(connection, EPOLLOUT);
      if (n <= 0) return close(connection);
      connection.sent += static_cast<std::size_t>(n);
    }
    std::string().swap(connection.out);
    account(connection);
    if (connection.closed) return;
    switch (connection.ending) {
      case Ending::close: return close(connection);
      case Ending::linger:
        ::shutdown(connection.fd, SHUT_WR);
        std::string().swap(connection.in);
        account(connection);
        connection.phase = Phase::lingering;
        set_deadline(connection, Clock::now() + kLingerTime);
        return watch(connection, EPOLLIN);
      case Ending::keep:
        connection.phase = Phase::idle;
        set_deadline(connection, Clock::now() + times.idle);
        begin_wait(connection);
        return watch(connection, EPOLLIN);
    }
  }

  // ---- Requests ------------------------------------------------------------

  void begin_request(Connection& connection, std::string_view head) {
    // Known before anything is checked, so that a HEAD refused on its head
    // or its framing is answered without a body too.
    connection.head_only = announces_head(head);
    HttpRefusal refusal{};
    auto request = parse_head(head, refusal);
    std::optional<Framing> framing;
    if (request) framing = body_framing(*request, refusal);
    if (!request || !framing) return refuse_and_close(connection, refusal.status, refusal.code);
    connection.keep_alive = request->keep_alive;
    connection.http10 = request->http10;
    const bool announced = framing->chunked || framing->length > 0;
    const bool expects = request->has_header("Expect");

    Admission admission = admit(*request, *framing);
    connection.trusted = connection.trusted || admission.trusted;
    if (admission.refusal) {
      const bool close = announced || !request->keep_alive || expects;
      return answer(connection, std::move(*admission.refusal),
                    close ? Ending::linger : Ending::keep);
    }
    if (!framing->chunked && framing->length > admission.body_limit) {
      return refuse_and_close(connection, 413, "body_too_large");
    }
    if (expects && announced && !request->http10) {
      // Only a body that is announced is waited for; a request without one is
      // answered at once. An HTTP/1.0 client cannot know the interim answer,
      // so its expectation is ignored and its body simply read. Nothing else
      // is being written, so this always fits the socket.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(connection.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kContinue.size())) {
        return close(connection);
      }
    }
    connection.request = std::move(request);
    connection.head_held = connection.request->held();
    connection.admission = std::move(admission);
    if (!announced) return body_done(connection);
    if (connection.admission.sink) {
      connection.admission.sink->set_resume([this, id = connection.id] { resume_body(id); });
    }
    connection.decoder.emplace(*framing, connection.admission.body_limit);
    connection.phase = Phase::body;
  }

  // Reads nothing more of `connection` until its sink calls back.
  void pause(Connection& connection) {
    connection.paused = true;
    watch(connection, 0);
  }

  void body_done(Connection& connection) {
    connection.decoder.reset();
    const auto sink = std::move(connection.admission.sink);
    auto respond = std::move(connection.admission.respond);
    std::function<void(std::function<void()>)> later;
    if (!connection.admission.waits_on_disk) {
      HttpAnswer made = respond(*connection.request);
      if (!made.later) return answer(connection, std::move(made), Ending::keep);
      later = std::move(made.later);
    }
    connection.phase = Phase::busy;
    set_deadline(connection, std::nullopt);
    watch(connection, 0);
    connection.busy_held = connection.head_held + heap_bytes(connection.request->body);
    auto pending =
        std::make_shared<Pending>(Pending{std::move(respond), std::move(*connection.request)});
    connection.request.reset();
    if (later) {
      later([this, id = connection.id, pending] { respond_on_helper(id, pending); });
    } else if (sink) {
      // Held here, not by the sink, which `respond` may hold in turn.
      {
        std::lock_guard<std::mutex> lock(handoff_mutex);
        settling[connection.id] = std::move(pending);
      }
      sink->when_settled([this, id = connection.id] { respond_settled(id); });
    } else {
      respond_on_helper(connection.id, std::move(pending));
    }
  }

  // Makes the answer of connection `id`, whose sink has settled: on the
  // helper thread that settled it, so that no other thread has to be woken
  // for it (an upload chunk's last bytes are hashed and written, and it is
  // answered, one after the other on one thread), else on a helper thread.
  void respond_settled(std::uint64_t id) {
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(handoff_mutex);
      const auto it = settling.find(id);
      if (it == settling.end()) return;
      pending = std::move(it->second);
      settling.erase(it);
    }
    if (!HelperPool::on_helper_thread()) return respond_on_helper(id, std::move(pending));
    if (!stopping) respond_here(id, std::move(pending));
  }

  // Makes the answer of connection `id` on a helper thread.
  void respond_on_helper(std::uint64_t id, std::shared_ptr<Pending> pending) {
    if (stopping) return;
    helpers.post([this, id, pending = std::move(pending)]() mutable {
      respond_here(id, std::move(pending));
    });
  }

  // Makes the answer of connection `id` on this helper thread, and asks
  // again when it is told to wait.
  void respond_here(std::uint64_t id, std::shared_ptr<Pending> pending) {
    HttpAnswer made = pending->respond(pending->request);
    if (made.later) {
      made.later([this, id, pending] { respond_on_helper(id, pending); });
      return;
    }
    pending.reset();  // what it held (an upload's import) goes before the answer
    hand_back(id, std::move(made));
  }

  // Works through `view`, bytes that arrived on `connection`, as far as its
  // phase allows; returns how many it used.
  std::size_t process(Connection& connection, std::string_view view) {
    std::size_t used = 0;
    bool started = connection.phase != Phase::idle;  // one request per turn
    while (!connection.closed) {
      switch (connection.phase) {
        case Phase::idle:
          // Empty lines before a request are dropped and renew nothing.
          while (used < view.size() && (view[used] == '\r' || view[used] == '\n')) ++used;
          if (used == view.size()) return used;
          if (started) {
            queue(connection);
            return used;
          }
          started = true;
          connection.phase = Phase::head;
          connection.scanned = 0;
          connection.head_only = false;
          connection.http10 = false;
          set_deadline(connection, Clock::now() + times.request);
          begin_wait(connection);
          break;
        case Phase::head: {
          const std::string_view rest = view.substr(used);
          const std::size_t end = head_end(rest, connection.scanned);
          if (end == 0 && rest.size() <= kHeadLimit) {
            connection.scanned = rest.size() > 2 ? rest.size() - 2 : 0;
            return used;
          }
          if (end == 0 || end > kHeadLimit) {
            connection.head_only = announces_head(rest);
            refuse_and_close(connection, 431, "request_head_too_large");
            return view.size();
          }
          used += end;
          begin_request(connection, rest.substr(0, end));
          break;
        }
        case Phase::body: {
          if (used == view.size()) return used;
          // At most what the sink has room for; the rest waits in `in`.
          std::size_t room = view.size() - used;
          if (connection.admission.sink) {
            room = std::min(room, connection.admission.sink->room());
            if (room == 0) {
              pause(connection);
              return used;
            }
          }
          std::size_t taken = 0;
          const auto step =
              connection.decoder->feed(view.substr(used, room), taken, [&](std::string_view piece) {
                if (connection.admission.sink) return connection.admission.sink->write(piece);
                connection.request->body.append(piece);
                return true;
              });
          used += taken;
          switch (step) {
            case BodyDecoder::Step::more:
              if (taken == 0) return used;
              break;
            case BodyDecoder::Step::done: body_done(connection); break;
            case BodyDecoder::Step::too_large:
              refuse_and_close(connection, 413, "body_too_large");
              return view.size();
            case BodyDecoder::Step::malformed:
              refuse_and_close(connection, 400, "malformed_request");
              return view.size();
            case BodyDecoder::Step::stopped:
              refuse_and_close(connection, 500, "storage_error");
              return view.size();
          }
          break;
        }
        case Phase::lingering: return view.size();
        case Phase::busy:
        case Phase::delayed:
        case Phase::writing: return used;
      }
    }
    return view.size();
  }

  // Hands `data` (and whatever was left from before) to process(), keeping
  // what it does not use yet.
  void consume(Connection& connection, std::string_view data) {
    std::size_t used;
    if (connection.in.empty()) {
      used = process(connection, data);
      if (!connection.closed && used < data.size()) connection.in.assign(data.substr(used));
    } else {
      connection.in.append(data);
      used = process(connection, connection.in);
      if (!connection.closed) connection.in.erase(0, used);
    }
    if (connection.closed) return;
    if (connection.in.empty()) {
      std::string().swap(connection.in);
    } else if (connection.in.capacity() > kShrinkAbove &&
               connection.in.size() < connection.in.capacity() / 4) {
      // A swap, not an assignment: assigning a short text keeps the allocation.
      std::string(connection.in).swap(connection.in);
    }
    account(connection);
  }

  void readable(Connection& connection) {
    // A body whose sink hands it to other threads (its room is bounded) is
    // read until the socket is empty, up to a bound per turn: going back to
    // epoll_wait after each read would have the peer wake this thread for
    // every few segments it sends. Any other read is one per turn.
    std::size_t streamed_bytes = 0;
    while (true) {
      const bool bulk = connection.phase == Phase::body || connection.phase == Phase::lingering;
      std::size_t want = bulk ? kSocketReadBlock : kHeadRead;
      bool streamed = false;
      if (connection.phase == Phase::body && connection.admission.sink) {
        const std::size_t room = connection.admission.sink->room();
        if (room == 0) return pause(connection);
        streamed = room != BodySink::kUnbounded;
        want = std::min(want, room);
      }
      const ssize_t n = ::recv(connection.fd, read_buffer.get(), want, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) return close(connection);
      if (connection.phase == Phase::lingering) {
        connection.discarded += static_cast<std::size_t>(n);
        if (connection.discarded >= kLingerBytes) close(connection);
        return;
      }
      consume(connection, std::string_view(read_buffer.get(), static_cast<std::size_t>(n)));
      streamed_bytes += static_cast<std::size_t>(n);
      if (!streamed || streamed_bytes >= kStreamedPerTurn || connection.closed ||
          connection.phase != Phase::body || connection.paused) {
        return;
      }
    }
  }

  // Leaves the rest of what arrived for a later turn, and reads no more until
  // then.
  void queue(Connection& connection) {
    if (!connection.queued) backlog.push_back(connection.id);
    connection.queued = true;
    watch(connection, 0);
  }

  void serve_backlog() {
    std::vector<std::uint64_t> due;
    due.swap(backlog);
    for (const std::uint64_t id : due) {
      const auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      Connection& connection = *it->second;
      connection.queued = false;
      if (connection.closed || connection.phase != Phase::idle) continue;
      watch(connection, EPOLLIN);
      consume(connection, {});
    }
  }

  // Requests that arrived while the last answer was being made.
  void resume(Connection& connection) {
    if (!connection.closed && connection.phase == Phase::idle && !connection.in.empty()) {
      consume(connection, {});
    }
  }

  void expire(Connection& connection) {
    connection.deadline.reset();
    switch (connection.phase) {
      case Phase::head:
        connection.head_only = announces_head(connection.in);
        return refuse_and_close(connection, 408, "request_timeout");
      case Phase::body: return refuse_and_close(connection, 408, "request_timeout");
      case Phase::delayed: start_writing(connection); return resume(connection);
      case Phase::idle:
      case Phase::busy:
      case Phase::writing:
      case Phase::lingering: return close(connection);
    }
  }

  // ---- The loop --------------------------------------------------------------

  void accept_some() {
    for (int i = 0; i < kAcceptBurst; ++i) {
      if (by_id.size() - ended.size() >= limit && !evict(/*holding=*/false)) return;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          if (!evict(/*holding=*/false)) return;
          continue;
        }
        if (errno == EAGAIN || errno == ENOBUFS || errno == ENOMEM) return;
        continue;  // a connection that failed on its way in
      }
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      Connection& connection = connections.emplace_back();
      connection.id = next_id++;
      connection.fd = fd;
      connection.since = Clock::now();
      by_id.emplace(connection.id, std::prev(connections.end()));
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = connection.id;
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(connection);
        continue;
      }
      connection.events = EPOLLIN;
      set_deadline(connection, connection.since + times.idle);
      // A request sent right after connecting is read at once, so that a
      // peer with the token shows it before newcomers can crowd it out.
      readable(connection);
    }
  }

  void take_answers() {
    std::uint64_t count;
    while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<std::pair<std::uint64_t, HttpAnswer>> answers;
    std::vector<std::uint64_t> unpaused;
    {
      std::lock_guard<std::mutex> lock(handoff_mutex);
      answers.swap(answered);
      unpaused.swap(resumed);
    }
    for (const std::uint64_t id : unpaused) {
      const auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      Connection& connection = *it->second;
      if (connection.closed || connection.phase != Phase::body || !connection.paused) continue;
      connection.paused = false;
      watch(connection, EPOLLIN);
      consume(connection, {});
    }
    for (auto& [id, ready] : answers) {
      const auto it = by_id.find(id);
      if (it == by_id.end() || it->second->phase != Phase::busy) continue;
      answer(*it->second, std::move(ready), Ending::keep);
      resume(*it->second);
    }
  }

  void expire_due() {
    const auto now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const std::uint64_t id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      const auto it = by_id.find(id);
      if (it != by_id.end()) expire(*it->second);
    }
  }

  int wait_ms() const {
    if (!backlog.empty()) return 0;
    if (deadlines.empty()) return -1;
    const auto left = deadlines.begin()->first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void loop() {
    epoll_event events[256];
    while (!stopping) {
      const int ready = ::epoll_wait(epoll, events, 256, wait_ms());
      if (ready < 0 && errno != EINTR) break;
      if (stopping) break;
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          accept_some();
          continue;
        }
        if (id == kWakeId) {
          take_answers();
          continue;
        }
        const auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        Connection& connection = *it->second;
        if (connection.closed) continue;
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
          close(connection);
        } else if ((events[i].events & EPOLLOUT) != 0 && connection.phase == Phase::writing) {
          write_some(connection);
          resume(connection);
        } else if ((events[i].events & EPOLLIN) != 0) {
          readable(connection);
        }
      }
      expire_due();
      serve_backlog();
      free_ended();
    }
    for (auto& connection : connections) {
      if (!connection.closed) ::close(connection.fd);
    }
    connections.clear();
    by_id.clear();
    deadlines.clear();
    ended.clear();
    held = 0;
  }
};

HttpTransport::HttpTransport(Admit admit, Refuse refuse, TransportTimes times)
    : impl_(std::make_unique<Impl>()) {
  impl_->admit = std::move(admit);
  impl_->refuse = std::move(refuse);
  impl_->times = times;
  impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HttpTransport::~HttpTransport() {
  stop();
  for (const int fd : {impl_->listener, impl_->epoll, impl_->wake}) {
    if (fd >= 0) ::close(fd);
  }
}

tl::expected<int, std::string> HttpTransport::bind(int port) {
  if (impl_->epoll < 0 || impl_->wake < 0) {
    return tl::unexpected<std::string>("could not set up the event loop");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected<std::string>("could not create a socket");
  // SO_REUSEADDR lets a restarted service bind while connections of the last
  // run linger in TIME_WAIT; on Linux it never lets two listeners share a
  // port. SO_REUSEPORT, which would, is deliberately not set.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
      return tl::unexpected("port " + std::to_string(port) +
                            " on 127.0.0.1 is already in use by another process");
    }
    return tl::unexpected("could not listen on 127.0.0.1 at port " + std::to_string(port));
  }
  socklen_t length = sizeof address;
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.u64 = kListenerId;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.u64 = kWakeId;
  if (::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, fd, &listen_event) != 0 ||
      ::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, impl_->wake, &wake_event) != 0) {
    ::close(fd);
    return tl::unexpected("could not listen on 127.0.0.1 at port " + std::to_string(port));
  }
  impl_->listener = fd;
  impl_->limit = connection_limit();
  return static_cast<int>(ntohs(address.sin_port));
}

bool HttpTransport::serve() {
  if (impl_->listener < 0) return false;
  impl_->start_helpers();
  impl_->loop();
  impl_->stop_helpers();
  return true;
}

void HttpTransport::stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->wake >= 0) impl_->signal_wake();
}

void HttpTransport::defer(std::function<void()> job) {
  impl_->helpers.post(std::move(job));
}

}  // namespace astrovane::local
