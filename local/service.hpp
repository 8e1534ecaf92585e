#pragma once

// What every route of the service shares: its fixed settings, its state, and
// the shape of an answer. The routes are grouped by resource, one file each;
// server.cpp puts authentication, faults, idempotency and routing in front of
// them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "crypto.hpp"
#include "data_dir.hpp"
#include "http_message.hpp"
#include "http_transport.hpp"
#include "options.hpp"
#include "refusal.hpp"
#include "store.hpp"

namespace astrovane::local {

class Worker;

/// The regions of the workspace; all of them are this machine.
inline constexpr const char* kRegions[] = {"local-1", "local-2"};
inline constexpr const char* kEngines[] = {"libsql", "zarid-iviz"};

/// Largest JSON body a route reads; larger ones are refused before parsing.
inline constexpr std::size_t kJsonBodyLimit = 64 * 1024;

/// Imports with a chunk on its way, so that two connections never write one
/// staging file at once. Its own small lock, never the catalogue's.
class ChunkClaims {
 public:
  /// Holds an import's claim until it goes.
  class Claim {
   public:
    Claim(ChunkClaims& claims, std::string import) : claims_(claims), import_(std::move(import)) {}
    ~Claim() {
      std::lock_guard<std::mutex> lock(claims_.mutex_);
      claims_.claimed_.erase(import_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    ChunkClaims& claims_;
    std::string import_;
  };

  /// Claims `import`; nothing while another chunk holds it.
  std::unique_ptr<Claim> claim(const Uuid& import) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!claimed_.insert(import.str()).second) return nullptr;
    return std::make_unique<Claim>(*this, import.str());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> claimed_;
};

struct Service {
  const ServiceOptions& options;
  const DataDir& dirs;
  Catalogue& catalogue;
  Worker& worker;
  Uuid workspace;
  std::atomic<std::uint64_t> chunks_taken{0};  // for the drop fault
  ChunkClaims chunk_claims{};
};

/// One answer. A route that makes something under an Idempotency-Key names it
/// in `made`, so that a replay of the key can answer from the current record.
struct Reply {
  int status = 200;
  std::optional<Json> body;  // none: no content (204)
  std::optional<std::string> retry_after;
  bool drop = false;  // close the connection without answering
  struct Made {
    const char* kind;  // "database", "credential" or "import"
    Uuid resource;
  };
  std::optional<Made> made;
  /// Its request's transaction committed.
  bool committed = false;
  /// Runs after the request's transaction committed (file removals), once
  /// the commit is synced where the route is durable.
  std::function<void()> after_commit;

  static Reply json(int status, Json body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

/// The identifiers that a route's path holds, in order, already parsed.
struct Call {
  const HttpRequest& http;
  std::vector<Uuid> ids;
};

// Helpers shared by the routes (routes_common.cpp).

/// The request body as a JSON object: at most kJsonBodyLimit bytes (413) and
/// one JSON object (400).
Outcome<Json> json_body(const HttpRequest& request);
/// A string member of `body`, or a 422 naming it.
Outcome<std::string> string_member(const Json& body, const char* name);
/// A query parameter as a whole number in `min`..`max` (`fallback` when
/// absent), or a 400 naming it.
Outcome<std::int64_t> query_number(const HttpRequest& request, const char* name,
                                   std::int64_t fallback, std::int64_t min, std::int64_t max);
/// A query parameter checked as bounded text (`max_bytes`), when present.
Outcome<std::optional<std::string>> query_text(const HttpRequest& request, const char* name,
                                               std::size_t max_bytes);
/// The database `id`, or a 404 "database_not_found".
Outcome<DatabaseRow> find_database(Service& service, const Uuid& id);
/// The import `id`, or a 404 "import_not_found".
Outcome<ImportRow> find_import(Service& service, const Uuid& id);
/// A refusal that names the import's status beside its code.
tl::unexpected<Refusal> refuse_state(int status, const char* code, const ImportRow& row);
/// Whether a new database named `name` fits: the name is free (409
/// "database_name_taken") and the quota has room (409 "database_quota_reached").
Outcome<void> room_for_database(Service& service, const std::string& name);
bool is_region(const std::string& value);
bool is_engine(const std::string& value);

// The workspace, databases and operations (routes_databases.cpp).
Outcome<Reply> get_workspace(Service& service, const Call& call);
Outcome<Reply> list_databases(Service& service, const Call& call);
Outcome<Reply> get_database(Service& service, const Call& call);
Outcome<Reply> create_database(Service& service, const Call& call);
Outcome<Reply> get_operation(Service& service, const Call& call);
/// The answer to a replayed database creation: the database as it is now.
Outcome<Reply> replay_database(Service& service, const Uuid& database, int status);

// Application credentials (routes_credentials.cpp).
Outcome<Reply> list_credentials(Service& service, const Call& call);
Outcome<Reply> create_credential(Service& service, const Call& call);
Outcome<Reply> revoke_credential(Service& service, const Call& call);
/// The answer to a replayed issuance: the secret is never shown twice.
Outcome<Reply> replay_credential(const Uuid& credential);

// Imports (routes_imports.cpp).
Outcome<Reply> list_imports(Service& service, const Call& call);
Outcome<Reply> get_import(Service& service, const Call& call);
Outcome<Reply> create_import(Service& service, const Call& call);

/// Runs a job on a thread that may wait on the disk.
using Defer = std::function<void(std::function<void()>)>;

/// One upload chunk on its way to its import's staging file
/// (staged_chunk.cpp). The import's state and the chunk's offset and length
/// are checked on the request's head (stage_chunk), before a byte of the body
/// is read. The bytes are then hashed and written at their place in the
/// staging file as they arrive: they pass through a small ring (never the
/// whole of a large chunk), from which helper threads hash them and write
/// them side by side while the rest is still coming, and the file starts
/// writing them back at once and is synced right after the last of them, so
/// that little is left to do when the last byte is in. While the ring is full
/// the connection is not read. A chunk that finds every ring taken is hashed
/// and written on the event thread instead.
///
/// The committed offset moves only once the chunk's bytes are synced and its
/// digest checked, and the chunk is acknowledged only after that, so a
/// committed offset always has its bytes on disk (the catalogue may fall
/// behind the staging file after a power loss, never run ahead of it). A chunk
/// that fails once bytes went to the file (a full disk, a storage error, a
/// length or checksum mismatch, a connection that ends mid-body) cuts the file
/// back to the committed offset, so no refused bytes keep disk space. The
/// catalogue lock is held only for the import's row, never across a sync or
/// hashing.
class StagedChunk final : public BodySink, public std::enable_shared_from_this<StagedChunk> {
 public:
  StagedChunk(Service& service, const Uuid& import, std::uint64_t offset, std::uint64_t length,
              std::string sha256, int fd, std::unique_ptr<ChunkClaims::Claim> claim, Defer defer);
  ~StagedChunk() override;
  StagedChunk(const StagedChunk&) = delete;
  StagedChunk& operator=(const StagedChunk&) = delete;

  std::uint64_t length() const { return length_; }
  std::size_t room() override;
  void set_resume(std::function<void()> resume) override;
  /// Takes the next piece for hashing and writing at its place in the staging
  /// file; false when the file could not take it.
  bool write(std::string_view piece) override;
  /// Waits until every byte taken is hashed and written, checks the chunk's
  /// length and digest, syncs its bytes and moves the committed offset; the
  /// import's record, or the refusal. Waits on the disk. Either way the
  /// import's claim is let go before it returns, a refused chunk's bytes cut
  /// back first.
  Outcome<Reply> commit();

 private:
  // commit() but for letting go of the claim.
  Outcome<Reply> check_and_commit();
  // Writes `size` bytes at `at` of the chunk, whole; false with the file cut
  // back when the file could not take them.
  bool write_at(const char* data, std::size_t size, std::uint64_t at);
  // Starts writing back what was written since the last start, up to
  // `written` bytes of the chunk, once enough has gathered or the chunk is
  // whole.
  void start_write_back(std::uint64_t written);
  // The helper-thread steps of a chunk with a ring: each hashes (or writes)
  // what the ring holds, in order, until it has caught up.
  void hash_taken();
  void write_taken();
  // Whether the connection waits for ring space that is now free; mutex_ held.
  bool room_came_back() const;
  // Reads the connection again when room_came_back(); `lock` holds mutex_,
  // and is let go meanwhile.
  void resume_if_room(std::unique_lock<std::mutex>& lock);
  // Cuts the staging file back to the committed offset (once).
  void discard();

  Service& service_;
  Uuid import_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::string sha256_;
  int fd_;
  std::unique_ptr<ChunkClaims::Claim> claim_;
  Defer defer_;
  Sha256 digest_;
  std::unique_ptr<char[]> ring_;  // none: hashed and written on the event thread
  std::size_t ring_bytes_ = 0;
  std::function<void()> resume_;

  std::mutex mutex_;  // guards what follows while a ring is in use
  std::condition_variable settled_;
  std::uint64_t taken_ = 0;     // bytes given by write()
  std::uint64_t hashed_ = 0;    // of them, hashed
  std::uint64_t written_ = 0;   // of them, written to the staging file
  bool hashing_ = false;        // a hashing step is queued or running
  bool writing_ = false;        // a writing step is queued or running
  bool failed_ = false;         // a write failed; the file was cut back
  bool resume_wanted_ = false;  // room() found too little free

  std::uint64_t written_back_ = 0;  // bytes whose write-back has been started
  bool committed_ = false;
  bool discarded_ = false;
};

/// Checks the head of an upload chunk for `call.ids[0]` (headers, the import's
/// state, offset and bounds), claims the import and opens its staging file.
/// Refuses with the upload protocol's codes.
Outcome<std::shared_ptr<StagedChunk>> stage_chunk(Service& service, const Call& call,
                                                  const Framing& framing, Defer defer);
Outcome<Reply> complete_import(Service& service, const Call& call);
Outcome<Reply> activate_import(Service& service, const Call& call);
Outcome<Reply> cancel_import(Service& service, const Call& call);
/// The answer to a replayed import mutation: the import record as it is now.
Outcome<Reply> replay_import(Service& service, const Uuid& import, int status);

}  // namespace astrovane::local
