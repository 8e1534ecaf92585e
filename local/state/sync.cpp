/*
 * Makes files and directories durable, and lets SQLite's syncs fail artificially when sync faults
 * are set. catalogue_vfs then registers a copy of the default file system whose xOpen gives each
 * file a patched method table; a sync of that file asks sync_fails first, then goes on to the real
 * method. Staged files ask the same in sync_data.
 */
#include "state/sync.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "state/faults.hpp"
#include "state/fd.hpp"

namespace astrovane::local {
namespace {

constexpr const char* kFaultVfs = "astrovane-faults";

// The file system with faults: SQLite's default one, but every file it opens
// syncs through sync_fails() first. Each kind of file of the default file
// system has one table of methods; a copy of each, with xSync replaced, is
// made once and kept.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs fault_vfs{};
std::mutex tables_mutex;
struct Table {
  const sqlite3_io_methods* real = nullptr;
  sqlite3_io_methods patched{};
};
std::array<Table, 8> tables;  // guarded by tables_mutex

// The file points only at its patched table, so the real xSync is found by comparing addresses.
// The lock is held during the sync itself, so patched files sync one at a time.
int real_sync(sqlite3_file* file, int flags) {
  std::lock_guard<std::mutex> lock(tables_mutex);
  for (const Table& table : tables) {
    if (&table.patched == file->pMethods) return table.real->xSync(file, flags);
  }
  return SQLITE_IOERR_FSYNC;
}

int faulty_sync(sqlite3_file* file, int flags) {
  if (sync_fails()) return SQLITE_IOERR_FSYNC;
  return real_sync(file, flags);
}

// Slots fill from the front and are never cleared, so the first empty one ends the search and a
// pointer handed out stays valid.
const sqlite3_io_methods* patched(const sqlite3_io_methods* real) {
  std::lock_guard<std::mutex> lock(tables_mutex);
  for (Table& table : tables) {
    if (table.real == real) return &table.patched;
    if (table.real == nullptr) {
      table.real = real;
      table.patched = *real;
      table.patched.xSync = faulty_sync;
      return &table.patched;
    }
  }
  return real;  // never more kinds than this: the file syncs without faults
}

int faulty_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                int* out_flags) {
  const int rc = real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
  // A failed open can still leave pMethods set, and SQLite then closes the file through it; null
  // means there is nothing to patch.
  if (file->pMethods != nullptr) file->pMethods = patched(file->pMethods);
  return rc;
}

}  // namespace

const char* catalogue_vfs() {
  const Faults& set = faults();
  if (!set.syncs_before_failure && set.sync_delay.count() == 0) return nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    // The copy keeps szOsFile, so SQLite allocates enough room for the default file system's own
    // file object.
    fault_vfs = *real_vfs;
    fault_vfs.zName = kFaultVfs;
    fault_vfs.pNext = nullptr;
    fault_vfs.xOpen = faulty_open;
    sqlite3_vfs_register(&fault_vfs, /*makeDflt=*/0);
  });
  return kFaultVfs;
}

bool sync_data(int fd) {
  if (sync_fails()) {
    errno = EIO;
    return false;
  }
  return ::fdatasync(fd) == 0;
}

bool sync_directory(const std::filesystem::path& path) {
  Fd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return false;
  const bool synced = ::fsync(directory.get()) == 0;
  // reset stands first so that a failed fsync cannot skip it.
  return directory.reset() && synced;
}

void remove_and_sync(std::initializer_list<std::filesystem::path> paths) {
  std::vector<std::filesystem::path> directories;
  for (const auto& path : paths) {
    std::error_code ec;
    // Also false, without an error, for a file that was not there: only a directory that lost a
    // name is synced, and once however many it lost.
    if (!std::filesystem::remove(path, ec)) continue;
    if (std::find(directories.begin(), directories.end(), path.parent_path()) ==
        directories.end()) {
      directories.push_back(path.parent_path());
    }
  }
  for (const auto& directory : directories) sync_directory(directory);
}

// _exit runs no destructors or exit handlers, so no connection is closed in an orderly way first.
void stop_for_failed_sync(const char* what) {
  std::fprintf(stderr,
               "astrovane-local: stopping: %s could not be synced to disk, so what it holds may "
               "be lost; the next start recovers from what is on disk\n",
               what);
  ::_exit(1);
}

}  // namespace astrovane::local
