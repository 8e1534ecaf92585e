#pragma once

// Bounds of the upload that the client and the service agree on.

#include <cstdint>

namespace astrovane {

/// The largest upload the service takes: 4 GiB plus 16 KiB.
inline constexpr std::uint64_t kMaxUploadBytes = 0x100004000ULL;

/// The largest upload chunk: the client never sends a larger one, whatever
/// bound an import announces, and the service never announces a larger one.
inline constexpr std::uint64_t kMaxChunkBytes = 4 * 1024 * 1024;

}  // namespace astrovane
