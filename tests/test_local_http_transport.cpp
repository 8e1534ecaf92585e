// astrovane-local's reading and writing of HTTP: decisions on the head before
// a body is read, bounds on bodies, heads and what connections hold, one
// deadline per request, connections closed for newcomers, HEAD, Expect and
// Connection, and the listening port.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/json.hpp"
#include "support/build_paths.hpp"
#include "support/local_fixtures.hpp"
#include "support/local_service.hpp"
#include "support/process.hpp"
#include "support/require.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

TEST(LocalService, DecidesOnTheHeadBeforeReadingABodyAndNeverDecompresses) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  const std::string json = R"({"engine":"libsql","name":"shop","region_id":"local-1"})";
  const std::string keyed = "Idempotency-Key: " + key("head") + "\r\n";
  const std::string sized = "Content-Length: " + std::to_string(json.size()) + "\r\n";
  struct Case {
    std::string fields;
    bool token;
    std::string body;  // sent after the head; the rest of an announced body never comes
    int status;
  } cases[] = {
      // Refused on the head, whatever the body would have been.
      {keyed + sized + "Content-Encoding: identity\r\n", true, json, 415},
      {keyed + "Content-Encoding: gzip\r\nContent-Length: 4000000\r\n", true, "\x1f\x8b", 415},
      {keyed + "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n", false, "", 415},
      {keyed + "Transfer-Encoding: gzip, chunked\r\n", true, "", 501},
      {keyed + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true, "", 400},
      {keyed + sized + "Content-Length: 1\r\n", true, json, 400},
      {keyed + "Content-Length: -1\r\n", true, "", 400},
      {keyed + sized + "Expect: something\r\n", true, "", 417},
      // Without the token nothing of the body is read: the answer comes first.
      {keyed + "Transfer-Encoding: chunked\r\n", false, "", 401},
      {keyed + "Content-Length: 1073741824\r\n", false, "", 401},
      {keyed + "Content-Length: 1073741824\r\nExpect: 100-continue\r\n", false, "", 401},
      // Beyond the JSON bound: refused before it is read.
      {keyed + "Content-Length: 65537\r\n", true, "", 413},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.ok());
    connection.send(head(service, "POST /databases", c.fields, c.token) + c.body);
    EXPECT_EQ(connection.status(5000), c.status) << c.fields;
    EXPECT_TRUE(connection.closed_within(5000)) << c.fields;
  }
  LocalApi api(service);
  EXPECT_EQ(api.get("/databases").body["total"], 0);

  // Chunked bodies within their bound, split anywhere and with a trailer, work.
  RawConnection connection(service.port());
  connection.send(head(service, "POST /databases", keyed + "Transfer-Encoding: chunked\r\n") +
                  chunked(json.substr(0, 7)) + chunked(json.substr(7)) + "0\r\nX-Done: 1\r\n\r\n");
  EXPECT_EQ(connection.status(5000), 202);
  EXPECT_EQ(api.get("/databases").body["total"], 1);
}

TEST(LocalService, RefusesAChunkedBodyAsSoonAsItPassesItsBound) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data = sample_dump(10);
  Answer created = api.post("/imports", import_body("shop", data), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string upload = "PUT /imports/" + created.body["id"].get<std::string>() + "/upload";
  const std::string chunk_fields =
      "X-Astrovane-Upload-Offset: 0\r\nX-Astrovane-Chunk-Bytes: " + std::to_string(data.size()) +
      "\r\nX-Astrovane-Chunk-Sha256: " + sha256_of(data) + "\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string request_line;
    std::string fields;
    std::size_t bound;
  } cases[] = {
      {"POST /databases", "Idempotency-Key: " + key("big") + "\r\nTransfer-Encoding: chunked\r\n",
       64 * 1024},
      {upload, chunk_fields, 4 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    // One byte over the bound, and the body never ends: the answer must not
    // wait for the rest.
    RawConnection connection(service.port());
    connection.send(head(service, c.request_line, c.fields) + chunked(std::string(c.bound, '{')) +
                    chunked("x"));
    EXPECT_EQ(connection.status(5000), 413) << c.request_line;
    EXPECT_TRUE(connection.closed_within(5000)) << c.request_line;
  }
  EXPECT_EQ(api.get("/databases").body["total"], 1);
  EXPECT_EQ(api.get("/imports/" + created.body["id"].get<std::string>()).body["received_bytes"], 0);

  // The same upload within the bound is taken.
  RawConnection connection(service.port());
  connection.send(head(service, upload, chunk_fields) + chunked(data) + "0\r\n\r\n");
  EXPECT_EQ(connection.status(5000), 200);
}

TEST(LocalService, GivesEachRequestOneDeadlineThatTrickledBytesDoNotRenew) {
  LocalService service(fast({"--request-timeout-seconds", "1"}));
  REQUIRE_STARTED(service);
  // A head and a body sent a byte at a time, each byte well within any
  // per-read timeout.
  for (const std::string& start :
       {head(service, "GET ", "").substr(0, 40),
        head(service, "POST /databases",
             "Idempotency-Key: " + key("slow") + "\r\nContent-Length: 100\r\n")}) {
    RawConnection connection(service.port());
    connection.send(start);
    const auto began = std::chrono::steady_clock::now();
    int status = -1;
    while (status == -1 && std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
      connection.send("a");
      status = connection.status(100);
    }
    EXPECT_EQ(status, 408);
  }
}

TEST(LocalService, ClosesTheConnectionWaitingLongestForANewcomer) {
  // 64 descriptors leave room for 16 connections.
  LocalService service(fast(), {}, 64);
  REQUIRE_STARTED(service);
  // The oldest connection, idle after a request with the token.
  RawConnection client(service.port());
  client.send(head(service, "GET ", ""));
  ASSERT_EQ(client.answer(5000).status, 200);
  // Held without a token, in the shapes a peer can hold a connection with:
  // silent, one byte, empty lines, half a head.
  const std::string shapes[] = {"", "G", "\r\n", "GET " + service.base() + " HTTP/1.1\r\nHost: x"};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(held.back()->ok());
    held.back()->send(shapes[i % 4]);
  }
  // Each newcomer is served, at the cost of the connections held longest.
  LocalApi api(service);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api.get("").status, 200);
  int closed = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const bool gone = held[i]->closed_within(20);
    closed += gone ? 1 : 0;
    if (i < 4) {
      EXPECT_TRUE(gone) << "connection " << i;
    }
    if (i >= held.size() - 4) {
      EXPECT_FALSE(gone) << "connection " << i;
    }
  }
  EXPECT_GE(closed, 24);
  // Connections without the token go first, however long the other waited.
  client.send(head(service, "GET ", ""));
  EXPECT_EQ(client.answer(5000).status, 200);
}

TEST(LocalService, AnswersAChunkItCannotTakeBeforeItsBodyArrives) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string data(1024, 'd');
  const auto create = [&](const std::string& name) {
    Json body = import_body(name, data);
    body["expected_bytes"] = 1 << 20;
    return api.post("/imports", body, key("create-" + name)).body.value("id", "");
  };
  const std::string id = create("taking");
  const std::string cancelled = create("cancelled");
  ASSERT_EQ(
      api.post("/imports/" + cancelled + "/cancel", {{"confirm_name", "cancelled"}}, key("cancel"))
          .status,
      200);
  const auto fields = [&](std::uint64_t offset, std::size_t bytes, std::size_t length) {
    return "X-Astrovane-Upload-Offset: " + std::to_string(offset) +
           "\r\nX-Astrovane-Chunk-Bytes: " + std::to_string(bytes) +
           "\r\nX-Astrovane-Chunk-Sha256: " + sha256_of(data) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  };
  const std::size_t big = 4 << 20;

  // A chunk on its way claims its import.
  RawConnection first(service.port());
  first.send(head(service, "PUT /imports/" + id + "/upload", fields(0, 1024, 1024)) +
             data.substr(0, 512));
  struct Case {
    std::string import;
    std::string fields;
    int status;
    const char* code;
  } cases[] = {
      {"00000000-0000-4000-8000-000000000000", fields(0, big, big), 404, "import_not_found"},
      {id, fields(0, big, big), 409, "upload_in_progress"},
      {cancelled, fields(0, big, big), 409, "import_not_uploading"},
  };
  // None of these bodies is ever sent: the answer cannot wait for it.
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    connection.send(head(service, "PUT /imports/" + c.import + "/upload", c.fields));
    const RawAnswer answer = connection.answer(5000);
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(parse_json(answer.body)["detail"]["code"], std::string(c.code));
    EXPECT_TRUE(connection.closed_within(5000)) << c.code;
  }
  first.send(data.substr(512));
  EXPECT_EQ(first.answer(5000).status, 200);

  struct Late {
    std::string fields;
    int status;
    const char* code;
  } late[] = {
      {fields(0, 1024, 1024), 409, "upload_offset_mismatch"},
      {fields(1024, big, big - 1), 400, "chunk_length_mismatch"},
      {fields(1024, big, big), 400, "chunk_beyond_expected_bytes"},
  };
  for (const auto& c : late) {
    RawConnection connection(service.port());
    connection.send(head(service, "PUT /imports/" + id + "/upload", c.fields));
    const RawAnswer answer = connection.answer(5000);
    EXPECT_EQ(answer.status, c.status) << c.code;
    EXPECT_EQ(parse_json(answer.body)["detail"]["code"], std::string(c.code));
  }
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], 1024);
}

TEST(LocalService, AnswersHeadWithoutABodyAndReadsConnectionAsAList) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // Three answers on one connection: a body after either HEAD answer would
  // be read as the start of the next one.
  RawConnection connection(service.port());
  connection.send(head(service, "HEAD ", "", false) + head(service, "HEAD ", "") +
                  head(service, "GET ", ""));
  const RawAnswer refused = connection.answer(5000, true);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.head.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(connection.answer(5000, true).status, 200);
  const RawAnswer got = connection.answer(5000);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(parse_json(got.body)["id"], service.workspace());

  struct Case {
    std::string version;
    std::string fields;
    const char* answered;  // the answer's Connection header, if any
    bool kept;
  } cases[] = {
      {"HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive", true},
      {"HTTP/1.0", "", "close", false},
      {"HTTP/1.1", "", nullptr, true},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", "close", false},
      {"HTTP/1.1", "Connection: Keep-Alive\r\nConnection: TE,CLOSE\r\n", "close", false},
  };
  for (const auto& c : cases) {
    const std::string request = "GET " + service.base() + " " + c.version +
                                "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kLocalToken +
                                "\r\n" + c.fields + "\r\n";
    RawConnection peer(service.port());
    peer.send(request);
    const RawAnswer answer = peer.answer(5000);
    EXPECT_EQ(answer.status, 200) << c.version << " " << c.fields;
    const auto at = answer.head.find("\r\nConnection: ");
    EXPECT_EQ(at == std::string::npos
                  ? ""
                  : answer.head.substr(at + 14, answer.head.find('\r', at + 2) - at - 14),
              c.answered == nullptr ? "" : c.answered)
        << c.version << " " << c.fields;
    if (c.kept) {
      peer.send(request);
      EXPECT_EQ(peer.answer(5000).status, 200) << c.version << " " << c.fields;
    } else {
      EXPECT_TRUE(peer.closed_within(5000)) << c.version << " " << c.fields;
    }
  }
}

TEST(LocalService, RefusesHeadWithoutABodyAndContinuesOnlyForAnAnnouncedBody) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // With Host and Authorization, 98 more fields are the most a head may hold.
  std::string fields;
  for (int i = 0; i < 98; ++i) fields += "X-Field-" + std::to_string(i) + ":\r\n";
  const std::string one_more = fields + "X-Field-98:\r\n";
  struct Case {
    std::string method;
    std::string fields;
    int status;
    const char* code;
  } cases[] = {
      {"HEAD", "Content-Length: abc\r\n", 400, "invalid_content_length"},
      {"HEAD", "Transfer-Encoding: gzip\r\n", 501, "transfer_encoding_not_supported"},
      {"HEAD", "Expect: foo\r\n", 417, "expectation_not_supported"},
      {"HEAD", "Content-Encoding: gzip\r\n", 415, "content_encoding_not_supported"},
      {"HEAD", one_more, 431, "too_many_header_fields"},
      {"GET", one_more, 431, "too_many_header_fields"},
      {"GET", "Content-Length: abc\r\n", 400, "invalid_content_length"},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.code;
    RawConnection connection(service.port());
    connection.send(head(service, c.method + " ", c.fields));
    const RawAnswer answer = connection.answer(5000, /*to_head=*/true);
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_NE(answer.head.find("Content-Length: "), std::string::npos) << what;
    // The refusal ends its connection, so what follows its head is all of its body.
    const auto rest = connection.until_closed(5000);
    ASSERT_TRUE(rest) << what;
    if (c.method == "HEAD") {
      EXPECT_EQ(*rest, "") << what;
    } else {
      EXPECT_EQ(parse_json(*rest)["detail"]["code"], std::string(c.code)) << what;
    }
  }
  RawConnection most(service.port());
  most.send(head(service, "GET ", fields));
  EXPECT_EQ(most.answer(5000).status, 200);

  // A request that announces no body is answered at once, without an
  // interim answer; one that announces a body is told to send it, unless it
  // comes from an HTTP/1.0 client, which cannot know that answer: its body is
  // simply read.
  const auto database = [](const std::string& name) {
    return R"({"engine":"libsql","name":")" + name + R"(","region_id":"local-1"})";
  };
  const auto posting = [&](const std::string& name) {
    return "Idempotency-Key: " + key(name) +
           "\r\nContent-Length: " + std::to_string(database(name).size()) +
           "\r\nExpect: 100-continue\r\n";
  };
  struct Expecting {
    const char* version;
    std::string request_line;
    std::string fields;
    std::string body;  // sent once the interim answer came, or did not come
    bool interim;
    int status;
  } expecting[] = {
      {"HTTP/1.1", "GET ", "Expect: 100-continue\r\n", "", false, 200},
      {"HTTP/1.1", "POST /databases", posting("eleven"), database("eleven"), true, 202},
      {"HTTP/1.0", "POST /databases", posting("ten"), database("ten"), false, 202},
  };
  for (const auto& c : expecting) {
    const std::string what = std::string(c.version) + " " + c.request_line;
    std::string request = head(service, c.request_line, c.fields);
    request.replace(request.find(" HTTP/1.1\r\n") + 1, 8, c.version);
    RawConnection connection(service.port());
    connection.send(request);
    if (c.interim) {
      EXPECT_EQ(connection.answer(5000).status, 100) << what;
    } else if (!c.body.empty()) {
      EXPECT_EQ(connection.status(300), -1) << what;
    }
    connection.send(c.body);
    EXPECT_EQ(connection.answer(5000).status, c.status) << what;
  }
}

// Raises this process's descriptor limit to its hard limit; false when that
// still leaves fewer than `needed`.
bool descriptors_for(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed);
}

TEST(LocalService, CountsWhatEachConnectionHoldsAgainstItsBudget) {
  // Each shape makes the service hold some 64 KiB for a request that never
  // ends: a parsed head of long fields, a body one byte short, a trailer line
  // without its end. 1,536 of them pass the 64 MiB that all connections may
  // hold together by half, so connections are closed until they fit again.
  constexpr int kConnections = 1536;
  if (!descriptors_for(2 * kConnections + 256)) {
    GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
  }
  LocalService service(fast());
  REQUIRE_STARTED(service);
  std::string fields = "Content-Length: 100\r\n";
  for (int i = 0; i < 97; ++i) {
    fields += "X-F" + std::to_string(i) + ": " + std::string(640, 'v') + "\r\n";
  }
  const std::string shapes[] = {
      head(service, "POST /databases", fields),
      head(service, "POST /databases", "Content-Length: 65536\r\n") + std::string(65535, ' '),
      head(service, "POST /databases", "Transfer-Encoding: chunked\r\n") +
          "0\r\nX-Trailer: " + std::string(60000, 't'),
  };
  for (std::size_t shape = 0; shape < std::size(shapes); ++shape) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kConnections; ++i) {
      held.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(held.back()->ok());
      held.back()->send(shapes[shape]);
    }
    // Answered once every byte sent before it has been read.
    EXPECT_EQ(LocalApi(service).get("").status, 200);
    int closed = 0;
    for (auto& connection : held) closed += connection->closed_within(1) ? 1 : 0;
    EXPECT_GE(closed, kConnections / 4) << "shape " << shape;
    EXPECT_LT(closed, kConnections) << "shape " << shape;
  }
}

TEST(LocalService, KeepsNoLargeBufferForTheStartOfANextRequest) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory says little under AddressSanitizer";
#endif
  // A head of some 64 KiB, read in pieces, then the first bytes of a next
  // request that never ends, on one connection after another: the large
  // buffer that gathered each head must not stay behind for those few bytes,
  // uncounted, for the next request's whole deadline.
  constexpr int kConnections = 1000;
  if (!descriptors_for(kConnections + 256)) {
    GTEST_SKIP() << "too few descriptors for " << kConnections << " connections";
  }
  LocalService service(fast());
  REQUIRE_STARTED(service);
  const long before = service.resident_kib();
  const std::string request =
      "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(64000, 'p') +
      "\r\n\r\nGET /";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(held.back()->ok());
    held.back()->send(request);
    ASSERT_EQ(held.back()->answer(5000).status, 404);
  }
  const long grown = service.resident_kib() - before;
  // Kept, those buffers would be 1,000 of 64 to 128 KiB each.
  EXPECT_LT(grown, 24 * 1024) << "KiB";
  EXPECT_EQ(LocalApi(service).get("").status, 200);
}

TEST(LocalService, EndsAnIdleConnectionWhateverEmptyLinesItSends) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  // A new connection, and one after a request: both only send empty lines,
  // which may come before a request but renew no deadline.
  RawConnection fresh(service.port());
  RawConnection used(service.port());
  used.send(head(service, "GET ", ""));
  ASSERT_EQ(used.answer(5000).status, 200);
  bool closed[2] = {false, false};
  const auto began = std::chrono::steady_clock::now();
  while (!(closed[0] && closed[1]) &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(8)) {
    RawConnection* peers[2] = {&fresh, &used};
    for (int i = 0; i < 2; ++i) {
      if (closed[i]) continue;
      peers[i]->send("\r\n");
      closed[i] = peers[i]->closed_within(250);
    }
  }
  EXPECT_TRUE(closed[0]);
  EXPECT_TRUE(closed[1]);
}

TEST(LocalService, RefusesAPortThatAnotherProcessServes) {
  LocalService first(fast());
  REQUIRE_STARTED(first);
  const std::string port = std::to_string(first.port());
  LocalService second({"--port", port});
  EXPECT_FALSE(second.ok());
  ProcessOptions options;
  options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", kLocalToken}};
  const auto refused = run_process(test::local_binary(), {"--port", port}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("port " + port + " on 127.0.0.1 is already in use"), std::string::npos)
      << refused.err;
  EXPECT_EQ(LocalApi(first).get("").status, 200);
}

}  // namespace
}  // namespace astrovane::test
