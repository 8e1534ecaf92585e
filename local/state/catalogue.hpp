#pragma once

// The catalogue: the service's whole state apart from the database files and
// the staged uploads, in one SQLite file of the data directory, on three
// connections: one writer, one reader and one that checkpoints.
//
// Commits do not sync: checkpoint(), about once a second, syncs them and
// moves them into the file, so a power loss loses at most about a second of
// them, never half of one; and since an upload's offset is committed only
// after its bytes were synced, the catalogue never holds an offset whose
// bytes are not on disk. A change that must not be lost (a secret shown
// once, a revocation, a file about to be removed) is committed in a durable
// Transaction: SQLite syncs the log before the commit becomes visible to any
// other connection, so no reader sees a change that a power loss could undo.
// The reader is its own connection for that reason, and so that no answer
// that only reads ever waits for a writer or a sync.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "core/uuid.hpp"
#include "state/record_holds.hpp"
#include "state/sqlite.hpp"

namespace astrovane::local {

/// The catalogue could not do what was asked: SQLite refused a statement, or
/// its files could not be read, written or synced. `code` is SQLite's
/// extended result code when SQLite was the one to fail, else 0.
struct CatalogueFailure {
  int code = 0;
};

/// The value of a catalogue call, or why there is none.
template <typename T>
using Stored = tl::expected<T, CatalogueFailure>;

/// Milliseconds since the epoch, the time of every record.
std::int64_t now_ms();

struct DatabaseRow {
  Uuid id;
  std::string name;
  std::string engine;  // "libsql" or "zarid-iviz"
  std::string region_id;
  std::string status;   // provisioning, active, importing, verified, failed, cancelled
  std::string storage;  // "sqlite" or "package": what databases/<id>.* holds
  std::optional<Uuid> import_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct OperationRow {
  Uuid id;
  Uuid database_id;
  std::string status;  // queued, running, succeeded, failed
  std::int64_t created_at = 0;
  std::int64_t running_at = 0;  // when "queued" turns "running"
  std::int64_t done_at = 0;     // when "running" turns "succeeded"
  std::int64_t updated_at = 0;
};

struct CredentialRow {
  Uuid id;
  Uuid database_id;
  std::string name;
  std::string permission;
  std::string secret_sha256;  // the secret itself is never stored
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> revoked_at;
};

struct ImportRow {
  Uuid id;
  Uuid database_id;
  std::string name;
  std::string region_id;
  std::string engine;
  std::string format;  // "sql-dump" or "astrovane-package"
  std::string source_filename;
  std::string sha256;
  std::int64_t expected_bytes = 0;
  std::int64_t received_bytes = 0;
  std::int64_t chunk_max_bytes = 0;
  std::string status;  // uploading, verifying, verified, activated, failed, cancelled
  std::string phase;   // uploading, verifying, loading, verified, activated, failed, cancelled
  std::optional<std::string> failure_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

/// A used Idempotency-Key: what the first request was and what it made.
struct KeyRow {
  std::string key;
  std::string fingerprint;  // SHA-256 of method, path and canonical body
  std::string kind;         // "database", "credential" or "import"
  Uuid resource;
  int status = 200;
  std::int64_t created_at = 0;
};

struct DatabaseFilter {
  std::int64_t page = 1;
  std::int64_t page_size = 25;
  std::optional<std::string> q;  // substring of the name
  std::optional<std::string> engine;
  std::optional<std::string> region_id;
  std::optional<std::string> status;
};

template <typename Row>
struct Page {
  std::vector<Row> items;
  std::int64_t total = 0;
};

class Catalogue {
 public:
  /// Opens or creates the catalogue at `path` and brings its schema up.
  static std::unique_ptr<Catalogue> open(const std::filesystem::path& path);
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  /// A hold on one of the catalogue's connections, and the queries made on
  /// it; the hold ends with the session. A Transaction on connection() groups
  /// the writes of one request, so that a replayed Idempotency-Key never
  /// finds half a change.
  class Session {
   public:
    Session(Session&&) = default;
    SqliteConnection& connection() { return *db_; }

    Stored<std::optional<std::string>> meta(const char* key);
    Stored<void> set_meta(const char* key, const std::string& value);

    Stored<void> insert(const DatabaseRow& row);
    Stored<void> update(const DatabaseRow& row);
    Stored<std::optional<DatabaseRow>> database(const Uuid& id);
    Stored<Page<DatabaseRow>> databases(const DatabaseFilter& filter);
    /// Databases that count against the quota and hold their name: all but
    /// failed and cancelled ones.
    Stored<std::int64_t> live_databases();
    Stored<bool> name_taken(const std::string& name);

    Stored<void> insert(const OperationRow& row);
    Stored<void> update(const OperationRow& row);
    Stored<std::optional<OperationRow>> operation(const Uuid& id);
    Stored<std::optional<OperationRow>> operation_of(const Uuid& database);
    Stored<std::vector<OperationRow>> unfinished_operations();

    Stored<void> insert(const CredentialRow& row);
    Stored<void> update(const CredentialRow& row);
    Stored<std::optional<CredentialRow>> credential(const Uuid& id);
    /// The credentials of `database` that are not revoked and the
    /// `revoked_kept` revoked most recently, oldest first.
    Stored<std::vector<CredentialRow>> credentials_of(const Uuid& database,
                                                      std::int64_t revoked_kept);
    /// Credentials of `database` not revoked (expired ones included).
    Stored<std::int64_t> live_credentials(const Uuid& database);

    Stored<void> insert(const ImportRow& row);
    Stored<void> update(const ImportRow& row);
    Stored<std::optional<ImportRow>> import(const Uuid& id);
    /// Moves an uploading import's committed offset from `from` to `to`;
    /// false, changing nothing, when it is no longer uploading at `from`.
    Stored<bool> advance_upload(const Uuid& id, std::int64_t from, std::int64_t to,
                                std::int64_t updated_at);
    /// Sets the import's status and phase and its target database's status
    /// together (the caller groups them in a transaction).
    Stored<void> move_import(ImportRow& row, const char* status, const char* phase,
                             const char* database_status);
    Stored<Page<ImportRow>> imports(std::int64_t page, std::int64_t page_size);
    /// The imports whose verification has not ended, the one changed longest
    /// ago first.
    Stored<std::vector<ImportRow>> verifying_imports();

    Stored<std::optional<KeyRow>> key(const std::string& key);
    Stored<void> insert(const KeyRow& row);

   private:
    friend class Catalogue;
    Session(std::unique_lock<std::mutex> hold, SqliteConnection& db)
        : hold_(std::move(hold)), db_(&db) {}
    std::unique_lock<std::mutex> hold_;
    SqliteConnection* db_;
  };

  /// The writer, one holder at a time, for every change and for the reads
  /// that decide one. Should commits have taken the log to its ceiling, it is
  /// emptied first, after a background checkpoint under way: this can wait on
  /// the disk, so it is never called on the thread that serves connections.
  Session write();
  /// A reader, for answers that change nothing. It sees every commit, a
  /// durable one only once it is synced, and never waits on a writer, a
  /// checkpoint or the disk's syncs.
  Session read();

  /// Syncs what was committed and moves it into the catalogue file, on a
  /// connection of its own: called from one thread, while requests go on
  /// reading and writing. True when the whole log was moved.
  bool checkpoint();
  /// Whether commits have grown the log past its bound since the last
  /// checkpoint that moved all of it: the next checkpoint is due now.
  bool log_is_long() const;

  /// The imports with a change under way, whose readers wait for it.
  RecordHolds& holds() { return holds_; }

 private:
  // About 8 MiB of log in pages of 4 KiB: past it the next checkpoint is due
  // at once. At 12 MiB the next writer empties the log before it writes.
  static constexpr int kLogFramesBound = 2048;
  static constexpr int kLogFramesCeiling = 3072;

  Catalogue() = default;
  // Empties the log with a truncating checkpoint; checkpoint_mutex_ held.
  void truncate_log();

  // The checkpointer closes last: the last connection to close moves what
  // is left of the log into the file, and only it syncs.
  SqliteConnection checkpointer_;
  SqliteConnection reader_;
  SqliteConnection writer_;
  std::mutex checkpoint_mutex_;     // guards checkpointer_
  std::mutex read_mutex_;           // guards reader_
  std::mutex write_mutex_;          // guards writer_
  std::atomic<int> log_frames_{0};  // frames in the log after the last commit
  RecordHolds holds_;
};

}  // namespace astrovane::local
