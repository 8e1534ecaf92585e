#pragma once

// Inspection of the upload file: its name, kind, engine, size and SHA-256. The
// file stays open so that the upload reads the very file that was checksummed.

#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.hpp"
#include "core/failure.hpp"
#include "core/upload_limits.hpp"
#include "platform/upload_file.hpp"

namespace astrovane {

struct Source {
  std::string sha256;           // 64 lowercase hex digits
  std::string source_filename;  // final path component, as given
  const char* format = "";      // "sql-dump" or "astrovane-package"
  const char* engine = "";      // "libsql" or "zarid-iviz"
  UploadFile file;              // positioned at end of file after checksumming
  std::uint64_t expected_bytes = 0;
};

/// Inspects `path`; `selected` is the engine chosen on the command line, if any.
/// Every refusal is KVD_CLI_ARGUMENT with the message of the failed check; the
/// file is closed again on failure.
Result<Source> source(const std::string& path, std::optional<Engine> selected);

/// Hashes `file` from its current position to end of file through one 256 KiB
/// buffer and returns the lowercase hex SHA-256. Fails when a read fails, or
/// when the bytes read are more or fewer than `expected_bytes` (the file
/// changed after its size was taken).
Result<std::string> checksum(UploadFile& file, std::uint64_t expected_bytes);

}  // namespace astrovane
