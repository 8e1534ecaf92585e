/*
 * Listens on a loopback port and, on one background thread, accepts connections one after another
 * and hands each socket to the script, closing it when the script returns. A later connection
 * therefore waits in the backlog until the earlier script ends. The static helpers let a script
 * read a whole request and write raw bytes. The destructor stops the thread before it closes the
 * listener that the thread polls.
 */
#include "support/raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace astrovane::test {

RawPeer::RawPeer(std::function<void(int, int)> script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return;
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle thread takes to notice stopping_; a script still
      // running delays the destructor's join.
      if (::poll(&waiting, 1, 20) <= 0) continue;
      const int socket = ::accept(listener_, nullptr, nullptr);
      if (socket < 0) continue;
      const int on = 1;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      const int number = connections_++;
      script_(socket, number);
      ::close(socket);
    }
  });
}

RawPeer::~RawPeer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string RawPeer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RawPeer::read_request(int socket) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        wanted = head_end;
        std::size_t line = data.find("\r\n") + 2;
        // Stops at the blank line. A 60-byte head with Content-Length: 5 makes wanted 65; without
        // that header it stays 60.
        while (line < head_end - 2) {
          const std::size_t next = data.find("\r\n", line);
          if (strncasecmp(data.c_str() + line, "content-length:", 15) == 0) {
            wanted += std::strtoull(data.c_str() + line + 15, nullptr, 10);
          }
          line = next + 2;
        }
      }
    }
    if (head_end != std::string::npos && data.size() >= wanted) return data;
    const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0) return "";
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

bool RawPeer::write_all(int socket, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace astrovane::test
