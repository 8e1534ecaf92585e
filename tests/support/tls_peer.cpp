/*
 * Accepts TLS connections on loopback and serves each on its own thread: a handshake, then a loop
 * that reads a request, records it, takes an answer from the fixed text or the service behind, and
 * writes it back. The connection threads share the context, the options and the list of requests,
 * which a mutex guards. How a connection ends is chosen in the loop and carried out after it. The
 * destructor raises a flag that the polling waits check, and joins the acceptor before the
 * connection threads.
 */
#include "support/tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace astrovane::test {
namespace {

// Takes one whole HTTP message (head and Content-Length body) off `buffer`,
// filled by `read` (which returns the bytes it got, 0 at the end); "" when
// the stream ends first.
template <typename Read>
std::string take_message(std::string& buffer, Read read) {
  // npos means the end of the head has not arrived yet; afterwards this is the length of head plus
  // body.
  std::size_t wanted = std::string::npos;
  for (;;) {
    if (wanted == std::string::npos) {
      const std::size_t head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        wanted = head_end + 4;
        // head_end marks the CRLF that ends the last header line, so that line still starts before
        // it, and a message without headers skips the loop. With head_end at 50 and
        // Content-Length: 10, wanted is 54 + 10 = 64.
        for (std::size_t line = buffer.find("\r\n") + 2; line < head_end;
             line = buffer.find("\r\n", line) + 2) {
          if (strncasecmp(buffer.c_str() + line, "content-length:", 15) == 0) {
            wanted += std::strtoull(buffer.c_str() + line + 15, nullptr, 10);
          }
        }
      }
    }
    if (wanted != std::string::npos && buffer.size() >= wanted) {
      // Bytes past this message stay in the buffer for the next call, so a second request received
      // early is not lost.
      std::string message = buffer.substr(0, wanted);
      buffer.erase(0, wanted);
      return message;
    }
    char chunk[16384];
    const int got = read(chunk, static_cast<int>(sizeof(chunk)));
    if (got <= 0) return "";
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// One exchange with the service behind: a connection of its own, closed
// after the answer. "" when no whole answer came (the service dropped it).
std::string forward(int port, const std::string& request) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (upstream < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  // The request goes out in one send; a short count is treated as a failure and leaves the answer
  // empty.
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(upstream, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string buffer;
    answer = take_message(buffer, [&](char* data, int size) {
      return static_cast<int>(::recv(upstream, data, static_cast<std::size_t>(size), 0));
    });
  }
  ::close(upstream);
  return answer;
}

}  // namespace

struct TlsPeer::Impl {
  Options options;
  SSL_CTX* context = nullptr;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;

  ~Impl() {
    // Runs after the TlsPeer destructor's body has joined the threads, so none of them still uses
    // the context or the listener.
    if (context != nullptr) SSL_CTX_free(context);
    if (listener >= 0) ::close(listener);
  }

  // Waits until `socket` is readable, for at most `limit` (none: until the
  // peer stops); false on time-out or stop.
  bool readable(int socket, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stopping) {
      pollfd waiting{socket, POLLIN, 0};
      if (::poll(&waiting, 1, 20) > 0) return true;
      if (limit.count() > 0 && std::chrono::steady_clock::now() >= until) return false;
    }
    return false;
  }

  void serve(int socket, int connection, TlsPeer& peer) {
    using Close = Options::Close;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket);
    // Stays empty when the client leaves first or an answer is dropped; the socket is then closed
    // without a close_notify.
    std::optional<Close> closing;  // how the front itself ends the connection
    bool held = false;
    if (SSL_accept(ssl) == 1) {
      ++peer.handshakes_;
      std::string buffer;
      for (bool first = true;; first = false) {
        // Bytes already in buffer or decrypted inside OpenSSL do not make the socket readable
        // again, so polling then could wait for data that is already here.
        if (buffer.empty() && SSL_pending(ssl) == 0) {
          // The idle limit applies only after an answer; the wait for a first request has none.
          const auto limit = first ? std::chrono::milliseconds(0) : options.idle_close;
          if (!readable(socket, limit)) {
            // An idle kept-alive connection is closed as a proxy closes it.
            if (!stopping) closing = Close::Notify;
            break;
          }
        }
        const std::string request =
            take_message(buffer, [&](char* data, int size) { return SSL_read(ssl, data, size); });
        if (request.empty()) break;
        ++peer.requests_;
        const std::string head = request.substr(0, request.find("\r\n\r\n"));
        std::size_t seen_at = 0;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back({connection, head, false});
          // Other threads may append meanwhile, and growth moves the elements, so an index is kept
          // rather than a reference.
          seen_at = seen.size() - 1;
        }
        const bool close = options.close_after && options.close_after(head);
        std::string answer;
        if (options.upstream_port > 0) {
          answer = forward(options.upstream_port, request);
        } else {
          // The default answer, {"id":"w"}, gives Content-Length: 10.
          answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(options.answer.size()) + "\r\n\r\n" + options.answer;
        }
        if (close && options.hold_client) {
          options.hold_client(true);
          held = true;
        }
        // A dropped answer drops the client's connection too.
        if (answer.empty() || SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) {
          break;
        }
        if (close) {
          closing = options.close_with;
          std::lock_guard<std::mutex> lock(mutex);
          seen[seen_at].closed_after = true;
          break;
        }
      }
    }
    // One call sends close_notify without waiting for the client's. Close::Fin needs no step here,
    // since the plain close below sends the FIN.
    if (closing == Close::Notify) SSL_shutdown(ssl);
    if (closing == Close::Reset) {
      // Closing with a zero linger time sends a reset instead of a FIN.
      linger abort{1, 0};
      ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    SSL_free(ssl);
    ::close(socket);
    // Reached after a failed write as well, so a held client is released however the loop ended.
    if (held) options.hold_client(false);
  }

  std::vector<Seen> seen;  // guarded by `mutex`
};

TlsPeer::TlsPeer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = std::move(options);
  impl.context = SSL_CTX_new(TLS_server_method());
  if (impl.context == nullptr ||
      SSL_CTX_use_certificate_chain_file(impl.context, impl.options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl.context, impl.options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL's error queue belongs to the thread, and leftovers could be mistaken for the error
    // of a later TLS call made on it. port_ stays -1, so ok() is false.
    ERR_clear_error();
    return;
  }
  if (impl.options.configure) impl.options.configure(impl.context);

  impl.listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (impl.listener < 0) return;
  int yes = 1;
  ::setsockopt(impl.listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(impl.listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(impl.listener, 16) != 0 ||
      ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  impl.acceptor = std::thread([this, &impl] {
    while (!impl.stopping) {
      pollfd waiting{impl.listener, POLLIN, 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int socket = ::accept(impl.listener, nullptr, nullptr);
      if (socket < 0) continue;
      const int on = 1;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      // No read of a test's connection blocks for long, whatever the client does.
      timeval limit{10, 0};
      ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      std::lock_guard<std::mutex> lock(impl.mutex);
      // Finished threads stay in the vector until the destructor, so its size is the number of
      // connections accepted before this one: 0 for the first.
      const int connection = static_cast<int>(impl.connections.size());
      impl.connections.emplace_back(
          [this, &impl, socket, connection] { impl.serve(socket, connection, *this); });
    }
  });
}

TlsPeer::~TlsPeer() {
  impl_->stopping = true;
  // The acceptor goes first because it is what adds to connections; once it has ended, the loop
  // below walks a vector that no longer changes.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // A connection's thread ends at its next wait for the client.
  for (auto& thread : impl_->connections) {
    if (thread.joinable()) thread.join();
  }
}

std::vector<TlsPeer::Seen> TlsPeer::seen() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->seen;
}

std::string TlsPeer::origin() const {
  return "https://localhost:" + std::to_string(port_);
}

}  // namespace astrovane::test
