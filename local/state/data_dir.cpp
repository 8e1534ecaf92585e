/*
 * Opens or creates the state directory, takes its lock, then makes the subdirectories, and derives
 * the file paths inside from UUIDs. The object under construction already owns what has been
 * acquired, so a return on error runs the destructor and lets go of the lock. The path methods
 * only build names; they touch no file.
 */
#include "state/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace astrovane::local {
namespace fs = std::filesystem;

tl::expected<std::unique_ptr<DataDir>, const char*> DataDir::open(
    const std::optional<fs::path>& requested) {
  std::unique_ptr<DataDir> dir(new DataDir());
  std::error_code ec;
  if (requested) {
    fs::create_directories(*requested, ec);
    if (ec || !fs::is_directory(*requested, ec)) {
      return tl::unexpected<const char*>("could not create the --data directory");
    }
    dir->root_ = fs::canonical(*requested, ec);
    if (ec) return tl::unexpected<const char*>("could not resolve the --data directory");
  } else {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/astrovane-local-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return tl::unexpected<const char*>("could not create a temporary data directory");
    }
    dir->temporary_ = true;
    dir->root_ = fs::canonical(pattern, ec);
    if (ec) return tl::unexpected<const char*>("could not resolve the temporary data directory");
  }
  ::chmod(dir->root_.c_str(), 0700);

  const fs::path lock = dir->root_ / "lock";
  dir->lock_ = Fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!dir->lock_) return tl::unexpected<const char*>("could not open the data lock");
  // LOCK_NB makes a second service fail at once instead of waiting; the kernel drops the lock when
  // the descriptor closes, even after a crash, so a leftover lock file blocks nobody.
  if (::flock(dir->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return tl::unexpected<const char*>("another astrovane-local is using this data directory");
  }
  for (const char* sub : {"databases", "uploads", "tmp"}) {
    fs::create_directory(dir->root_ / sub, ec);
    // is_directory follows links, so a link to a directory needs its own test.
    if (ec || fs::is_symlink(dir->root_ / sub) || !fs::is_directory(dir->root_ / sub)) {
      return tl::unexpected<const char*>("could not prepare the data directory");
    }
    ::chmod((dir->root_ / sub).c_str(), 0700);
  }
  return dir;
}

DataDir::~DataDir() {
  lock_.reset();
  if (temporary_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

fs::path DataDir::database_file(const Uuid& database) const {
  return root_ / "databases" / (database.str() + ".sqlite");
}

fs::path DataDir::package_body(const Uuid& database) const {
  return root_ / "databases" / (database.str() + ".package");
}

// Beside database_file, so a rename between the two stays in one directory.
fs::path DataDir::loading_file(const Uuid& database) const {
  return root_ / "databases" / (database.str() + ".loading");
}

fs::path DataDir::staging_file(const Uuid& import) const {
  return root_ / "uploads" / (import.str() + ".part");
}

}  // namespace astrovane::local
