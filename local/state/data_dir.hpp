#pragma once

// The service's state directory and the only place it writes. Every path here
// is built from the root and server-made UUIDs; no name ever comes from a
// request.
//
//   catalogue.sqlite        databases, operations, credentials, imports, keys
//   databases/<id>.sqlite   one SQLite file per database
//   databases/<id>.package  the kept body of an imported .kvd package
//   databases/<id>.loading  a dump being executed, renamed when it verifies
//   uploads/<id>.part       the staged bytes of an import
//   tmp/                    SQLite's own temporary files

#include <filesystem>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "core/uuid.hpp"
#include "state/fd.hpp"

namespace astrovane::local {

class DataDir {
 public:
  /// Opens `requested` (created if missing) or, without it, a new temporary
  /// directory that the destructor removes. Takes an exclusive lock so that two
  /// services never share one directory. Fails with a fixed message.
  static tl::expected<std::unique_ptr<DataDir>, const char*> open(
      const std::optional<std::filesystem::path>& requested);
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path catalogue() const { return root_ / "catalogue.sqlite"; }
  std::filesystem::path database_file(const Uuid& database) const;
  std::filesystem::path package_body(const Uuid& database) const;
  std::filesystem::path loading_file(const Uuid& database) const;
  std::filesystem::path staging_file(const Uuid& import) const;
  std::filesystem::path tmp() const { return root_ / "tmp"; }

 private:
  DataDir() = default;
  std::filesystem::path root_;
  bool temporary_ = false;
  Fd lock_;  // held for the service's whole run
};

}  // namespace astrovane::local
