#include "http_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace astrovane::local {
namespace {
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBlock = 64 * 1024;
// A chunk-size line is a few hex digits and perhaps an extension.
constexpr std::size_t kChunkLineLimit = 1024;
// After refusing a request whose body was not read, the service stops sending
// and discards what still arrives for a moment before it closes, so that the
// peer reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 64 << 20;

enum class Read { data, closed, timeout };

// One accepted connection: its socket, the bytes read but not yet used, and
// the pipe that becomes readable when the service stops.
class PeerConnection {
 public:
  PeerConnection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  std::string& pending() { return pending_; }

  // Waits until `deadline` for more bytes and appends them to pending().
  Read fill(Clock::time_point deadline) {
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Read::timeout;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return Read::closed;
      if (ready == 0) continue;
      char block[kReadBlock];
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Read::closed;
      pending_.append(block, static_cast<std::size_t>(n));
      return Read::data;
    }
  }

  // Takes one line (LF, optional CR before it) of at most `limit` bytes off
  // pending(). Nothing when the line is too long, the peer left or the
  // deadline passed; `timed_out` tells the last apart.
  std::optional<std::string> line(Clock::time_point deadline, std::size_t limit, bool& timed_out) {
    std::size_t scanned = 0;
    while (true) {
      const auto lf = pending_.find('\n', scanned);
      if (lf != std::string::npos) {
        if (lf > limit) return std::nullopt;
        std::string text = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      if (pending_.size() > limit) return std::nullopt;
      scanned = pending_.size();
      const Read read = fill(deadline);
      if (read != Read::data) {
        timed_out = read == Read::timeout;
        return std::nullopt;
      }
    }
  }

  bool send_all(const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd out{fd_, POLLOUT, 0};
      const int ready = ::poll(&out, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    std::size_t discarded = 0;
    while (discarded < kLingerBytes && fill(until) == Read::data) {
      discarded += pending_.size();
      pending_.clear();
    }
  }

 private:
  int fd_;
  int stop_fd_;
  std::string pending_;
};

// Where the head that begins pending() ends: the offset just past its empty
// line, scanning from `from`; 0 while it is not complete.
std::size_t head_end(const std::string& pending, std::size_t from) {
  for (std::size_t lf = pending.find('\n', from); lf != std::string::npos;
       lf = pending.find('\n', lf + 1)) {
    if (lf + 1 < pending.size() && pending[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < pending.size() && pending[lf + 1] == '\r' && pending[lf + 2] == '\n') {
      return lf + 3;
    }
  }
  return 0;
}

enum class BodyRead { ok, too_large, malformed, timeout, closed };

BodyRead read_sized(PeerConnection& connection, std::size_t length, Clock::time_point deadline,
                    std::string& body) {
  auto& pending = connection.pending();
  while (pending.size() < length) {
    const Read read = connection.fill(deadline);
    if (read == Read::timeout) return BodyRead::timeout;
    if (read == Read::closed) return BodyRead::closed;
  }
  body.assign(pending, 0, length);
  pending.erase(0, length);
  return BodyRead::ok;
}

std::optional<std::size_t> chunk_size(const std::string& line) {
  std::size_t size = 0;
  std::size_t digits = 0;
  for (const char c : line) {
    int value;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c == ';' || c == ' ' || c == '\t') {
      break;
    } else {
      return std::nullopt;
    }
    if (++digits > 15) return std::nullopt;
    size = size * 16 + static_cast<std::size_t>(value);
  }
  if (digits == 0) return std::nullopt;
  return size;
}

// Reads a chunked body into `body`, refusing it as soon as it would pass
// `limit`; the trailer is read and dropped, within kHeadLimit.
BodyRead read_chunked(PeerConnection& connection, std::size_t limit, Clock::time_point deadline,
                      std::string& body) {
  bool timed_out = false;
  const auto failed = [&] { return timed_out ? BodyRead::timeout : BodyRead::malformed; };
  while (true) {
    const auto line = connection.line(deadline, kChunkLineLimit, timed_out);
    if (!line) return failed();
    const auto size = chunk_size(*line);
    if (!size) return BodyRead::malformed;
    if (*size == 0) break;
    if (*size > limit - body.size()) return BodyRead::too_large;
    std::string data;
    const BodyRead read = read_sized(connection, *size, deadline, data);
    if (read != BodyRead::ok) return read;
    body += data;
    const auto end = connection.line(deadline, 1, timed_out);
    if (!end) return failed();
    if (!end->empty()) return BodyRead::malformed;
  }
  std::size_t trailer = 0;
  while (true) {
    const auto line = connection.line(deadline, kHeadLimit, timed_out);
    if (!line) return failed();
    if (line->empty()) return BodyRead::ok;
    trailer += line->size() + 2;
    if (trailer > kHeadLimit) return BodyRead::too_large;
  }
}

}  // namespace

struct HttpTransport::Impl {
  Admit admit;
  Refuse refuse;
  TransportTimes times;
  int listener = -1;
  int stop_pipe[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable ended;
  int live = 0;  // guarded by mutex

  // Answers with `answer`; false when the connection must end.
  bool send(PeerConnection& connection, const HttpAnswer& answer, bool close) {
    const auto bytes = format_response(answer.status, answer.headers, answer.body, close);
    return connection.send_all(bytes, Clock::now() + times.write) && !close;
  }

  // Refuses the request in hand and ends the connection; a body the peer may
  // still be sending is left unread.
  void refuse_and_close(PeerConnection& connection, const HttpAnswer& answer) {
    send(connection, answer, true);
    connection.linger();
  }

  // Serves one request; false when the connection is to end.
  bool serve_request(PeerConnection& connection, int fd) {
    auto& pending = connection.pending();
    // Between requests the connection may idle a while; once a byte of the
    // next request is in, its whole head and body have one deadline.
    while (true) {
      while (!pending.empty() && (pending.front() == '\r' || pending.front() == '\n')) {
        pending.erase(0, 1);
      }
      if (!pending.empty()) break;
      if (connection.fill(Clock::now() + times.idle) != Read::data) return false;
    }
    const auto deadline = Clock::now() + times.request;

    std::size_t end = 0;
    std::size_t scanned = 0;
    while ((end = head_end(pending, scanned)) == 0) {
      if (pending.size() > kHeadLimit) {
        refuse_and_close(connection, refuse(431, "request_head_too_large"));
        return false;
      }
      scanned = pending.size() > 2 ? pending.size() - 2 : 0;
      const Read read = connection.fill(deadline);
      if (read == Read::closed) return false;
      if (read == Read::timeout) {
        refuse_and_close(connection, refuse(408, "request_timeout"));
        return false;
      }
    }
    if (end > kHeadLimit) {
      refuse_and_close(connection, refuse(431, "request_head_too_large"));
      return false;
    }
    const std::string head = pending.substr(0, end);
    pending.erase(0, end);

    HttpRefusal refusal{};
    auto request = parse_head(head, refusal);
    std::optional<Framing> framing;
    if (request) framing = body_framing(*request, refusal);
    if (!request || !framing) {
      refuse_and_close(connection, refuse(refusal.status, refusal.code));
      return false;
    }
    const bool announced = framing->chunked || framing->length > 0;
    Admission admission = admit(*request);
    if (admission.refusal) {
      if (announced || !request->keep_alive || request->has_header("Expect")) {
        refuse_and_close(connection, *admission.refusal);
        return false;
      }
      return send(connection, *admission.refusal, false);
    }
    if (!framing->chunked && framing->length > admission.body_limit) {
      refuse_and_close(connection, refuse(413, "body_too_large"));
      return false;
    }
    if (request->has_header("Expect") &&
        !connection.send_all("HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + times.write)) {
      return false;
    }
    const BodyRead read =
        framing->chunked ? read_chunked(connection, admission.body_limit, deadline, request->body)
                         : read_sized(connection, framing->length, deadline, request->body);
    switch (read) {
      case BodyRead::ok: break;
      case BodyRead::too_large:
        refuse_and_close(connection, refuse(413, "body_too_large"));
        return false;
      case BodyRead::malformed:
        refuse_and_close(connection, refuse(400, "malformed_request"));
        return false;
      case BodyRead::timeout:
        refuse_and_close(connection, refuse(408, "request_timeout"));
        return false;
      case BodyRead::closed: return false;
    }

    const HttpAnswer answer = admission.respond(*request);
    if (answer.drop) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    return send(connection, answer, !request->keep_alive || stopping);
  }

  void serve_connection(int fd) {
    PeerConnection connection(fd, stop_pipe[0]);
    while (!stopping && serve_request(connection, fd)) {
    }
  }
};

HttpTransport::HttpTransport(Admit admit, Refuse refuse, TransportTimes times)
    : impl_(std::make_unique<Impl>()) {
  impl_->admit = std::move(admit);
  impl_->refuse = std::move(refuse);
  impl_->times = times;
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) impl_->stop_pipe[0] = impl_->stop_pipe[1] = -1;
}

HttpTransport::~HttpTransport() {
  stop();
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->ended.wait(lock, [this] { return impl_->live == 0; });
  lock.unlock();
  if (impl_->listener >= 0) ::close(impl_->listener);
  for (const int fd : impl_->stop_pipe) {
    if (fd >= 0) ::close(fd);
  }
}

tl::expected<int, std::string> HttpTransport::bind(int port) {
  if (impl_->stop_pipe[0] < 0) return tl::unexpected<std::string>("could not create a pipe");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return tl::unexpected("could not listen on 127.0.0.1 at port " + std::to_string(port));
  }
  impl_->listener = fd;
  return static_cast<int>(ntohs(address.sin_port));
}

bool HttpTransport::serve() {
  Impl& impl = *impl_;
  if (impl.listener < 0) return false;
  while (!impl.stopping) {
    pollfd fds[2] = {{impl.listener, POLLIN, 0}, {impl.stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (impl.stopping || (fds[1].revents & POLLIN) != 0) break;
    const int fd = ::accept4(impl.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let connections end before accepting again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    {
      std::lock_guard<std::mutex> lock(impl.mutex);
      if (impl.live >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      ++impl.live;
    }
    try {
      std::thread([&impl, fd] {
        impl.serve_connection(fd);
        ::close(fd);
        std::lock_guard<std::mutex> lock(impl.mutex);
        --impl.live;
        impl.ended.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard<std::mutex> lock(impl.mutex);
      --impl.live;
    }
  }
  std::unique_lock<std::mutex> lock(impl.mutex);
  impl.ended.wait(lock, [&impl] { return impl.live == 0; });
  return true;
}

void HttpTransport::stop() {
  if (impl_->stopping.exchange(true)) return;
  // The pipe's read end stays readable from now on: every poll sees it.
  if (impl_->stop_pipe[1] >= 0) {
    const char byte = 1;
    while (::write(impl_->stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace astrovane::local
