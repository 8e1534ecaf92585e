// The chunked upload. The service's committed offset ("received_bytes") is the
// only progress marker there is: every run starts from the record the service
// hands out, proves that the local file is the one the import was created for,
// and sends the missing bytes in chunks that carry their offset, length and
// SHA-256. Each acknowledgement must confirm exactly the range sent before the
// next chunk is read, so one chunk is in memory and in flight at a time. No
// chunk is ever sent again by this program: when an answer is lost the
// operator re-runs, and the next run resumes at whatever the service kept.

#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "commands/import_record.hpp"
#include "commands/import_source.hpp"
#include "core/sha256.hpp"
#include "core/try.hpp"
#include "core/upload_limits.hpp"

namespace astrovane {
namespace {

constexpr const char* kMissingIdentifier =
    "Import response omitted its identifier; reconcile the saved creation key";
constexpr const char* kFileMismatch =
    "The selected file does not match this import's immutable size, checksum, engine and format";
constexpr const char* kBadOffset = "Invalid committed upload offset";
constexpr const char* kBadChunkBound = "Invalid upload chunk bound";
constexpr const char* kNotSeekable = "Upload file is not seekable";
constexpr const char* kUnreadable =
    "Upload file changed or could not be read; retain the import ID";
constexpr const char* kResponseLost =
    "Upload response was lost. Re-run the same import or use imports resume; the committed "
    "offset is retained";
constexpr const char* kBadAcknowledgement =
    "Upload acknowledgement differs from the sent range; inspect imports status";

constexpr std::chrono::seconds kChunkTimeout{100};

std::optional<std::uint64_t> unsigned_member(const Json& record, const char* name) {
  const Json* value = member(record, name);
  return value == nullptr ? std::nullopt : as_unsigned(*value);
}

// Size, digest, engine and format are fixed when the import is created; a file
// that differs in any of them must not feed this import a single byte.
bool matches(const Json& record, const Source& source) {
  return unsigned_member(record, "expected_bytes") == source.expected_bytes &&
         string_member_is(record, "sha256", source.sha256) &&
         string_member_is(record, "engine", source.engine) &&
         string_member_is(record, "format", source.format);
}

// The completion key is derived, not chosen, so that every run over the same
// import and file completes under the same key and the service acts once.
std::string completion_key(const std::string& id, const std::string& file_sha256) {
  return sha256_hex("complete:" + id + ":" + file_sha256);
}

}  // namespace

Result<Uuid> identity(const Json& record) {
  const Json* id = member(record, "id");
  if (id == nullptr || !id->is_string()) return fail(Code::BadResponse, kMissingIdentifier);
  auto parsed = Uuid::parse(id->get_ref<const std::string&>());
  if (!parsed) return fail(Code::BadResponse, kMissingIdentifier);
  return *parsed;
}

bool string_member_is(const Json& record, const char* name, std::string_view expected) {
  const Json* value = member(record, name);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

Result<Json> upload_import(Api& api, Json record, Source& source, bool no_wait,
                           std::uint64_t timeout_seconds) {
  TRY_ASSIGN(const Uuid uuid, identity(record));
  const std::string id = uuid.str();

  if (!matches(record, source)) return fail(Code::Argument, kFileMismatch);

  if (string_member_is(record, "status", "uploading")) {
    const std::uint64_t total = source.expected_bytes;
    const auto committed = unsigned_member(record, "received_bytes");
    if (!committed || *committed > total) return fail(Code::BadResponse, kBadOffset);
    const auto limit = unsigned_member(record, "chunk_max_bytes");
    // Whatever the service offers, no larger than the one chunk buffer may be.
    if (!limit || *limit == 0 || *limit > kMaxChunkBytes) {
      return fail(Code::BadResponse, kBadChunkBound);
    }
    std::uint64_t offset = *committed;

    api.progress() << "Import " << id << ": resuming at " << offset << '/' << total << " bytes\n"
                   << std::flush;

    if (!source.file.seek(offset)) return fail(Code::Argument, kNotSeekable);
    std::uint64_t tenth = offset * 10 / total;

    // Sized for the largest chunk this upload will send and no larger.
    std::unique_ptr<char[]> buffer;
    if (offset < total) {
      buffer = std::make_unique_for_overwrite<char[]>(std::min(total - offset, *limit));
    }
    const std::string url = api.url_for("/imports/" + id + "/upload");

    while (offset < total) {
      const auto length = static_cast<std::size_t>(std::min(total - offset, *limit));
      // Reads continue from the seek above: the file is read front to back once more.
      const auto got = source.file.read(buffer.get(), length);
      if (!got || *got != length) return fail(Code::Argument, kUnreadable);

      HttpRequest chunk;
      chunk.method = "PUT";
      chunk.url = url;
      chunk.headers = {
          "Content-Type: application/octet-stream",
          "X-Astrovane-Upload-Offset: " + std::to_string(offset),
          "X-Astrovane-Chunk-Bytes: " + std::to_string(length),
          "X-Astrovane-Chunk-Sha256: " + sha256_hex(std::string_view(buffer.get(), length)),
      };
      chunk.body = std::string_view(buffer.get(), length);
      chunk.total_timeout = kChunkTimeout;

      // Sent once. Without an answer the service may or may not have committed
      // the chunk; only its offset, read by the next run, can tell.
      const auto outcome = api.exchange(chunk);
      if (!outcome.response) {
        Failure lost(Code::UploadInterrupted, kResponseLost);
        lost.mutation_may_have_succeeded = true;
        return fail(lost);
      }
      TRY_ASSIGN(Json acknowledgement, decode(*outcome.response, Method::Put, false, api.token()));

      offset += length;
      if (unsigned_member(acknowledgement, "received_bytes") != offset) {
        return fail(Code::BadResponse, kBadAcknowledgement);
      }
      record = std::move(acknowledgement);

      const std::uint64_t reached = offset * 10 / total;
      if (offset == total || reached != tenth) {
        api.progress() << "Import " << id << ": " << offset << '/' << total << " bytes uploaded\n"
                       << std::flush;
        tenth = reached;
      }
    }

    Call complete;
    complete.method = Method::Post;
    complete.path = "/imports/" + id + "/complete";
    complete.body = Json::object();
    complete.idempotency_key = completion_key(id, source.sha256);
    TRY_ASSIGN(record, api.request(complete));
  }

  if (no_wait) return record;
  return wait_for_verification(api, uuid, std::move(record), timeout_seconds);
}

}  // namespace astrovane
