#pragma once

// The two kinds of upload file, told apart by the file name's extension alone,
// the same way by the client, which picks the import's format from it, and by
// the service, which checks the declared format against it.

#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.hpp"

namespace astrovane {

/// A SQL dump (".sql"), executed into a new database.
inline constexpr const char* kSqlDumpFormat = "sql-dump";
/// A package (".kvd"), whose body is kept as the database.
inline constexpr const char* kPackageFormat = "astrovane-package";

/// The text after the last dot with its ASCII letters lowered, other bytes
/// kept; nothing for a name without a dot, or whose only dot leads it.
inline std::optional<std::string> lowercase_extension(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lowercase(name.substr(dot + 1));
}

/// The format a file of this name is uploaded as, or nullptr when it is none.
inline const char* upload_format_of(std::string_view name) {
  const auto extension = lowercase_extension(name);
  if (extension == "sql") return kSqlDumpFormat;
  if (extension == "kvd") return kPackageFormat;
  return nullptr;
}

}  // namespace astrovane
