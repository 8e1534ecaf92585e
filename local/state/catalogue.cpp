/*
 * Stores and reads the service's records as rows of one SQLite file and decides when the
 * write-ahead log is moved into that file. open() sets up three connections; write() and read()
 * lend out two of them as a Session, which holds the matching mutex for as long as it lives. A
 * Session method prepares a statement, binds its values by position and turns rows into structs
 * through the read functions, and an SQLite error comes back as a CatalogueFailure. A hook on the
 * writer's commits keeps the log's length in log_frames_, which write(), log_is_long() and
 * checkpoint() share.
 */
#include "state/catalogue.hpp"

#include <sqlite3.h>

#include <chrono>

#include "core/try.hpp"
#include "state/faults.hpp"
#include "state/sync.hpp"

namespace astrovane::local {
namespace {

// A write-ahead log that the writer's commits append to without any sync, not
// even of the log's header when it starts over, and that only the
// checkpointer moves into the file (see catalogue.hpp); it is truncated back
// to 4 MiB whenever it starts over.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = OFF;
PRAGMA wal_autocheckpoint = 0;
PRAGMA journal_size_limit = 4194304;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS databases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  engine TEXT NOT NULL,
  region_id TEXT NOT NULL,
  status TEXT NOT NULL,
  storage TEXT NOT NULL,
  import_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS operations (
  id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  running_at INTEGER NOT NULL,
  done_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS credentials (
  id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL,
  name TEXT NOT NULL,
  permission TEXT NOT NULL,
  secret_sha256 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  revoked_at INTEGER
);
CREATE TABLE IF NOT EXISTS imports (
  id TEXT PRIMARY KEY,
  database_id TEXT NOT NULL,
  name TEXT NOT NULL,
  region_id TEXT NOT NULL,
  engine TEXT NOT NULL,
  format TEXT NOT NULL,
  source_filename TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  expected_bytes INTEGER NOT NULL,
  received_bytes INTEGER NOT NULL,
  chunk_max_bytes INTEGER NOT NULL,
  status TEXT NOT NULL,
  phase TEXT NOT NULL,
  failure_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS idempotency_keys (
  key TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  kind TEXT NOT NULL,
  resource TEXT NOT NULL,
  status INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS credentials_by_database ON credentials (database_id);
CREATE INDEX IF NOT EXISTS operations_by_database ON operations (database_id);
)sql";

// Ids in the catalogue are written by this service in the canonical form; a
// value that does not parse reads as the nil UUID and matches nothing.
Uuid read_uuid(const Statement& s, int column) {
  return Uuid::parse(s.text(column)).value_or(Uuid{});
}

// NULL and text that does not parse both come back empty here, whereas read_uuid gives the nil
// UUID for the latter.
std::optional<Uuid> read_optional_uuid(const Statement& s, int column) {
  const auto text = s.optional_text(column);
  if (!text) return std::nullopt;
  return Uuid::parse(*text);
}

// Ids are stored and compared as text, so a bound id must have the same form, that of str(), as
// the stored one. An empty id stays empty and is stored as NULL.
std::optional<std::string> optional_str(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return id->str();
}

// The order here is a contract: read_database takes columns by index from 0 and insert() binds
// them by number from 1, so import_id is column 6 in the one and parameter 7 in the other. A
// column added or moved must change in all three places and in the table. The other column lists
// work the same way.
constexpr const char* kDatabaseColumns =
    "id, name, engine, region_id, status, storage, import_id, created_at, updated_at";

DatabaseRow read_database(const Statement& s) {
  DatabaseRow row;
  row.id = read_uuid(s, 0);
  row.name = s.text(1);
  row.engine = s.text(2);
  row.region_id = s.text(3);
  row.status = s.text(4);
  row.storage = s.text(5);
  row.import_id = read_optional_uuid(s, 6);
  row.created_at = s.integer(7);
  row.updated_at = s.integer(8);
  return row;
}

constexpr const char* kOperationColumns =
    "id, database_id, status, created_at, running_at, done_at, updated_at";

OperationRow read_operation(const Statement& s) {
  OperationRow row;
  row.id = read_uuid(s, 0);
  row.database_id = read_uuid(s, 1);
  row.status = s.text(2);
  row.created_at = s.integer(3);
  row.running_at = s.integer(4);
  row.done_at = s.integer(5);
  row.updated_at = s.integer(6);
  return row;
}

constexpr const char* kCredentialColumns =
    "id, database_id, name, permission, secret_sha256, created_at, expires_at, revoked_at";

CredentialRow read_credential(const Statement& s) {
  CredentialRow row;
  row.id = read_uuid(s, 0);
  row.database_id = read_uuid(s, 1);
  row.name = s.text(2);
  row.permission = s.text(3);
  row.secret_sha256 = s.text(4);
  row.created_at = s.integer(5);
  // Both times may be NULL, and are read as optionals so that "not set" stays apart from the time
  // 0.
  row.expires_at = s.optional_integer(6);
  row.revoked_at = s.optional_integer(7);
  return row;
}

// Sixteen columns, which insert() must match with sixteen placeholders and binds.
constexpr const char* kImportColumns =
    "id, database_id, name, region_id, engine, format, source_filename, sha256, expected_bytes, "
    "received_bytes, chunk_max_bytes, status, phase, failure_code, created_at, updated_at";

ImportRow read_import(const Statement& s) {
  ImportRow row;
  row.id = read_uuid(s, 0);
  row.database_id = read_uuid(s, 1);
  row.name = s.text(2);
  row.region_id = s.text(3);
  row.engine = s.text(4);
  row.format = s.text(5);
  row.source_filename = s.text(6);
  row.sha256 = s.text(7);
  row.expected_bytes = s.integer(8);
  row.received_bytes = s.integer(9);
  row.chunk_max_bytes = s.integer(10);
  row.status = s.text(11);
  row.phase = s.text(12);
  row.failure_code = s.optional_text(13);
  row.created_at = s.integer(14);
  row.updated_at = s.integer(15);
  return row;
}

// Holds only the error side, so it converts to a Stored of whatever value type the calling method
// returns.
tl::unexpected<CatalogueFailure> failed(const Statement& s) {
  return tl::unexpected(CatalogueFailure{s.error_code()});
}

// For statements that give no rows. An UPDATE that matches no row also succeeds here, since the
// number of changed rows is not looked at; advance_upload() needs that number and so does not end
// in finish().
Stored<void> finish(Statement& s) {
  if (!s.run()) return failed(s);
  return {};
}

// Runs a query expected to give at most one row.
template <typename Row, typename Reader>
Stored<std::optional<Row>> one(Statement& s, Reader read) {
  // Catches a statement that already failed before its first step.
  if (!s.ok()) return failed(s);
  if (s.step()) return std::optional<Row>(read(s));
  // step() is false both at the end of the rows and on an error, and ok() tells them apart.
  // Without this test a read error would look like a record that does not exist.
  if (!s.ok()) return failed(s);
  return std::optional<Row>();
}

// Collects the rows in the query's order. An error part of the way through drops the rows already
// read, so the caller gets the full list or a failure, never a shortened list.
template <typename Row, typename Reader>
Stored<std::vector<Row>> all(Statement& s, Reader read) {
  if (!s.ok()) return failed(s);
  std::vector<Row> rows;
  while (s.step()) rows.push_back(read(s));
  if (!s.ok()) return failed(s);
  return rows;
}

// The three pieces go into the SQL text as they are. The callers here pass fixed text only; values
// that come from a request are bound as parameters instead.
std::string select(const char* columns, const char* table, const char* rest) {
  return std::string("SELECT ") + columns + " FROM " + table + " " + rest;
}

}  // namespace

// This is the wall clock, which can be set back, and two records can share a millisecond. Several
// queries therefore add rowid to their order to settle ties.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The order matters: the writer comes first because it creates the file, its tables and the WAL
// mode, and the other two open with create off and expect to find them. A failure at one of the
// checked steps gives null, and the connections opened so far go with their local variables.
std::unique_ptr<Catalogue> Catalogue::open(const std::filesystem::path& path) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Catalogue> catalogue(new Catalogue());
  const char* vfs = catalogue_vfs();
  auto writer = SqliteConnection::open(path, /*create=*/true, vfs);
  // The schema runs at each open. IF NOT EXISTS leaves existing tables as they are, so a column
  // added to that text alone would not appear in a catalogue file made earlier.
  if (!writer || !writer->exec(kSchema)) return nullptr;
  // The connections that never sync must never checkpoint either, not even
  // the one a last connection to close makes.
  int unused = 0;
  const auto no_checkpoint_on_close = [&](SqliteConnection& db) {
    return sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &unused) == SQLITE_OK;
  };
  auto reader = SqliteConnection::open(path, /*create=*/false, vfs);
  // query_only makes SQLite refuse changes on the reader, so a write sent through a read() session
  // by mistake fails instead of bypassing the writer's mutex.
  if (!reader || !no_checkpoint_on_close(*writer) || !no_checkpoint_on_close(*reader) ||
      !reader->exec("PRAGMA query_only = 1; PRAGMA wal_autocheckpoint = 0;")) {
    return nullptr;
  }
  // A connection that has never read the database has not opened its log
  // either, and a checkpoint on it does nothing: it reads once here. It keeps
  // SQLite's full synchronous setting, so that every checkpoint syncs the log
  // before it copies it and the file before the log starts over.
  auto checkpointer = SqliteConnection::open(path, /*create=*/false, vfs);
  if (!checkpointer || !checkpointer->exec("PRAGMA synchronous = FULL; PRAGMA "
                                           "wal_autocheckpoint = 0; SELECT count(*) FROM "
                                           "sqlite_master;")) {
    return nullptr;
  }
  catalogue->writer_ = std::move(*writer);
  catalogue->reader_ = std::move(*reader);
  catalogue->checkpointer_ = std::move(*checkpointer);
  // Each commit tells how long the log has grown, so that a burst of writes
  // is checkpointed before its second is up, and emptied before the next
  // write should it reach its ceiling.
  sqlite3_wal_hook(
      catalogue->writer_.raw(),
      [](void* self, sqlite3*, const char*, int frames) {
        static_cast<Catalogue*>(self)->log_frames_.store(frames, std::memory_order_relaxed);
        // Another code would be reported as an error of the statement that committed, although its
        // commit stands.
        return SQLITE_OK;
      },
      catalogue.get());
  arm_sync_faults();
  return catalogue;
}

// A Session keeps a pointer to a connection and a lock on a mutex in here, so sessions must end
// before the catalogue does.
Catalogue::~Catalogue() = default;

// Locks are taken in one order, write_mutex_ and then checkpoint_mutex_. checkpoint() takes only
// the second, so the two cannot block each other for good. A thread that already holds a write
// session must not ask for another, since the mutex is not recursive.
Catalogue::Session Catalogue::write() {
  std::unique_lock<std::mutex> hold(write_mutex_);
  // The writer holds no transaction here, so the truncating checkpoint waits
  // only for the readers and for a checkpoint under way, never for this hold.
  if (log_frames_.load(std::memory_order_relaxed) >= kLogFramesCeiling) {
    std::lock_guard<std::mutex> checkpointing(checkpoint_mutex_);
    // If this cannot empty the log, the count stays at or above the ceiling: the session is handed
    // out all the same and the next write() tries again.
    truncate_log();
  }
  return Session(std::move(hold), writer_);
}

// There is one reader connection, so read sessions wait for each other. They take neither of the
// other two mutexes.
Catalogue::Session Catalogue::read() {
  return Session(std::unique_lock<std::mutex>(read_mutex_), reader_);
}

// With 2500 frames this is true while write() still goes ahead without emptying the log, which it
// does from 3072 on. That gap gives the background checkpoint time to act first. Relaxed order is
// enough, as the number guards no other data.
bool Catalogue::log_is_long() const {
  return log_frames_.load(std::memory_order_relaxed) >= kLogFramesBound;
}

// SQLite can answer busy, for instance while a reader still uses the log. The count is set to 0
// only on success, so after another result the log still counts as long and a later call tries
// again.
void Catalogue::truncate_log() {
  int frames = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer_.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                           &frames, &copied);
  if (is_failed_sync(rc)) stop_for_failed_sync("the catalogue");
  if (rc == SQLITE_OK) log_frames_.store(0, std::memory_order_relaxed);
}

// Requests can commit while this runs; a writer waits for it only when it has reached the ceiling
// and needs checkpoint_mutex_. False means that committed changes may still be in the log alone,
// either because SQLite reported an error or because part of the log could not be copied yet.
bool Catalogue::checkpoint() {
  // A passive checkpoint syncs the log, copies it into the file and syncs
  // that, without holding up a writer. It copies what was committed when it
  // began, and the log starts over only at a commit that finds all of it
  // copied: while commits never pause, it grows on. Past its bound, a
  // truncating checkpoint then holds the writers off for the little the
  // passive one left, and empties it.
  std::lock_guard<std::mutex> checkpointing(checkpoint_mutex_);
  int frames = -1;
  int copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(checkpointer_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &frames, &copied);
  if (is_failed_sync(rc)) stop_for_failed_sync("the catalogue");
  if (rc != SQLITE_OK) return false;
  if (frames >= kLogFramesBound) {
    truncate_log();
    // truncate_log() returns nothing, so its success is read from the count. A commit that lands
    // in between raises the count again and makes the answer false.
    return log_frames_.load(std::memory_order_relaxed) == 0;
  }
  // With 500 frames and 500 copied the log is whole; with 480 copied, say because a reader still
  // needs an older state, it is not. The test for frames >= 0 matters because SQLite leaves both
  // at -1 when it has no counts to give, and -1 >= -1 would pass as whole.
  const bool whole = frames >= 0 && copied >= frames;
  // Zero here means nothing is left to move, not that the log file is empty: a passive checkpoint
  // leaves it in place. The hook stores the real length again at the next commit.
  if (whole) log_frames_.store(0, std::memory_order_relaxed);
  return whole;
}

Stored<std::optional<std::string>> Catalogue::Session::meta(const char* key) {
  Statement s(*db_, "SELECT value FROM meta WHERE key = ?");
  s.bind(1, std::string_view(key));
  return one<std::string>(s, [](const Statement& st) { return st.text(0); });
}

Stored<void> Catalogue::Session::set_meta(const char* key, const std::string& value) {
  // OR REPLACE makes a second call for the same key overwrite the value. The insert() methods use
  // a plain INSERT, so a repeated primary key is a failure there.
  Statement s(*db_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)");
  s.bind(1, std::string_view(key)).bind(2, value);
  return finish(s);
}

Stored<void> Catalogue::Session::insert(const DatabaseRow& row) {
  Statement s(*db_, std::string("INSERT INTO databases (") + kDatabaseColumns +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, row.id.str())
      .bind(2, row.name)
      .bind(3, row.engine)
      .bind(4, row.region_id)
      .bind(5, row.status)
      .bind(6, row.storage)
      .bind(7, optional_str(row.import_id))
      .bind(8, row.created_at)
      .bind(9, row.updated_at);
  return finish(s);
}

// created_at is not written, and the id only picks the row. The other columns are overwritten from
// `row`, so start from a freshly read one.
Stored<void> Catalogue::Session::update(const DatabaseRow& row) {
  Statement s(*db_,
              "UPDATE databases SET name = ?, engine = ?, region_id = ?, status = ?, storage = ?, "
              "import_id = ?, updated_at = ? WHERE id = ?");
  s.bind(1, row.name)
      .bind(2, row.engine)
      .bind(3, row.region_id)
      .bind(4, row.status)
      .bind(5, row.storage)
      .bind(6, optional_str(row.import_id))
      .bind(7, row.updated_at)
      .bind(8, row.id.str());
  return finish(s);
}

Stored<std::optional<DatabaseRow>> Catalogue::Session::database(const Uuid& id) {
  Statement s(*db_, select(kDatabaseColumns, "databases", "WHERE id = ?"));
  s.bind(1, id.str());
  return one<DatabaseRow>(s, read_database);
}

Stored<Page<DatabaseRow>> Catalogue::Session::databases(const DatabaseFilter& filter) {
  // Every filter is a bound parameter; an absent one is NULL and matches all.
  // The name search is a plain substring test (instr), so no character of it
  // has a pattern meaning.
  constexpr const char* kWhere =
      "WHERE (?1 IS NULL OR instr(lower(name), lower(?1)) > 0) AND (?2 IS NULL OR engine = ?2) "
      "AND (?3 IS NULL OR region_id = ?3) AND (?4 IS NULL OR status = ?4)";
  const auto bind_filter = [&](Statement& s) {
    // The parameters are numbered because each is used twice in kWhere but bound once. Both
    // statements take the same four, so the total and the page follow the same filter.
    s.bind(1, filter.q).bind(2, filter.engine).bind(3, filter.region_id).bind(4, filter.status);
  };
  Page<DatabaseRow> page;
  {
    Statement count(*db_, std::string("SELECT count(*) FROM databases ") + kWhere);
    bind_filter(count);
    // count(*) gives one row even for an empty table, so no row here can only mean an error.
    if (!count.step()) return failed(count);
    page.total = count.integer(0);
  }
  // rowid settles the order of databases made in the same millisecond; without it such rows could
  // change places between requests and show up on two pages or on none.
  Statement s(*db_, select(kDatabaseColumns, "databases",
                           (std::string(kWhere) +
                            " ORDER BY created_at DESC, rowid DESC LIMIT ?5 OFFSET ?6")
                               .c_str()));
  bind_filter(s);
  // Pages count from 1: page 3 of 25 skips (3 - 1) * 25 = 50 rows. A page past the end has no
  // items but still carries the total.
  s.bind(5, filter.page_size).bind(6, (filter.page - 1) * filter.page_size);
  TRY_ASSIGN(auto rows, all<DatabaseRow>(s, read_database));
  page.items = std::move(rows);
  return page;
}

// The statuses listed are those left out, so a new status counts as live unless it is added here.
// name_taken() repeats the list and must change with it.
Stored<std::int64_t> Catalogue::Session::live_databases() {
  Statement s(*db_, "SELECT count(*) FROM databases WHERE status NOT IN ('failed', 'cancelled')");
  if (!s.step()) return failed(s);
  return s.integer(0);
}

// Compares the exact name, case included, unlike the search in databases(): "Shop" and "shop" are
// two names. One step is enough, since only the existence of a row matters.
Stored<bool> Catalogue::Session::name_taken(const std::string& name) {
  Statement s(*db_,
              "SELECT 1 FROM databases WHERE name = ? AND status NOT IN ('failed', 'cancelled')");
  s.bind(1, name);
  const bool found = s.step();
  if (!s.ok()) return failed(s);
  return found;
}

Stored<void> Catalogue::Session::insert(const OperationRow& row) {
  Statement s(*db_, std::string("INSERT INTO operations (") + kOperationColumns +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, row.id.str())
      .bind(2, row.database_id.str())
      .bind(3, row.status)
      .bind(4, row.created_at)
      .bind(5, row.running_at)
      .bind(6, row.done_at)
      .bind(7, row.updated_at);
  return finish(s);
}

// running_at and done_at stay as insert() wrote them; only the status moves on.
Stored<void> Catalogue::Session::update(const OperationRow& row) {
  Statement s(*db_, "UPDATE operations SET status = ?, updated_at = ? WHERE id = ?");
  s.bind(1, row.status).bind(2, row.updated_at).bind(3, row.id.str());
  return finish(s);
}

Stored<std::optional<OperationRow>> Catalogue::Session::operation(const Uuid& id) {
  Statement s(*db_, select(kOperationColumns, "operations", "WHERE id = ?"));
  s.bind(1, id.str());
  return one<OperationRow>(s, read_operation);
}

Stored<std::optional<OperationRow>> Catalogue::Session::operation_of(const Uuid& database) {
  Statement s(*db_, select(kOperationColumns, "operations", "WHERE database_id = ?"));
  s.bind(1, database.str());
  return one<OperationRow>(s, read_operation);
}

Stored<std::vector<OperationRow>> Catalogue::Session::unfinished_operations() {
  Statement s(*db_, select(kOperationColumns, "operations",
                           "WHERE status IN ('queued', 'running') ORDER BY created_at"));
  return all<OperationRow>(s, read_operation);
}

Stored<void> Catalogue::Session::insert(const CredentialRow& row) {
  Statement s(*db_, std::string("INSERT INTO credentials (") + kCredentialColumns +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, row.id.str())
      .bind(2, row.database_id.str())
      .bind(3, row.name)
      .bind(4, row.permission)
      .bind(5, row.secret_sha256)
      .bind(6, row.created_at)
      .bind(7, row.expires_at)
      .bind(8, row.revoked_at);
  return finish(s);
}

// Only revoked_at can change after the insert. An empty one is written as NULL, which would make a
// revoked credential count as live again.
Stored<void> Catalogue::Session::update(const CredentialRow& row) {
  Statement s(*db_, "UPDATE credentials SET revoked_at = ? WHERE id = ?");
  s.bind(1, row.revoked_at).bind(2, row.id.str());
  return finish(s);
}

Stored<std::optional<CredentialRow>> Catalogue::Session::credential(const Uuid& id) {
  Statement s(*db_, select(kCredentialColumns, "credentials", "WHERE id = ?"));
  s.bind(1, id.str());
  return one<CredentialRow>(s, read_credential);
}

// With `revoked_kept` 2 and credentials revoked at 100, 200 and 300, the subquery keeps those of
// 300 and 200, and the one of 100 is left out. With 0 only those not revoked remain.
Stored<std::vector<CredentialRow>> Catalogue::Session::credentials_of(const Uuid& database,
                                                                      std::int64_t revoked_kept) {
  // Every credential not revoked and the `revoked_kept` revoked most
  // recently, in the order they were made.
  Statement s(*db_, select(kCredentialColumns, "credentials",
                           "WHERE database_id = ?1 AND (revoked_at IS NULL OR rowid IN "
                           "(SELECT rowid FROM credentials WHERE database_id = ?1 AND revoked_at "
                           "IS NOT NULL ORDER BY revoked_at DESC, rowid DESC LIMIT ?2)) "
                           "ORDER BY created_at, rowid"));
  s.bind(1, database.str()).bind(2, revoked_kept);
  return all<CredentialRow>(s, read_credential);
}

Stored<std::int64_t> Catalogue::Session::live_credentials(const Uuid& database) {
  Statement s(*db_,
              "SELECT count(*) FROM credentials WHERE database_id = ? AND revoked_at IS NULL");
  s.bind(1, database.str());
  TRY_ASSIGN(auto count, one<std::int64_t>(s, [](const Statement& st) { return st.integer(0); }));
  // count(*) yields a row even when nothing matches, so this mainly unwraps the optional that
  // one() returns.
  return count.value_or(0);
}

Stored<void> Catalogue::Session::insert(const ImportRow& row) {
  Statement s(*db_, std::string("INSERT INTO imports (") + kImportColumns +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  s.bind(1, row.id.str())
      .bind(2, row.database_id.str())
      .bind(3, row.name)
      .bind(4, row.region_id)
      .bind(5, row.engine)
      .bind(6, row.format)
      .bind(7, row.source_filename)
      .bind(8, row.sha256)
      .bind(9, row.expected_bytes)
      .bind(10, row.received_bytes)
      .bind(11, row.chunk_max_bytes)
      .bind(12, row.status)
      .bind(13, row.phase)
      .bind(14, row.failure_code)
      .bind(15, row.created_at)
      .bind(16, row.updated_at);
  return finish(s);
}

// What the upload declared at its start (name, format, checksum, expected size) is not written.
// received_bytes is, so a row read before a later advance_upload() would put the offset back.
Stored<void> Catalogue::Session::update(const ImportRow& row) {
  Statement s(*db_,
              "UPDATE imports SET received_bytes = ?, status = ?, phase = ?, failure_code = ?, "
              "updated_at = ? WHERE id = ?");
  s.bind(1, row.received_bytes)
      .bind(2, row.status)
      .bind(3, row.phase)
      .bind(4, row.failure_code)
      .bind(5, row.updated_at)
      .bind(6, row.id.str());
  return finish(s);
}

Stored<std::optional<ImportRow>> Catalogue::Session::import(const Uuid& id) {
  // Kept prepared: every upload chunk reads its import.
  Statement s(*db_, select(kImportColumns, "imports", "WHERE id = ?"), /*kept=*/true);
  s.bind(1, id.str());
  return one<ImportRow>(s, read_import);
}

// The old offset in the WHERE clause makes this a compare and swap. If two requests both try to
// move 4096 to 8192, the first changes one row; the second finds 8192 stored, changes none and
// gets false. A failure of SQLite is reported as such and not as false.
Stored<bool> Catalogue::Session::advance_upload(const Uuid& id, std::int64_t from, std::int64_t to,
                                                std::int64_t updated_at) {
  // Kept prepared: every upload chunk runs it.
  Statement s(*db_,
              "UPDATE imports SET received_bytes = ?, updated_at = ? WHERE id = ? AND status = "
              "'uploading' AND received_bytes = ?",
              /*kept=*/true);
  s.bind(1, to).bind(2, updated_at).bind(3, id.str()).bind(4, from);
  if (!s.run()) return failed(s);
  return s.changes() == 1;
}

// Changes the caller's `row` before anything is written, so after a failure it no longer matches
// the stored record. One reading of the clock gives the import and its database the same
// updated_at.
Stored<void> Catalogue::Session::move_import(ImportRow& row, const char* status, const char* phase,
                                             const char* database_status) {
  const std::int64_t now = now_ms();
  row.status = status;
  row.phase = phase;
  row.updated_at = now;
  // The import goes first, and a failure here leaves the database untouched. Should the second
  // statement fail instead, only the caller's transaction can take the first one back.
  if (auto done = update(row); !done) return done;
  // Written directly because update() for a database would need its whole row; this touches
  // nothing but the status and the time.
  Statement s(*db_, "UPDATE databases SET status = ?, updated_at = ? WHERE id = ?");
  s.bind(1, database_status).bind(2, now).bind(3, row.database_id.str());
  return finish(s);
}

Stored<Page<ImportRow>> Catalogue::Session::imports(std::int64_t page, std::int64_t page_size) {
  Page<ImportRow> result;
  {
    Statement count(*db_, "SELECT count(*) FROM imports");
    if (!count.step()) return failed(count);
    result.total = count.integer(0);
  }
  Statement s(*db_, select(kImportColumns, "imports",
                           "ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?"));
  s.bind(1, page_size).bind(2, (page - 1) * page_size);
  TRY_ASSIGN(auto rows, all<ImportRow>(s, read_import));
  result.items = std::move(rows);
  return result;
}

// move_import() renews updated_at, so an import that has just moved goes behind those that have
// waited longer.
Stored<std::vector<ImportRow>> Catalogue::Session::verifying_imports() {
  Statement s(*db_, select(kImportColumns, "imports",
                           "WHERE status = 'verifying' ORDER BY updated_at, rowid"));
  return all<ImportRow>(s, read_import);
}

// The columns are spelled out both here and in the insert below, and the indices in the reader
// follow this order. An unused key gives an empty optional, not a failure.
Stored<std::optional<KeyRow>> Catalogue::Session::key(const std::string& key) {
  Statement s(*db_,
              "SELECT key, fingerprint, kind, resource, status, created_at FROM idempotency_keys "
              "WHERE key = ?");
  s.bind(1, key);
  return one<KeyRow>(s, [](const Statement& st) {
    KeyRow row;
    row.key = st.text(0);
    row.fingerprint = st.text(1);
    row.kind = st.text(2);
    row.resource = read_uuid(st, 3);
    row.status = static_cast<int>(st.integer(4));
    row.created_at = st.integer(5);
    return row;
  });
}

// A second insert of the same key fails on the primary key, so the record of the first request is
// not overwritten.
Stored<void> Catalogue::Session::insert(const KeyRow& row) {
  Statement s(*db_,
              "INSERT INTO idempotency_keys (key, fingerprint, kind, resource, status, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, row.key)
      .bind(2, row.fingerprint)
      .bind(3, row.kind)
      .bind(4, row.resource.str())
      .bind(5, static_cast<std::int64_t>(row.status))
      .bind(6, row.created_at);
  return finish(s);
}

}  // namespace astrovane::local
