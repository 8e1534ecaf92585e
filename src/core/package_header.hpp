#pragma once

// The head of a .kvd package, read the same way by the client, which inspects
// an upload file before it creates the import, and by the service, which
// verifies the uploaded bytes: the eight bytes "KVDX1\0\0\0", a big-endian
// header length of 1 to kMaxPackageHeaderBytes, then that many bytes of a JSON
// object whose "engine" names the package's engine. What follows is the body,
// opaque to both.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>

#include "core/engine.hpp"

namespace astrovane {

/// The magic and the header length.
inline constexpr std::size_t kPackagePrefixBytes = 12;
/// The longest header a package may have.
inline constexpr std::uint32_t kMaxPackageHeaderBytes = 8192;

/// What is wrong with a package's head. Each program words these its own way.
enum class PackageFault {
  truncated,         // fewer bytes than the magic and the header length
  magic,             // not the magic of a package
  header_length,     // a header length of 0 or past kMaxPackageHeaderBytes
  header_truncated,  // the bytes end inside the header
  header_json,       // the header is not JSON
  engine,            // JSON, but without an "engine" of a known name
};

/// The header length that `prefix`, the package's first bytes (at most
/// kPackagePrefixBytes of them are looked at), announces; or `truncated`,
/// `magic` or `header_length`.
tl::expected<std::uint32_t, PackageFault> package_header_length(std::string_view prefix);

/// The engine that `header`, the bytes read after the prefix, names, given
/// the `length` the prefix announced; or `header_truncated`, `header_json` or
/// `engine`.
tl::expected<Engine, PackageFault> package_engine(std::string_view header, std::uint32_t length);

}  // namespace astrovane
