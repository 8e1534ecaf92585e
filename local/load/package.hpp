#pragma once

// An uploaded .kvd package: its head checked as the client checks it
// (core/package_header.hpp), its header's engine against the import's, and
// its body, opaque, kept as the database's content.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tl/expected.hpp>

namespace astrovane::local {

/// The offset of the package body, or a failure code: "package_truncated",
/// "package_magic_invalid", "package_header_invalid", "package_engine_mismatch",
/// or a storage failure (state/storage_fault.hpp).
tl::expected<std::uint64_t, const char*> check_package(const std::filesystem::path& file,
                                                       const std::string& engine);

/// Copies the file from `offset` to its end into `target` (replaced) and
/// flushes it. Fails with a storage failure (state/storage_fault.hpp), or
/// kInterrupted when `abandoned` turns true.
tl::expected<void, const char*> keep_package_body(const std::filesystem::path& file,
                                                  std::uint64_t offset,
                                                  const std::filesystem::path& target,
                                                  const std::function<bool()>& abandoned);

}  // namespace astrovane::local
