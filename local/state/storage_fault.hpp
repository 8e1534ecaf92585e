#pragma once

// Failures of the data directory's storage that belong to the machine, not to
// an import: a full file system (or quota) and an I/O error. An import that
// meets one while it is verified or loaded keeps its staged file, waits and
// tries again; it never ends failed for it, since freeing space or mending
// the disk is all it takes. Every other storage failure keeps the import's
// own code, "storage_error".

#include <cerrno>
#include <cstring>

namespace astrovane::local {

/// The file system (or the user's quota) had no room for a write.
inline constexpr const char* kStorageFull = "storage_full";
/// The device failed a read or a write, or the file system turned read-only.
inline constexpr const char* kStorageIoError = "storage_io_error";

/// The failure code of a storage call that failed with `error` (an errno
/// value): kStorageFull, kStorageIoError, or "storage_error" for anything else.
inline const char* storage_fault(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return kStorageFull;
    case EIO:
    case EROFS: return kStorageIoError;
    default: return "storage_error";
  }
}

/// Whether `code` is a condition of the machine that an import waits out.
inline bool is_machine_condition(const char* code) {
  return code != nullptr &&
         (std::strcmp(code, kStorageFull) == 0 || std::strcmp(code, kStorageIoError) == 0);
}

}  // namespace astrovane::local
