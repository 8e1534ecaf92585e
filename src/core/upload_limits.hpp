#pragma once

// Bounds of the upload that the client and the service agree on.

#include <cstdint>

namespace astrovane {

/// The largest upload the service takes: 4 GiB plus 16 KiB.
inline constexpr std::uint64_t kMaxUploadBytes = 0x100004000ULL;

}  // namespace astrovane
