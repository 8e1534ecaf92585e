#pragma once

// The one-line help texts that more than one command gives its options. Each
// line is what `--help` shows beside the option and what the manual page says
// of it first, so the two never differ.

namespace astrovane::cli {

inline constexpr const char* kPageHelp = "The page to show, counted from 1";
inline constexpr const char* kPageSizeHelp = "Entries per page";
inline constexpr const char* kTimeoutHelp = "How long the wait may take";
inline constexpr const char* kNewNameHelp = "The new database's name";
inline constexpr const char* kRegionHelp = "A region id, as 'astrovane workspace' lists them";
inline constexpr const char* kKeyHelp =
    "Your key for this request; save it: the same key with the same values acts once";
inline constexpr const char* kDatabaseIdHelp = "The database's UUID";
inline constexpr const char* kImportIdHelp = "The import's UUID";
inline constexpr const char* kUploadFileHelp = "The .sql dump or .kvd package to upload";

}  // namespace astrovane::cli
