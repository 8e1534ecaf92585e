// astrovane-local's staging of upload chunks: bytes hashed and written as they
// arrive, more chunks at once than it has buffers for, and a failed chunk's
// bytes cut back to the committed offset, a full disk's included.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/json.hpp"
#include "support/local_fixtures.hpp"
#include "support/local_service.hpp"
#include "support/require.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

TEST(LocalService, CutsTheStagedFileBackToTheCommittedOffsetWhenAChunkFails) {
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // Chunks of the largest size, which pass through the service in many pieces.
  const std::size_t chunk = 4 << 20;
  const std::string data = kept_package(2 * chunk + (3 << 20), 1);
  Answer created = api.post("/imports", package_body("cut", data), key("create"));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, data.substr(0, chunk)).status, 200);
  const std::string second = data.substr(chunk, chunk);
  const std::string upload = "PUT /imports/" + id + "/upload";
  const std::string sized = "Content-Length: " + std::to_string(chunk) + "\r\n";

  // Refused once its bytes went to the file: they are gone before the answer.
  struct Case {
    const char* what;
    std::string request;
    const char* code;
  } cases[] = {
      {"another digest",
       head(service, upload, chunk_fields(chunk, chunk, sha256_of("x")) + sized) + second,
       "chunk_checksum_mismatch"},
      {"a chunked body that ends early",
       head(service, upload,
            chunk_fields(chunk, chunk, sha256_of(second)) + "Transfer-Encoding: chunked\r\n") +
           chunked(second.substr(0, chunk / 2)) + "0\r\n\r\n",
       "chunk_length_mismatch"},
  };
  for (const auto& c : cases) {
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(c.request)) << c.what;
    const RawAnswer answer = connection.answer(10000);
    EXPECT_EQ(answer.status, 400) << c.what;
    EXPECT_EQ(parse_json(answer.body)["detail"]["code"], std::string(c.code)) << c.what;
    EXPECT_EQ(staged_size(service.data(), id), chunk) << c.what;
  }

  // A connection that ends half-way through a body, once bytes of it are in
  // the file.
  {
    RawConnection connection(service.port());
    connection.send(head(service, upload, chunk_fields(chunk, chunk, sha256_of(second)) + sized) +
                    second.substr(0, chunk / 2));
    EXPECT_TRUE(eventually([&] { return staged_size(service.data(), id) > chunk; }));
  }
  EXPECT_TRUE(eventually([&] { return staged_size(service.data(), id) == chunk; }));
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], chunk);

  // The upload goes on from the committed offset (once the ended chunk has let
  // go of its import), and the whole file has its digest.
  Answer next;
  ASSERT_TRUE(eventually([&] {
    next = api.put_chunk(id, chunk, second);
    return next.status != 409;
  }));
  ASSERT_EQ(next.status, 200) << next.body.dump();
  ASSERT_EQ(api.upload(id, data, chunk, 2 * chunk).status, 200);
  EXPECT_EQ(complete(api, id, "cut")["status"], "verified");
}

TEST(LocalService, TakesMoreChunksAtOnceThanItHasBuffersFor) {
  // Beyond the service's few buffers, chunks are hashed and written as they
  // arrive instead; either way each lands whole and in place.
  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  constexpr int kUploads = 12;
  const std::size_t size = 3 << 20;
  std::vector<std::string> ids;
  std::vector<std::string> files;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kUploads; ++i) {
    const std::string name = "many-" + std::to_string(i);
    files.push_back(kept_package(size, 10 + i));
    Answer created = api.post("/imports", package_body(name, files[i]), key("create-" + name));
    ASSERT_EQ(created.status, 201) << created.body.dump();
    ids.push_back(created.body["id"]);
  }
  // Every chunk is on its way before any of them ends.
  for (int i = 0; i < kUploads; ++i) {
    connections.push_back(std::make_unique<RawConnection>(service.port()));
    ASSERT_TRUE(connections[i]->send(head(service, "PUT /imports/" + ids[i] + "/upload",
                                          chunk_fields(0, size, sha256_of(files[i])) +
                                              "Content-Length: " + std::to_string(size) + "\r\n") +
                                     files[i].substr(0, size / 2)));
  }
  for (int i = 0; i < kUploads; ++i) ASSERT_TRUE(connections[i]->send(files[i].substr(size / 2)));
  for (int i = 0; i < kUploads; ++i) {
    const RawAnswer answer = connections[i]->answer(10000);
    ASSERT_EQ(answer.status, 200) << i << " " << answer.body;
    EXPECT_EQ(parse_json(answer.body)["received_bytes"], size) << i;
  }
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(complete(api, ids[i], "many-" + std::to_string(i))["status"], "verified") << i;
  }
}

TEST(LocalService, GivesBackTheSpaceOfAChunkRefusedForAFullDisk) {
  SmallFileSystem disk("32m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const std::string data = (disk.path() / "data").string();
  LocalService service(fast({"--data", data}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::size_t chunk = 4 << 20;
  const std::string file = kept_package(2 * chunk, 3);
  Answer created = api.post("/imports", package_body("full", file), key("create-full"));
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body["id"];
  ASSERT_EQ(api.put_chunk(id, 0, file.substr(0, chunk)).status, 200);

  // Room for a part of the next chunk: that part is written, then the disk is
  // full and the chunk refused.
  ASSERT_TRUE(disk.fill(1 << 20));
  Answer refused = api.put_chunk(id, chunk, file.substr(chunk));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["detail"]["code"], "storage_error");
  EXPECT_EQ(staged_size(data, id), chunk);
  EXPECT_EQ(api.get("/imports/" + id).body["received_bytes"], chunk);

  // The space is back: other requests go on without anyone freeing it.
  EXPECT_EQ(api.get("/databases/" + new_database(api, "after-full")).body["status"], "active");

  disk.free_space();
  ASSERT_EQ(api.put_chunk(id, chunk, file.substr(chunk)).status, 200);
  EXPECT_EQ(complete(api, id, "full")["status"], "verified");
}

}  // namespace
}  // namespace astrovane::test
