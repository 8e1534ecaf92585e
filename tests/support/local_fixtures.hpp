#pragma once

// What the tests of astrovane-local share: quick settings, dumps and import
// declarations, whole imports, raw request heads and bodies, and a small file
// system to fill.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/import_files.hpp"
#include "support/local_service.hpp"

namespace astrovane::test {

/// Options for a service without waits: databases provision at once, and
/// imports spend no least time in a phase; then `extra`.
std::vector<std::string> fast(std::vector<std::string> extra = {});

/// A dump of authors and `books` books, with a semicolon inside a string, a
/// multi-statement trigger and a transaction, like a real dump.
std::string sample_dump(int books);

/// A dump whose one function call takes minutes and never returns to the
/// loader's own checks: a search for a long needle that is nowhere in a long
/// haystack.
inline const std::string kSlowDump =
    "CREATE TABLE t(a);\nSELECT instr(hex(zeroblob(2000000)), hex(zeroblob(500000)) || 'x');\n";

/// The body of POST /imports declaring `data`.
Json import_body(const std::string& name, const std::string& data,
                 const std::string& filename = "shop.sql", const std::string& format = "sql-dump",
                 const std::string& engine = "libsql");
/// The body of POST /imports declaring `data` as a package `<name>.kvd`.
Json package_body(const std::string& name, const std::string& data);

/// An Idempotency-Key of the client's form that ends in `suffix`.
std::string key(const std::string& suffix);

/// What sqlite3 prints for `sql` on the database at `path`, without the last
/// line end.
std::string sqlite(const std::string& path, const std::string& sql);
std::string file_text(const std::filesystem::path& path);

/// Whether an import record has ended (neither uploading nor verifying).
bool is_final(const Json& record);

/// Creates an import for `data` with `body`, uploads it whole, completes it
/// and waits for verification to end; the final record.
Json import_whole(LocalApi& api, const std::string& name, const std::string& data,
                  const Json& body);
Json import_whole(LocalApi& api, const std::string& name, const std::string& data);
/// Completes an import whose bytes are all committed and waits for its
/// verification; the final record.
Json complete(LocalApi& api, const std::string& id, const std::string& name);
/// Creates a database and waits until it is active; its id.
std::string new_database(LocalApi& api, const std::string& name);

/// The head of a request for `request_line` ("METHOD path", the path under
/// the service's workspace), with the token unless told otherwise; `fields`
/// are further header lines, each ending in CRLF.
std::string head(const LocalService& service, const std::string& request_line,
                 const std::string& fields, bool token = true);
/// `data` as one chunk of a chunked body.
std::string chunked(const std::string& data);
/// The three header lines of an upload chunk.
std::string chunk_fields(std::uint64_t offset, std::size_t bytes, const std::string& sha);

/// Bytes that look random, the same on every run, so that a digest tells
/// misplaced bytes apart.
std::string pattern(std::size_t size, std::uint32_t seed);
/// A package of `size` bytes whose body is pattern(…, seed): it verifies
/// only when every byte of it arrived in place.
std::string kept_package(std::size_t size, std::uint32_t seed);
/// The size of an import's staged file in `data_dir`; 0 when there is none.
std::uintmax_t staged_size(const std::string& data_dir, const std::string& id);

/// Whether `done` holds within five seconds, polled every 10 ms.
bool eventually(const std::function<bool()>& done);

/// A file system of its own for a data directory, small enough to fill: a
/// tmpfs mounted for the test, which needs the right to mount (root).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ok() const { return mounted_; }
  std::filesystem::path path() const { return dir_.path(); }

  /// Takes all of the free space but `leave` bytes, in a file of its own.
  bool fill(std::uint64_t leave);
  /// Gives back `bytes` of what the last fill() took, at once.
  bool give_back(std::uint64_t bytes);
  /// Gives back what fill() took.
  void free_space();

 private:
  TempDir dir_;
  bool mounted_ = false;
  int fillers_ = 0;
};

}  // namespace astrovane::test
