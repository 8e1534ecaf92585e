#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/http.hpp"
#include "support/loopback_peer.hpp"
#include "support/raw_peer.hpp"
#include "support/require.hpp"

namespace astrovane {
namespace {

using test::LoopbackPeer;
using test::RawPeer;
using test::Reply;

constexpr const char* kAuthorization =
    "Authorization: Bearer "
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
constexpr std::size_t kLimit = 1024 * 1024;

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

std::unique_ptr<HttpClient> make_client() {
  auto client = HttpClient::create();
  EXPECT_NE(client, nullptr);
  return client;
}

TEST(HttpClient, SendsOnlyTheProgramsHeaders) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  auto client = make_client();
  peer.push(Reply::json(200, "{}"));
  peer.push(Reply::json(200, "{}"));
  peer.push(Reply::json(200, "{}"));

  auto outcome = client->exchange(request("GET", peer.origin() + "/a"), kAuthorization, kLimit);
  ASSERT_TRUE(outcome.response);

  // Big enough that libcurl would otherwise announce it with Expect: 100-continue.
  const std::string big(1536 * 1024, 'x');
  HttpRequest post = request("POST", peer.origin() + "/b");
  post.body = big;
  post.headers.push_back("Content-Type: application/json");
  ASSERT_TRUE(client->exchange(post, kAuthorization, kLimit).response);

  ASSERT_TRUE(
      client->exchange(request("POST", peer.origin() + "/c"), kAuthorization, kLimit).response);

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), std::string(kAuthorization).substr(15));
    EXPECT_EQ(r.header("User-Agent"), "astrovane-cli/1.1.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_FALSE(r.has_header("Expect"));
    EXPECT_FALSE(r.has_header("Accept-Encoding"));
    EXPECT_FALSE(r.has_header("Proxy-Connection"));
  }
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].has_header("Content-Type"));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, big);
  // A body-less POST states its empty length and no type of its own.
  EXPECT_EQ(seen[2].header("Content-Length"), "0");
  EXPECT_FALSE(seen[2].has_header("Content-Type"));
}

TEST(HttpClient, MethodsAndBodiesDoNotLeakIntoTheNextRequest) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  peer.set_handler([](const test::Recorded&) { return Reply::json(200, "{}"); });
  auto client = make_client();
  HttpRequest put = request("PUT", peer.origin() + "/p");
  const std::string chunk = "abc";
  put.body = chunk;
  put.headers.push_back("Content-Type: application/octet-stream");
  ASSERT_TRUE(client->exchange(put, kAuthorization, kLimit).response);
  ASSERT_TRUE(
      client->exchange(request("DELETE", peer.origin() + "/d"), kAuthorization, kLimit).response);
  ASSERT_TRUE(
      client->exchange(request("GET", peer.origin() + "/g"), kAuthorization, kLimit).response);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].has_header("Content-Type"));
}

TEST(HttpClient, BodyIsBoundedWhileReading) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  auto client = make_client();
  peer.push(Reply::json(200, std::string(kLimit, 'a')));
  peer.push(Reply::json(200, std::string(kLimit + 1, 'a')));
  peer.push(Reply::json(404, std::string(2 * kLimit, 'a')));

  auto exact = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
  ASSERT_TRUE(exact.response);
  EXPECT_EQ(exact.response->body_state, HttpResponse::Body::Complete);
  EXPECT_EQ(exact.response->body.size(), kLimit);

  for (const long status : {200L, 404L}) {
    auto over = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
    ASSERT_TRUE(over.response);
    EXPECT_EQ(over.response->status, status);
    EXPECT_EQ(over.response->body_state, HttpResponse::Body::TooLarge);
    EXPECT_LE(over.response->body.size(), kLimit);
  }
}

TEST(HttpClient, RedirectIsHandedBackNotFollowed) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  auto client = make_client();
  Reply redirect = Reply::json(302, "{}");
  redirect.headers.emplace_back("Location", peer.origin() + "/elsewhere");
  peer.push(redirect);
  auto outcome = client->exchange(request("GET", peer.origin() + "/here"), kAuthorization, kLimit);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->status, 302);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/here");
}

TEST(HttpClient, ProxyVariablesAreIgnored) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                         "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:1", 1);
  auto client = make_client();
  peer.push(Reply::json(200, "{}"));
  auto outcome =
      client->exchange(request("GET", peer.origin() + "/direct"), kAuthorization, kLimit);
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->status, 200);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/direct");
}

TEST(HttpClient, TellsAMissingHeadFromABrokenBody) {
  LoopbackPeer peer;
  REQUIRE_PEER(peer);
  auto client = make_client();
  peer.push(Reply::drop());
  Reply cut = Reply::json(200, std::string(1000, 'a'));
  cut.action = Reply::Action::CutBody;
  cut.cut_after = 10;
  peer.push(cut);

  auto dropped = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
  EXPECT_FALSE(dropped.response);
  EXPECT_EQ(dropped.failure, NoResponse::Network);

  auto broken = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
  ASSERT_TRUE(broken.response);
  EXPECT_EQ(broken.response->status, 200);
  EXPECT_EQ(broken.response->body_state, HttpResponse::Body::Broken);
}

TEST(HttpClient, HeadCutShortIsNoResponse) {
  RawPeer peer([](int socket, int) {
    RawPeer::read_request(socket);
    RawPeer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Le");
  });
  REQUIRE_PEER(peer);
  auto client = make_client();
  auto outcome = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
  EXPECT_FALSE(outcome.response);
  EXPECT_EQ(outcome.failure, NoResponse::Network);
}

TEST(HttpClient, InterimHeadsAreSkippedAndTheFirstRetryAfterKept) {
  RawPeer peer([](int socket, int) {
    RawPeer::read_request(socket);
    RawPeer::write_all(socket,
                       "HTTP/1.1 103 Early Hints\r\nRetry-After: 5\r\n\r\n"
                       "HTTP/1.1 429 Too Many Requests\r\nRetry-After:  120 \r\n"
                       "Retry-After: 7\r\nContent-Length: 2\r\n\r\n{}");
  });
  REQUIRE_PEER(peer);
  auto client = make_client();
  auto outcome = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->status, 429);
  EXPECT_EQ(outcome.response->retry_after, "120");
  EXPECT_EQ(outcome.response->body, "{}");
}

// Only the first line of a head is a status line. A field that looks like one
// neither replaces the status nor resets what was read of the head: a refusal
// must never pass for success.
TEST(HttpClient, ALineLikeAStatusLineInsideAHeadIsAField) {
  const struct {
    const char* answer;
    long status;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nhttp/1.1 202 Accepted: x\r\n"
       "Content-Length: 2\r\n\r\n{}",
       500},
      {"HTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK: x\r\n\r\n"
       "HTTP/1.1 409 Conflict\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 2\r\n\r\n{}",
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RawPeer peer([&](int socket, int) {
      RawPeer::read_request(socket);
      RawPeer::write_all(socket, c.answer);
    });
    REQUIRE_PEER(peer);
    auto client = make_client();
    auto outcome = client->exchange(request("POST", peer.origin()), kAuthorization, kLimit);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->status, c.status);
    EXPECT_EQ(outcome.response->body_state, HttpResponse::Body::Complete);
    EXPECT_EQ(outcome.response->body, "{}");
  }
}

TEST(HttpClient, NoContentBodyIsNeverRead) {
  RawPeer peer([](int socket, int) {
    RawPeer::read_request(socket);
    RawPeer::write_all(socket, "HTTP/1.1 204 No Content\r\n\r\n{\"token\":\"x\"}");
  });
  REQUIRE_PEER(peer);
  auto client = make_client();
  auto outcome = client->exchange(request("DELETE", peer.origin()), kAuthorization, kLimit);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->status, 204);
  EXPECT_EQ(outcome.response->body, "");
}

// libcurl sends a request again on a new connection when a reused one closes
// before any byte of the answer. Only a request that is safe to repeat (a GET,
// or one that carries an Idempotency-Key) may go that second time; every
// other request goes out once. The peer closes its kept-alive connection
// unanswered when the second request arrives, and also every connection whose
// first request is the one named by `drop_fresh_too`.
TEST(HttpClient, OnlyARequestSafeToRepeatGoesAgainAfterAReusedConnectionClosed) {
  const struct {
    const char* method;
    const char* header;   // an extra header line, or nullptr
    bool drop_fresh_too;  // the new connection closes unanswered as well
    int sent;             // times the second request reached the peer (1 or 2)
    bool answered;
  } cases[] = {
      {"GET", nullptr, false, 2, true},
      {"POST", "Idempotency-Key: create-key-0000001", false, 2, true},
      {"PUT", "Idempotency-Key: complete-key-000001", false, 2, true},
      {"POST", nullptr, false, 1, false},
      {"PUT", "X-Upload-Offset: 0", false, 1, false},
      {"DELETE", nullptr, false, 1, false},
      // Never a third attempt.
      {"GET", nullptr, true, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.header ? c.header : ""));
    std::mutex mutex;
    std::vector<int> second_on;  // the connections the second request arrived on
    RawPeer peer([&](int socket, int connection) {
      for (int on_this_connection = 0;; ++on_this_connection) {
        const std::string request = RawPeer::read_request(socket);
        if (request.empty()) return;
        const bool second = request.find(" /2 ") != std::string::npos;
        if (second) {
          std::lock_guard<std::mutex> lock(mutex);
          second_on.push_back(connection);
        }
        // The kept-alive connection closes as the second request arrives; so
        // does the new one when the case says so.
        if (second && (on_this_connection > 0 || (c.drop_fresh_too && connection > 0))) return;
        RawPeer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
      }
    });
    REQUIRE_PEER(peer);
    auto client = make_client();
    ASSERT_TRUE(
        client->exchange(request("GET", peer.origin() + "/1"), kAuthorization, kLimit).response);
    HttpRequest second = request(c.method, peer.origin() + "/2");
    const std::string body = "{}";
    if (std::string(c.method) != "GET" && std::string(c.method) != "DELETE") second.body = body;
    if (c.header) second.headers.push_back(c.header);
    auto outcome = client->exchange(second, kAuthorization, kLimit);
    EXPECT_EQ(outcome.response.has_value(), c.answered);
    if (!c.answered) {
      EXPECT_EQ(outcome.failure, NoResponse::Network);
    }
    {
      // A second time means on a new connection.
      std::lock_guard<std::mutex> lock(mutex);
      const std::vector<int> expected = c.sent == 2 ? std::vector<int>{0, 1} : std::vector<int>{0};
      EXPECT_EQ(second_on, expected);
    }

    // The handle stays usable for the next request.
    auto third = client->exchange(request("GET", peer.origin() + "/3"), kAuthorization, kLimit);
    ASSERT_TRUE(third.response);
    EXPECT_EQ(third.response->status, 200);
  }
}

// A request that goes out once (a key-less POST, an upload chunk, a DELETE)
// is never written into a kept connection that already shows its close: the
// peer answers the first request and then ends that connection, each row in
// another way, while the client pauses as a slow disk would make it. The
// request goes once, on a new connection, which the next request keeps using.
TEST(HttpClient, ARequestSentOnceTakesANewConnectionWhenTheKeptOneShowsItsClose) {
  enum class End { StrayBytes, Fin, Reset };
  const struct {
    const char* name;
    End end;
  } ends[] = {{"stray bytes, then FIN", End::StrayBytes}, {"FIN", End::Fin}, {"reset", End::Reset}};
  const struct {
    const char* method;
    const char* header;
  } requests[] = {{"POST", nullptr}, {"PUT", "X-Upload-Offset: 0"}, {"DELETE", nullptr}};
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  for (const auto& e : ends) {
    for (const auto& r : requests) {
      SCOPED_TRACE(std::string(e.name) + ", " + r.method);
      std::mutex mutex;
      std::vector<int> second_on;
      RawPeer peer([&](int socket, int connection) {
        for (;;) {
          const std::string request = RawPeer::read_request(socket);
          if (request.empty()) return;
          if (request.find(" /2 ") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            second_on.push_back(connection);
          }
          if (connection > 0) {
            RawPeer::write_all(socket, answer);
            continue;
          }
          // The first connection ends after its first answer. Stray bytes
          // that came with the answer would be seen as part of it.
          RawPeer::write_all(socket, answer);
          if (e.end == End::StrayBytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            RawPeer::write_all(socket, "HTTP/1.1 408 Request Timeout\r\n\r\n");
          }
          if (e.end == End::Reset) {
            linger abort{1, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
          }
          return;
        }
      });
      REQUIRE_PEER(peer);
      auto client = make_client();
      ASSERT_TRUE(
          client->exchange(request("GET", peer.origin() + "/1"), kAuthorization, kLimit).response);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      HttpRequest second = request(r.method, peer.origin() + "/2");
      const std::string body = "{}";
      if (std::string(r.method) != "DELETE") second.body = body;
      if (r.header) second.headers.push_back(r.header);
      const auto outcome = client->exchange(second, kAuthorization, kLimit);
      EXPECT_TRUE(outcome.response && outcome.response->status == 200);
      {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(second_on, std::vector<int>{1});
      }
      // Nothing closed the new connection: the next request stays on it.
      EXPECT_TRUE(client->exchange(second, kAuthorization, kLimit).response);
      EXPECT_EQ(peer.connections(), 2);
    }
  }
}

// A peer in front of a service may close an idle connection within a second;
// a connection idle that long is never offered a request.
TEST(HttpClient, AConnectionIdleForASecondIsNotReused) {
  RawPeer peer([](int socket, int) {
    while (!RawPeer::read_request(socket).empty()) {
      RawPeer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  REQUIRE_PEER(peer);
  auto client = make_client();
  ASSERT_TRUE(client->exchange(request("GET", peer.origin()), kAuthorization, kLimit).response);
  ASSERT_TRUE(client->exchange(request("GET", peer.origin()), kAuthorization, kLimit).response);
  EXPECT_EQ(peer.connections(), 1);  // back to back: the connection is kept
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  ASSERT_TRUE(client->exchange(request("GET", peer.origin()), kAuthorization, kLimit).response);
  EXPECT_EQ(peer.connections(), 2);
}

TEST(HttpClient, TimeOutBeforeTheHeadIsATimeoutAndAfterItABrokenBody) {
  RawPeer peer([](int socket, int connection) {
    RawPeer::read_request(socket);
    if (connection == 1) {
      RawPeer::write_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}");
    }
    // Silence until the client gives up and closes.
    RawPeer::read_request(socket);
  });
  REQUIRE_PEER(peer);
  auto client = make_client();
  HttpRequest silent = request("GET", peer.origin());
  silent.total_timeout = std::chrono::seconds(1);
  auto none = client->exchange(silent, kAuthorization, kLimit);
  EXPECT_FALSE(none.response);
  EXPECT_EQ(none.failure, NoResponse::Timeout);

  auto stalled = client->exchange(silent, kAuthorization, kLimit);
  ASSERT_TRUE(stalled.response);
  EXPECT_EQ(stalled.response->body_state, HttpResponse::Body::Broken);
}

// Header lines of `bytes` in total, in lines of about 1 KiB.
std::string header_lines(std::size_t bytes) {
  const std::string line = "X-Filler: " + std::string(1012, 'f') + "\r\n";
  std::string lines;
  while (lines.size() < bytes) lines += line;
  return lines;
}

std::string chunked_head() {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
}

// Header lines are bounded at 256 KiB per exchange, interim heads, the final
// head and a chunked body's trailer together: past the final head the answer
// is incomplete, before it there is none. Every answer here is otherwise whole.
TEST(HttpClient, HeaderLinesAreBoundedAcrossHeadsAndTrailer) {
  constexpr std::size_t kKiB = 1024;
  const std::string interim = "HTTP/1.1 103 Early Hints\r\n";
  const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  const struct {
    const char* name;
    std::string answer;
    bool head;
    HttpResponse::Body body;
  } cases[] = {
      {"within the bound",
       interim + header_lines(80 * kKiB) + "\r\n" + chunked_head() + header_lines(80 * kKiB) +
           "\r\n",
       true, HttpResponse::Body::Complete},
      {"final head",
       "HTTP/1.1 200 OK\r\n" + header_lines(300 * kKiB) + "Content-Length: 2\r\n\r\n{}",
       false,
       {}},
      {"interim heads",
       interim + header_lines(140 * kKiB) + "\r\n" + interim + header_lines(140 * kKiB) + "\r\n" +
           final_head,
       false,
       {}},
      {"trailer", chunked_head() + header_lines(300 * kKiB) + "\r\n", true,
       HttpResponse::Body::Broken},
      {"head and trailer together",
       "HTTP/1.1 200 OK\r\n" + header_lines(200 * kKiB) +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + header_lines(100 * kKiB) + "\r\n",
       true, HttpResponse::Body::Broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int socket, int) {
      RawPeer::read_request(socket);
      RawPeer::write_all(socket, c.answer);
    });
    REQUIRE_PEER(peer);
    auto client = make_client();
    auto outcome = client->exchange(request("GET", peer.origin()), kAuthorization, kLimit);
    ASSERT_EQ(outcome.response.has_value(), c.head);
    if (!c.head) {
      EXPECT_EQ(outcome.failure, NoResponse::Network);
      continue;
    }
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.response->body_state, c.body);
  }
}

// A head whose framing cannot be trusted ends the exchange as a broken answer,
// and the connection it came on is not used again.
TEST(HttpClient, AnswerWithUntrustworthyFramingIsIncompleteAndItsConnectionDropped) {
  const struct {
    const char* head;
    bool trusted;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n", false},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 2\r\nContent-Length: 3\r\n", false},
      {"HTTP/2 200\r\nContent-Length: 2\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n", false},
      // A field that looks like a status line resets nothing of the head.
      {"HTTP/1.1 200 OK\r\nContent-Length: 125\r\nhttp/1.1 200 OK: x\r\nContent-Length: 2\r\n",
       false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length:  2 \r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawPeer peer([&](int socket, int) {
      for (;;) {
        if (RawPeer::read_request(socket).empty()) return;
        if (!RawPeer::write_all(socket, std::string(c.head) + "\r\n{}")) return;
      }
    });
    REQUIRE_PEER(peer);
    auto client = make_client();
    // A body framed wrongly could otherwise hold the exchange until its time-out.
    HttpRequest get = request("GET", peer.origin());
    get.total_timeout = std::chrono::seconds(5);
    auto first = client->exchange(get, kAuthorization, kLimit);
    ASSERT_TRUE(first.response);
    EXPECT_EQ(first.response->body_state,
              c.trusted ? HttpResponse::Body::Complete : HttpResponse::Body::Broken);
    client->exchange(get, kAuthorization, kLimit);
    EXPECT_EQ(peer.connections(), c.trusted ? 1 : 2);
  }
}

}  // namespace
}  // namespace astrovane
