// Hostile and busy peers for scripts/bench, against astrovane-local on
// loopback. One thread drives every connection (epoll).
//
//   astrovane-bench-attack PORT WORKSPACE hold SHAPE COUNT [PATH]
//     holds COUNT connections of one shape until SIGTERM, opening a new one
//     whenever the service closes one; prints "holding" once all are open
//     and, at the end, how many it had to open again. Requests are for PATH
//     under the workspace (the workspace itself by default) and carry no
//     token unless ASTROVANE_BENCH_TOKEN is set (ASTROVANE_MANAGEMENT_TOKEN's
//     then).
//       silent    connects and sends nothing
//       byte      sends the first byte of a request
//       crlf      sends an empty line every 3 seconds
//       repeat    asks for an unknown path on its kept-alive connection, again
//                 as soon as each answer is in
//       pipeline  shrinks its receive window, pipelines 2000 requests and
//                 never reads an answer
//       leftover  sends a head of some 64 KiB in two parts, the second with
//                 the first bytes of a next request ("GET /") that never ends
//     and, each a POST to /databases whose end never comes, meant to carry
//     the token:
//       fields    a 64 KiB head of 16,000 empty "a:" fields, announcing a
//                 body of 100 bytes
//       head      a 64 KiB head of 97 long fields (as many as a head may
//                 have), announcing a body of 100 bytes
//       body      a body of 64 KiB, all but its last byte
//       trailer   a chunked body whose trailer line of 60,000 bytes never ends
//   astrovane-bench-attack PORT WORKSPACE upload COUNT [chunked]
//     creates COUNT imports of 4 MiB (with ASTROVANE_MANAGEMENT_TOKEN), then
//     sends one 4 MiB chunk to each over COUNT connections at once, sized or
//     chunked; prints how many were acknowledged.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sha256.hpp"

namespace {
using astrovane::sha256_hex;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4 << 20;
volatile std::sig_atomic_t stopped = 0;

int port = 0;
std::string api;  // "/api/automation/v1/workspaces/<workspace>"

int dial(int receive_buffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Where the answer at the front of `in` ends, or 0 while it is incomplete.
std::size_t answer_end(const std::string& in) {
  const auto head = in.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  std::size_t length = 0;
  const auto at = in.find("Content-Length: ");
  if (at != std::string::npos && at < head)
    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  return in.size() >= head + 4 + length ? head + 4 + length : 0;
}

struct Peer {
  int fd = -1;
  std::string out;  // what is still to be sent
  std::size_t sent = 0;
  const std::string* body = nullptr;  // sent after `out`, shared by all peers
  std::size_t body_sent = 0;
  std::string in;
  Clock::time_point next_line;  // crlf: when the next empty line is due
  std::string later;            // leftover: sent once `later_at` has come
  Clock::time_point later_at;
  bool answered = false;
};

class Driver {
 public:
  Driver() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

  void watch(std::size_t index, std::uint32_t events, bool add) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = index;
    epoll_ctl(epoll_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, peers[index].fd, &event);
  }

  // Sends what it can of the peer's bytes; false when the connection failed.
  bool flush(Peer& peer) {
    while (peer.sent < peer.out.size()) {
      const ssize_t n = send(peer.fd, peer.out.data() + peer.sent, peer.out.size() - peer.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN;
      peer.sent += static_cast<std::size_t>(n);
    }
    while (peer.body != nullptr && peer.body_sent < peer.body->size()) {
      const ssize_t n = send(peer.fd, peer.body->data() + peer.body_sent,
                             peer.body->size() - peer.body_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN;
      peer.body_sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool pending(const Peer& peer) const {
    return peer.sent < peer.out.size() ||
           (peer.body != nullptr && peer.body_sent < peer.body->size());
  }

  int wait(epoll_event* events, int count, int timeout_ms) {
    return epoll_wait(epoll_, events, count, timeout_ms);
  }

  std::vector<Peer> peers;

 private:
  int epoll_;
};

int hold(const std::string& shape, int count, const std::string& path) {
  std::string authorization;
  const char* token = std::getenv("ASTROVANE_MANAGEMENT_TOKEN");
  if (std::getenv("ASTROVANE_BENCH_TOKEN") != nullptr && token != nullptr) {
    authorization = std::string("Authorization: Bearer ") + token + "\r\n";
  }
  const std::string request =
      "GET " + api + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n";
  const std::string unknown = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string pipeline;
  if (shape == "pipeline") {
    for (int i = 0; i < 2000; ++i) pipeline += request;
  }
  const std::string leftover = "GET " + api + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               authorization + "X-Pad: " + std::string(64000, 'p') +
                               "\r\n\r\nGET /";
  const std::string post = "POST " + api + "/databases HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           authorization + "Content-Type: application/json\r\n";
  std::string held;  // the bytes of a POST shape
  if (shape == "fields") {
    held = post + "Content-Length: 100\r\n";
    for (int i = 0; i < 16000; ++i) held += "a:\r\n";
    held += "\r\n";
  } else if (shape == "head") {
    held = post + "Content-Length: 100\r\n";
    for (int i = 0; i < 96; ++i) {
      held += "X-F" + std::to_string(i) + ": " + std::string(640, 'v') + "\r\n";
    }
    held += "\r\n";
  } else if (shape == "body") {
    held = post + "Content-Length: 65536\r\n\r\n" + std::string(65535, ' ');
  } else if (shape == "trailer") {
    held = post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + std::string(60000, 't');
  }
  Driver driver;
  driver.peers.resize(static_cast<std::size_t>(count));
  long reopened = 0;
  // Only the repeating peer reads; the others learn of a close from RDHUP.
  const std::uint32_t reading = shape == "repeat" ? EPOLLRDHUP | EPOLLIN : EPOLLRDHUP;

  const auto open = [&](std::size_t i, bool again) {
    Peer& peer = driver.peers[i];
    if (peer.fd >= 0) close(peer.fd);
    peer = Peer{};
    while ((peer.fd = dial(shape == "pipeline" ? 4096 : 0)) < 0 && !stopped) usleep(1000);
    if (shape == "byte") peer.out = "G";
    if (shape == "crlf") peer.out = "\r\n";
    if (shape == "repeat") peer.out = unknown;
    if (shape == "pipeline") peer.out = pipeline;
    if (!held.empty()) peer.out = held;
    if (shape == "leftover") {
      peer.out = leftover.substr(0, 32768);
      peer.later = leftover.substr(32768);
      peer.later_at = Clock::now() + std::chrono::milliseconds(50);
    }
    peer.next_line = Clock::now() + std::chrono::seconds(3);
    driver.flush(peer);
    std::uint32_t events = reading;
    if (driver.pending(peer)) events |= EPOLLOUT;
    driver.watch(i, events, true);
    reopened += again ? 1 : 0;
  };
  for (std::size_t i = 0; i < driver.peers.size(); ++i) open(i, false);
  std::printf("holding\n");
  std::fflush(stdout);

  std::vector<epoll_event> events(1024);
  while (!stopped) {
    const int ready = driver.wait(events.data(), static_cast<int>(events.size()), 20);
    for (int r = 0; r < ready; ++r) {
      const std::size_t i = events[r].data.u64;
      Peer& peer = driver.peers[i];
      if ((events[r].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        open(i, true);
        continue;
      }
      if ((events[r].events & EPOLLOUT) != 0) {
        if (!driver.flush(peer)) {
          open(i, true);
          continue;
        }
        if (!driver.pending(peer)) driver.watch(i, reading, false);
      }
      if ((events[r].events & EPOLLIN) != 0) {
        char block[4096];
        const ssize_t n = recv(peer.fd, block, sizeof block, 0);
        if (n <= 0) {
          open(i, true);
          continue;
        }
        peer.in.append(block, static_cast<std::size_t>(n));
        while (const std::size_t end = answer_end(peer.in)) {
          peer.in.erase(0, end);
          peer.out = unknown;
          peer.sent = 0;
          if (!driver.flush(peer)) {
            open(i, true);
            break;
          }
        }
      }
    }
    if (shape == "leftover") {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < driver.peers.size(); ++i) {
        Peer& peer = driver.peers[i];
        if (peer.later.empty() || now < peer.later_at) continue;
        peer.out.erase(0, peer.sent);
        peer.sent = 0;
        peer.out += peer.later;
        peer.later.clear();
        if (!driver.flush(peer)) {
          open(i, true);
          continue;
        }
        if (driver.pending(peer)) driver.watch(i, reading | EPOLLOUT, false);
      }
    }
    if (shape == "crlf") {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < driver.peers.size(); ++i) {
        Peer& peer = driver.peers[i];
        if (now < peer.next_line) continue;
        peer.next_line = now + std::chrono::seconds(3);
        if (send(peer.fd, "\r\n", 2, MSG_NOSIGNAL | MSG_DONTWAIT) != 2) open(i, true);
      }
    }
  }
  std::printf("opened again: %ld\n", reopened);
  return 0;
}

// One exchange on a blocking connection; the answer's body.
std::string exchange(int fd, const std::string& request) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char block[4096];
  while (answer_end(in) == 0) {
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) return {};
    in.append(block, static_cast<std::size_t>(n));
  }
  return in.substr(in.find("\r\n\r\n") + 4, answer_end(in) - in.find("\r\n\r\n") - 4);
}

int upload(int count, bool chunked) {
  const char* token = std::getenv("ASTROVANE_MANAGEMENT_TOKEN");
  if (token == nullptr) return 2;
  const std::string authorization = std::string("Authorization: Bearer ") + token + "\r\n";
  std::string data(kChunk, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  const std::string digest = sha256_hex(data);

  // The imports, one after another on one connection.
  std::vector<std::string> ids;
  const int control = dial();
  for (int i = 0; i < count; ++i) {
    const std::string body =
        R"({"engine":"libsql","expected_bytes":4194304,"format":"sql-dump","name":"memory-)" +
        std::to_string(i) + R"(","region_id":"local-1","sha256":")" + digest +
        R"(","source_filename":"memory.sql"})";
    char key[64];
    std::snprintf(key, sizeof key, "bench-memory-key-%06d", i);
    const std::string answer = exchange(
        control, "POST " + api + "/imports HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization +
                     "Idempotency-Key: " + key + "\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const auto at = answer.find("\"id\":\"");
    if (at == std::string::npos) {
      std::fprintf(stderr, "import %d was not created\n", i);
      return 1;
    }
    ids.push_back(answer.substr(at + 6, 36));
  }
  close(control);

  std::string framed;
  if (chunked) {
    for (std::size_t at = 0; at < data.size(); at += 65536) {
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", std::min<std::size_t>(65536, data.size() - at));
      framed += size + data.substr(at, 65536) + "\r\n";
    }
    framed += "0\r\n\r\n";
  }
  const std::string& body = chunked ? framed : data;
  Driver driver;
  driver.peers.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Peer& peer = driver.peers[i];
    peer.fd = dial();
    peer.out = "PUT " + api + "/imports/" + ids[i] + "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               authorization + "Content-Type: application/octet-stream\r\n" +
               "X-Astrovane-Upload-Offset: 0\r\nX-Astrovane-Chunk-Bytes: 4194304\r\n" +
               "X-Astrovane-Chunk-Sha256: " + digest + "\r\n" +
               (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 4194304\r\n") +
               "\r\n";
    peer.body = &body;
    driver.watch(i, EPOLLOUT | EPOLLIN, true);
  }
  std::size_t answered = 0;
  int acknowledged = 0;
  std::vector<epoll_event> events(1024);
  while (answered < driver.peers.size() && !stopped) {
    const int ready = driver.wait(events.data(), static_cast<int>(events.size()), 1000);
    for (int r = 0; r < ready; ++r) {
      Peer& peer = driver.peers[events[r].data.u64];
      if (peer.answered) continue;
      if ((events[r].events & EPOLLOUT) != 0 && !driver.flush(peer)) peer.answered = true;
      if (!driver.pending(peer)) driver.watch(events[r].data.u64, EPOLLIN, false);
      if ((events[r].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        char block[4096];
        const ssize_t n = recv(peer.fd, block, sizeof block, MSG_DONTWAIT);
        if (n > 0) peer.in.append(block, static_cast<std::size_t>(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) peer.answered = true;
        if (answer_end(peer.in) != 0) {
          peer.answered = true;
          acknowledged += peer.in.rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0;
        }
      }
      if (peer.answered) {
        ++answered;
        close(peer.fd);
      }
    }
  }
  std::printf("acknowledged %d of %d\n", acknowledged, count);
  return acknowledged == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: astrovane-bench-attack PORT WORKSPACE hold SHAPE COUNT [PATH]\n"
                 "       astrovane-bench-attack PORT WORKSPACE upload COUNT [chunked]\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  api = std::string("/api/automation/v1/workspaces/") + argv[2];
  std::signal(SIGTERM, [](int) { stopped = 1; });
  std::signal(SIGINT, [](int) { stopped = 1; });
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string mode = argv[3];
  if (mode == "hold" && argc >= 6)
    return hold(argv[4], std::atoi(argv[5]), argc > 6 ? argv[6] : "");
  if (mode == "upload")
    return upload(std::atoi(argv[4]), argc > 5 && std::string(argv[5]) == "chunked");
  return 2;
}
