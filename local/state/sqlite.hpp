#pragma once

// A thin RAII layer over the SQLite C interface: one connection, prepared
// statements with positional binding, and a transaction guard that rolls back
// unless committed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace astrovane::local {

class SqliteConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection();
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  /// Opens (creating when `create` is set) the database file at `path`, on the
  /// SQLite file system named `vfs` (nullptr: the default). Fails with nothing
  /// when SQLite cannot open it.
  static std::optional<SqliteConnection> open(const std::filesystem::path& path, bool create,
                                              const char* vfs = nullptr);

  /// Runs one or more statements that return no rows of interest.
  bool exec(const char* sql);
  /// SQLite's extended result code of the last call that failed on it.
  int error_code() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class Statement;
  // Finalizes the kept statements and closes the connection.
  void close();

  sqlite3* db_ = nullptr;
  // Statements kept prepared between their uses, by their text; one that is
  // in use is out of the map meanwhile.
  mutable std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

class Statement {
 public:
  /// Prepares `sql` on `db`; `ok()` tells whether it worked. A `kept` one is
  /// prepared only the first time: `db` keeps it afterwards, reset, for the
  /// next Statement of the same text (for the statements that every upload
  /// chunk runs, whose preparation would cost more than running them).
  Statement(const SqliteConnection& db, std::string_view sql, bool kept = false);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return ok_; }

  /// Binders number their parameters from 1, as SQLite does.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind_null(int index);

  /// Advances: true when a row is ready, false when done or failed (`ok()`
  /// then tells which).
  bool step();
  /// Runs a statement that returns no rows; false on failure.
  bool run();
  /// Rows changed by the last run.
  int changes() const;
  /// SQLite's extended result code of its connection's last failure.
  int error_code() const;

  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optional_integer(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
  const SqliteConnection* keeper_ = nullptr;  // set for a kept statement
  std::string text_;                          // a kept statement's
};

/// Whether `code`, a result of SQLite's, says a sync of a file failed.
bool is_failed_sync(int code);

/// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless `commit`
/// succeeded.
class Transaction {
 public:
  /// A `durable` one is synced by its commit before any other connection can
  /// see it, whatever the connection's synchronous setting is otherwise. A
  /// commit whose sync fails stops the service (sync.hpp).
  explicit Transaction(SqliteConnection& db, bool durable = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool ok() const { return open_; }
  bool commit();

 private:
  SqliteConnection& db_;
  bool open_ = false;
  std::optional<std::int64_t> synchronous_;  // the setting to restore after a durable one
};

/// Creates the empty SQLite file of a newly provisioned database, its header
/// written so that it is a valid database from the start, and syncs its
/// directory, so that its name survives a power loss before anything refers
/// to it.
bool create_database_file(const std::filesystem::path& path);

}  // namespace astrovane::local
