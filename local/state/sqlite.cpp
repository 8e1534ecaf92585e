/*
 * Wraps SQLite connections, statements and transactions so that destructors finalize, close and
 * roll back. A Statement keeps its first failure in ok_, after which binds and steps do nothing,
 * so a caller can chain binds and check once at the end. Kept statements move between the
 * connection's map and the Statement using them: taken out on construction, reset and put back on
 * destruction. Such a Statement points at its connection, which must neither move nor go before
 * it.
 */
#include "state/sqlite.hpp"

#include <sqlite3.h>

#include <string>
#include <utility>

#include "state/sync.hpp"

namespace astrovane::local {

SqliteConnection::~SqliteConnection() {
  close();
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {
  // A moved-from map has an unspecified state; a statement left in it would be finalized by both
  // connections.
  other.kept_.clear();
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
    other.kept_.clear();
  }
  return *this;
}

void SqliteConnection::close() {
  // Finalized first, because sqlite3_close_v2 keeps a connection alive while any statement on it
  // remains.
  for (const auto& [text, stmt] : kept_) sqlite3_finalize(stmt);
  kept_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::optional<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path,
                                                       bool create, const char* vfs) {
  SqliteConnection connection;
  // Without SQLite's mutex, one connection must not be used by two threads at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (create) flags |= SQLITE_OPEN_CREATE;
  // A failed open may still leave a handle in db_; the destructor of connection closes it.
  if (sqlite3_open_v2(path.c_str(), &connection.db_, flags, vfs) != SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_extended_result_codes(connection.db_, 1);
  sqlite3_busy_timeout(connection.db_, 5000);
  return connection;
}

bool SqliteConnection::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

int SqliteConnection::error_code() const {
  return sqlite3_extended_errcode(db_);
}

Statement::Statement(const SqliteConnection& db, std::string_view sql, bool kept) : db_(db.raw()) {
  if (kept) {
    keeper_ = &db;
    text_ = sql;
    const auto it = db.kept_.find(text_);
    if (it != db.kept_.end()) {
      stmt_ = it->second;
      // Out of the map while in use, so a second Statement of the same text prepares its own
      // instead of sharing a cursor.
      db.kept_.erase(it);
      ok_ = true;
      return;
    }
  }
  // Empty or comment-only SQL gives SQLITE_OK and a null statement, which counts as a failure
  // here.
  ok_ = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) ==
            SQLITE_OK &&
        stmt_ != nullptr;
}

Statement::~Statement() {
  if (keeper_ == nullptr || stmt_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset, it holds no transaction open while it is kept.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // One of the same text kept meanwhile (this one was in use) stays.
  if (!keeper_->kept_.try_emplace(text_, stmt_).second) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  if (ok_) {
    ok_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT) == SQLITE_OK;
  }
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (ok_) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  if (ok_) ok_ = sqlite3_bind_null(stmt_, index) == SQLITE_OK;
  return *this;
}

bool Statement::step() {
  if (!ok_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) ok_ = false;
  return false;
}

bool Statement::run() {
  while (step()) {
  }
  return ok_;
}

int Statement::changes() const {
  return sqlite3_changes(db_);
}

int Statement::error_code() const {
  return sqlite3_extended_errcode(db_);
}

std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  // Asked for after the text, since fetching that may convert the value and change its length.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(int column) const {
  // text() returns an empty string for NULL too, so the type is checked first.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

bool is_failed_sync(int code) {
  return code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC;
}

Transaction::Transaction(SqliteConnection& db, bool durable) : db_(db) {
  if (durable) {
    Statement current(db_, "PRAGMA synchronous");
    if (!current.step()) return;
    synchronous_ = current.integer(0);
    if (!db_.exec("PRAGMA synchronous = FULL")) return;
  }
  open_ = db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (open_) db_.exec("ROLLBACK");
  // After the rollback, since SQLite does not change synchronous inside a transaction; the
  // constructor sets it before BEGIN for the same reason.
  if (synchronous_) {
    db_.exec(("PRAGMA synchronous = " + std::to_string(*synchronous_)).c_str());
  }
}

bool Transaction::commit() {
  if (!open_) return false;
  if (!db_.exec("COMMIT")) {
    // Read before the destructor's ROLLBACK can replace the connection's last error.
    if (is_failed_sync(db_.error_code())) stop_for_failed_sync("the catalogue's log");
    return false;  // still open: the destructor rolls back
  }
  open_ = false;
  return true;
}

bool create_database_file(const std::filesystem::path& path) {
  // VACUUM writes the header, and syncs the file.
  auto db = SqliteConnection::open(path, /*create=*/true);
  // The page size takes effect with the VACUUM; the directory is synced only once the file has
  // been written.
  return db && db->exec("PRAGMA page_size = 4096; VACUUM;") && sync_directory(path.parent_path());
}

}  // namespace astrovane::local
