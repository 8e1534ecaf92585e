#pragma once

// What the Windows body of the upload file adds: the form of a path that
// reaches the file system whatever its length.

#include <optional>
#include <string>

namespace astrovane {

/// `path` in the extended-length form that Windows opens without the 259-
/// character limit: made absolute and normalised by GetFullPathNameW, then
/// prefixed with `\\?\` (`\\server\share\...` becomes `\\?\UNC\server\share\...`).
/// A path already in that form, and a device path (`\\.\...`, such as the
/// one a reserved name like NUL resolves to), is returned as it is. Nothing
/// when GetFullPathNameW fails.
std::optional<std::wstring> extended_length_path(const std::wstring& path);

}  // namespace astrovane
