#pragma once

// Syncing what the service has promised to keep. The catalogue (its log and
// its file) and the staged uploads hold everything acknowledged: after a
// failed fsync the kernel may already have dropped the pages it could not
// write, so a later sync that succeeds proves nothing, and the service stops
// at once (stop_for_failed_sync) rather than answer from state it cannot
// prove is on disk. The next start recovers from what is. A full disk is not
// a failed sync: a write fails first, and is waited out or refused.
//
// The syncs of the catalogue (SQLite's own: the catalogue is opened on a
// SQLite file system that wraps the default one, catalogue_vfs, when they
// are set) and of the staged files pass through the sync faults of
// faults.hpp; those of directories do not.

#include <filesystem>
#include <initializer_list>

namespace astrovane::local {

/// The name of the SQLite file system the catalogue's connections use:
/// nullptr (the default) unless sync faults are set. Registers it the first
/// time it is asked for.
const char* catalogue_vfs();

/// fdatasync of `fd`, a staged file; false when it failed.
bool sync_data(int fd);
/// fsync of the directory `path`, so that the names made, renamed or removed
/// in it survive a power loss; false when it failed.
bool sync_directory(const std::filesystem::path& path);

/// Removes `paths` and syncs the directories they were in, so that none comes
/// back after a power loss. A directory that cannot be synced costs nothing
/// worse than the file's space: what comes back is swept away at the next
/// start.
void remove_and_sync(std::initializer_list<std::filesystem::path> paths);

/// Ends the service at once with one line on standard error that names
/// `what` could not be synced, and status 1.
[[noreturn]] void stop_for_failed_sync(const char* what);

}  // namespace astrovane::local
