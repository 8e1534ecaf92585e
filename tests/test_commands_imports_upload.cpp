/*
 * Drives the chunked import upload and the wait for verification against a scripted HTTP peer,
 * then checks the requests sent, the progress text and the failures returned. An upload test
 * writes a file, inspects it into a Source, pairs it with an import record and passes both to
 * upload_import; the peer answers from a queue of replies or from a handler. Requests and progress
 * text accumulate through a test, so tests that loop count from an earlier size or expect the
 * output of the runs added together. The wait is checked through the sleeps that the fixture's
 * clock records.
 */
#include <gtest/gtest.h>
#include <unistd.h>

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

constexpr const char* kId = "0f8e3a52-61c4-4c5e-9c55-7b0b5d1e2a10";
const std::string kImport = std::string("/imports/") + kId;

class Upload : public test::ImportApiTest {
 protected:
  // Inspects a fresh dump holding `content`.
  Source inspect(const std::string& content) {
    // The fixed name matters: FileTruncatedAfterInspectionStopsBeforeTheShortChunk truncates
    // dump.sql in dir by that name.
    auto inspected = source(dir.write("dump.sql", content), std::nullopt);
    // An ASSERT cannot stand here, because it returns void and this helper returns a value.
    EXPECT_TRUE(inspected) << inspected.error().message;
    return std::move(*inspected);
  }

  // A record that matches `file`, still uploading.
  static Json record_for(const Source& file, Json received, Json chunk_max) {
    // The offset and the bound are taken as Json so that a test can put text in them. The members
    // copied from the Source have to agree with it, or upload_import refuses the record.
    return Json{{"id", kId},
                {"expected_bytes", file.expected_bytes},
                {"sha256", file.sha256},
                {"engine", file.engine},
                {"format", file.format},
                {"status", "uploading"},
                {"received_bytes", std::move(received)},
                {"chunk_max_bytes", std::move(chunk_max)}};
  }

  // Acknowledges every chunk with the offset it reaches; completes with `done`.
  void acknowledge_everything(const Json& done) {
    // Captured by value, since the handler runs after this helper has returned.
    peer.set_handler([done](const Recorded& request) {
      if (request.method == "PUT") {
        // A chunk of 2 bytes at offset 8 is acknowledged as 10, the exact value upload_import
        // needs before it goes on.
        const auto reached = std::stoull(request.header("X-Astrovane-Upload-Offset")) +
                             std::stoull(request.header("X-Astrovane-Chunk-Bytes"));
        return Reply::json(200, Json{{"received_bytes", reached}}.dump());
      }
      return Reply::json(200, done.dump());
    });
  }

  std::vector<Recorded> puts() const {
    std::vector<Recorded> found;
    for (auto& r : peer.requests()) {
      if (r.method == "PUT") found.push_back(r);
    }
    return found;
  }

  // Expected even for an upload that starts from nothing, where it reads "resuming at 0/10 bytes".
  static std::string resuming(std::uint64_t offset, std::uint64_t total) {
    return "Import " + std::string(kId) + ": resuming at " + std::to_string(offset) + "/" +
           std::to_string(total) + " bytes\n";
  }
  static std::string uploaded(std::uint64_t offset, std::uint64_t total) {
    return "Import " + std::string(kId) + ": " + std::to_string(offset) + "/" +
           std::to_string(total) + " bytes uploaded\n";
  }

  // Has to outlive the upload, because upload_import reads the file again after the inspection.
  test::TempDir dir;
};

TEST_F(Upload, SendsTenBytesInFourByteChunksThenCompletes) {
  const std::string content = "0123456789";
  Source file = inspect(content);
  const Json done = {{"id", kId}, {"status", "verifying"}};
  // Replies are used up in order: three acknowledgements for the chunks of 4, 4 and 2 bytes, then
  // the answer to the completion.
  peer.push(Reply::json(200, R"({"received_bytes":4})"));
  peer.push(Reply::json(200, R"({"received_bytes":8})"));
  peer.push(Reply::json(200, R"({"received_bytes":10})"));
  peer.push(Reply::json(200, done.dump()));

  const auto result = upload_import(*api, record_for(file, 0, 4), file, /*no_wait=*/true, 300);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, done);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Offset and length of the chunks; the last is cut to the 2 bytes that remain.
  const std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, 4}, {4, 4}, {8, 2}};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    const Recorded& put = requests[i];
    const std::string chunk = content.substr(ranges[i].first, ranges[i].second);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, path(kImport + "/upload"));
    EXPECT_EQ(put.body, chunk);
    EXPECT_EQ(put.header("Content-Length"), std::to_string(chunk.size()));
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.header("X-Astrovane-Upload-Offset"), std::to_string(ranges[i].first));
    EXPECT_EQ(put.header("X-Astrovane-Chunk-Bytes"), std::to_string(chunk.size()));
    EXPECT_EQ(put.header("X-Astrovane-Chunk-Sha256"), sha256_hex(chunk));
    EXPECT_EQ(put.header("Authorization"), std::string("Bearer ") + test::kTestToken);
    // A chunk goes without a key and is not repeated when its answer is lost, unlike the
    // completion below.
    EXPECT_FALSE(put.has_header("Idempotency-Key"));
    // Under HTTP an Expect header can hold the body back until an interim answer arrives.
    EXPECT_FALSE(put.has_header("Expect"));
  }
  const Recorded& complete = requests[3];
  EXPECT_EQ(complete.method, "POST");
  EXPECT_EQ(complete.target, path(kImport + "/complete"));
  EXPECT_EQ(complete.body, "{}");
  // The key is built from the import ID and the file's digest alone, so a later run for the same
  // file arrives at the same one.
  EXPECT_EQ(complete.header("Idempotency-Key"),
            sha256_hex(std::string("complete:") + kId + ":" + file.sha256));

  // A tenth of this file is 1 byte, so each chunk passes a new tenth and earns its line.
  EXPECT_EQ(progress.str(), resuming(0, 10) + uploaded(4, 10) + uploaded(8, 10) + uploaded(10, 10));
}

TEST_F(Upload, PrintsOneLinePerTenth) {
  Source file = inspect(test::pattern_bytes(100));
  acknowledge_everything({{"id", kId}});
  ASSERT_TRUE(upload_import(*api, record_for(file, 0, 4), file, true, 300));
  std::string expected = resuming(0, 100);
  // Offsets grow by 4, and a line appears at the first one to reach the next multiple of 10: 12
  // passes 10, 20 meets 20, 32 passes 30. The marks are fixed tenths of the file; counting 10
  // bytes on from the last printed offset would give 24 after 12, not 20.
  for (int offset : {12, 20, 32, 40, 52, 60, 72, 80, 92, 100}) expected += uploaded(offset, 100);
  EXPECT_EQ(progress.str(), expected);
  EXPECT_EQ(puts().size(), 25u);
}

TEST_F(Upload, ResumesAtTheCommittedOffset) {
  const std::string content = "0123456789";
  Source file = inspect(content);
  acknowledge_everything({{"id", kId}});
  // Bytes 6 to 9 remain, fewer than the bound of 8, so a single short chunk finishes the file.
  ASSERT_TRUE(upload_import(*api, record_for(file, 6, 8), file, true, 300));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Astrovane-Upload-Offset"), "6");
  EXPECT_EQ(sent[0].body, "6789");
  EXPECT_EQ(progress.str(), resuming(6, 10) + uploaded(10, 10));
}

TEST_F(Upload, NothingLeftToSendStillCompletesUnderTheSameKey) {
  const std::string content = "0123456789";
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    // Writing and inspecting the file afresh shows that the key does not hang on state kept from
    // the first run.
    Source file = inspect(content);
    acknowledge_everything({{"id", kId}});
    // An offset equal to the file size is valid and means that no chunk is due.
    ASSERT_TRUE(upload_import(*api, record_for(file, 10, 4), file, true, 300));
    keys.push_back(peer.requests().back().header("Idempotency-Key"));
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);  // one complete request per run, no chunk
  for (const auto& r : requests) EXPECT_EQ(r.target, path(kImport + "/complete"));
  EXPECT_EQ(keys[0], keys[1]);
  // A SHA-256 digest in hexadecimal has 64 digits.
  EXPECT_EQ(keys[0].size(), 64u);
  EXPECT_EQ(progress.str(), resuming(10, 10) + resuming(10, 10));
}

TEST_F(Upload, RecordMustNameTheImportAndMatchTheFile) {
  Source file = inspect("0123456789");
  const Json good = record_for(file, 0, 4);
  // The same digest value in other letters: the comparison is of text, so capitals count as a
  // mismatch.
  std::string upper = file.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* label;
    const char* member;
    Json value;  // null removes the member
    Code code;
  };
  // A fault in the identifier is blamed on the response, while a difference from the file is
  // blamed on the argument. The value 10.0 equals the size in number, so its refusal shows that
  // the JSON type is checked as well.
  const std::vector<Case> cases = {
      {"id missing", "id", nullptr, Code::BadResponse},
      {"id a number", "id", 7, Code::BadResponse},
      {"id not a UUID", "id", "import-7", Code::BadResponse},
      {"size differs", "expected_bytes", 11, Code::Argument},
      {"size as text", "expected_bytes", "10", Code::Argument},
      {"size fractional", "expected_bytes", 10.0, Code::Argument},
      {"size missing", "expected_bytes", nullptr, Code::Argument},
      {"digest in capitals", "sha256", upper, Code::Argument},
      {"engine differs", "engine", "zarid-iviz", Code::Argument},
      {"format differs", "format", "astrovane-package", Code::Argument},
      {"format missing", "format", nullptr, Code::Argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case spoils one member of a fresh copy, so the failure can come from that member alone.
    Json record = good;
    if (c.value.is_null()) {
      record.erase(c.member);
    } else {
      record[c.member] = c.value;
    }
    const auto result = upload_import(*api, record, file, true, 300);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(std::string(result.error().message),
              c.code == Code::BadResponse
                  ? "Import response omitted its identifier; reconcile the saved creation key"
                  : "The selected file does not match this import's immutable size, checksum, "
                    "engine and format");
    // The checks run before a request is sent, so nothing can have changed on the server.
    EXPECT_FALSE(result.error().mutation_may_have_succeeded);
  }
  // Holds for the cases together: the record is refused before even the resuming line is printed.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(progress.str(), "");
}

TEST_F(Upload, CommittedOffsetAndChunkBoundAreChecked) {
  Source file = inspect("0123456789");
  constexpr const char* kOffset = "Invalid committed upload offset";
  constexpr const char* kBound = "Invalid upload chunk bound";
  struct Case {
    const char* member;
    Json value;  // null removes the member
    const char* message;
  };
  // The file has 10 bytes, so an offset of 11 lies past its end. For the bound, 0 is too small and
  // 4194305 is one more than the largest value accepted, which is tried below. The literals 4.0
  // and 1e1 are whole numbers stored as floating point, and are refused for their type.
  const std::vector<Case> cases = {
      {"received_bytes", 11, kOffset},      {"received_bytes", -1, kOffset},
      {"received_bytes", 4.0, kOffset},     {"received_bytes", "4", kOffset},
      {"received_bytes", nullptr, kOffset}, {"chunk_max_bytes", 0, kBound},
      {"chunk_max_bytes", 4194305, kBound}, {"chunk_max_bytes", 4.0, kBound},
      {"chunk_max_bytes", 1e1, kBound},     {"chunk_max_bytes", nullptr, kBound},
  };
  for (const auto& c : cases) {
    // Several cases share a member, so the trace needs the value to tell them apart.
    SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
    Json record = record_for(file, 0, 4);
    if (c.value.is_null()) {
      record.erase(c.member);
    } else {
      record[c.member] = c.value;
    }
    const auto result = upload_import(*api, record, file, true, 300);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::BadResponse);
    EXPECT_EQ(std::string(result.error().message), c.message);
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(progress.str(), "");

  // The largest bound accepted sends the whole file at once.
  acknowledge_everything({{"id", kId}});
  ASSERT_TRUE(upload_import(*api, record_for(file, 0, 4194304), file, true, 300));
  ASSERT_EQ(puts().size(), 1u);
  EXPECT_EQ(puts()[0].body, "0123456789");
}

TEST_F(Upload, AcknowledgementMustConfirmExactlyTheSentRange) {
  // The chunk covers bytes 0 to 3, so the one right answer is the integer 4. The list tries one
  // too few, one too many, 4 as text, 4 as floating point, and null, which stands for an answer
  // without the member.
  for (const Json& received : {Json(3), Json(5), Json("4"), Json(4.0), Json()}) {
    SCOPED_TRACE(received.dump());
    Source file = inspect("0123456789");
    // The peer keeps the requests of earlier passes, so the check below counts from here.
    const std::size_t before = peer.requests().size();
    Json ack = Json::object();
    if (!received.is_null()) ack["received_bytes"] = received;
    peer.push(Reply::json(200, ack.dump()));
    const auto result = upload_import(*api, record_for(file, 0, 4), file, true, 300);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::BadResponse);
    EXPECT_EQ(std::string(result.error().message),
              "Upload acknowledgement differs from the sent range; inspect imports status");
    EXPECT_EQ(peer.requests().size(), before + 1);  // no second chunk
  }
}

TEST_F(Upload, FailedChunkExchangesAreReportedNotRetried) {
  struct Case {
    const char* label;
    Reply reply;
    Code code;
    std::optional<std::uint16_t> status;
    bool mutation;
  };
  // The last column says whether the chunk may have been stored all the same. A lost answer, a 503
  // or an unusable 200 leaves that open, while a 409 is a definite refusal. The unusable 200 is
  // reported without a status, since the fault is in the body.
  const std::vector<Case> cases = {
      {"no answer", Reply::drop(), Code::UploadInterrupted, std::nullopt, true},
      {"server error", Reply::json(503, "{}"), Code::Http, 503, true},
      {"conflict", Reply::json(409, "{}"), Code::Conflict, 409, false},
      {"not an object", Reply::json(200, "[]"), Code::BadResponse, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Source file = inspect("0123456789");
    const std::size_t before = peer.requests().size();
    peer.push(c.reply);
    const auto result = upload_import(*api, record_for(file, 0, 4), file, true, 300);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().mutation_may_have_succeeded, c.mutation);
    // One request in total: the failed chunk is not repeated, and neither a further chunk nor the
    // completion follows it.
    EXPECT_EQ(peer.requests().size(), before + 1);
  }
}

// A kept-alive connection that closes unanswered: a chunk is never sent a
// second time (the run fails as for any lost chunk answer), while the
// completion, which carries its key, goes once more on a new connection.
TEST_F(Upload, OnlyTheKeyedCompletionGoesAgainAfterAKeptConnectionClosed) {
  for (const std::string lost : {"PUT", "POST"}) {
    SCOPED_TRACE(lost);
    // Each pass needs its own service, so that the import starts again from offset 0.
    test::ImportService service(4);
    Source file = inspect("0123456789");
    service.create(record_for(file, 0, 4));
    bool dropped = false;
    // Captures this pass's locals by reference; the next pass installs its own handler before it
    // uploads.
    peer.set_handler([&](const Recorded& r) {
      // The second chunk, or the completion, after earlier requests on the connection.
      const bool target =
          r.method == lost && (lost == "POST" || r.header("X-Astrovane-Upload-Offset") == "4");
      // Drops the first match alone, so a repeated completion gets through to the service.
      if (target && !dropped) {
        dropped = true;
        return Reply::drop();
      }
      return service.handle(r);
    });
    const std::size_t before = peer.requests().size();
    const auto result = upload_import(*api, record_for(file, 0, 4), file, true, 300);
    const std::vector<Recorded> all = peer.requests();
    // Cuts off the requests of the earlier pass, so the indexes below start at this upload's first
    // chunk.
    const std::vector<Recorded> sent(all.begin() + static_cast<long>(before), all.end());
    if (lost == "PUT") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, Code::UploadInterrupted);
      ASSERT_EQ(sent.size(), 2u);  // the first chunk, and the second once
      EXPECT_EQ(sent[1].header("X-Astrovane-Upload-Offset"), "4");
    } else {
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_EQ(sent.size(), 5u);  // three chunks, the completion twice
      EXPECT_EQ(sent[3].method, "POST");
      EXPECT_EQ(sent[4].method, "POST");
      EXPECT_EQ(sent[4].header("Idempotency-Key"), sent[3].header("Idempotency-Key"));
      // The remote port identifies the connection. An equal port shows that the completion first
      // went out on the connection the chunks had used; a different one shows that the repeat
      // opened a new connection.
      EXPECT_EQ(sent[3].remote_port, sent[2].remote_port);
      EXPECT_NE(sent[4].remote_port, sent[3].remote_port);
    }
  }
}

TEST_F(Upload, FileTruncatedAfterInspectionStopsBeforeTheShortChunk) {
  test::ImportService service(4);
  Source file = inspect("0123456789");
  service.create(record_for(file, 0, 4));
  peer.set_handler([&service](const Recorded& r) { return service.handle(r); });
  // Leaves 6 of the 10 bytes. The first chunk, bytes 0 to 3, is still whole, but the second needs
  // 4 bytes and finds 2, so the upload stops with one PUT made. The Source still holds the size
  // and digest of the longer file.
  ASSERT_EQ(::truncate((dir.path() / "dump.sql").c_str(), 6), 0);

  const auto result = upload_import(*api, record_for(file, 0, 4), file, true, 300);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::Argument);
  EXPECT_EQ(std::string(result.error().message),
            "Upload file changed or could not be read; retain the import ID");
  EXPECT_EQ(puts().size(), 1u);
  EXPECT_EQ(service.assembled(), "0123");
}

TEST_F(Upload, RecordPastUploadingIsHandedOnUntouched) {
  Source file = inspect("0123456789");
  // The status has to be exactly "uploading" for chunks to be sent; capitals or a missing status
  // count as past that stage.
  for (const Json& status : {Json("verifying"), Json("UPLOADING"), Json()}) {
    SCOPED_TRACE(status.dump());
    // These texts would be refused as offset and bound if they were looked at, so success proves
    // that they were skipped.
    Json record = record_for(file, "not read", "not read");
    if (status.is_null()) {
      record.erase("status");
    } else {
      record["status"] = status;
    }
    const auto result = upload_import(*api, record, file, /*no_wait=*/true, 300);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, record);
  }
  // Without no_wait the record goes straight into the wait.
  Json verified = record_for(file, 10, 4);
  verified["status"] = "verifying";
  verified["phase"] = "done";
  verified["database_status"] = "verified";
  const auto result = upload_import(*api, verified, file, /*no_wait=*/false, 300);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, verified);
  EXPECT_TRUE(peer.requests().empty());
  // The single line comes from the last call; the passes of the loop printed nothing, not even a
  // resuming line.
  EXPECT_EQ(progress.str(), std::string("Import ") + kId + ": done\n");
}

TEST_F(Upload, WaitsForVerificationAfterCompleting) {
  test::ImportService service(4);
  Source file = inspect("0123456789");
  service.create(record_for(file, 0, 4));
  peer.set_handler([&service](const Recorded& r) { return service.handle(r); });

  const auto result = upload_import(*api, record_for(file, 0, 4), file, false, 300);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("database_status"), "verified");
  EXPECT_EQ(service.assembled(), "0123456789");
  const std::string prefix = std::string("Import ") + kId + ": ";
  EXPECT_EQ(progress.str(), resuming(0, 10) + uploaded(4, 10) + uploaded(8, 10) + uploaded(10, 10) +
                                prefix + "checksum\n" + prefix + "verifying schema\n" + prefix +
                                "verified\n");
  // Three phases but two sleeps: the first phase comes with the answer to the completion, and a
  // sleep precedes each of the two polls that bring the others.
  EXPECT_EQ(clock.sleeps,
            (std::vector<Clock::Duration>{std::chrono::seconds(2), std::chrono::seconds(2)}));
}

// Calls wait_for_verification directly with hand-made records, which need hold no more than the
// members a case is about.
class Verification : public test::ImportApiTest {
 protected:
  const Uuid id = *Uuid::parse(kId);
  std::string line(const std::string& phase) {
    return "Import " + std::string(kId) + ": " + phase + "\n";
  }
};

// A database status of "verified" or "ready" wins even over a status of "failed", so that check
// has to come before the one for failure.
TEST_F(Verification, SuccessIsJudgedFirstOnEveryRecord) {
  for (const Json& record : {Json{{"database_status", "verified"}},
                             Json{{"database_status", "ready"}, {"status", "failed"}}}) {
    const auto result = wait_for_verification(*api, id, record, 300);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, record);
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(clock.sleeps.empty());
  // The phase is printed before the record is judged, and a record without one shows as "unknown".
  // The second call prints it again because the last phase is remembered within a call, not
  // between calls.
  EXPECT_EQ(progress.str(), line("unknown") + line("unknown"));
}

TEST_F(Verification, CancelledOrFailedImportEndsTheWait) {
  for (const char* status : {"cancelled", "failed"}) {
    const auto result = wait_for_verification(*api, id, {{"status", status}}, 300);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::ImportFailed);
    EXPECT_EQ(std::string(result.error().message),
              "Import did not verify. Inspect imports status for the bounded failure code; the "
              "target was not activated");
    // The wait knows the ID but does not attach it to the failure.
    EXPECT_FALSE(result.error().import_id);
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Verification, PrintsEachNewPhaseOnceAndPollsEveryTwoSeconds) {
  // Traced from a start with an empty phase, which prints nothing: "checksum" is printed, its
  // repeat is not, and "Verified" with a capital does not end the wait. The number 3 shows as
  // "unknown", and so does the missing phase after it, which adds no second line. The last record
  // prints "schema" and ends the wait.
  const std::vector<Json> polls = {
      {{"phase", "checksum"}},
      {{"phase", "checksum"}, {"database_status", "Verified"}},
      {{"phase", 3}},
      {{"status", "uploading"}},
      {{"phase", "schema"}, {"database_status", "verified"}},
  };
  for (const auto& r : polls) peer.push(Reply::json(200, r.dump()));
  const auto result = wait_for_verification(*api, id, {{"phase", ""}}, 300);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, polls.back());
  EXPECT_EQ(progress.str(), line("checksum") + line("unknown") + line("schema"));
  // Five polls and five sleeps: the wait sleeps before each poll, the first included.
  EXPECT_EQ(clock.sleeps, std::vector<Clock::Duration>(5, std::chrono::seconds(2)));
  for (const auto& r : peer.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, path(kImport));
  }
}

TEST_F(Verification, PhaseIsShownWithoutControlCharacters) {
  using namespace std::string_literals;
  // ESC, BEL, DEL, U+009B (CSI), U+202E (right-to-left override), U+2028
  // (line separator), U+FEFF and NUL become "?"; U+00A0, U+200B and other text stay.
  const std::string hostile =
      "a\x1b]0;x\x07"
      "b\x7f\xc2\x9b"
      "2Jc\xc2\xa0\xc3\xa9\xe2\x80\xae\xe2\x80\xa8\xef\xbb\xbf\xe2\x80\x8b\0"s;
  // Differs from the text above in its first control byte alone, and both bytes are shown as "?".
  // The literals are split after a hex escape because a following "b" or "2" would be read as part
  // of it, and the s suffix keeps the final NUL, which a plain C string would lose.
  const std::string alike =
      "a\x01]0;x\x07"
      "b\x7f\xc2\x9b"
      "2Jc\xc2\xa0\xc3\xa9\xe2\x80\xae\xe2\x80\xa8\xef\xbb\xbf\xe2\x80\x8b\0"s;
  for (const auto& phase : {hostile, hostile, alike}) {
    peer.push(Reply::json(200, Json{{"phase", phase}}.dump()));
  }
  // With 8 seconds there is time for polls at 2, 4 and 6, which use up the three replies; one at 8
  // would meet the deadline.
  const auto result = wait_for_verification(*api, id, {{"phase", "checksum"}}, 8);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::WaitTimeout);
  // The same raw text is shown once; a different one again, even when it looks alike.
  const std::string shown = "a?]0;x?b??2Jc\xc2\xa0\xc3\xa9???\xe2\x80\x8b?";
  // The repeated raw text adds no line, but the third text does, so phases are compared before the
  // characters are replaced.
  EXPECT_EQ(progress.str(), line("checksum") + line(shown) + line(shown));
}

TEST_F(Verification, DeadlineLooksOneIntervalAhead) {
  constexpr const char* kTimeout =
      "Stopped waiting; the import continues. Inspect imports status or resume using its ID. "
      "Activation remains separate";
  const Json waiting = {{"phase", "checksum"}};
  peer.set_handler([waiting](const Recorded&) { return Reply::json(200, waiting.dump()); });
  // A poll is made if it would fall strictly before the deadline. With 2 seconds, the first poll
  // at 2 is already too late; with 3 it fits, and the next at 4 does not; with 5, polls at 2 and 4
  // fit and 6 does not.
  for (const auto& [timeout, polls] : {std::pair{1, 0}, {2, 0}, {3, 1}, {5, 2}}) {
    SCOPED_TRACE(timeout);
    const std::size_t before = peer.requests().size();
    const auto result = wait_for_verification(*api, id, waiting, timeout);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, Code::WaitTimeout);
    EXPECT_EQ(std::string(result.error().message), kTimeout);
    EXPECT_EQ(peer.requests().size() - before, static_cast<std::size_t>(polls));
  }
}

TEST_F(Verification, FailedPollIsReturnedUnchanged) {
  // A single reply is enough, since the first failed poll ends the wait and is not tried again.
  peer.push(Reply::json(404, "{}"));
  const auto result = wait_for_verification(*api, id, {{"phase", "checksum"}}, 300);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::NotFound);
  EXPECT_EQ(result.error().status, 404);
  EXPECT_FALSE(result.error().import_id);
}

}  // namespace
}  // namespace astrovane
