// The built client against a loopback import service whose answer to one
// chunk is lost: the run must stop and say so, and a second run must pick up
// at the service's committed offset and finish with the file's exact bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "support/import_api.hpp"
#include "support/import_files.hpp"
#include "support/import_service.hpp"
#include "support/process.hpp"

namespace astrovane {
namespace {

using test::Recorded;

constexpr const char* kId = test::ImportService::kId;
constexpr const char* kKey = "orders-import-0001";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    found.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

TEST(ImportEndToEnd, LostChunkAnswerIsReportedAndTheNextRunResumes) {
  const std::string content = test::pattern_bytes(5 * 1024 + 7);
  const std::string total = std::to_string(content.size());
  const std::string prefix = std::string("Import ") + kId + ": ";

  // The second run is either the resume command or the same import again.
  const std::vector<std::vector<std::string>> continuations = {
      {"imports", "resume", kId, "FILE"},
      {"db", "import", "FILE", "--name", "orders", "--region", "eu-west-1", "--idempotency-key",
       kKey},
  };
  for (auto continuation : continuations) {
    SCOPED_TRACE(continuation[0]);
    test::LoopbackPeer peer;
    if (!peer.ok()) GTEST_SKIP() << "no loopback socket could be opened";
    test::TempDir dir;
    const std::string file = dir.write("orders.sql", content);
    test::ImportService service(1024);
    service.drop_after_put(2);  // the third chunk is committed, its answer lost
    service.polls_to_verify(0);
    peer.set_handler([&service](const Recorded& r) { return service.handle(r); });

    test::ProcessOptions options;
    options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", test::kTestToken},
                   {"ASTROVANE_WORKSPACE_ID", test::kTestWorkspace}};
    const std::vector<std::string> global = {"--allow-local-http", "--endpoint", peer.origin(),
                                             "--json"};
    auto args = global;
    for (const char* a : {"db", "import", "FILE", "--name", "orders", "--region", "eu-west-1",
                          "--idempotency-key", kKey}) {
      args.push_back(a == std::string("FILE") ? file : a);
    }

    const auto first = test::run_process(test::astrovane_binary(), args, options);
    EXPECT_EQ(first.status, 1);
    const Json failure = parse_json(first.out);
    EXPECT_EQ(failure, Json::parse(std::string(R"({"ok":false,"error":{)") +
                                   R"("code":"KVD_CLI_UPLOAD_INTERRUPTED","import_id":")" + kId +
                                   R"(","message":"Upload response was lost. Re-run the same )"
                                   R"(import or use imports resume; the committed offset is )"
                                   R"(retained","mutation_may_have_succeeded":true}})"))
        << first.out;
    EXPECT_EQ(lines(first.err),
              (std::vector<std::string>{prefix + "resuming at 0/" + total + " bytes",
                                        prefix + "1024/" + total + " bytes uploaded",
                                        prefix + "2048/" + total + " bytes uploaded"}));
    EXPECT_EQ(service.assembled(), content.substr(0, 3072));

    args = global;
    for (auto& a : continuation) args.push_back(a == "FILE" ? file : a);
    const auto second = test::run_process(test::astrovane_binary(), args, options);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    const Json result = parse_json(second.out);
    EXPECT_EQ(result.value("ok", false), true);
    EXPECT_EQ(result["result"]["database_status"], "verified");
    const auto progress = lines(second.err);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), prefix + "resuming at 3072/" + total + " bytes");
    EXPECT_EQ(progress.back(), prefix + "verified");

    // Nothing lost, nothing sent twice past the committed offset.
    EXPECT_EQ(sha256_hex(service.assembled()), sha256_hex(content));
    EXPECT_EQ(service.refused_chunks(), 0);
    EXPECT_EQ(service.completions(), 1);
    for (const auto* text : {&first.out, &first.err, &second.out, &second.err}) {
      EXPECT_EQ(text->find(test::kTestToken), std::string::npos);
    }
  }
}

// A path is taken as typed: a directory whose name is not UTF-8 (Latin-1
// here) is no obstacle, and a file name that is not UTF-8 gets the upload
// source's own failure before anything is sent.
TEST(ImportEndToEnd, PathIsTakenAsBytesAndOnlyItsFileNameJudged) {
  const struct {
    const char* directory;
    const char* file;
    bool imports;
  } cases[] = {
      {"d\xe9p\xf4t", "orders.sql", true},
      {"exports", "orders\xe9.sql", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A replaced client (the Windows one under wine) gets its arguments
    // converted to UTF-16 on the way, which turns these bytes into valid
    // text; its own tests cover a file name that is not valid UTF-16.
    if (!c.imports && test::client_replaced()) continue;
    test::LoopbackPeer peer;
    if (!peer.ok()) GTEST_SKIP() << "no loopback socket could be opened";
    test::TempDir dir;
    std::filesystem::create_directory(dir.path() / c.directory);
    const std::string file = dir.write(std::string(c.directory) + "/" + c.file, "select 1;");
    test::ImportService service(1024);
    peer.set_handler([&service](const Recorded& r) { return service.handle(r); });

    test::ProcessOptions options;
    options.env = {{"ASTROVANE_MANAGEMENT_TOKEN", test::kTestToken},
                   {"ASTROVANE_WORKSPACE_ID", test::kTestWorkspace}};
    const auto run = test::run_process(
        test::astrovane_binary(),
        {"--allow-local-http", "--endpoint", peer.origin(), "--json", "db", "import", file,
         "--name", "orders", "--region", "eu-west-1", "--idempotency-key", kKey, "--no-wait"},
        options);
    if (c.imports) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(service.assembled(), "select 1;");
      ASSERT_FALSE(peer.requests().empty());
      EXPECT_EQ(parse_json(peer.requests().front().body)["source_filename"], "orders.sql");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(parse_json(run.out)["error"]["message"],
                "Use a .sql or .kvd file with a bounded UTF-8 filename");
      EXPECT_TRUE(peer.requests().empty());
    }
  }
}

}  // namespace
}  // namespace astrovane
