// astrovane-local's promises about the disk: a change is seen only once it is
// synced and no read waits for a sync, the catalogue's log keeps its ceiling
// while a checkpoint runs, a failed sync stops the service, and what a crash
// leaves behind is swept away at the next start.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "support/import_files.hpp"
#include "support/local_fixtures.hpp"
#include "support/local_service.hpp"
#include "support/require.hpp"

namespace astrovane::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines a service wrote to standard error.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `request` on a thread of its own; done() tells whether it has been
// answered, and answer() waits for it.
class InFlight {
 public:
  explicit InFlight(std::function<Answer()> request)
      : thread_([this, request = std::move(request)] {
          answer_ = request();
          done_ = true;
        }) {}
  ~InFlight() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  Answer answer() {
    thread_.join();
    return answer_;
  }

 private:
  std::atomic<bool> done_{false};
  Answer answer_;
  std::thread thread_;
};

TEST(LocalService, ShowsADurableChangeOnlyOnceSyncedAndAnswersReadsMeanwhile) {
  // Every sync takes 1.5 s: each durable change below is still syncing when
  // it is read, and the read is answered from before it, at once.
  LocalService service(fast({"--fault-sync-delay-ms", "1500"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const std::string database = new_database(api, "shop");
  const std::string tokens = "/databases/" + database + "/tokens";
  Answer created = api.post("/imports", import_body("books", "x"), key("create"));
  ASSERT_EQ(created.status, 201);
  const std::string import = "/imports/" + created.body["id"].get<std::string>();

  struct Step {
    const char* what;
    std::function<Answer(LocalApi&)> change;
    int status;
    std::function<std::string(LocalApi&)> seen;  // what a reader finds
    std::string before;
    std::string after;
  } steps[] = {
      {"an issuance",
       [&](LocalApi& a) {
         return a.post(tokens, {{"name", "app"}}, key("issue"));
       },
       201, [&](LocalApi& a) { return std::to_string(a.get(tokens).body["total"].get<int>()); },
       "0", "1"},
      {"a revocation",
       [&](LocalApi& a) {
         const std::string id = a.get(tokens).body["items"][0]["id"];
         return a.del(tokens + "/" + id);
       },
       204,
       [&](LocalApi& a) { return a.get(tokens).body["items"][0]["status"].get<std::string>(); },
       "active", "revoked"},
      {"a cancellation",
       [&](LocalApi& a) {
         return a.post(import + "/cancel", {{"confirm_name", "books"}}, key("cancel"));
       },
       200, [&](LocalApi& a) { return a.get(import).body["status"].get<std::string>(); },
       "uploading", "cancelled"},
  };
  for (const auto& step : steps) {
    LocalApi changing(service);
    InFlight change([&] { return step.change(changing); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(step.seen(api), step.before) << step.what;
    EXPECT_FALSE(change.done()) << step.what << " was answered before its sync could end";
    EXPECT_EQ(change.answer().status, step.status) << step.what;
    EXPECT_EQ(step.seen(api), step.after) << step.what;
  }
}

TEST(LocalService, KeepsTheLogWithinItsCeilingWhileACheckpointRuns) {
  // Each sync takes 300 ms, so the background checkpoint holds its lock
  // while the burst takes the log to its ceiling, even in a slow build: the
  // writer that finds it there must wait for the checkpoint, then empty the
  // log, instead of growing it on.
  TempDir data;
  LocalService service(fast({"--data", data.path().string(), "--max-databases", "100000",
                             "--fault-sync-delay-ms", "300"}));
  REQUIRE_STARTED(service);
  LocalApi api(service);
  const fs::path log = data.path() / "catalogue.sqlite-wal";
  // 3,072 frames (a page of 4 KiB and a header of 24 bytes each) after the
  // log's own header, and the few pages of the commit that crosses it.
  constexpr std::uintmax_t kFrame = 4096 + 24;
  constexpr std::uintmax_t kCeiling = 32 + 3072 * kFrame;
  std::uintmax_t longest = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "import-" + std::to_string(i);
    ASSERT_EQ(api.post("/imports", import_body(name, "x"), key(name)).status, 201);
    std::error_code ec;
    longest = std::max(longest, fs::file_size(log, ec));
  }
  RecordProperty("largest_log_bytes", std::to_string(longest));
  EXPECT_GT(longest, kCeiling - 256 * kFrame) << "the burst never reached the ceiling";
  EXPECT_LE(longest, kCeiling + 32 * kFrame);
}

TEST(LocalService, StopsAtAFailedSyncAndRecoversAtTheNextStart) {
  // A data directory is made ready by a first run, whose clean stop leaves
  // nothing in the log; the second runs with every sync failing, so the
  // first sync it makes stops it.
  struct Case {
    const char* what;
    std::function<void(LocalApi&)> prepare;
    std::function<int(LocalApi&)> request;  // the status it is answered with, -1 for none
    bool answered;
  } cases[] = {
      {"a background checkpoint", [](LocalApi&) {},
       [](LocalApi& api) {
         return api
             .post("/databases", {{"name", "shop"}, {"region_id", "local-1"}, {"engine", "libsql"}},
                   key("create"))
             .status;
       },
       true},
      {"an issuance", [](LocalApi& api) { new_database(api, "shop"); },
       [](LocalApi& api) {
         const std::string database = api.get("/databases").body["items"][0]["id"];
         return api.post("/databases/" + database + "/tokens", {{"name", "app"}}, key("issue"))
             .status;
       },
       false},
      {"an upload chunk",
       [](LocalApi& api) {
         api.post("/imports", import_body("books", sample_dump(20)), key("create"));
       },
       [](LocalApi& api) {
         const std::string id = api.get("/imports").body["items"][0]["id"];
         return api.put_chunk(id, 0, sample_dump(20)).status;
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir data;
    const fs::path err = data.path() / "stderr";
    const std::vector<std::string> args = fast({"--data", (data.path() / "d").string()});
    {
      LocalService first(args);
      REQUIRE_STARTED(first);
      LocalApi api(first);
      c.prepare(api);
      ASSERT_EQ(first.stop(), 0);
    }
    {
      std::vector<std::string> failing = args;
      failing.insert(failing.end(), {"--fault-sync-fails-after", "0"});
      LocalService service(failing, {}, std::nullopt, err.string());
      ASSERT_TRUE(service.ok()) << c.what;
      LocalApi api(service);
      const int status = c.request(api);
      if (c.answered) {
        EXPECT_EQ(status, 202) << c.what;
      } else {
        EXPECT_EQ(status, -1) << c.what;
      }
      EXPECT_EQ(service.wait_for_exit(10s), 1) << c.what;
      // Gone: nothing is answered after it.
      EXPECT_EQ(api.get("").status, -1) << c.what;
    }
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("could not be synced to disk"), std::string::npos) << lines[0];

    LocalService again(args);
    ASSERT_TRUE(again.ok()) << c.what;
    LocalApi api(again);
    EXPECT_EQ(api.get("").status, 200) << c.what;
    const Answer imports = api.get("/imports");
    for (const Json& record : imports.body["items"]) {
      // The chunk's bytes were never proved on disk: its offset never moved.
      EXPECT_EQ(record["received_bytes"], 0) << c.what;
    }
  }
}

TEST(LocalService, SweepsAtStartWhatNoRecordRefersTo) {
  TempDir data;
  const fs::path root = data.path() / "d";
  const std::vector<std::string> args = fast({"--data", root.string()});
  std::string database, import;
  {
    LocalService first(args);
    REQUIRE_STARTED(first);
    LocalApi api(first);
    database = new_database(api, "shop");
    const std::string dump = sample_dump(20);
    Answer created = api.post("/imports", import_body("books", dump), key("create"));
    import = created.body["id"];
    ASSERT_EQ(api.put_chunk(import, 0, dump.substr(0, 100)).status, 200);
    EXPECT_EQ(first.stop(), 0);
  }
  // What crashes and power losses leave: a database file and its journal
  // whose creation the catalogue lost, a package of no database, a staged
  // file of no import, a dump that was being loaded, SQLite's temporary
  // file; and a file of no name of the service's, which is not its to remove.
  const std::string lost = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const auto put = [](const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
  };
  put(root / "databases" / (lost + ".sqlite"), 8192);
  put(root / "databases" / (lost + ".sqlite-journal"), 512);
  put(root / "databases" / (lost + ".package"), 100);
  put(root / "databases" / (database + ".loading"), 1000);
  put(root / "uploads" / (lost + ".part"), 300);
  put(root / "tmp" / "etilqs_0123456789", 88);
  put(root / "databases" / "notes.txt", 5);

  const fs::path err = data.path() / "stderr";
  LocalService again(args, {}, std::nullopt, err.string());
  REQUIRE_STARTED(again);
  EXPECT_EQ(lines_of(err),
            std::vector<std::string>{
                "astrovane-local: removed what no record refers to: 6 files (1 staged upload, 1 "
                "dump being loaded, 3 database files, 1 temporary file), 10192 bytes"});
  std::vector<std::string> left;
  for (const char* folder : {"databases", "uploads", "tmp"}) {
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      left.push_back(std::string(folder) + "/" + entry.path().filename().string());
    }
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"databases/" + database + ".sqlite",
                                            "databases/notes.txt", "uploads/" + import + ".part"}));
  // What the records refer to works as before.
  LocalApi api(again);
  EXPECT_EQ(api.get("/databases/" + database).body["status"], "active");
  EXPECT_EQ(api.get("/imports/" + import).body["received_bytes"], 100);
}

TEST(LocalService, LeavesNoFileOfAnImportThatEndedAroundAKill) {
  // A kill at the moment its end is committed, before its files go.
  struct Case {
    const char* moment;
    const char* ends;  // "cancel": cancelled by a request; "complete": verified in the background
    const char* status;
  } cases[] = {
      {"cancel-committed", "cancel", "cancelled"},
      {"verify-committed", "complete", "verified"},
  };
  for (const auto& c : cases) {
    TempDir data;
    const fs::path root = data.path() / "d";
    const std::vector<std::string> args = fast({"--data", root.string()});
    const std::string dump = sample_dump(20);
    std::string import;
    {
      std::vector<std::string> killed = args;
      killed.insert(killed.end(), {"--fault-exit-at", c.moment});
      LocalService service(killed);
      REQUIRE_STARTED(service);
      LocalApi api(service);
      Answer created = api.post("/imports", import_body("books", dump), key("create"));
      import = created.body["id"];
      ASSERT_EQ(api.put_chunk(import, 0, dump).status, 200);
      const std::string path = "/imports/" + import + "/" + c.ends;
      const Json body =
          std::string(c.ends) == "cancel" ? Json{{"confirm_name", "books"}} : Json::object();
      api.post(path, body, key(c.ends));
      EXPECT_EQ(service.wait_for_exit(10s), 137) << c.moment;
    }
    const fs::path staged = root / "uploads" / (import + ".part");
    EXPECT_TRUE(fs::exists(staged)) << c.moment << ": the kill came too late to show anything";

    const fs::path err = data.path() / "stderr";
    LocalService again(args, {}, std::nullopt, err.string());
    REQUIRE_STARTED(again);
    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u) << c.moment;
    EXPECT_NE(lines[0].find("1 staged upload"), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(staged)) << c.moment;
    EXPECT_EQ(LocalApi(again).get("/imports/" + import).body["status"], c.status) << c.moment;
  }
}

TEST(LocalService, RemovesADumpBeingLoadedOnCancelAfterARestart) {
  TempDir data;
  const fs::path root = data.path() / "d";
  const std::vector<std::string> args = fast({"--data", root.string()});
  std::string id;
  std::string database;
  const auto loading = [](const Json& r) { return r.value("phase", "") == "loading"; };
  {
    LocalService service(args);
    REQUIRE_STARTED(service);
    LocalApi api(service);
    Answer created = api.post("/imports", import_body("slow", kSlowDump), key("create"));
    id = created.body["id"];
    database = created.body["database_id"];
    ASSERT_EQ(api.upload(id, kSlowDump, 1 << 20).status, 200);
    ASSERT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done")).status, 200);
    ASSERT_EQ(api.wait_for("/imports/" + id, loading).body["phase"], "loading");
    ASSERT_TRUE(
        eventually([&] { return fs::exists(root / "databases" / (database + ".loading")); }));
    service.kill_now();
  }
  const fs::path err = data.path() / "stderr";
  LocalService again(args, {}, std::nullopt, err.string());
  REQUIRE_STARTED(again);
  const auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("1 dump being loaded"), std::string::npos) << lines[0];

  // Verified again from the start, it is loading once more when it is cancelled.
  LocalApi api(again);
  ASSERT_EQ(api.wait_for("/imports/" + id, loading).body["phase"], "loading");
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "databases" / (database + ".loading")); }));
  ASSERT_EQ(
      api.post("/imports/" + id + "/cancel", {{"confirm_name", "slow"}}, key("cancel")).status,
      200);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(root / "databases"); }));
  EXPECT_TRUE(fs::is_empty(root / "uploads"));
}

}  // namespace
}  // namespace astrovane::test
