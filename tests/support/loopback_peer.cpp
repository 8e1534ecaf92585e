/*
 * Runs an httplib server on its own thread and answers requests as a test has scripted. Each
 * routed request goes through Impl::serve, which records it, picks a reply from the queue, the
 * handler or a plain 500, and then answers, drops the connection or cuts the body short. The
 * test's thread and the server's share the queue, handler and record under one mutex.
 */
#include "support/loopback_peer.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <thread>

namespace astrovane::test {

std::string Recorded::header(const std::string& name) const {
  // An absent header and an empty one both give ""; has_header tells them apart.
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool Recorded::has_header(const std::string& name) const {
  for (const auto& entry : headers) {
    if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// mutex guards script, handler and requests. port is written before the server thread starts and
// not changed after, so it is read without the lock.
struct LoopbackPeer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mutex;
  std::deque<Reply> script;
  std::function<Reply(const Recorded&)> handler;
  std::vector<Recorded> requests;
  int port = -1;

  // The server's socket of the connection that carried `req`. The library does
  // not hand it out, so it is found by the two ends' ports.
  int connection_socket(const httplib::Request& req) const {
    // Descriptors that are closed or are not connected IPv4 sockets fail these calls and are
    // passed over.
    for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in local{}, remote{};
      socklen_t local_length = sizeof(local), remote_length = sizeof(remote);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0 ||
          local.sin_family != AF_INET || remote.sin_family != AF_INET) {
        continue;
      }
      // The client's socket may live in this same process with the ports swapped. With the peer on
      // 5000 and the client on 41000, only the server's end has local port 5000 and remote port
      // 41000.
      if (ntohs(local.sin_port) == port && ntohs(remote.sin_port) == req.remote_port) return fd;
    }
    return -1;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Recorded recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.target = req.target;
    for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);
    recorded.body = req.body;
    recorded.remote_port = req.remote_port;

    Reply reply;
    {
      // The request is recorded before its reply goes out, so a client that has its answer will
      // find the request in requests().
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(recorded);
      if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else if (handler) {
        // The handler runs with the mutex held, so it must not call push, set_handler or requests
        // on this peer: that would deadlock.
        auto h = handler;
        reply = h(recorded);
      } else {
        reply = Reply::json(500, "{}");
      }
    }

    switch (reply.action) {
      case Reply::Action::Drop:
        // shutdown ends the connection but leaves the descriptor to the library, which still
        // closes it; closing it here could hit a reused number later.
        if (const int socket = connection_socket(req); socket >= 0) ::shutdown(socket, SHUT_RDWR);
        return;
      case Reply::Action::CutBody: {
        res.status = reply.status;
        // A body of 100 bytes with cut_after 40 is announced as 100 and ends after 40.
        // reply.headers are not sent here.
        const std::string part = reply.body.substr(0, reply.cut_after);
        res.set_content_provider(
            reply.body.size(), reply.content_type,
            [part](std::size_t, std::size_t, httplib::DataSink& sink) {
              if (!part.empty()) sink.write(part.data(), part.size());
              return false;  // abort: the connection closes short of the length
            });
        return;
      }
      case Reply::Action::Answer:
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers) res.set_header(key, value);
        // HTTP allows no body with 204 or 304.
        if (reply.status != 204 && reply.status != 304) {
          res.set_content(reply.body, reply.content_type);
        }
        return;
    }
  }
};

LoopbackPeer::LoopbackPeer() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  // The single worker stays with a connection while it is kept alive, so a second connection waits
  // for it to end or to idle out after five seconds.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(5);
  server.set_payload_max_length(64 * 1024 * 1024);
  Impl* impl = impl_.get();
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const auto handle = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->serve(req, res);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  server.Patch(".*", handle);
  // Binding before the thread starts makes the port known at once; a failure starts no thread and
  // leaves ok() false.
  port_ = server.bind_to_any_port("127.0.0.1");
  impl_->port = port_;
  if (port_ > 0) {
    // The constructor then waits until the server runs, because stop() has no effect on one that
    // is not yet running and the destructor's join would hang.
    impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::yield();
  }
}

LoopbackPeer::~LoopbackPeer() {
  // The thread uses Impl through a raw pointer, so it must be joined before impl_ is destroyed.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackPeer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackPeer::push(Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void LoopbackPeer::set_handler(std::function<Reply(const Recorded&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<Recorded> LoopbackPeer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace astrovane::test
