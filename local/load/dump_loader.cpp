#include "load/dump_loader.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "state/fd.hpp"
#include "state/storage_fault.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kDumpReadBlock = 1 << 20;
// The longest statement (and the longest value) a dump may hold; SQLite's own
// defaults (1 GB) would let one statement take that much memory.
constexpr int kStatementLimit = 64 << 20;

// SQLite answers SQLITE_FULL both when a database reaches its page ceiling
// and when a write finds the file system full; only the second is the
// machine's. Its unix files write through these, which note a full file
// system for the thread that wrote.
thread_local bool out_of_space = false;
using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Write = ssize_t (*)(int, const void*, size_t);
Pwrite real_pwrite = nullptr;
Pwrite real_pwrite64 = nullptr;
Write real_write = nullptr;

ssize_t noted(ssize_t written) {
  if (written < 0 && (errno == ENOSPC || errno == EDQUOT)) out_of_space = true;
  return written;
}
ssize_t watched_pwrite(int fd, const void* data, size_t size, off_t offset) {
  return noted(real_pwrite(fd, data, size, offset));
}
ssize_t watched_pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return noted(real_pwrite64(fd, data, size, offset));
}
ssize_t watched_write(int fd, const void* data, size_t size) {
  return noted(real_write(fd, data, size));
}

template <typename Call>
void watch_call(sqlite3_vfs* vfs, const char* name, Call& real, Call watched) {
  const sqlite3_syscall_ptr original = vfs->xGetSystemCall(vfs, name);
  if (original == nullptr) return;
  real = reinterpret_cast<Call>(original);
  vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(watched));
}

// Puts the watch on the default file system's writes, once per process and
// before any database is opened.
void watch_writes() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return;
    watch_call(vfs, "pwrite", real_pwrite, &watched_pwrite);
    watch_call(vfs, "pwrite64", real_pwrite64, &watched_pwrite64);
    watch_call(vfs, "write", real_write, &watched_write);
  });
}

struct LoadState {
  const LoadLimits* limits = nullptr;
  bool timed_out = false;
  bool abandoned = false;
};

// Pragmas a dump may run: connection behaviour and the database's own header
// fields, none of which names or opens a file. Everything else is refused,
// journal_mode, temp_store_directory, writable_schema and the like included.
bool harmless_pragma(const char* name) {
  static constexpr const char* kAllowed[] = {
      "foreign_keys",    "defer_foreign_keys", "recursive_triggers", "ignore_check_constraints",
      "user_version",    "application_id",     "legacy_alter_table", "automatic_index",
      "encoding",        "table_info",         "table_xinfo",        "index_list",
      "index_info",      "index_xinfo",        "foreign_key_list",   "foreign_key_check",
      "integrity_check", "quick_check",
  };
  if (name == nullptr) return false;
  for (const char* allowed : kAllowed) {
    if (strcasecmp(name, allowed) == 0) return true;
  }
  return false;
}

int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH: return SQLITE_DENY;
    case SQLITE_PRAGMA: return harmless_pragma(first) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION:
      // Turned off below as well; refused here whatever the build enables.
      if (second != nullptr &&
          (strcasecmp(second, "load_extension") == 0 || strcasecmp(second, "fts3_tokenizer") == 0 ||
           strcasecmp(second, "readfile") == 0 || strcasecmp(second, "writefile") == 0 ||
           strcasecmp(second, "edit") == 0)) {
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

int progress(void* context) {
  auto* state = static_cast<LoadState*>(context);
  if (state->limits->abandoned && state->limits->abandoned()) {
    state->abandoned = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() >= state->limits->deadline) {
    state->timed_out = true;
    return 1;
  }
  return 0;
}

const char* failure_of(sqlite3* db, int rc, const LoadState& state) {
  switch (rc & 0xff) {
    case SQLITE_AUTH: return "sql_not_permitted";
    case SQLITE_FULL: return out_of_space ? kStorageFull : "database_too_large";
    case SQLITE_TOOBIG: return "statement_too_large";
    case SQLITE_NOMEM: return "load_memory_exceeded";
    case SQLITE_IOERR:
      // A write past the file-size limit of the loader process: the database
      // or one of SQLite's temporary files grew past the ceiling.
      if (sqlite3_system_errno(db) == EFBIG) return "database_too_large";
      return storage_fault(sqlite3_system_errno(db));
    case SQLITE_CANTOPEN: return storage_fault(sqlite3_system_errno(db));
    case SQLITE_INTERRUPT:
      if (state.abandoned) return kInterrupted;
      if (state.timed_out) return "load_timeout";
      return "sql_error";
    default: return "sql_error";
  }
}

// Runs every statement of [begin, end); each is complete.
const char* execute(sqlite3* db, const char* begin, const char* end, const LoadState& state) {
  while (begin < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, begin, static_cast<int>(end - begin), &stmt, &tail);
    if (rc != SQLITE_OK) return failure_of(db, rc, state);
    if (stmt == nullptr) {  // only whitespace or comments were left
      if (tail == nullptr || tail <= begin) break;
      begin = tail;
      continue;
    }
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) return failure_of(db, step, state);
    begin = tail;
  }
  return nullptr;
}

// Whether `text` up to and including `end` holds only complete statements.
bool complete_through(std::string& text, std::size_t end) {
  const std::size_t cut = end + 1;
  const char saved = cut < text.size() ? text[cut] : '\0';
  if (cut < text.size()) text[cut] = '\0';
  const bool complete = sqlite3_complete(text.c_str()) != 0;
  if (cut < text.size()) text[cut] = saved;
  return complete;
}

struct Handle {
  sqlite3* db = nullptr;
  ~Handle() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// Opens the target with every restriction in place before a byte of the dump
// is seen.
const char* prepare_connection(sqlite3* db, const LoadLimits& limits, LoadState& state) {
  int unused = 0;
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &unused) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &unused) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &unused) != SQLITE_OK) {
    return "storage_error";
  }
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kStatementLimit);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kStatementLimit);
  // The file is renamed into place only after the whole dump ran, so it needs
  // no crash safety while loading: no journal file, no syncs.
  const std::uint64_t pages = limits.max_database_bytes / 4096;
  const std::string setup =
      "PRAGMA page_size = 4096; PRAGMA journal_mode = MEMORY; "
      "PRAGMA synchronous = OFF; PRAGMA max_page_count = " +
      std::to_string(pages) + ";";
  if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return "storage_error";
  }
  sqlite3_progress_handler(db, 1000, progress, &state);
  sqlite3_set_authorizer(db, authorize, nullptr);
  return nullptr;
}

const char* run_dump(sqlite3* db, int fd, const LoadState& state) {
  std::string pending;
  std::string block(kDumpReadBlock, '\0');
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return storage_fault(errno);
    if (n == 0) break;
    // A text dump never holds a NUL byte, and SQLite would stop reading at one.
    if (std::memchr(block.data(), '\0', static_cast<std::size_t>(n)) != nullptr) {
      return "sql_error";
    }
    pending.append(block.data(), static_cast<std::size_t>(n));
    // Run everything up to the last semicolon once it ends a statement; a
    // semicolon inside a string or a trigger body just waits for more text.
    const std::size_t last = pending.rfind(';');
    if (last != std::string::npos && complete_through(pending, last)) {
      if (const char* failure = execute(db, pending.data(), pending.data() + last + 1, state)) {
        return failure;
      }
      pending.erase(0, last + 1);
    } else if (pending.size() > static_cast<std::size_t>(kStatementLimit)) {
      return "statement_too_large";
    }
  }
  if (const char* failure = execute(db, pending.data(), pending.data() + pending.size(), state)) {
    return failure;
  }
  // A dump that opened a transaction and never ended it is cut short.
  if (sqlite3_get_autocommit(db) == 0) return "sql_incomplete";
  return nullptr;
}

const char* check_result(sqlite3* db) {
  sqlite3_set_authorizer(db, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return "database_corrupt";
  }
  bool ok = sqlite3_step(stmt) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok") == 0;
  sqlite3_finalize(stmt);
  return ok ? nullptr : "database_corrupt";
}

}  // namespace

tl::expected<void, const char*> load_sql_dump(const fs::path& dump, const fs::path& target,
                                              const LoadLimits& limits) {
  watch_writes();
  out_of_space = false;
  std::error_code ec;
  fs::remove(target, ec);
  Fd input(::open(dump.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!input) return tl::unexpected<const char*>(storage_fault(errno));

  const char* failure = nullptr;
  {
    Handle handle;
    LoadState state;
    state.limits = &limits;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(target.c_str(), &handle.db, flags, nullptr) != SQLITE_OK) {
      failure = storage_fault(sqlite3_system_errno(handle.db));
    }
    if (failure == nullptr) failure = prepare_connection(handle.db, limits, state);
    if (failure == nullptr) failure = run_dump(handle.db, input.get(), state);
    if (failure == nullptr) failure = check_result(handle.db);
  }
  if (failure == nullptr) {
    Fd out(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!out || ::fsync(out.get()) != 0) failure = storage_fault(errno);
  }
  if (failure != nullptr) {
    fs::remove(target, ec);
    return tl::unexpected<const char*>(failure);
  }
  return {};
}

}  // namespace astrovane::local
