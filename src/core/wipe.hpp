#pragma once

// Overwriting secrets in memory with zeros in a way the compiler may not
// remove as a dead store: OPENSSL_cleanse, which both builds link anyway.

#include <cstddef>

namespace astrovane {

/// Sets `size` bytes at `data` to zero; the writes are never optimised away.
void secure_wipe(void* data, std::size_t size);

}  // namespace astrovane
