// astrovane-local's loader and storage: a dump's deadline, cancel and stop,
// the bounds on its temporary files, a full disk waited out, and the
// catalogue's commits reaching its file while its log stays short.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "support/import_files.hpp"
#include "support/local_fixtures.hpp"
#include "support/local_service.hpp"
#include "support/require.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;

TEST(LocalService, EndsALoadAtItsDeadlineOnCancelAndOnStop) {
  {
    LocalService service(fast({"--load-timeout-seconds", "1"}));
    REQUIRE_STARTED(service);
    LocalApi api(service);
    Json record = import_whole(api, "slow", kSlowDump);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["failure_code"], "load_timeout");
  }

  LocalService service(fast());
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const auto start_slow = [&](const std::string& name) {
    Answer created = api.post("/imports", import_body(name, kSlowDump), key("create-" + name));
    const std::string id = created.body.value("id", "");
    EXPECT_EQ(api.upload(id, kSlowDump, 1 << 20).status, 200);
    EXPECT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-" + name)).status,
              200);
    EXPECT_EQ(api.wait_for("/imports/" + id,
                           [](const Json& r) { return r.value("phase", "") == "loading"; })
                  .body["phase"],
              "loading");
    return id;
  };
  const std::string first = start_slow("first");
  EXPECT_EQ(
      api.post("/imports/" + first + "/cancel", {{"confirm_name", "first"}}, key("cancel")).status,
      200);
  // The next import does not wait behind the cancelled one.
  EXPECT_EQ(import_whole(api, "next", sample_dump(3))["status"], "verified");
  EXPECT_EQ(api.get("/imports/" + first).body["status"], "cancelled");

  start_slow("second");
  EXPECT_EQ(service.stop(), 0);
}

TEST(LocalService, StopsAtOnceWhilePeersDoNotReadAndADumpLoads) {
  LocalService service(
      {"--phase-seconds", "0", "--provision-seconds", "3600", "--max-databases", "100"});
  REQUIRE_STARTED(service);
  LocalApi api(service);
  // A hundred databases make a list of them a large answer.
  for (int i = 0; i < 99; ++i) {
    const std::string name = "a-database-with-a-long-name-" + std::to_string(i);
    ASSERT_EQ(
        api.post("/databases", {{"name", name}, {"region_id", "local-1"}, {"engine", "libsql"}},
                 key("db-" + std::to_string(i)))
            .status,
        202);
  }
  Answer created = api.post("/imports", import_body("slow", kSlowDump), key("create-slow"));
  const std::string id = created.body.value("id", "");
  ASSERT_EQ(api.upload(id, kSlowDump, 1 << 20).status, 200);
  ASSERT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-slow")).status, 200);
  ASSERT_EQ(api.wait_for("/imports/" + id,
                         [](const Json& r) { return r.value("phase", "") == "loading"; })
                .body["phase"],
            "loading");

  // A peer with a small window pipelines requests for that list and never
  // reads a byte of the answers; another has sent half a chunk.
  RawConnection stalled(service.port(), 4096);
  std::string pipeline;
  for (int i = 0; i < 2000; ++i) pipeline += head(service, "GET /databases?page_size=100", "");
  std::thread sender([&] { stalled.send(pipeline); });
  RawConnection uploading(service.port());
  Answer other = api.post("/imports", import_body("other", sample_dump(3)), key("create-other"));
  uploading.send(head(service, "PUT /imports/" + other.body.value("id", "") + "/upload",
                      "X-Astrovane-Upload-Offset: 0\r\nX-Astrovane-Chunk-Bytes: 100\r\n"
                      "X-Astrovane-Chunk-Sha256: " +
                          sha256_of(std::string(100, 'x')) + "\r\nContent-Length: 100\r\n") +
                 "xx");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Before, the stop waited for the non-reader's answer to time out (30 s).
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(service.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  sender.join();
}

TEST(LocalService, BoundsTheTemporaryStorageOfADump) {
  LocalService service(fast({"--max-database-bytes", "1048576", "--load-timeout-seconds", "5"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string rows =
      " WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000)"
      " INSERT INTO t SELECT randomblob(10000) FROM c;";
  const std::string dumps[] = {
      "CREATE TEMP TABLE t(b);" + rows,
      "CREATE TABLE t(b);" + rows,
  };
  int n = 0;
  for (const auto& dump : dumps) {
    Json record = import_whole(api, "grow-" + std::to_string(n++), dump);
    EXPECT_EQ(record["status"], "failed") << dump;
    EXPECT_EQ(record["failure_code"], "database_too_large") << dump;
  }
  EXPECT_TRUE(fs::is_empty(service.data() + "/tmp"));
}

TEST(LocalService, WaitsForDiskSpaceInsteadOfFailingAnImport) {
  SmallFileSystem disk("32m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const std::string data = (disk.path() / "data").string();
  LocalService service(fast({"--data", data, "--storage-retry-seconds", "0.1"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const auto phase_is = [](const char* phase) {
    return [phase](const Json& r) { return r.value("phase", "") == phase; };
  };

  // Each needs some MiB more once loaded: a dump that grows a table of random
  // rows, and a package whose body is copied.
  // The dump's comment makes each attempt's reading of it plain to see.
  const std::string grow =
      "-- " + std::string(512 << 10, 'p') +
      "\nCREATE TABLE t(b); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "LIMIT 6000) INSERT INTO t SELECT randomblob(1000) FROM c;";
  const std::string kept = package(R"({"engine":"libsql"})", std::string(3 << 20, 'k'));
  struct Case {
    std::string name;
    std::string data;
    Json body;
  } cases[] = {
      {"grow", grow, import_body("grow", grow)},
      {"kept", kept, import_body("kept", kept, "kept.kvd", "astrovane-package")},
  };
  for (const auto& c : cases) {
    Answer created = api.post("/imports", c.body, key("create-" + c.name));
    ASSERT_EQ(created.status, 201) << created.body.dump();
    const std::string id = created.body["id"];
    const std::string path = "/imports/" + id;

    // A full disk during the upload refuses the chunk and keeps the offset.
    ASSERT_TRUE(disk.fill(0));
    Answer refused = api.put_chunk(id, 0, c.data);
    EXPECT_EQ(refused.status, 500) << c.name;
    EXPECT_EQ(refused.body["detail"]["code"], "storage_error") << c.name;
    disk.free_space();
    EXPECT_EQ(api.get(path).body["received_bytes"], 0) << c.name;
    ASSERT_EQ(api.put_chunk(id, 0, c.data).status, 200) << c.name;

    // Loading finds too little room: the import waits, its staged file kept.
    ASSERT_TRUE(disk.fill(1 << 20));
    ASSERT_EQ(api.post(path + "/complete", Json::object(), key("done-" + c.name)).status, 200);
    Json waiting = api.wait_for(path, phase_is("waiting for disk space")).body;
    EXPECT_EQ(waiting["status"], "verifying") << waiting.dump();
    EXPECT_EQ(waiting["phase"], "waiting for disk space") << waiting.dump();
    EXPECT_EQ(waiting["failure_code"], nullptr) << waiting.dump();
    EXPECT_TRUE(fs::exists(data + "/uploads/" + id + ".part")) << c.name;
    // While the disk stays full it is not tried again: in ten retry
    // intervals the service reads nothing of its staged file (each attempt
    // would read it whole, twice for the package), and it goes on waiting.
    const long long read_before = service.bytes_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(service.bytes_read() - read_before, 256 << 10) << c.name;
    EXPECT_EQ(api.get(path).body["phase"], "waiting for disk space") << c.name;
    // Room for hardly more than the last attempt had changes nothing either.
    ASSERT_TRUE(disk.give_back(512 << 10));
    const long long read_then = service.bytes_read();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(service.bytes_read() - read_then, 256 << 10) << c.name;

    disk.free_space();
    Json verified = api.wait_for(path, is_final).body;
    EXPECT_EQ(verified["status"], "verified") << verified.dump();
    EXPECT_FALSE(fs::exists(data + "/uploads/" + id + ".part")) << c.name;
  }

  // An import that waits can still be cancelled.
  Answer created = api.post("/imports", import_body("later", grow), key("create-later"));
  const std::string id = created.body.value("id", "");
  ASSERT_EQ(api.put_chunk(id, 0, grow).status, 200);
  ASSERT_TRUE(disk.fill(1 << 20));
  ASSERT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-later")).status,
            200);
  ASSERT_EQ(api.wait_for("/imports/" + id, phase_is("waiting for disk space")).body["phase"],
            "waiting for disk space");
  Answer cancelled =
      api.post("/imports/" + id + "/cancel", {{"confirm_name", "later"}}, key("cancel-later"));
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status"], "cancelled");
  EXPECT_FALSE(fs::exists(data + "/uploads/" + id + ".part"));
  disk.free_space();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(api.get("/imports/" + id).body["status"], "cancelled");
}

// The catalogue file as it is on disk, without its log: a copy of the main
// file alone, opened by itself.
std::string catalogue_file_alone(const std::string& data, const std::string& sql) {
  TempDir copy;
  const fs::path alone = copy.path() / "catalogue.sqlite";
  fs::copy_file(fs::path(data) / "catalogue.sqlite", alone);
  return sqlite(alone.string(), sql);
}

TEST(LocalService, CommitsReachTheCatalogueFileWhileTheLogStaysShort) {
  TempDir data;
  LocalService service(fast({"--data", data.path().string(), "--max-databases", "100000"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const fs::path log = data.path() / "catalogue.sqlite-wal";

  // Each import made writes its database, its record and its key: thousands
  // of them would grow an unbounded log past 40 MiB.
  const int made = 3000;
  std::uintmax_t longest = 0;
  for (int i = 0; i < made; ++i) {
    const std::string name = "import-" + std::to_string(i);
    ASSERT_EQ(api.post("/imports", import_body(name, "x"), key(name)).status, 201);
    if (i % 100 == 0) {
      std::error_code ec;
      longest = std::max(longest, fs::file_size(log, ec));
    }
  }
  EXPECT_LT(longest, std::uintmax_t{16} << 20);

  // Within a few seconds without requests, every row is in the main file.
  std::string counted;
  for (int i = 0; i < 100 && counted != std::to_string(made); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    counted = catalogue_file_alone(data.path().string(), "SELECT count(*) FROM imports;");
  }
  EXPECT_EQ(counted, std::to_string(made));
}

}  // namespace
}  // namespace astrovane::test
