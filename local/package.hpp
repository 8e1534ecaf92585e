#pragma once

// Checks of an uploaded .kvd package: the eight-byte magic "KVDX1\0\0\0", a
// big-endian header length of 1 to 8192, a JSON object header whose "engine"
// is the import's engine. The body after the header is opaque; it is kept as
// the database's content.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tl/expected.hpp>

namespace astrovane::local {

/// The offset of the package body, or a failure code: "package_truncated",
/// "package_magic_invalid", "package_header_invalid", "package_engine_mismatch",
/// or a storage failure (storage_fault.hpp).
tl::expected<std::uint64_t, const char*> check_package(const std::filesystem::path& file,
                                                       const std::string& engine);

/// Copies the file from `offset` to its end into `target` (replaced) and
/// flushes it. Fails with a storage failure (storage_fault.hpp), or
/// kInterrupted when `abandoned` turns true.
tl::expected<void, const char*> keep_package_body(const std::filesystem::path& file,
                                                  std::uint64_t offset,
                                                  const std::filesystem::path& target,
                                                  const std::function<bool()>& abandoned);

}  // namespace astrovane::local
