#pragma once

// The service's HTTP/1.1 connections on 127.0.0.1, read and written by the
// service itself so that no peer, with or without a token, can hold it up or
// grow its memory:
//   - one thread reads and writes every connection as it becomes ready
//     (epoll), so a held or half-sent connection costs a few hundred bytes
//     and no thread; answers that wait on the disk are made on helper threads;
//   - as many connections as the descriptor limit allows; when they are all
//     taken, one is closed for the newcomer, never the newcomer itself: among
//     the connections that never showed the token, else among all, the one
//     whose current wait began earliest (the longest idle, or the request in
//     progress longest), so that peers without the token, however many and
//     however busy, cannot crowd out one that has it;
//   - a deadline for each request's whole head and body, counted from its
//     first byte (a peer cannot renew it by trickling bytes), an idle limit
//     between the requests of a kept-alive connection that empty lines do not
//     renew, and a deadline for writing each answer;
//   - one request at a time per connection: the next one, pipelined or not,
//     is read only once the answer to the last is written, so a peer that does
//     not read holds at most one answer;
//   - a bound on the head (kHeadLimit bytes, kHeaderFieldLimit lines), and on
//     the body while it is read, whatever its framing, set per request by the
//     service once the head is in, so that a request refused on its head (no
//     token, unknown path, an upload the import cannot take) is answered
//     without reading its body;
//   - one budget for every byte that all connections hold (bytes read and not
//     yet used, a parsed head, a body being gathered, a chunked line, an
//     answer waiting for its peer), each counted at its allocation, with the
//     input buffer made small again when little is left in it; past the
//     budget, connections that hold something are closed in the order above;
//   - bodies handed on as they arrive to a sink the service chooses (an
//     upload goes to its staging file), or kept up to their small bound; a
//     sink that cannot take more yet (an upload whose last bytes are still
//     being hashed and written) stops the reading of its connection until it
//     can, so the socket's own buffers hold what the peer sends meanwhile;
//   - no Content-Encoding: bodies are never decompressed;
//   - a stop that closes every connection at once, whatever peers are doing;
//   - a listening socket without SO_REUSEPORT, so a port that another process
//     already serves is refused instead of shared.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "http/message.hpp"

namespace astrovane::local {

struct HttpAnswer {
  int status = 200;
  Fields headers;
  std::string body;
  bool drop = false;  // close the connection without any answer
  /// Set when this is no answer yet: the request waits for something under
  /// way. The transport hands `later` a function that asks the request's
  /// `respond` again, on a helper thread; `later` calls it once, from any
  /// thread, when the wait is over (at once, if it already is).
  std::function<void(std::function<void()>)> later;
};

/// Where a request's body goes, piece by piece, as it arrives.
class BodySink {
 public:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
  virtual ~BodySink() = default;
  /// How many bytes of body it can take now: kUnbounded for a sink that works
  /// through each piece as it is given. While it is 0 the connection is not
  /// read; the sink then calls the function given to set_resume, from any
  /// thread, once it can take more.
  virtual std::size_t room() { return kUnbounded; }
  /// Given once, before the first piece.
  virtual void set_resume(std::function<void()> /*resume*/) {}
  /// Takes the next piece of the body, never more than room() last allowed;
  /// false refuses the request with a storage failure.
  virtual bool write(std::string_view piece) = 0;
  /// Called once the whole body was given: calls `go` once the sink is done
  /// with it, at once when it already is (a sink that works through each
  /// piece as it is given), else on the thread that finishes the last of
  /// its work, holding nothing.
  virtual void when_settled(std::function<void()> go) { go(); }
};

/// What the service decides once a request's head is in: refuse it there, or
/// read a body of at most `body_limit` bytes and call `respond`.
struct Admission {
  std::optional<HttpAnswer> refusal;
  std::size_t body_limit = 0;
  /// Receives the body instead of the request; without one the body is kept
  /// in the request.
  std::shared_ptr<BodySink> sink;
  using Respond = std::function<HttpAnswer(HttpRequest&)>;
  Respond respond;
  /// `respond` may wait on the disk, so it runs on a helper thread: with a
  /// sink, once the sink is settled, on the helper thread that settled it.
  bool waits_on_disk = false;
  /// The request carried the token, refused or not: its connection is closed
  /// for newcomers only after every connection that never showed it.
  bool trusted = false;
};

struct TransportTimes {
  std::chrono::milliseconds request{30000};  // whole head and body of one request
  std::chrono::milliseconds idle{5000};      // between requests on one connection
  std::chrono::milliseconds write{30000};    // one answer
  std::chrono::milliseconds latency{0};      // a fault: every answer is held this long
};

class HttpTransport {
 public:
  using Admit = std::function<Admission(const HttpRequest&, const Framing&)>;
  /// The answer to a request refused by the transport (status and code).
  using Refuse = std::function<HttpAnswer(int status, const char* code)>;

  HttpTransport(Admit admit, Refuse refuse, TransportTimes times);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  /// Listens on 127.0.0.1:`port` (0: a free port) and returns the port. Fails
  /// with a fixed message, one of its own for a port already in use.
  tl::expected<int, std::string> bind(int port);
  /// Serves until stop(); false when it was never bound.
  bool serve();
  /// Makes serve() return soon (also when called before it began): every
  /// connection is closed, whatever it was doing, and only the disk waits
  /// already under way are finished. Safe from any thread.
  void stop();
  /// Runs `job` on a helper thread, for work that waits on the disk; jobs not
  /// yet begun when serve() returns are dropped. Safe from any thread.
  void defer(std::function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace astrovane::local
