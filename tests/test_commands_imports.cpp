/*
 * Drives the import commands against a scripted peer: run_command for list, status, activate,
 * cancel and resume, and import_file for a new import. Simple cases queue their replies one by
 * one, while upload cases route requests to a test::ImportService, whose assembled() is then
 * compared with the file. Two facts are followed through the failures: whether a change may have
 * reached the server, and whether the error carries the import ID. For an import or a resume, the
 * ID is attached once a record with a usable ID has arrived, not before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/import_source.hpp"
#include "core/sha256.hpp"
#include "support/import_api.hpp"
#include "support/import_files.hpp"
#include "support/import_service.hpp"

namespace astrovane {
namespace {

using test::Recorded;
using test::Reply;

constexpr const char* kId = test::ImportService::kId;
// A key the client accepts; the tests use "k" and "short" as keys it refuses.
constexpr const char* kKey = "operator-key-0001";
constexpr const char* kMissingId =
    "Import response omitted its identifier; reconcile the saved creation key";

// GoogleTest builds a new fixture for each test, so queued replies, recorded requests and files
// never carry over from one test to another.
class ImportCommands : public test::ImportApiTest {
 protected:
  // Gives a complete set of valid options, so a test changes only the fields it is about. With
  // no_wait set, the import returns after the upload; a test of the wait has to clear it.
  ImportOptions options(const std::string& file) {
    ImportOptions o;
    o.file = file;
    o.name = "orders";
    o.region = "eu-west-1";
    o.idempotency_key = kKey;
    o.no_wait = true;
    return o;
  }

  test::TempDir dir;
};

TEST_F(ImportCommands, ListAndStatusAreGetsWithoutBodyOrKey) {
  peer.push(Reply::json(200, R"({"imports":[]})"));
  peer.push(Reply::json(200, R"({"id":"x"})"));
  ASSERT_TRUE(run_command(*api, ImportCommand{ImportCommand::List{}}));
  // The ID is typed in upper case without hyphens here, and the request target must still come out
  // as kId.
  ASSERT_TRUE(run_command(*api, ImportCommand{ImportCommand::Status{
                                    *Uuid::parse("0F8E3A5261C44C5E9C557B0B5D1E2A10")}}));
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // List{} sets no paging, so this pins the defaults, which are sent explicitly: page 1 with 25
  // entries.
  EXPECT_EQ(requests[0].target, path("/imports?page=1&page_size=25"));
  EXPECT_EQ(requests[1].target, path(std::string("/imports/") + kId));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("Idempotency-Key"));
  }
}

TEST_F(ImportCommands, ActivateAndCancelSendTheConfirmationUnderTheKey) {
  // 120 characters is the longest accepted name; the next test shows that 121 is refused.
  const std::string name120(120, 'n');
  ImportCommand::Activate activate;
  activate.id = *Uuid::parse(kId);
  activate.confirm_name = name120;
  activate.idempotency_key = kKey;
  ImportCommand::Cancel cancel;
  // Cancel and Activate share the base Confirmed, so one assignment copies the ID, name and key,
  // and both requests start from the same values.
  static_cast<ImportCommand::Confirmed&>(cancel) = activate;
  peer.push(Reply::json(200, R"({"status":"activating"})"));
  peer.push(Reply::json(200, R"({"status":"cancelled"})"));
  EXPECT_EQ(run_command(*api, ImportCommand{activate}).value(), Json({{"status", "activating"}}));
  EXPECT_EQ(run_command(*api, ImportCommand{cancel}).value(), Json({{"status", "cancelled"}}));

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, path(std::string("/imports/") + kId + "/activate"));
  EXPECT_EQ(requests[1].target, path(std::string("/imports/") + kId + "/cancel"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    // Only the name travels in the body; the ID is part of the path and the key goes into a
    // header.
    EXPECT_EQ(r.body, R"({"confirm_name":")" + name120 + R"("})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Idempotency-Key"), kKey);
  }
}

TEST_F(ImportCommands, ConfirmedValuesAreCheckedBeforeAnyRequest) {
  // Each row breaks one value and keeps the other valid, so a refusal can have only one cause: a
  // name one character too long, an empty name, a control character, or a key that is too short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(121, 'n'), kKey},
      {"", kKey},
      {"orders\n", kKey},
      {"orders", "short"},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name + " / " + key);
    ImportCommand::Cancel cancel;
    cancel.id = *Uuid::parse(kId);
    cancel.confirm_name = name;
    cancel.idempotency_key = key;
    const auto result = run_command(*api, ImportCommand{cancel});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::Argument);
  }
  // Checked once after the loop, which covers every row: a single request from any of them would
  // leave an entry here.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ImportCommands, FailuresOfPlainCommandsCarryNoImportId) {
  ImportCommand::Activate activate;
  activate.id = *Uuid::parse(kId);
  activate.confirm_name = "orders";
  activate.idempotency_key = kKey;
  // Status and activate are given an ID by the caller, yet their errors do not repeat it. Filling
  // import_id for every command would break this; it is meant for import and resume, where the
  // tests below expect it.
  for (const ImportCommand& command :
       {ImportCommand{ImportCommand::Status{*Uuid::parse(kId)}}, ImportCommand{activate},
        ImportCommand{ImportCommand::List{}}}) {
    peer.push(Reply::json(404, "{}"));
    const auto result = run_command(*api, command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::NotFound);
    EXPECT_FALSE(result.error().import_id);
  }
}

TEST_F(ImportCommands, ImportChecksValuesThenTheFileBeforeSending) {
  const std::string good = dir.write("orders.sql", "select 1;");
  struct Case {
    const char* label;
    std::string file, name, region, key;
    std::string message;
  };
  // Each of the first four rows repairs the value the row before it was refused for and leaves the
  // later ones wrong. The message therefore shows which check runs first: name, region, key, then
  // file.
  const std::vector<Case> cases = {
      {"name first", "/nonexistent/x.db", "O", "bad region", "k", "Database names"},
      {"then region", "/nonexistent/x.db", "orders", "Bad Region", "k", "Invalid region"},
      {"then key", "/nonexistent/x.db", "orders", "eu-west-1", "k", "Idempotency-Key"},
      {"then file", "/nonexistent/x.db", "orders", "eu-west-1", kKey, "Only .sql"},
      {"engine", good, "orders", "eu-west-1", kKey, "Selected engine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ImportOptions o = options(c.file);
    o.name = c.name;
    o.region = c.region;
    o.idempotency_key = c.key;
    // The engine is set in every row but decides only the last. There everything else is valid,
    // and a .sql dump, which counts as libsql, conflicts with the selected engine.
    o.engine = Engine::ZaridIviz;
    const auto result = import_file(*api, o);
    ASSERT_FALSE(result);
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the expected words.
    EXPECT_EQ(std::string(result.error().message).rfind(c.message, 0), 0u)
        << result.error().message;
    EXPECT_FALSE(result.error().import_id);
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ImportCommands, ImportDeclaresTheFileFactsAndUploads) {
  const std::string bytes = test::package(R"({"engine":"zarid-iviz"})", "rows");
  const std::string file = dir.write("orders.kvd", bytes);
  test::ImportService service(8);
  // The handler keeps a reference to the local service, so the service must stay alive for as long
  // as requests are made.
  peer.set_handler([&service](const Recorded& r) { return service.handle(r); });

  const auto result = import_file(*api, options(file));
  ASSERT_TRUE(result) << result.error().message;
  // With no_wait set, the command returns the record as it stands after the upload instead of
  // polling until verification ends.
  EXPECT_EQ(result->at("status"), "verifying");
  EXPECT_EQ(service.assembled(), bytes);

  const Recorded create = peer.requests().front();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, path("/imports"));
  EXPECT_EQ(create.header("Idempotency-Key"), kKey);
  // The body is compared as text, so member order and the lack of spaces matter as well as the
  // values. The options select no engine; zarid-iviz comes from the package header, and the size
  // and digest come from the inspected file.
  EXPECT_EQ(create.body, R"({"engine":"zarid-iviz","expected_bytes":)" +
                             std::to_string(bytes.size()) +
                             R"(,"format":"astrovane-package","name":"orders",)"
                             R"("region_id":"eu-west-1","sha256":")" +
                             sha256_hex(bytes) + R"(","source_filename":"orders.kvd"})");
}

TEST_F(ImportCommands, CreatedImportWithoutUsableIdMayStillExist) {
  const std::string file = dir.write("orders.sql", "select 1;");
  // The three bodies cover an ID that is missing, one that is not a string and one that is a
  // string but not a UUID.
  for (const char* body : {"{}", R"({"id":7})", R"({"id":"import-7"})"}) {
    SCOPED_TRACE(body);
    peer.push(Reply::json(201, body));
    const auto result = import_file(*api, options(file));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::BadResponse);
    EXPECT_EQ(std::string(result.error().message), kMissingId);
    // The 201 answer says that something was created, so the error must warn of it. Without an ID,
    // the creation key is the only handle left, and the message points to it.
    EXPECT_TRUE(result.error().mutation_may_have_succeeded);
    EXPECT_FALSE(result.error().import_id);
  }
}

TEST_F(ImportCommands, FailuresAfterTheIdIsKnownCarryIt) {
  const std::string file = dir.write("orders.sql", "select 1;");
  // A record for another file, then a verification that never ends in time.
  peer.push(Reply::json(201, Json{{"id", kId},
                                  {"expected_bytes", 9},
                                  {"sha256", "0"},
                                  {"engine", "libsql"},
                                  {"format", "sql-dump"}}
                                 .dump()));
  ImportOptions o = options(file);
  // "select 1;" is nine bytes long and a libsql dump, so the record agrees with the file in
  // everything but sha256. The digest alone must cause the refusal.
  auto mismatch = import_file(*api, o);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, Code::Argument);
  EXPECT_EQ(mismatch.error().import_id, Uuid::parse(kId));

  test::ImportService service(4);
  peer.set_handler([&service](const Recorded& r) { return service.handle(r); });
  // Clearing no_wait makes the command poll after the upload, and the short timeout then ends that
  // wait.
  o.no_wait = false;
  o.timeout_seconds = 2;
  auto timeout = import_file(*api, o);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().code, Code::WaitTimeout);
  EXPECT_EQ(timeout.error().import_id, Uuid::parse(kId));
  // Only the wait for verification ran out, after the upload had finished, so no change is in
  // doubt.
  EXPECT_FALSE(timeout.error().mutation_may_have_succeeded);
}

TEST_F(ImportCommands, ResumeFetchesTheImportAndContinues) {
  const std::string bytes = "0123456789";
  const std::string file = dir.write("orders.sql", bytes);
  test::ImportService service(4);
  // The import is created directly on the service, not through a command, so that resume finds an
  // existing record that matches the file's size and digest.
  service.create({{"expected_bytes", bytes.size()},
                  {"sha256", sha256_hex(bytes)},
                  {"engine", "libsql"},
                  {"format", "sql-dump"}});
  service.drop_after_put(1);
  peer.set_handler([&service](const Recorded& r) { return service.handle(r); });

  ImportCommand::Resume resume;
  resume.id = *Uuid::parse(kId);
  resume.file = file;
  resume.no_wait = true;
  const auto lost = run_command(*api, ImportCommand{resume});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, Code::UploadInterrupted);
  // The connection was lost during an upload request, so the client cannot tell whether the
  // service kept that chunk.
  EXPECT_TRUE(lost.error().mutation_may_have_succeeded);
  EXPECT_EQ(lost.error().import_id, resume.id);

  // The same command is simply run again. It fetches the import anew and goes on from what the
  // service already holds; a chunk sent for the wrong position would show up in refused_chunks.
  const auto done = run_command(*api, ImportCommand{resume});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(service.assembled(), bytes);
  EXPECT_EQ(service.refused_chunks(), 0);
  // The first request of the first run is the fetch of the record, so resume never starts by
  // creating an import.
  EXPECT_EQ(peer.requests().front().target, path(std::string("/imports/") + kId));
}

TEST_F(ImportCommands, ResumeFailuresAndWhatCarriesTheId) {
  const std::string zarid = dir.write("z.kvd", test::package(R"({"engine":"zarid-iviz"})"));
  ImportCommand::Resume resume;
  resume.id = *Uuid::parse(kId);
  resume.file = zarid;

  // Unknown import: the service's answer, without an identifier.
  peer.push(Reply::json(404, "{}"));
  auto unknown = run_command(*api, ImportCommand{resume});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, Code::NotFound);
  // The caller supplied this ID, but no record has confirmed that the import exists, so the error
  // leaves it out.
  EXPECT_FALSE(unknown.error().import_id);

  // A fetched record without an id: nothing was created by this command.
  peer.push(Reply::json(200, "{}"));
  auto no_id = run_command(*api, ImportCommand{resume});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(std::string(no_id.error().message), kMissingId);
  EXPECT_FALSE(no_id.error().mutation_may_have_succeeded);

  // No engine is selected: the package passes inspection and the record refuses it.
  Json record = {{"id", kId},          {"expected_bytes", 0},           {"sha256", ""},
                 {"engine", "libsql"}, {"format", "astrovane-package"}, {"status", "failed"}};
  auto inspected = source(zarid, std::nullopt);
  ASSERT_TRUE(inspected);
  // Size and digest are copied from an inspection of the same file, which leaves the engine as the
  // only difference: libsql in the record, zarid-iviz in the package.
  record["expected_bytes"] = inspected->expected_bytes;
  record["sha256"] = inspected->sha256;
  peer.push(Reply::json(200, record.dump()));
  auto wrong_engine = run_command(*api, ImportCommand{resume});
  ASSERT_FALSE(wrong_engine);
  EXPECT_EQ(wrong_engine.error().code, Code::Argument);
  EXPECT_EQ(wrong_engine.error().import_id, resume.id);

  // A failed import sends no chunk and fails the wait.
  record["engine"] = "zarid-iviz";
  // With the engine corrected the record matches the file, so the command now gets past the
  // comparison and reaches the failed status.
  peer.push(Reply::json(200, record.dump()));
  const std::size_t before = peer.requests().size();
  auto failed = run_command(*api, ImportCommand{resume});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::ImportFailed);
  EXPECT_EQ(failed.error().import_id, resume.id);
  // The one additional request is the fetch itself; the failed status is taken from that record
  // without another poll.
  EXPECT_EQ(peer.requests().size(), before + 1);

  // A file that cannot be inspected stops before the fetch.
  resume.file = dir.write("x.db", "x");
  ASSERT_FALSE(run_command(*api, ImportCommand{resume}));
  EXPECT_EQ(peer.requests().size(), before + 1);
}

}  // namespace
}  // namespace astrovane
